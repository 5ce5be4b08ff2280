#!/bin/sh
# The QGIS plugin's tests (make check-qgis): installs QGIS, its Python
# bindings and pytest when it can (Debian, as root), then runs qgis/tests/
# with Debian's own python3 (the one the QGIS bindings serve), headless.
# Without QGIS it cannot run (scripts/cannot-run.sh).
#
#   scripts/check-qgis.sh BUILD
#
# BUILD holds the tool, bench/gentables (the cancel test's 10^6 tables) and
# the plugin's zip (make qgis-plugin) that the qgis_process tests install.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
shift
packages="qgis python3-qgis qgis-providers python3-pytest"
. "$root/scripts/cannot-run.sh"
unavailable() { cannot_run check-qgis "$1"; }

if command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
    if ! sh "$root/scripts/install-deps.sh" $packages; then
        unavailable "the Debian packages $packages are not installed and cannot be installed here"
    fi
fi
python=/usr/bin/python3
[ -x "$python" ] || unavailable "no /usr/bin/python3 (QGIS's Python bindings serve the system's interpreter; packages: $packages)"
"$python" -c 'import qgis.core' 2>/dev/null ||
    unavailable "QGIS's Python bindings do not import in $python (packages: $packages)"
"$python" -c 'import pytest' 2>/dev/null || unavailable "pytest is missing for $python (package python3-pytest)"
[ -x /usr/bin/qgis_process.bin ] || command -v qgis_process >/dev/null 2>&1 ||
    unavailable "qgis_process is missing (package qgis)"
version="$(sed -n 's/^project(tabweld VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
for f in "$build/tabweld" "$build/bench/gentables" "$build/tabweld-qgis-$version.zip"; do
    [ -e "$f" ] || { echo "check-qgis: missing $f (make build qgis-plugin)" >&2; exit 1; }
done

# Headless Qt: the offscreen platform, and a private runtime folder of mode
# 0700 (Qt warns about any other), made for this run.
work="$(mktemp -d "${TMPDIR:-/tmp}/tabweld-qgis-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/runtime"
export TABWELD="$build/tabweld" TABWELD_GENTABLES="$build/bench/gentables"
export TABWELD_QGIS_ZIP="$build/tabweld-qgis-$version.zip" TABWELD_QGIS_PLUGIN="$build/qgis-plugin"
export PYTHONDONTWRITEBYTECODE=1
cd "$root/qgis/tests"
# Its temporary folders (the 10^6 tables among them) go with the run.
# runner_test.py is make check's (plain Python, no QGIS).
"$python" -m pytest -p no:cacheprovider --basetemp "$work/pytest" -q --ignore=runner_test.py "$@" 2>&1
