#!/bin/sh
# Builds shapelib for WebAssembly with emscripten's emcc, as a static
# library, from its sources (a release tarball or an unpacked folder), and
# installs it under PREFIX: include/shapefil.h, lib/libshp.a,
# lib/pkgconfig/shapelib.pc and share/shapelib/ with the licence texts.
#
# usage: build-shapelib-web.sh SOURCE PREFIX
set -eu
[ $# -eq 2 ] || { echo "usage: $0 SOURCE PREFIX (SOURCE: a shapelib source tarball or folder)" >&2; exit 2; }
source=$1
prefix=$(mkdir -p "$2" && cd "$2" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/shapelib-web-XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ -d "$source" ]; then
    src=$source
elif [ -f "$source" ]; then
    tar -xzf "$source" -C "$work"
    src=$(dirname "$(find "$work" -name shapefil.h | head -n 1)")
else
    echo "no shapelib sources at $source" >&2
    exit 1
fi
[ -f "$src/shapefil.h" ] && [ -f "$src/dbfopen.c" ] || { echo "no shapelib sources (shapefil.h, dbfopen.c) in $source" >&2; exit 1; }

mkdir -p "$work/obj" "$prefix/include" "$prefix/lib/pkgconfig" "$prefix/share/shapelib"
for c in shpopen dbfopen safileio; do
    emcc -O2 -c "$src/$c.c" -o "$work/obj/$c.o"
done
rm -f "$prefix/lib/libshp.a"
emar rcs "$prefix/lib/libshp.a" "$work"/obj/*.o
cp "$src/shapefil.h" "$prefix/include/"
for l in "$src"/LICENSE* "$src"/COPYING*; do
    [ -f "$l" ] && cp "$l" "$prefix/share/shapelib/"
done
version=$(basename "$source" | sed -n 's/^shapelib-\(.*\)\.tar\.gz$/\1/p')
cat > "$prefix/lib/pkgconfig/shapelib.pc" <<PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: shapelib
Description: C API for processing ESRI Shapefiles (static, WebAssembly)
Version: ${version:-unknown}
Libs: -L\${libdir} -lshp
Cflags: -I\${includedir}
PC
echo "$prefix"
