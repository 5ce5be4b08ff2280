#!/bin/sh
# Installs what the fuzz build needs: clang, then the clang runtime package
# of the same major version (libclang-rt-N-dev, which holds libFuzzer and the
# sanitizer runtimes), through install-deps.sh. Fails, saying what is
# missing, when either cannot be had.
set -eu
cd "$(dirname "$0")/.."
if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
    sh scripts/install-deps.sh clang >&2 || true
fi
if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
    echo "clang is not installed and cannot be installed here (Debian package clang)"
    exit 1
fi
major=$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\)\..*/\1/p' | head -n 1)
if [ -z "$major" ]; then
    echo "the version of clang cannot be told from 'clang --version': $(clang --version | head -n 1)"
    exit 1
fi
if ! sh scripts/install-deps.sh "libclang-rt-$major-dev" >&2; then
    echo "the runtime of clang $major is not installed and cannot be installed here (Debian package libclang-rt-$major-dev)"
    exit 1
fi
