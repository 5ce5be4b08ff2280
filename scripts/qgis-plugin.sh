#!/bin/sh
# Stages the QGIS plugin (the Python files, the icons, the help page made
# from the user guide's section "In QGIS", metadata.txt and the licence) and
# zips it for QGIS's "Install from ZIP" and the plugin repository.
#
#   scripts/qgis-plugin.sh BUILD                 BUILD/tabweld-qgis-VERSION.zip, no executable inside
#   scripts/qgis-plugin.sh BUILD WINDOWS_DIR ZIP ZIP, carrying the Windows download's tabweld.exe and
#                                                SHAPELIB-LICENSE.txt from the folder WINDOWS_DIR
#                                                (offline installs)
#
# The zip's entries come in a fixed order, each dated SOURCE_DATE_EPOCH
# (else the last commit's time), so the same files give the same bytes.
#
# metadata.txt takes email, homepage, tracker and repository from the
# configure-time settings in BUILD/qgis-plugin.settings (cmake
# -DTABWELD_PLUGIN_EMAIL=... and so on); the build names those left unset,
# and the repository check (scripts/qgis_plugin_check.py) refuses to call
# such a zip ready. experimental=True while the version is 0.x.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"
windows_dir="${2:-}"
version="$(sed -n 's/^project(tabweld VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
[ -n "$version" ] || { echo "cannot read the project's version from CMakeLists.txt" >&2; exit 1; }
python=/usr/bin/python3
[ -x "$python" ] || python=python3

if [ -n "$windows_dir" ]; then
    for f in tabweld.exe SHAPELIB-LICENSE.txt; do
        [ -f "$windows_dir/$f" ] || { echo "missing $windows_dir/$f (make windows-zip)" >&2; exit 1; }
    done
    zip="$3"
    stage="$(dirname "$zip")/qgis-plugin"
else
    zip="$build/tabweld-qgis-$version.zip"
    stage="$build/qgis-plugin"
fi
settings="$build/qgis-plugin.settings"
[ -f "$settings" ] || { echo "missing $settings (configure the build: cmake -S . -B $build)" >&2; exit 1; }

rm -rf "$stage"
mkdir -p "$stage/tabweld"
cp "$root"/qgis/tabweld/*.py "$root"/qgis/tabweld/*.svg "$stage/tabweld/"
"$python" "$root/scripts/qgis_help.py" "$root/docs/guide.md" "$stage/tabweld/help"
cp "$root/LICENSE" "$stage/tabweld/LICENSE"

experimental=False
case "$version" in 0.*) experimental=True ;; esac
unset_fields=""
if [ -n "$windows_dir" ]; then
    executable='This bundle carries tabweld.exe for Windows, which runs unless the Processing setting "tabweld executable" names another program or tabweld is on the PATH.'
else
    executable='The plugin carries no executable: install the tabweld program first (a package, or make install from its sources) so that it is on the PATH, or name it in the Processing setting "tabweld executable". On Windows, the bundle tabweld-qgis-VERSION-win64.zip carries tabweld.exe.'
fi
metadata="$(sed -e "s/@VERSION@/$version/" -e "s/@EXPERIMENTAL@/$experimental/" -e "s|@EXECUTABLE@|$executable|" \
    "$root/qgis/tabweld/metadata.txt.in")"
for field in email homepage tracker repository; do
    value="$(sed -n "s/^$field=//p" "$settings")"
    upper="$(echo "$field" | tr a-z A-Z)"
    if [ -n "$value" ]; then
        line="$field=$value"
    else
        line=""
        unset_fields="$unset_fields $field"
    fi
    metadata="$(printf '%s\n' "$metadata" | awk -v mark="@$upper@" -v line="$line" \
        '$0 == mark { if (line != "") print line; next } { print }')"
done
printf '%s\n' "$metadata" >"$stage/tabweld/metadata.txt"
if [ -n "$unset_fields" ]; then
    echo "The plugin's metadata leaves unset:$unset_fields (set them with cmake -S . -B $build -DTABWELD_PLUGIN_EMAIL=... -DTABWELD_PLUGIN_HOMEPAGE=... -DTABWELD_PLUGIN_TRACKER=... -DTABWELD_PLUGIN_REPOSITORY=...)"
fi

if [ -n "$windows_dir" ]; then
    # The download's tabweld.exe (without debugging sections) and the licence
    # of the shapelib built into it, beside the project's.
    cp "$windows_dir/tabweld.exe" "$stage/tabweld/tabweld.exe"
    cp "$windows_dir/SHAPELIB-LICENSE.txt" "$stage/tabweld/SHAPELIB-LICENSE"
    echo "The plugin carries the Windows download's tabweld.exe and shapelib's licence from $windows_dir (for offline installs, not for the plugin repository)"
fi
rm -f "$zip"
stamp="${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}"
SOURCE_DATE_EPOCH="$stamp" "$python" "$root/scripts/stable_zip.py" "$zip" "$stage" tabweld
echo "Wrote $zip"
if [ -z "$windows_dir" ]; then
    "$python" "$root/scripts/qgis_plugin_check.py" --allow-unset "$zip"
fi
