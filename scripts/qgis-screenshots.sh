#!/bin/sh
# The README's pictures of the QGIS plugin (make qgis-screenshots): starts
# the QGIS desktop under Xvfb with a private profile in which the staged
# plugin is enabled and this build's tabweld is on the PATH, and has
# scripts/qgis_screenshots.py save the dialog of tabweld:join and a joined
# layer's attribute table as docs/qgis-join-dialog.png and
# docs/qgis-joined-table.png.
#
#   scripts/qgis-screenshots.sh BUILD
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
sh "$root/scripts/install-deps.sh" qgis python3-qgis qgis-providers xvfb xauth
for f in "$build/tabweld" "$build/qgis-plugin/tabweld/metadata.txt"; do
    [ -e "$f" ] || { echo "missing $f (make build qgis-plugin)" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/tabweld-shots-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
profile="$work/profiles/profiles/default"
mkdir -p "$profile/python/plugins" "$profile/QGIS"
cp -R "$build/qgis-plugin/tabweld" "$profile/python/plugins/"
# The plugin enabled, and no first-start tips or news in the way.
cat >"$profile/QGIS/QGIS3.ini" <<INI
[PythonPlugins]
tabweld=true
processing=true

[qgis]
checkVersion=false
showTips=false
showTips322=false

[core]
NewsFeed\\\\httpsfeedqgisorg\\\\disabled=true
INI

export TABWELD_SHOTS_OUT="$root/docs" TABWELD_SHOTS_WORK="$work" TABWELD_SHOTS_EXAMPLES="$root/examples"
export XDG_RUNTIME_DIR="$work/runtime" HOME="$work" PATH="$build:$PATH" LANG=C.UTF-8
xvfb-run -a -s "-screen 0 1400x1000x24" \
    timeout 180 qgis --nologo --noversioncheck --profiles-path "$work/profiles" \
    --code "$root/scripts/qgis_screenshots.py" >"$work/qgis.log" 2>&1 || true
if [ "$(head -n 1 "$work/status" 2>/dev/null)" != ok ]; then
    echo "The screenshots failed:" >&2
    cat "$work/status" "$work/qgis.log" >&2 2>/dev/null || true
    exit 1
fi
echo "Wrote docs/qgis-join-dialog.png and docs/qgis-joined-table.png"
