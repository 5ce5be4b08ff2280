#!/bin/sh
# Builds and tests tabweld against every shapelib release whose sources lie
# in SHAPELIB_SOURCES (by default ../shared/shapelib beside the clone, with
# its build.sh), each in a folder of its own under BUILD/shapelib-releases:
# the release itself, the project configured against it, the whole suite.
# Then the tool of each release joins the same tables as the tool of the
# reference build (BUILD/tabweld, the system's shapelib) and every output,
# message and status must be the same, byte for byte. Without the release
# sources it cannot run (scripts/cannot-run.sh).
#
# usage: check-libs.sh BUILD JOBS
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "$1" && cd "$1" && pwd)
jobs=$2
sources=${SHAPELIB_SOURCES:-$root/../shared/shapelib}
. "$root/scripts/cannot-run.sh"
if [ ! -f "$sources/build.sh" ] || ! ls "$sources"/shapelib-*.tar.gz >/dev/null 2>&1; then
    cannot_run check-libs "no shapelib release sources (build.sh and shapelib-*.tar.gz) in $sources; only the system's shapelib was tested"
fi
releases=$(cd "$sources" && ls shapelib-*.tar.gz | sed 's/^shapelib-//; s/\.tar\.gz$//')
top=$build/shapelib-releases
mkdir -p "$top"

# Tables every tool joins (scripts/join-set.sh).
. "$root/scripts/join-set.sh"
tables=$top/tables
make_join_tables "$build" "$tables"
rm -rf "$top/expected"
run_joins "$tables" "$top/expected" "$build/tabweld"

status=0
for v in $releases; do
    echo "check-libs: shapelib $v"
    prefix=$top/$v/shapelib
    sh "$sources/build.sh" "$v" "$prefix" >/dev/null
    PKG_CONFIG_PATH=$prefix/lib/pkgconfig cmake -S "$root" -B "$top/$v/build" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$top/$v/configure.log"
    cmake --build "$top/$v/build" -j "$jobs" >"$top/$v/build.log" 2>&1 || {
        cat "$top/$v/build.log"
        echo "check-libs: shapelib $v: the build failed"
        status=1
        continue
    }
    if ! ctest --test-dir "$top/$v/build" --output-on-failure -j "$jobs" >"$top/$v/test.log" 2>&1; then
        cat "$top/$v/test.log"
        echo "check-libs: shapelib $v: the suite failed"
        status=1
        continue
    fi
    grep 'tests passed' "$top/$v/test.log" | sed "s/^/check-libs: shapelib $v: /"
    rm -rf "$top/$v/joins"
    run_joins "$tables" "$top/$v/joins" "$top/$v/build/tabweld"
    if diff -r "$top/expected" "$top/$v/joins" >/dev/null; then
        echo "check-libs: shapelib $v: every join gives the reference build's bytes, messages and status"
    else
        diff -r "$top/expected" "$top/$v/joins" | head -n 20
        echo "check-libs: shapelib $v: joins differ from the reference build"
        status=1
    fi
done
exit "$status"
