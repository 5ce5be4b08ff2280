#!/bin/sh
# The web page (make web): the tool compiled to WebAssembly with emscripten,
# against shapelib built the same way from SOURCE (a release tarball or
# folder), twice (the WebAssembly beside its script, and inside it), and the
# page assembled from web/ into OUT: index.html and its files, and
# tabweld.html, the page in one file.
#
#   web.sh OUT WORK JOBS SOURCE
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
work=$(mkdir -p "$2" && cd "$2" && pwd)
jobs=$3
source=$4
. "$root/scripts/cannot-run.sh"

if command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
    sh "$root/scripts/install-deps.sh" emscripten cmake make ||
        cannot_run web "the Debian package emscripten is not installed and cannot be installed here"
fi
command -v emcc >/dev/null 2>&1 || cannot_run web "emcc is not on PATH (Debian package emscripten)"
command -v node >/dev/null 2>&1 || cannot_run web "node is not on PATH (emscripten runs on Node.js)"
[ -n "$source" ] && [ -e "$source" ] ||
    cannot_run web "no shapelib sources (pass SHAPELIB_SOURCE=<shapelib release tarball or folder>)"
# Debian's emscripten finds its JavaScript modules (acorn) there.
export NODE_PATH="${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs"

stamp=$work/shapelib/.source
id=$(ls -ld "$source" 2>/dev/null; cksum "$source" "$root/scripts/build-shapelib-web.sh" "$root/scripts/shapelib-sources.sh" 2>/dev/null || true)
if [ ! -f "$work/shapelib/lib/libshp.a" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$id" ]; then
    rm -rf "$work/shapelib"
    sh "$root/scripts/build-shapelib-web.sh" "$source" "$work/shapelib" >/dev/null
    printf '%s\n' "$id" >"$stamp"
fi

for form in split single; do
    single=OFF
    [ "$form" = single ] && single=ON
    emcmake cmake -S "$root" -B "$work/$form" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DCMAKE_FIND_ROOT_PATH="$work/shapelib" -DCMAKE_PREFIX_PATH="$work/shapelib" \
        -DPKG_CONFIG_EXECUTABLE=NOTFOUND -DTABWELD_WEB_SINGLE_FILE=$single >"$work/$form-configure.log" 2>&1 || {
        cat "$work/$form-configure.log"
        exit 1
    }
    cmake --build "$work/$form" -j "$jobs" --target tabweld
done

rm -rf "$out" && mkdir -p "$out"
node "$root/web/assemble.js" "$work/split" "$work/single" "$out"
echo "The page: $out/index.html (to host) and $out/tabweld.html (one file, opens from disk)"
for f in "$out"/*; do
    printf '  %-14s %8d bytes, %7d gzipped\n' "$(basename "$f")" "$(wc -c <"$f")" "$(gzip -9 -c "$f" | wc -c)"
done
