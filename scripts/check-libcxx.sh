#!/bin/sh
# The clang and libc++ build (make check-libcxx): the project and its tests
# with clang against libc++ instead of GCC and libstdc++, GoogleTest built
# from its sources against libc++ (an installed one links libstdc++). Without
# clang, libc++ or GoogleTest's sources it cannot run (scripts/cannot-run.sh).
#
#   scripts/check-libcxx.sh BUILD JOBS GTEST_SOURCE
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1 jobs=$2 gtest=$3
. "$root/scripts/cannot-run.sh"
sh "$root/scripts/install-deps.sh" clang libc++-dev libc++abi-dev googletest ||
    cannot_run check-libcxx "the Debian packages clang, libc++-dev, libc++abi-dev and googletest are not installed and cannot be installed here"
command -v clang++ >/dev/null 2>&1 || cannot_run check-libcxx "clang++ is not on PATH (Debian package clang)"
[ -f "$gtest/CMakeLists.txt" ] || cannot_run check-libcxx "no GoogleTest sources in $gtest (pass GTEST_SOURCE=<googletest source folder>)"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ \
    -DTABWELD_GTEST_SOURCE="$gtest"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
