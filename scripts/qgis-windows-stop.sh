#!/bin/sh
# The QGIS plugin's Cancel on Windows, under Wine (make check-windows-qgis):
# cross-builds qgis/tests/windows_stop.c, which starts WIN_BUILD/tabweld.exe
# as the plugin does (no console window, a pipe as its input) on a join of
# 10^6 x 10^6 records, closes the pipe mid-run and checks the status
# 0xC000013A and that the table's header counts what it holds; then checks
# here that those records are the first ones of the Linux build's whole
# join, byte for byte.
#
#   scripts/qgis-windows-stop.sh WIN_BUILD LINUX_BUILD
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
win_build="$(cd "$1" && pwd)"
linux_build="$(cd "$2" && pwd)"
for f in "$win_build/tabweld.exe" "$linux_build/tabweld" "$linux_build/bench/gentables"; do
    [ -e "$f" ] || { echo "check-windows-qgis: missing $f (make windows build)" >&2; exit 1; }
done
. "$root/scripts/cannot-run.sh"
sh "$root/scripts/install-deps.sh" gcc-mingw-w64-x86-64-posix wine64 wine ||
    cannot_run check-windows-qgis "mingw-w64's C compiler and Wine are not installed and cannot be installed here"

work="$win_build/qgis-stop"
rm -rf "$work"
mkdir -p "$work"
x86_64-w64-mingw32-gcc-posix -O2 -Wall -Wextra -Werror -static -o "$work/windows_stop.exe" \
    "$root/qgis/tests/windows_stop.c"
n=1000000
"$linux_build/bench/gentables" "$work/m.dbf" "$work/d.dbf" $n $n 1 0.8 shuffled >/dev/null
"$linux_build/tabweld" --verbatim --unique-names PLACE_ID ID "$work/m" "$work/d" "$work/whole"

. "$root/scripts/wine.sh"
wine_start "$win_build/wine-qgis-stop"
w() { winepath -w "$1" 2>/dev/null; }
status=0
"$wine" "$work/windows_stop.exe" "$(w "$win_build/tabweld.exe")" PLACE_ID ID "$(w "$work/m.dbf")" \
    "$(w "$work/d.dbf")" "$(w "$work/part.dbf")" $n >"$work/stop.log" 2>&1 || status=$?
tr -d '\r' <"$work/stop.log"
[ "$status" = 0 ] || { echo "check-windows-qgis: FAILED" >&2; exit 1; }

python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" - "$work/part.dbf" "$work/whole.dbf" <<'PY'
import struct, sys
part = open(sys.argv[1], 'rb').read()
records, header_length, record_length = struct.unpack('<IHH', part[4:12])
with open(sys.argv[2], 'rb') as f:
    whole = f.read(len(part) - 1)
# The same fields and records as the whole join's, but for the count.
same = part[32:header_length] == whole[32:header_length] and part[header_length:-1] == whole[header_length:]
print('the first {} records are the Linux build\'s whole join\'s, byte for byte: {}'.format(
    records, 'yes' if same else 'NO'))
sys.exit(0 if same else 1)
PY
echo "check-windows-qgis: the plugin's stop works on Windows"
