#!/bin/sh
# Builds shapelib for WebAssembly with emscripten's emcc, as a static
# library, from its sources (a release tarball or an unpacked folder), and
# installs it under PREFIX: include/shapefil.h, lib/libshp.a,
# lib/pkgconfig/shapelib.pc and share/shapelib/ with the licence texts.
#
# usage: build-shapelib-web.sh SOURCE PREFIX
set -eu
. "$(dirname "$0")/shapelib-sources.sh"
[ $# -eq 2 ] || { echo "usage: $0 SOURCE PREFIX (SOURCE: a shapelib source tarball or folder)" >&2; exit 2; }
source=$1
prefix=$(mkdir -p "$2" && cd "$2" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/shapelib-web-XXXXXX")
trap 'rm -rf "$work"' EXIT
shapelib_sources "$source" "$work" "$prefix"
for c in shpopen dbfopen safileio; do
    emcc -O2 -c "$src/$c.c" -o "$work/obj/$c.o"
done
rm -f "$prefix/lib/libshp.a"
emar rcs "$prefix/lib/libshp.a" "$work"/obj/*.o
shapelib_install "$source" "$prefix" "static, WebAssembly" ''
echo "$prefix"
