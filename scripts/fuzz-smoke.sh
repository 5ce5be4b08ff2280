#!/bin/sh
# A short fuzzing smoke run for CI: both libFuzzer targets, about half a
# minute each, from the seeds alone. When clang and its fuzzer runtime are
# missing and cannot be installed it fails under CI=true, and otherwise
# skips with a line saying so.
set -eu
cd "$(dirname "$0")/.."
seconds=${FUZZ_SMOKE_SECONDS:-30}
build=${FUZZ_BUILD:-build-fuzz}
if ! missing=$(sh scripts/fuzz-deps.sh 2>/dev/null); then
    if [ "${CI:-}" = true ]; then
        echo "fuzz smoke: FAILED, it cannot run under CI: $missing"
        exit 1
    fi
    echo "fuzz smoke: skipped, $missing"
    exit 0
fi
mkdir -p "$build"
make --no-print-directory fuzz-build FUZZ_BUILD="$build" >"$build/fuzz-build.log" 2>&1 || {
    cat "$build/fuzz-build.log"
    echo "fuzz smoke: the fuzz build failed"
    exit 1
}
smoke=$build/smoke-corpus
rm -rf "$smoke"
status=0
for target in fuzz_tabweld fuzz_hashtable; do
    mkdir -p "$smoke/$target"
    sh scripts/fuzz.sh "$build" "$target" "$seconds" 1 "$smoke/$target" || status=1
done
[ "$status" -eq 0 ] && echo "fuzz smoke: no finding"
exit "$status"
