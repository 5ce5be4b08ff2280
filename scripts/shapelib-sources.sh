# The steps the static shapelib builds (build-shapelib-windows.sh,
# build-shapelib-web.sh) take alike, sourced by them: unpacking the sources
# and installing the library built from them.

# shapelib_sources SOURCE WORK PREFIX: sets src to the folder of the sources,
# SOURCE itself or the release tarball SOURCE unpacked into WORK, and makes
# WORK/obj for the objects and PREFIX's folders.
shapelib_sources() {
    if [ -d "$1" ]; then
        src=$1
    elif [ -f "$1" ]; then
        tar -xzf "$1" -C "$2"
        src=$(dirname "$(find "$2" -name shapefil.h | head -n 1)")
    else
        echo "no shapelib sources at $1" >&2
        exit 1
    fi
    [ -f "$src/shapefil.h" ] && [ -f "$src/dbfopen.c" ] ||
        { echo "no shapelib sources (shapefil.h, dbfopen.c) in $1" >&2; exit 1; }
    mkdir -p "$2/obj" "$3/include" "$3/lib/pkgconfig" "$3/share/shapelib"
}

# shapelib_install SOURCE PREFIX DESCRIPTION CFLAGS: installs the header, the
# licence texts and a pkg-config file under PREFIX, beside lib/libshp.a.
shapelib_install() {
    cp "$src/shapefil.h" "$2/include/"
    for l in "$src"/LICENSE* "$src"/COPYING*; do
        [ -f "$l" ] && cp "$l" "$2/share/shapelib/"
    done
    version=$(basename "$1" | sed -n 's/^shapelib-\(.*\)\.tar\.gz$/\1/p')
    cat > "$2/lib/pkgconfig/shapelib.pc" <<PC
prefix=$2
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: shapelib
Description: C API for processing ESRI Shapefiles ($3)
Version: ${version:-unknown}
Libs: -L\${libdir} -lshp
Cflags: -I\${includedir}${4:+ $4}
PC
}
