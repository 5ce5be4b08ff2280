#!/usr/bin/env bash
# The Windows build under Wine against the Linux build, on the same machine
# and the same tables: 10^6 x 10^6 records by default (bench/gentables, 80%
# of the main keys matching, shuffled, as bench/run.sh makes them). Each
# round runs both tools once, in turn, each writing a fresh output; the
# outputs must be equal. Prints the median wall times and the median of
# the rounds' ratios. Then the Windows build started with a pipe as its
# input held open (bench/held_input.c, as the QGIS plugin starts it), with
# and without --stop-on-eof: what the option's looks at that input cost.
# Not a test: nothing about time is asserted.
#
# usage: bench/wine.sh [--build DIR] [--windows-build DIR] [--records N] [--runs N]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/../build"
winbuild="$here/../build-windows"
records=1000000
runs=5
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build="$2"; shift 2 ;;
    --windows-build) winbuild="$2"; shift 2 ;;
    --records) records="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--windows-build DIR] [--records N] [--runs N]" >&2; exit 2 ;;
    esac
done
build="$(cd "$build" && pwd)"
winbuild="$(cd "$winbuild" && pwd)"
for p in "$build/tabweld" "$build/bench/gentables" "$winbuild/tabweld.exe"; do
    [ -f "$p" ] || { echo "missing $p: make build and make windows first" >&2; exit 1; }
done
wine="$(command -v wine64 || echo /usr/lib/wine/wine64)"
wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver)"

work="$(mktemp -d "${TMPDIR:-/tmp}/tabweld-bench-wine-XXXXXX")"
export WINEPREFIX="$work/wine" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
trap '"$wineserver" -k 2>/dev/null || true; rm -rf "$work"' EXIT
"$wineserver" -p </dev/null >/dev/null 2>&1 || true   # kept up for the runs, stopped at the end
"$wine" cmd /c exit >/dev/null 2>&1 || true   # sets up the new prefix

"$build/bench/gentables" "$work/m.dbf" "$work/d.dbf" "$records" "$records" 1 0.8 shuffled

# Wall time of one run, in seconds.
seconds() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    echo "$start $end" | awk '{ printf "%.3f\n", $2 - $1 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/linux.times"
: >"$work/windows.times"
cd "$work"
for round in $(seq 1 "$runs"); do
    rm -f linux.dbf windows.dbf
    seconds "$build/tabweld" PLACE_ID ID m d linux >>"$work/linux.times"
    seconds "$wine" "$winbuild/tabweld.exe" PLACE_ID ID m d windows >>"$work/windows.times"
    cmp linux.dbf windows.dbf || { echo "the outputs differ in round $round" >&2; exit 1; }
done
linux=$(median <"$work/linux.times")
windows=$(median <"$work/windows.times")
echo "Machine: $(nproc) cores, $(uname -sr), $(wine64 --version 2>/dev/null || "$wine" --version)"
echo "$records x $records records, $runs rounds, medians of wall time:"
echo "  Linux build:                $linux s ($(tr '\n' ' ' <"$work/linux.times"))"
echo "  Windows build under Wine:   $windows s ($(tr '\n' ' ' <"$work/windows.times"))"
ratio=$(paste -d ' ' "$work/linux.times" "$work/windows.times" | awk '{ print $2 / $1 }' | median)
echo "  Windows/Linux, the median of the rounds' ratios: $(printf '%.2f' "$ratio")"

# --stop-on-eof with its input pipe held open, against the same start
# without the option.
cc=$(command -v x86_64-w64-mingw32-gcc-posix || command -v x86_64-w64-mingw32-gcc || true)
if [ -z "$cc" ]; then
    echo "  (--stop-on-eof not measured: no mingw-w64 C compiler)"
    exit 0
fi
"$cc" -O2 -Wall -Wextra -Werror -static -o "$work/held_input.exe" "$here/held_input.c"
: >"$work/held.times"
: >"$work/stop.times"
for round in $(seq 1 "$runs"); do
    rm -f held.dbf stop.dbf
    seconds "$wine" "$work/held_input.exe" "$winbuild/tabweld.exe" PLACE_ID ID m d held >>"$work/held.times"
    seconds "$wine" "$work/held_input.exe" "$winbuild/tabweld.exe" --stop-on-eof PLACE_ID ID m d stop >>"$work/stop.times"
    cmp held.dbf stop.dbf || { echo "the outputs differ in round $round" >&2; exit 1; }
done
echo "Windows build under Wine, its input a pipe held open:"
echo "  without options:            $(median <"$work/held.times") s ($(tr '\n' ' ' <"$work/held.times"))"
echo "  --stop-on-eof:              $(median <"$work/stop.times") s ($(tr '\n' ' ' <"$work/stop.times"))"
ratio=$(paste -d ' ' "$work/held.times" "$work/stop.times" | awk '{ print $2 / $1 }' | median)
echo "  --stop-on-eof/without, the median of the rounds' ratios: $(printf '%.2f' "$ratio")"
# The input closed part way through: how long the run goes on.
: >"$work/late.ms"
for round in $(seq 1 "$runs"); do
    # (Stopped, the tool ends with Ctrl-C's status.)
    { "$wine" "$work/held_input.exe" --close-after 300 "$winbuild/tabweld.exe" --stop-on-eof PLACE_ID ID m d late ||
        true; } | sed -n 's/^ended \([0-9]*\) ms.*/\1/p' >>"$work/late.ms"
done
echo "  input closed 0.3 s after the start: the run ended $(median <"$work/late.ms") ms later (median; $(tr '\n' ' ' <"$work/late.ms")ms)"
