#!/usr/bin/env bash
# The benchmark: tabweld against the straightforward build (every field
# through the library's per-field calls), the I/O floor (reading both inputs
# and writing as many bytes as the output has), mapshaper and ogr2ogr, on
# generated pairs of realistic tables (80% of main keys hit, shuffled).
#
#   bench/run.sh [--build DIR] [--out DIR] [--runs N] [--huge] [--smoke] [--qgis]
#
#   --build DIR  the CMake build folder holding tabweld and bench/ (default: build)
#   --out DIR    where the report, the plot and the raw figures go (default: bench/results)
#   --runs N     rounds per size (default: 3)
#   --huge       also 10^7 records (about 3 GB of tables in the temporary folder)
#   --smoke      10^4 records, one round: checks that everything runs and that
#                tabweld's output equals the bridged straightforward build's
#   --qgis       tabweld and the QGIS runs alone, at 10^5 and 10^6 records
#
# Sizes: 3,000 records (the only size ogr2ogr runs at, since its join grows
# quadratically), 10^5 and 10^6, and 10^7 with --huge; main and data tables
# of the same size. Round r runs each program once, in turn, so that a slow
# spell of the machine hits all of them alike. Every run writes into a fresh,
# empty folder, made before and deleted after it outside the timed span, so
# that no program pays for the previous run's output.
#
# Each run goes through memwatch (bench/memwatch.cpp): wall time, and the
# peaks of the process's private memory (RssAnon: heap, stack and other
# anonymous pages), of its file pages (RssFile) and of its whole resident
# set, from /proc/PID/status every 2 ms and at its exit. Only the process
# itself is watched: mapshaper runs as one node process (its script run by
# node directly, not through the mapshaper-xl wrapper that starts a second
# one), ogr2ogr as one process.
#
# At 10^6 (and in the smoke run), tabweld also runs with each option that
# costs time, in the same rounds: --verbatim, --numeric-keys, --ignore-case,
# --report and --progress (its lines go to a file, as for a program that
# reads them), each against the default run of the same round, beside its
# goal (--verbatim at most the default's time, the key rules 1.25 times it,
# --report 1.05 times, --progress 1.02 times); and --with-shapes, the main
# table a point layer's (bench/pointlayer.cpp writes its .shp and .shx),
# against the default run plus shapes-copy (cp of the layer's .shp and
# .shx), its goal at most that sum.
#
# Reported: the median of each figure over the rounds; the ratios
# tabweld/straightforward, tabweld/mapshaper and tabweld/floor as medians of
# the per-round ratios, beside the speed goal at 10^6 x 10^6 (10 times
# faster than the straightforward build, 20 times faster than mapshaper,
# aiming at 5 times the floor); tabweld's peak private memory against its
# limit of 4 MB + 60 bytes per distinct data key, at 10^5 x 10^5, 10^6 x 10^6
# and 10^6 main records over 10^5 data keys, with its file pages and total
# resident set beside it (clean file pages count against no limit: the
# system can drop them at any time); tabweld's instruction count under
# callgrind at 10^5 records; and a plot of the times (gnuplot).
#
# mapshaper is used from bench/.mapshaper (npm install --prefix
# bench/.mapshaper mapshaper) and run by node; ogr2ogr is Debian's gdal-bin.
# Either is skipped, with a line saying so, when it is not installed.
#
# At 10^5 and 10^6 records, QGIS (Debian's qgis, through qgis_process.bin,
# headless): qgis-join is QGIS's own join, native:joinattributestable with
# the first matching feature only and non-matching features kept, writing a
# .shp name (QGIS writes the table alone, a .dbf); qgis-tabweld is the
# plugin's tabweld:join, staged by make qgis-plugin in BUILD/qgis-plugin and
# installed into a private profile, with this build's tabweld on the PATH:
# what the front end costs over the bare tool. Both times include QGIS's
# start; memory is qgis_process's own (tabweld runs as its child, which is
# not watched). Skipped, with a line saying so, without qgis_process.bin.
# On the plugin's file route (the tables themselves). qgis-join-gpkg and
# qgis-tabweld-gpkg are the same with the main table as a GeoPackage (made
# by ogr2ogr, when installed) and a shapefile output: the plugin has QGIS
# write the main layer as a shapefile first and takes the file route. With
# --qgis, also: the dBase main to a GeoPackage (-to-gpkg, the file route's
# table written by QGIS), the GeoPackage main to a GeoPackage (-gpkg-gpkg,
# the QGIS route), the data table as a CSV file (-csv, to a shapefile, the
# data table's texts written first) and the GeoPackage main to a shapefile
# with the data table in UTF-8 (-gpkg-utf8, made by ogr2ogr).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="$root/build"
out="$here/results"
runs=3
huge=0
smoke=0
qgis_only=0
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --huge) huge=1; shift ;;
    --smoke) smoke=1; runs=1; shift ;;
    --qgis) qgis_only=1; shift ;;
    *) echo "usage: $0 [--build DIR] [--out DIR] [--runs N] [--huge] [--smoke] [--qgis]" >&2; exit 2 ;;
    esac
done

tabweld="$build/tabweld"
gen="$build/bench/gentables"
straight="$build/bench/straightforward"
floor="$build/bench/iofloor"
memwatch="$build/bench/memwatch"
for p in "$tabweld" "$gen" "$straight" "$floor" "$memwatch" "$build/bench/pointlayer"; do
    [ -x "$p" ] || { echo "missing $p: build the project first (cmake --build $build)" >&2; exit 1; }
done

node="$(command -v node || true)"
mapshaper_script="$here/.mapshaper/node_modules/mapshaper/bin/mapshaper"
mapshaper=1
[ -n "$node" ] && [ -f "$mapshaper_script" ] || mapshaper=0
ogr2ogr="$(command -v ogr2ogr || true)"
# QGIS's program itself (Debian's qgis_process wrapper passes an option the
# program rejects), headless.
qgis_process=""
for q in /usr/bin/qgis_process.bin "$(command -v qgis_process.bin || true)"; do
    if [ -n "$q" ] && [ -x "$q" ]; then qgis_process="$q"; break; fi
done
qgis_plugin="$build/qgis-plugin/tabweld"

mkdir -p "$out"
work="$(mktemp -d "${TMPDIR:-/tmp}/tabweld-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
timings="$out/timings.txt"   # size program round seconds anon_kB file_kB rss_kB samples
memory="$out/memory.txt"     # main_records data_records round anon_kB file_kB rss_kB
inprocess="$out/inprocess.txt"   # size program round seconds, in one QGIS
: >"$timings"
: >"$memory"
: >"$inprocess"

# QGIS runs with a private profile (a HOME of its own) in which the staged
# plugin is installed and enabled, tabweld on its PATH.
qgis_tabweld=0
[ "$smoke" = 1 ] && qgis_process=""   # QGIS runs at 10^5 and 10^6 records only
if [ -n "$qgis_process" ]; then
    mkdir -m 700 "$work/runtime"
    mkdir -p "$work/home"
    qgis_env=(env HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen
              PATH="$(dirname "$tabweld"):$PATH")
    if [ -f "$qgis_plugin/metadata.txt" ]; then
        plugins="$work/home/.local/share/QGIS/QGIS3/profiles/default/python/plugins"
        mkdir -p "$plugins"
        cp -R "$qgis_plugin" "$plugins/"
        "${qgis_env[@]}" "$qgis_process" plugins enable tabweld >/dev/null 2>&1 && qgis_tabweld=1
    fi
fi

if [ "$smoke" = 1 ]; then
    sizes="10000"
elif [ "$qgis_only" = 1 ]; then
    sizes="100000 1000000"
elif [ "$huge" = 1 ]; then
    sizes="3000 100000 1000000 10000000"
else
    sizes="3000 100000 1000000"
fi

# Runs a command under memwatch, which leaves its line in $work/watch
# (seconds, then the peaks in kB: private, file pages, resident set; then
# the sample count), or fails the benchmark when the command fails.
watched() {
    local what="$1"
    shift
    if ! "$memwatch" "$work/watch" -- "$@" >"$work/stdout" 2>"$work/stderr"; then
        echo "$what failed:" >&2
        cat "$work/stderr" >&2
        exit 1
    fi
}

generate() {  # main_records data_records folder
    mkdir -p "$3"
    "$gen" "$3/m.dbf" "$3/d.dbf" "$1" "$2" 1 0.8 shuffled
}

# tabweld with an option, named tabweld-OPTION.
option_runs="tabweld-verbatim tabweld-numeric-keys tabweld-ignore-case tabweld-report tabweld-progress
tabweld-with-shapes shapes-copy"

programs_at() {  # the programs run at a size
    local size="$1"
    echo tabweld
    if [ "$qgis_only" = 0 ] && command -v taskset >/dev/null 2>&1; then echo tabweld_1_processor; fi
    if [ "$qgis_only" = 0 ]; then
        echo straightforward floor
        if [ "$size" = 1000000 ] || [ "$smoke" = 1 ]; then echo $option_runs; fi
        if [ "$mapshaper" = 1 ]; then echo mapshaper; fi
        if [ "$size" = 3000 ] && [ -n "$ogr2ogr" ]; then echo ogr2ogr; fi
    fi
    if [ "$size" = 100000 ] || [ "$size" = 1000000 ]; then
        if [ -n "$qgis_process" ]; then echo qgis-join; fi
        if [ "$qgis_tabweld" = 1 ]; then echo qgis-tabweld; fi
        if [ -n "$qgis_process" ] && [ -n "$ogr2ogr" ]; then echo qgis-join-gpkg; fi
        if [ "$qgis_tabweld" = 1 ] && [ -n "$ogr2ogr" ]; then echo qgis-tabweld-gpkg; fi
        if [ "$qgis_only" = 1 ]; then
            for route in to-gpkg gpkg-gpkg csv gpkg-utf8; do
                if [ -n "$qgis_process" ] && [ -n "$ogr2ogr" ]; then echo "qgis-join-$route"; fi
                if [ "$qgis_tabweld" = 1 ] && [ -n "$ogr2ogr" ]; then echo "qgis-tabweld-$route"; fi
            done
        fi
    fi
}

# One timed run of a program, its output in the fresh folder $o; the floor
# writes floor_bytes bytes, the size of tabweld's output.
run_one() {  # size program round folder
    local size="$1" name="$2" round="$3" d="$4"
    local o="$d/out"
    rm -rf "$o"
    mkdir "$o"
    local cmd
    case "$name" in
    tabweld) cmd=("$tabweld" PLACE_ID ID "$d/m" "$d/d" "$o/o") ;;
    tabweld-with-shapes) cmd=("$tabweld" --with-shapes PLACE_ID ID "$d/layer/m" "$d/d" "$o/o") ;;
    shapes-copy) cmd=(cp "$d/layer/m.shp" "$d/layer/m.shx" "$o/") ;;
    tabweld-*) cmd=("$tabweld" "--${name#tabweld-}" PLACE_ID ID "$d/m" "$d/d" "$o/o") ;;
    tabweld_1_processor) cmd=(taskset -c 0 "$tabweld" PLACE_ID ID "$d/m" "$d/d" "$o/o") ;;
    straightforward) cmd=("$straight" PLACE_ID ID "$d/m.dbf" "$d/d.dbf" "$o/o.dbf") ;;
    floor) cmd=("$floor" "$d/m.dbf" "$d/d.dbf" "$floor_bytes" "$o/o") ;;
    mapshaper) cmd=("$node" --max-old-space-size=8000 "$mapshaper_script" "$d/m.dbf" -join "$d/d.dbf"
                    keys=PLACE_ID,ID -o "$o/o.dbf") ;;
    ogr2ogr) cmd=("$ogr2ogr" -f "ESRI Shapefile" "$o/o" "$d/tables"
                  -sql "SELECT * FROM m LEFT JOIN d ON m.PLACE_ID = d.ID" -nln joined) ;;
    qgis-join) cmd=("${qgis_env[@]}" "$qgis_process" run native:joinattributestable --
                    "INPUT=$d/m.dbf" FIELD=PLACE_ID "INPUT_2=$d/d.dbf" FIELD_2=ID METHOD=1
                    DISCARD_NONMATCHING=false "OUTPUT=$o/o.shp") ;;
    qgis-tabweld) cmd=("${qgis_env[@]}" "$qgis_process" run tabweld:join --
                       "MAIN=$d/m.dbf" MAIN_KEY=PLACE_ID "DATA=$d/d.dbf" DATA_KEY=ID "OUTPUT=$o/o.dbf") ;;
    qgis-join-gpkg) cmd=("${qgis_env[@]}" "$qgis_process" run native:joinattributestable --
                         "INPUT=$d/m.gpkg" FIELD=PLACE_ID "INPUT_2=$d/d.dbf" FIELD_2=ID METHOD=1
                         DISCARD_NONMATCHING=false "OUTPUT=$o/o.shp") ;;
    qgis-tabweld-gpkg) cmd=("${qgis_env[@]}" "$qgis_process" run tabweld:join --
                            "MAIN=$d/m.gpkg" MAIN_KEY=PLACE_ID "DATA=$d/d.dbf" DATA_KEY=ID "OUTPUT=$o/o.shp") ;;
    qgis-join-to-gpkg|qgis-join-gpkg-gpkg|qgis-join-csv|qgis-join-gpkg-utf8|qgis-tabweld-to-gpkg|qgis-tabweld-gpkg-gpkg|qgis-tabweld-csv|qgis-tabweld-gpkg-utf8)
        local main="$d/m.dbf" data="$d/d.dbf" output="$o/o.gpkg"
        case "$name" in
        *-gpkg-gpkg) main="$d/m.gpkg" ;;
        *-csv) data="$d/d.csv"; output="$o/o.shp" ;;
        *-gpkg-utf8) main="$d/m.gpkg"; data="$d/du.dbf"; output="$o/o.shp" ;;
        esac
        case "$name" in
        qgis-join-*) cmd=("${qgis_env[@]}" "$qgis_process" run native:joinattributestable -- "INPUT=$main"
                          FIELD=PLACE_ID "INPUT_2=$data" FIELD_2=ID METHOD=1 DISCARD_NONMATCHING=false
                          "OUTPUT=$output") ;;
        *) cmd=("${qgis_env[@]}" "$qgis_process" run tabweld:join -- "MAIN=$main" MAIN_KEY=PLACE_ID
                "DATA=$data" DATA_KEY=ID "OUTPUT=$output") ;;
        esac ;;
    esac
    watched "$name at $size records" "${cmd[@]}"
    echo "$size $name $round $(cat "$work/watch")" >>"$timings"
    rm -rf "$o"
}

load_start="$(cut -d ' ' -f 1-3 /proc/loadavg)"
echo "Machine: $(nproc) cores, $(uname -sr), load average at the start: $load_start"
[ "$mapshaper" = 1 ] || echo "mapshaper: skipped (not installed; node and npm install --prefix bench/.mapshaper mapshaper)"
[ -n "$ogr2ogr" ] || echo "ogr2ogr: skipped (not installed; Debian package gdal-bin)"
[ -n "$qgis_process" ] || [ "$smoke" = 1 ] || echo "QGIS (qgis-join, qgis-tabweld): skipped (qgis_process.bin not installed; Debian packages qgis qgis-providers)"
[ -z "$qgis_process" ] || [ "$qgis_tabweld" = 1 ] ||
    echo "qgis-tabweld: skipped (the plugin is not staged in $qgis_plugin or cannot be enabled: make qgis-plugin)"

for size in $sizes; do
    d="$work/$size"
    generate "$size" "$size" "$d"
    mkdir -p "$d/tables"
    ln -s ../m.dbf "$d/tables/m.dbf"
    ln -s ../d.dbf "$d/tables/d.dbf"
    if [ "$size" = 1000000 ] || [ "$smoke" = 1 ]; then
        mkdir -p "$d/layer"
        ln -s ../m.dbf "$d/layer/m.dbf"
        "$build/bench/pointlayer" "$d/layer/m" "$size"
    fi
    if [ -n "$qgis_process" ] && [ -n "$ogr2ogr" ] && { [ "$size" = 100000 ] || [ "$size" = 1000000 ]; }; then
        "$ogr2ogr" -f GPKG "$d/m.gpkg" "$d/m.dbf" -nln m
        [ "$qgis_only" = 0 ] || "$ogr2ogr" -f CSV "$d/d.csv" "$d/d.dbf"
        [ "$qgis_only" = 0 ] || "$ogr2ogr" -f "ESRI Shapefile" -lco ENCODING=UTF-8 "$d/du.dbf" "$d/d.dbf"
    fi
    "$tabweld" PLACE_ID ID "$d/m" "$d/d" "$d/o_tabweld"
    floor_bytes="$(stat -c %s "$d/o_tabweld.dbf")"
    if [ "$smoke" = 1 ]; then
        "$straight" --bridged PLACE_ID ID "$d/m.dbf" "$d/d.dbf" "$d/o_bridged.dbf"
        cmp "$d/o_tabweld.dbf" "$d/o_bridged.dbf" ||
            { echo "tabweld's output differs from the bridged straightforward build's" >&2; exit 1; }
        echo "tabweld's output equals the bridged straightforward build's at $size records"
        rm -f "$d/o_bridged.dbf"
    fi
    rm -f "$d/o_tabweld.dbf"
    for round in $(seq 1 "$runs"); do
        for name in $(programs_at "$size"); do
            run_one "$size" "$name" "$round" "$d"
        done
    done
    # The file route against QGIS's own join in one QGIS, without its start.
    if [ "$qgis_only" = 1 ] && [ "$qgis_tabweld" = 1 ]; then
        "${qgis_env[@]}" /usr/bin/python3 "$here/qgis_inprocess.py" "$plugins" "$d" "$runs" \
            >>"$inprocess" 2>"$work/inprocess.err" ||
            { echo "the runs in one QGIS failed:" >&2; cat "$work/inprocess.err" >&2; exit 1; }
    fi
    rm -rf "$d"
done

# tabweld's memory: the equal-sized pairs above (but 3,000), and main tables
# ten times longer than their data table, as many rounds.
awk '$2 == "tabweld" && $1 != 3000 { print $1, $1, $3, $5, $6, $7 }' "$timings" >>"$memory"
if [ "$smoke" = 1 ]; then mem_cases="10000:1000"; elif [ "$qgis_only" = 1 ]; then mem_cases=""; else mem_cases="1000000:100000"; fi
for c in $mem_cases; do
    m="${c%%:*}" n="${c##*:}"
    d="$work/mem"
    generate "$m" "$n" "$d"
    for round in $(seq 1 "$runs"); do
        rm -f "$d/o.dbf"
        watched "tabweld at $m x $n records" "$tabweld" PLACE_ID ID "$d/m" "$d/d" "$d/o"
        echo "$m $n $round $(cut -d ' ' -f 2-4 "$work/watch")" >>"$memory"
    done
    rm -rf "$d"
done

# Instructions under callgrind, a figure free of the machine's noise.
cg_size=100000
[ "$smoke" = 1 ] && cg_size=10000
instructions=""
if [ "$qgis_only" = 1 ]; then
    :
elif command -v valgrind >/dev/null 2>&1; then
    d="$work/cg"
    generate "$cg_size" "$cg_size" "$d"
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
        "$tabweld" PLACE_ID ID "$d/m" "$d/d" "$d/o" 2>"$work/cg.err" >/dev/null
    instructions="$(sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$work/cg.err" | tail -n 1)"
    rm -rf "$d"
else
    echo "callgrind: skipped (valgrind not installed)"
fi

# The report: medians per size and program, the ratios and the goals.
report="$out/benchmark.md"
awk -v cores="$(nproc)" -v kernel="$(uname -sr)" -v load_start="$load_start" \
    -v load_end="$(cut -d ' ' -f 1-3 /proc/loadavg)" -v rounds="$runs" \
    -v instructions="$instructions" -v cg_size="$cg_size" -v memfile="$memory" '
function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function mb(kb) { return sprintf("%.1f", kb / 1024) }
# The median over the rounds of one program time (tabweld unless named) /
# the other program time, or -1.
function ratio(size, other, one,    r, a, b, list) {
    if (one == "") one = "tabweld"
    list = ""
    for (r = 1; r <= maxround[size]; r++) {
        a = at[size SUBSEP other SUBSEP r]
        b = at[size SUBSEP one SUBSEP r]
        if (a > 0 && b > 0) list = list " " b / a
    }
    return list != "" ? median(list) : -1
}
function show(r) { return r < 0 ? "-" : r < 1 ? sprintf("1/%.1f", 1 / r) : sprintf("%.2f", r) }
# One figure of a program at a size: its median time, or its memory peaks.
function cell(k, what) {
    if (!(k in secs)) return "-"
    if (what == "time") return sprintf("%.3f", median(secs[k]))
    return mb(median(anon[k])) " / " mb(median(file[k])) " / " mb(median(rss[k]))
}
# A table of every program at every size.
function program_table(title, what,    s, p) {
    printf "%s\n\n| records |", title
    for (p = 1; p <= np; p++) printf " %s |", progs[p]
    printf "\n|---:|"
    for (p = 1; p <= np; p++) printf "---:|"
    printf "\n"
    for (s = 1; s <= ns; s++) {
        printf "| %d |", sizes[s]
        for (p = 1; p <= np; p++) printf " %s |", cell(sizes[s] SUBSEP progs[p], what)
        printf "\n"
    }
}
{
    key = $1 SUBSEP $2
    secs[key] = secs[key] " " $4; anon[key] = anon[key] " " $5
    file[key] = file[key] " " $6; rss[key] = rss[key] " " $7
    at[$1 SUBSEP $2 SUBSEP $3] = $4
    if (!($1 in seen)) { seen[$1] = 1; sizes[++ns] = $1 }
    if ($2 ~ /^tabweld-/) { if (!($2 in oseen)) { oseen[$2] = 1; opts[++no] = $2 } }
    else if (!($2 in pseen)) { pseen[$2] = 1; progs[++np] = $2 }
    if ($3 > maxround[$1]) maxround[$1] = $3
}
END {
    printf "Machine: %d cores, %s; load average %s at the start, %s at the end.\n", cores, kernel, load_start, load_end
    printf "%d round(s) per size; each round runs every program once, in turn, each writing a fresh output file. ", rounds
    printf "Figures are medians over the rounds, ratios medians of the per-round ratios. MB = 2^20 bytes.\n\n"

    program_table("Wall time, seconds:", "time")

    printf "\nRatios of wall time (1/12.0: tabweld took a twelfth of the time):\n\n"
    printf "| records | tabweld/straightforward | tabweld/mapshaper | tabweld/floor | tabweld/qgis-join | qgis-tabweld/qgis-join | qgis-tabweld-gpkg/qgis-join-gpkg |\n|---:|---:|---:|---:|---:|---:|---:|\n"
    for (s = 1; s <= ns; s++)
        printf "| %d | %s | %s | %s | %s | %s | %s |\n", sizes[s], show(ratio(sizes[s], "straightforward")),
            show(ratio(sizes[s], "mapshaper")), show(ratio(sizes[s], "floor")), show(ratio(sizes[s], "qgis-join")),
            show(ratio(sizes[s], "qgis-join", "qgis-tabweld")), show(ratio(sizes[s], "qgis-join-gpkg", "qgis-tabweld-gpkg"))

    if (("100000" SUBSEP "qgis-join-to-gpkg") in secs || ("1000000" SUBSEP "qgis-join-to-gpkg") in secs) {
        printf "\nThe plugin against QGIS'"'"'s own join on the same inputs and output (at most 1: never slower):\n\n"
        printf "| records | file route: dBase to dBase | dBase to GeoPackage | GeoPackage to shapefile | GeoPackage to GeoPackage | CSV data | GeoPackage to shapefile, UTF-8 data |\n|---:|---:|---:|---:|---:|---:|---:|\n"
        for (s = 1; s <= ns; s++) {
            if (!((sizes[s] SUBSEP "qgis-join") in secs)) continue
            printf "| %d | %s | %s | %s | %s | %s | %s |\n", sizes[s], show(ratio(sizes[s], "qgis-join", "qgis-tabweld")),
                show(ratio(sizes[s], "qgis-join-to-gpkg", "qgis-tabweld-to-gpkg")),
                show(ratio(sizes[s], "qgis-join-gpkg", "qgis-tabweld-gpkg")),
                show(ratio(sizes[s], "qgis-join-gpkg-gpkg", "qgis-tabweld-gpkg-gpkg")),
                show(ratio(sizes[s], "qgis-join-csv", "qgis-tabweld-csv")),
                show(ratio(sizes[s], "qgis-join-gpkg-utf8", "qgis-tabweld-gpkg-utf8"))
        }
    }

    if ((1000000 SUBSEP "straightforward") in secs) {
        printf "\nSpeed goal at 10^6 x 10^6 records:\n\n"
        r = ratio(1000000, "straightforward")
        printf "- tabweld/straightforward: %s; goal 1/10 or less (10 times faster): %s\n", show(r), r < 0 ? "not measured" : r <= 0.1 ? "met" : "not met"
        r = ratio(1000000, "mapshaper")
        printf "- tabweld/mapshaper: %s; goal 1/20 or less (20 times faster): %s\n", show(r), r < 0 ? "not measured" : r <= 0.05 ? "met" : "not met"
        r = ratio(1000000, "floor")
        printf "- tabweld/floor: %s; aim 5 or less: %s\n", show(r), r < 0 ? "not measured" : r <= 5 ? "within the aim" : "above the aim"
    }

    if (no > 0) {
        printf "\ntabweld with an option against the default run of the same round (the median of the per-round ratios):\n\n"
        printf "| records | option | seconds | option/default | goal | |\n|---:|:---|---:|---:|---:|:---|\n"
        goal["tabweld-verbatim"] = 1; goal["tabweld-numeric-keys"] = 1.25; goal["tabweld-ignore-case"] = 1.25
        goal["tabweld-report"] = 1.05; goal["tabweld-progress"] = 1.02; goal["tabweld-with-shapes"] = 1
        for (s = 1; s <= ns; s++)
            for (i = 1; i <= no; i++) {
                if (!((sizes[s] SUBSEP opts[i]) in secs)) continue
                r = ratio(sizes[s], "tabweld", opts[i])
                # --with-shapes: against the default run and the copy of the shapes.
                if (opts[i] == "tabweld-with-shapes") {
                    list = ""
                    for (k = 1; k <= maxround[sizes[s]]; k++) {
                        a = at[sizes[s] SUBSEP "tabweld" SUBSEP k] + at[sizes[s] SUBSEP "shapes-copy" SUBSEP k]
                        b = at[sizes[s] SUBSEP opts[i] SUBSEP k]
                        if (a > 0 && b > 0) list = list " " b / a
                    }
                    r = list != "" ? median(list) : -1
                    printf "| %d | --with-shapes | %s | %s (over default + shapes-copy) | %.2f | %s |\n", sizes[s],
                        cell(sizes[s] SUBSEP opts[i], "time"), r < 0 ? "-" : sprintf("%.3f", r), goal[opts[i]],
                        r < 0 ? "not measured" : r <= goal[opts[i]] ? "met" : "not met"
                    continue
                }
                printf "| %d | --%s | %s | %s | %.2f | %s |\n", sizes[s], substr(opts[i], 9), cell(sizes[s] SUBSEP opts[i], "time"),
                    r < 0 ? "-" : sprintf("%.3f", r), goal[opts[i]], r < 0 ? "not measured" : r <= goal[opts[i]] ? "met" : "not met"
            }
    }

    printf "\n"
    program_table("Peak memory, MB: private (RssAnon) / file pages (RssFile) / whole resident set:", "memory")

    # tabweld against its memory limit: the highest peaks over the rounds.
    while ((getline line < memfile) > 0) {
        split(line, f, " ")
        c = f[1] SUBSEP f[2]
        if (!(c in cseen)) { cseen[c] = 1; cases[++nc] = c }
        if (f[4] > manon[c]) manon[c] = f[4]
        if (f[5] > mfile[c]) mfile[c] = f[5]
        if (f[6] > mrss[c]) mrss[c] = f[6]
    }
    if (nc > 0) {
        printf "\nMemory goal: tabweld'"'"'s peak private memory (RssAnon, the highest over the rounds) at most 4 MB + 60 bytes per distinct data key. "
        printf "Its file pages (RssFile: its code and any input it maps) and whole resident set are shown beside it and count against no limit.\n\n"
        printf "| main records | data keys | peak private | limit | beyond 4 MB, per key | goal | peak file pages | peak resident set |\n"
        printf "|---:|---:|---:|---:|---:|:---|---:|---:|\n"
        for (i = 1; i <= nc; i++) {
            split(cases[i], f, SUBSEP)
            limit = 4 * 1048576 + 60 * f[2]
            beyond = manon[cases[i]] * 1024 - 4 * 1048576
            printf "| %d | %d | %s MB | %.1f MB | %s | %s | %s MB | %s MB |\n", f[1], f[2], mb(manon[cases[i]]),
                limit / 1048576, (beyond > 0 ? sprintf("%.0f bytes", beyond / f[2]) : "none"),
                manon[cases[i]] * 1024 <= limit ? "met" : "not met", mb(mfile[cases[i]]), mb(mrss[cases[i]])
        }
    }
    if (instructions != "")
        printf "\ntabweld under callgrind at %d x %d records: %d instructions, %.0f per record pair.\n", cg_size, cg_size, instructions, instructions / cg_size
}' "$timings" >"$report"
if [ -s "$inprocess" ]; then
    awk '
    function median(list,    n, a, i, j, t) {
        n = split(list, a, " ")
        for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    {
        secs[$1 SUBSEP $2] = secs[$1 SUBSEP $2] " " $4; at[$1 SUBSEP $2 SUBSEP $3] = $4
        if (!($1 in seen)) { seen[$1] = 1; sizes[++ns] = $1 }
        if ($3 > rounds[$1]) rounds[$1] = $3
    }
    END {
        printf "\nThe file route (dBase to dBase) against QGIS'"'"'s own join in one QGIS, through processing.run, without QGIS'"'"'s start (goal at 10^6: 1/20 or less):\n\n"
        printf "| records | qgis-join, seconds | qgis-tabweld, seconds | qgis-tabweld/qgis-join | goal |\n|---:|---:|---:|---:|:---|\n"
        for (s = 1; s <= ns; s++) {
            size = sizes[s]; list = ""
            for (r = 1; r <= rounds[size]; r++) {
                a = at[size SUBSEP "qgis-join-in-process" SUBSEP r]; b = at[size SUBSEP "qgis-tabweld-in-process" SUBSEP r]
                if (a > 0 && b > 0) list = list " " b / a
            }
            q = median(list)
            printf "| %d | %.3f | %.3f | 1/%.1f | %s |\n", size, median(secs[size SUBSEP "qgis-join-in-process"]),
                median(secs[size SUBSEP "qgis-tabweld-in-process"]), 1 / q,
                size == 1000000 ? (q <= 0.05 ? "met" : "not met") : ""
        }
    }' "$inprocess" >>"$report"
fi
cat "$report"

# The plot: median time against records, both axes logarithmic.
if command -v gnuplot >/dev/null 2>&1; then
    awk '$2 !~ /^tabweld-/ { print $1, $2, $4 }' "$timings" | sort -k2,2 -k1,1n | awk '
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
