#!/bin/sh
# A short fuzzing smoke run for CI: both libFuzzer targets, about half a
# minute each, from the seeds alone. Without clang and its fuzzer runtime it
# cannot run (scripts/cannot-run.sh).
set -eu
cd "$(dirname "$0")/.."
. scripts/cannot-run.sh
seconds=${FUZZ_SMOKE_SECONDS:-30}
build=${FUZZ_BUILD:-build-fuzz}
if ! missing=$(sh scripts/fuzz-deps.sh 2>/dev/null); then
    cannot_run "fuzz smoke" "$missing"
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
