#!/bin/sh
# Builds shapelib for 64-bit Windows with the mingw-w64 cross compiler, as a
# static library, from its sources (a release tarball or an unpacked
# folder), and installs it under PREFIX: include/shapefil.h, lib/libshp.a,
# lib/pkgconfig/shapelib.pc and share/shapelib/ with the licence texts.
#
# Under mingw, `long` has 32 bits, and shapefil.h makes its file offset type
# SAOffset an unsigned long unless SAOffset is defined beforehand: the
# library is built with a 64-bit SAOffset, and its pkg-config file hands the
# same definition to everything compiled against it, so the tool and the
# library agree and tables beyond 4 GiB work.
#
# usage: build-shapelib-windows.sh SOURCE PREFIX
set -eu
. "$(dirname "$0")/shapelib-sources.sh"
[ $# -eq 2 ] || { echo "usage: $0 SOURCE PREFIX (SOURCE: a shapelib source tarball or folder)" >&2; exit 2; }
source=$1
prefix=$(mkdir -p "$2" && cd "$2" && pwd)
cc=${MINGW_CC:-x86_64-w64-mingw32-gcc-posix}
ar=${MINGW_AR:-x86_64-w64-mingw32-ar}
offset=-DSAOffset=__UINT64_TYPE__

work=$(mktemp -d "${TMPDIR:-/tmp}/shapelib-windows-XXXXXX")
trap 'rm -rf "$work"' EXIT
shapelib_sources "$source" "$work" "$prefix"

# The library reads and writes numbers with the C99 calls of mingw-w64, as
# it does on other systems, not with the Windows runtime's older ones: their
# printf writes infinity as "1.#INF" and their atof reads no hexadecimal,
# infinity or not-a-number. shapefil's sources take the runtime's _snprintf
# on Windows unless snprintf is a macro, and set the atof hook to atof.
cat >"$work/c99.h" <<'H'
#include <stdio.h>
#include <stdlib.h>
#define snprintf snprintf
static inline double shapelib_c99_atof(const char *s) { return __mingw_strtod(s, NULL); }
#define atof shapelib_c99_atof
H
for c in shpopen dbfopen safileio shptree sbnsearch; do
    [ -f "$src/$c.c" ] || continue
    # The sources' and the work folder's paths (assert's __FILE__) as fixed
    # names, so that two builds give the same library.
    "$cc" -O2 "$offset" -D__USE_MINGW_ANSI_STDIO=1 -ffile-prefix-map="$src"=shapelib -ffile-prefix-map="$work"=. \
        -include "$work/c99.h" -c "$src/$c.c" -o "$work/obj/$c.o"
done
rm -f "$prefix/lib/libshp.a"
"$ar" rcsD "$prefix/lib/libshp.a" "$work"/obj/*.o
shapelib_install "$source" "$prefix" "static, 64-bit SAOffset" "$offset"
echo "$prefix"
