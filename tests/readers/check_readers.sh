#!/bin/sh
# Reads joined tables back with GDAL (ogrinfo, ogr2ogr) and Python's dbfread
# and checks what each reports; check_readers.py beside this script does the
# checking.
#
# Usage: tests/readers/check_readers.sh TABWELD_BINARY
#
# Installs the Debian packages gdal-bin and python3-dbfread when a reader is
# missing; without them it cannot run (scripts/cannot-run.sh).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/cannot-run.sh"

if [ $# -ne 1 ]; then
    echo "usage: $0 TABWELD_BINARY" >&2
    exit 2
fi
binary=$1
if [ ! -x "$binary" ]; then
    echo "FAIL: no tabweld binary at $binary" >&2
    exit 1
fi

# Debian's python3-dbfread serves Debian's own interpreter, /usr/bin/python3;
# any python3 on PATH that has dbfread does as well.
find_python() {
    for py in /usr/bin/python3 python3; do
        if command -v "$py" >/dev/null 2>&1 && "$py" -c 'import dbfread' >/dev/null 2>&1; then
            echo "$py"
            return 0
        fi
    done
    return 1
}

have_gdal() { command -v ogrinfo >/dev/null 2>&1 && command -v ogr2ogr >/dev/null 2>&1; }

if ! have_gdal || ! find_python >/dev/null; then
    sh "$root/scripts/install-deps.sh" gdal-bin python3-dbfread ||
        cannot_run readers "the Debian packages gdal-bin and python3-dbfread are not installed and cannot be installed here"
fi
have_gdal || cannot_run readers "ogrinfo and ogr2ogr (Debian package gdal-bin) are not on PATH"
python=$(find_python) ||
    cannot_run readers "no python3 with dbfread (Debian package python3-dbfread for /usr/bin/python3)"

echo "Readers: $(ogrinfo --version), dbfread $("$python" -c 'import dbfread; print(dbfread.__version__)') ($python)"
status=0
"$python" "$here/check_readers.py" "$binary" || status=1
"$python" "$here/check_recipe.py" "$binary" || status=1
exit $status
