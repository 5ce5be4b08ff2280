#!/bin/sh
# Every artefact of a release, built twice from the commit's source tarball
# in two folders, which must give the same bytes:
#
#   release.sh OUT JOBS SHAPELIB_SOURCE
#
# writes into OUT the source tarball tabweld-VERSION.tar.gz (git archive of
# HEAD), the Debian package, the Windows download tabweld-VERSION-win64.zip,
# the QGIS plugin's zip and its Windows bundle, and one SHA256SUMS for all
# of them. Each build unpacks the tarball into a folder of its own and runs
# make there (package, windows-zip, qgis-plugin, windows-qgis-plugin), every
# archive dated the commit's time (SOURCE_DATE_EPOCH); the two builds'
# checksums are shown side by side and must be equal. Uncommitted changes
# are not in the tarball, so the release names the commit and says so.
#
# With SOURCE_TARBALL set (a release's tabweld-VERSION.tar.gz, as from a
# download, where no clone is at hand) that tarball is built instead, dated
# by its entries' time, the commit's: the same release gives the same bytes.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
jobs=$2
shapelib=${3:-}
[ -n "$shapelib" ] && [ -e "$shapelib" ] ||
    { echo "make release: no shapelib sources; pass SHAPELIB_SOURCE=<shapelib source tarball or folder>" >&2; exit 1; }
shapelib=$(cd "$(dirname "$shapelib")" && pwd)/$(basename "$shapelib")
version=$(sed -n 's/^project(tabweld VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
tarball=tabweld-$version.tar.gz
rm -rf "$out/build-1" "$out/build-2"
if [ -n "${SOURCE_TARBALL:-}" ]; then
    [ "$(basename "$SOURCE_TARBALL")" = "$tarball" ] ||
        { echo "make release: SOURCE_TARBALL=$SOURCE_TARBALL is not this version's $tarball" >&2; exit 1; }
    [ "$(cd "$(dirname "$SOURCE_TARBALL")" && pwd)" = "$out" ] || cp "$SOURCE_TARBALL" "$out/$tarball"
    SOURCE_DATE_EPOCH=$(python3 -c 'import sys, tarfile; print(tarfile.open(sys.argv[1]).next().mtime)' "$out/$tarball")
    commit="of $tarball"
elif [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
    commit="commit $(git -C "$root" rev-parse HEAD)"
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct HEAD)
    if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
        echo "release: uncommitted changes are left out: the release is $commit as committed"
    fi
    # The source tarball: the commit's files, dated its time, compressed
    # without a name or time of its own.
    git -C "$root" archive --format=tar --prefix="tabweld-$version/" HEAD | gzip -9 -n >"$out/$tarball"
else
    echo "make release: not a git clone; pass SOURCE_TARBALL=<the release's $tarball>" >&2
    exit 1
fi
export SOURCE_DATE_EPOCH

# build N: everything from the tarball in OUT/build-N, the artefacts into
# OUT/build-N/release with their SHA256SUMS.
build() {
    dir=$out/build-$1
    mkdir -p "$dir/release"
    tar -xzf "$out/$tarball" -C "$dir"
    src=$dir/tabweld-$version
    echo "release: build $1 in $src (log: $dir/make.log)"
    make -C "$src" JOBS="$jobs" SHAPELIB_SOURCE="$shapelib" package windows-zip qgis-plugin windows-qgis-plugin \
        >"$dir/make.log" 2>&1 || { tail -n 40 "$dir/make.log"; echo "release: build $1 failed" >&2; exit 1; }
    cp "$out/$tarball" "$dir/release/"
    cp "$src"/build-package/tabweld_"$version"_*.deb "$src/build-windows/tabweld-$version-win64.zip" \
        "$src/build/tabweld-qgis-$version.zip" "$src/build-windows/tabweld-qgis-$version-win64.zip" "$dir/release/"
    (cd "$dir/release" && LC_ALL=C ls | grep -v '^SHA256SUMS$' | xargs sha256sum >SHA256SUMS)
}
build 1
build 2
echo "release: SHA256SUMS of build 1 | build 2"
paste -d '|' "$out/build-1/release/SHA256SUMS" "$out/build-2/release/SHA256SUMS" | sed 's/|/ | /'
if ! cmp -s "$out/build-1/release/SHA256SUMS" "$out/build-2/release/SHA256SUMS"; then
    echo "release: the two builds differ" >&2
    exit 1
fi
for f in "$out"/build-1/release/*; do
    [ "$(basename "$f")" = "$tarball" ] || cp "$f" "$out/"
done
rm -rf "$out/build-2"
echo "release: $commit: two builds in two folders gave the same bytes; in $out:"
cat "$out/SHA256SUMS"
