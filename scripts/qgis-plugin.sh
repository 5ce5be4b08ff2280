#!/bin/sh
# Stages the QGIS plugin in BUILD/qgis-plugin/tabweld/ (the Python files,
# the icon, metadata.txt with the project's version and the licence) and
# zips it into BUILD/tabweld-qgis-VERSION.zip, the file QGIS's "Install from
# ZIP" takes. When the Windows executable WINDOWS_EXE exists, the plugin
# carries it as tabweld.exe, so a Windows user installs one zip.
#
#   scripts/qgis-plugin.sh BUILD [WINDOWS_EXE]
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"
windows_exe="${2:-}"
version="$(sed -n 's/^project(tabweld VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
[ -n "$version" ] || { echo "cannot read the project's version from CMakeLists.txt" >&2; exit 1; }
python=/usr/bin/python3
[ -x "$python" ] || python=python3

stage="$build/qgis-plugin"
rm -rf "$stage"
mkdir -p "$stage/tabweld"
cp "$root"/qgis/tabweld/*.py "$root/qgis/tabweld/icon.svg" "$stage/tabweld/"
sed "s/@VERSION@/$version/" "$root/qgis/tabweld/metadata.txt.in" >"$stage/tabweld/metadata.txt"
cp "$root/LICENSE" "$stage/tabweld/LICENSE"
if [ -n "$windows_exe" ] && [ -f "$windows_exe" ]; then
    cp "$windows_exe" "$stage/tabweld/tabweld.exe"
    echo "The plugin carries the Windows executable $windows_exe as tabweld.exe"
else
    echo "The plugin carries no executable (no Windows build at ${windows_exe:-(none given)}): it runs tabweld from the PATH or the setting"
fi

zip="$build/tabweld-qgis-$version.zip"
rm -f "$zip"
(cd "$stage" && "$python" -m zipfile -c "$(cd .. && pwd)/$(basename "$zip")" tabweld)
echo "Wrote $zip"
