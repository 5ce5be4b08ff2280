# The one policy for a check that cannot run on this machine (sourced):
# `cannot_run NAME REASON` fails under CI=true, where every check must run,
# and elsewhere says why and stops with success.
cannot_run() {
    if [ "${CI:-}" = true ]; then
        echo "$1: FAILED, it cannot run under CI: $2" >&2
        exit 1
    fi
    echo "$1: skipped, $2"
    exit 0
}
