#!/usr/bin/env bash
# The benchmark: tabweld against the straightforward build (every field
# through the library's per-field calls), the I/O floor (reading both inputs
# and writing as many bytes as the output has), mapshaper and ogr2ogr, on
# generated pairs of realistic tables (80% of main keys hit, shuffled).
#
#   bench/run.sh [--build DIR] [--out DIR] [--runs N] [--huge] [--smoke]
#
#   --build DIR  the CMake build folder holding tabweld and bench/ (default: build)
#   --out DIR    where the table, the plot and the raw timings go (default: bench/results)
#   --runs N     timed runs of each program per size (default: 3)
#   --huge       also 10^7 records (about 3 GB of tables in the temporary folder)
#   --smoke      10^4 records, one run: checks that everything runs and that
#                tabweld's output equals the bridged straightforward build's
#
# Runs alternate between the programs, so that a slow spell of the machine
# hits all of them alike. Each figure is the median over the runs: wall time
# and peak memory (GNU time's %e and %M). The ratios are medians of the
# per-run ratios. Also: tabweld's instruction count under callgrind at 10^5
# records, and its peak memory per distinct data key, over 10^5 and 10^6
# main records joined to one data table of 10^5 records and at 10^6 x 10^6.
# mapshaper is used from bench/.mapshaper (npm install --prefix
# bench/.mapshaper mapshaper); ogr2ogr (Debian gdal-bin) only at 3,000
# records, since its join grows quadratically. Either is skipped, with a
# line saying so, when it is not installed.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="$root/build"
out="$here/results"
runs=3
huge=0
smoke=0
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --huge) huge=1; shift ;;
    --smoke) smoke=1; runs=1; shift ;;
    *) echo "usage: $0 [--build DIR] [--out DIR] [--runs N] [--huge] [--smoke]" >&2; exit 2 ;;
    esac
done

tabweld="$build/tabweld"
gen="$build/bench/gentables"
straight="$build/bench/straightforward"
floor="$build/bench/iofloor"
for p in "$tabweld" "$gen" "$straight" "$floor"; do
    [ -x "$p" ] || { echo "missing $p: build the project first (cmake --build $build)" >&2; exit 1; }
done
gnutime=/usr/bin/time
"$gnutime" -f '%e %M' true >/dev/null 2>&1 || {
    echo "GNU time is missing: install the Debian package 'time'" >&2; exit 1; }

mapshaper="$here/.mapshaper/node_modules/.bin/mapshaper-xl"
[ -x "$mapshaper" ] || mapshaper=""
ogr2ogr="$(command -v ogr2ogr || true)"

mkdir -p "$out"
work="$(mktemp -d "${TMPDIR:-/tmp}/tabweld-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
timings="$out/timings.txt"   # size program run seconds kilobytes
: >"$timings"

if [ "$smoke" = 1 ]; then
    sizes="10000"
elif [ "$huge" = 1 ]; then
    sizes="100000 1000000 10000000"
else
    sizes="100000 1000000"
fi

# Runs a command under GNU time; appends "size name run seconds KB" to the
# timings, or fails the benchmark when the command fails.
timed() {
    local size="$1" name="$2" run="$3"
    shift 3
    local start="$EPOCHREALTIME"
    if ! "$gnutime" -f '%M' -o "$work/time" "$@" >"$work/stdout" 2>"$work/stderr"; then
        echo "$name failed at $size records:" >&2
        cat "$work/stderr" >&2
        exit 1
    fi
    local end="$EPOCHREALTIME"
    # Wall time from the shell's microsecond clock (GNU time's %e has only
    # hundredths); peak memory from GNU time.
    echo "$size $name $run $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }') $(tail -n 1 "$work/time")" >>"$timings"
}

generate() {  # main_records data_records folder
    mkdir -p "$3"
    "$gen" "$3/m.dbf" "$3/d.dbf" "$1" "$2" 1 0.8 shuffled
}

programs_at() {  # the programs timed at a size
    local size="$1"
    echo tabweld straightforward floor
    if [ -n "$mapshaper" ]; then echo mapshaper; fi
    if [ "$size" = 3000 ] && [ -n "$ogr2ogr" ]; then echo ogr2ogr; fi
}

run_one() {  # size program run folder
    local size="$1" name="$2" run="$3" d="$4"
    case "$name" in
    tabweld) timed "$size" "$name" "$run" "$tabweld" PLACE_ID ID "$d/m" "$d/d" "$d/o_tabweld" ;;
    straightforward) timed "$size" "$name" "$run" "$straight" PLACE_ID ID "$d/m.dbf" "$d/d.dbf" "$d/o_straight.dbf" ;;
    floor) timed "$size" "$name" "$run" "$floor" "$d/m.dbf" "$d/d.dbf" "$(stat -c %s "$d/o_tabweld.dbf")" "$d/o_floor" ;;
    mapshaper) timed "$size" "$name" "$run" "$mapshaper" "$d/m.dbf" -join "$d/d.dbf" keys=PLACE_ID,ID -o "$d/o_mapshaper.dbf" ;;
    ogr2ogr)
        rm -rf "$d/o_ogr"
        timed "$size" "$name" "$run" "$ogr2ogr" -f "ESRI Shapefile" "$d/o_ogr" "$d/tables" \
            -sql "SELECT * FROM m LEFT JOIN d ON m.PLACE_ID = d.ID" -nln joined ;;
    esac
}

echo "Machine: $(nproc) cores, $(uname -sr), load average at start: $(cut -d ' ' -f 1-3 /proc/loadavg)"
[ -n "$mapshaper" ] || echo "mapshaper: skipped (not installed; npm install --prefix bench/.mapshaper mapshaper)"
[ -n "$ogr2ogr" ] || echo "ogr2ogr: skipped (not installed; Debian package gdal-bin)"

all_sizes="$sizes"
if [ "$smoke" = 0 ]; then all_sizes="3000 $sizes"; fi
for size in $all_sizes; do
    d="$work/$size"
    generate "$size" "$size" "$d"
    mkdir -p "$d/tables"
    ln -s ../m.dbf "$d/tables/m.dbf"
    ln -s ../d.dbf "$d/tables/d.dbf"
    "$tabweld" PLACE_ID ID "$d/m" "$d/d" "$d/o_tabweld"   # gives the floor its byte count
    if [ "$smoke" = 1 ]; then
        "$straight" --bridged PLACE_ID ID "$d/m.dbf" "$d/d.dbf" "$d/o_bridged.dbf"
        cmp "$d/o_tabweld.dbf" "$d/o_bridged.dbf" ||
            { echo "tabweld's output differs from the bridged straightforward build's" >&2; exit 1; }
        echo "tabweld's output equals the bridged straightforward build's at $size records"
    fi
    for run in $(seq 1 "$runs"); do
        for name in $(programs_at "$size"); do
            run_one "$size" "$name" "$run" "$d"
        done
    done
    rm -rf "$d"
done

# Memory per distinct key: main tables of 10^5 and 10^6 records over one data
# table of 10^5 records, and 10^6 over 10^6 (10^4 over 10^4 for the smoke
# run).
memory="$out/memory.txt"   # main_records data_records kilobytes
: >"$memory"
if [ "$smoke" = 1 ]; then mem_cases="10000:10000"; else mem_cases="100000:100000 1000000:100000 1000000:1000000"; fi
for c in $mem_cases; do
    m="${c%%:*}" n="${c##*:}"
    d="$work/mem"
    generate "$m" "$n" "$d"
    "$gnutime" -f '%M' -o "$work/time" "$tabweld" PLACE_ID ID "$d/m" "$d/d" "$d/o" >/dev/null
    echo "$m $n $(tail -n 1 "$work/time")" >>"$memory"
    rm -rf "$d"
done

# Instructions under callgrind, a figure free of the machine's noise.
cg_size=100000
[ "$smoke" = 1 ] && cg_size=10000
instructions=""
if command -v valgrind >/dev/null 2>&1; then
    d="$work/cg"
    generate "$cg_size" "$cg_size" "$d"
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
        "$tabweld" PLACE_ID ID "$d/m" "$d/d" "$d/o" 2>"$work/cg.err" >/dev/null
    instructions="$(sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$work/cg.err" | tail -n 1)"
    rm -rf "$d"
else
    echo "callgrind: skipped (valgrind not installed)"
fi

# The table: medians per size and program, then the ratios.
report="$out/benchmark.md"
awk -v cores="$(nproc)" -v load="$(cut -d ' ' -f 1 /proc/loadavg)" -v instructions="$instructions" -v cg_size="$cg_size" \
    -v memfile="$memory" '
function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
{
    key = $1 SUBSEP $2
    secs[key] = secs[key] " " $4; mem[key] = mem[key] " " $5
    at[$1 SUBSEP $2 SUBSEP $3] = $4
    if (!($1 in seen)) { seen[$1] = 1; sizes[++ns] = $1 }
    if (!($2 in pseen)) { pseen[$2] = 1; progs[++np] = $2 }
    if ($3 > maxrun[$1]) maxrun[$1] = $3
}
END {
    printf "Machine: %d cores (load average %s at the end). Median of the runs; time in seconds, peak memory in MB.\n\n", cores, load
    printf "| records |"
    for (p = 1; p <= np; p++) printf " %s |", progs[p]
    printf " tabweld/straightforward | tabweld/floor |\n|---:|"
    for (p = 1; p <= np + 2; p++) printf "---:|"
    printf "\n"
    for (s = 1; s <= ns; s++) {
        size = sizes[s]
        printf "| %d |", size
        for (p = 1; p <= np; p++) {
            k = size SUBSEP progs[p]
            if (k in secs) printf " %.3f s, %.1f MB |", median(secs[k]), median(mem[k]) / 1024
            else printf " - |"
        }
        rs = ""; rf = ""
        for (r = 1; r <= maxrun[size]; r++) {
            t = at[size SUBSEP "tabweld" SUBSEP r]
            a = at[size SUBSEP "straightforward" SUBSEP r]; b = at[size SUBSEP "floor" SUBSEP r]
            if (a > 0) rs = rs " " t / a
            if (b > 0) rf = rf " " t / b
        }
        printf " %s | %s |\n", rs != "" ? sprintf("1/%.1f", 1 / median(rs)) : "-", rf != "" ? sprintf("%.1f", median(rf)) : "-"
    }
    while ((getline line < memfile) > 0) {
        split(line, f, " ")
        if (!printed++) printf "\nPeak memory of tabweld against its limit (4 MB + 160 bytes per distinct data key):\n\n| main records | data keys | peak | limit | beyond 4 MB, per key |\n|---:|---:|---:|---:|---:|\n"
        limit = 4 * 1048576 + 160 * f[2]
        printf "| %d | %d | %.1f MB | %.1f MB | %.0f bytes |\n", f[1], f[2], f[3] / 1024, limit / 1048576, (f[3] * 1024 - 4 * 1048576) / f[2]
    }
    if (instructions != "")
        printf "\ntabweld under callgrind at %d x %d records: %d instructions, %.0f per record pair.\n", cg_size, cg_size, instructions, instructions / cg_size
}' "$timings" >"$report"
cat "$report"

# The plot: median time against records, both axes logarithmic.
if command -v gnuplot >/dev/null 2>&1; then
    awk '{ print $1, $2, $4 }' "$timings" | sort -k2,2 -k1,1n | awk '
    function flush(    i, j, t, m) {
        if (!n) return
        for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] + 0 > t + 0; j--) v[j + 1] = v[j]; v[j + 1] = t }
        m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
        print size, m > (dir "/" prog ".dat")
        n = 0
    }
    { if ($2 != prog || $1 != size) { flush(); prog = $2; size = $1 } v[++n] = $3 }
    END { flush() }' dir="$work"
    plots=""
    for f in "$work"/*.dat; do
        [ -e "$f" ] || continue
        name="$(basename "$f" .dat)"
        plots="$plots${plots:+, }'$f' using 1:2 with linespoints lw 2 pt 7 ps 1.2 title '$name'"
    done
    gnuplot 2>/dev/null <<EOF
set terminal pngcairo size 900,560 font ",11" noenhanced
set output '$out/benchmark.png'
set logscale xy
set xlabel 'records in each table (main and data)'
set ylabel 'wall time, seconds (median)'
set key bottom right opaque box
set grid
set title 'Joining two DBF tables: 80% of main keys hit, shuffled ($(nproc) cores)'
plot $plots
EOF
    echo "Plot: $out/benchmark.png"
else
    echo "plot: skipped (gnuplot not installed; Debian package gnuplot-nox)"
fi
