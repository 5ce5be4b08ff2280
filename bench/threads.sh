#!/usr/bin/env bash
# The join on 1, 2, 4 and all processors beside the I/O floor, side by side
# in one run: bench/gentables pairs of equal size (80% of main keys hit,
# shuffled), each round running every variant once in turn, each writing a
# fresh output. A variant held to processors 0 to N-1 runs under taskset,
# and so takes its thread count from its affinity mask, as a user's run
# does; "all" runs unpinned. Every output must equal the one-processor
# run's byte for byte. With --baseline BIN, that build runs held to one
# processor too (the same tables, the same rounds). Wall time and peak
# private memory come from bench/memwatch; times are medians over the
# rounds, ratios the medians of the per-round ratios, memory the highest. It asserts nothing
# about time.
#
# usage: bench/threads.sh [--build DIR] [--out DIR] [--runs N] [--sizes "N ..."] [--baseline BIN]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/../build"
out="$here/results"
runs=5
sizes="1000000 10000000"
baseline=""
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --sizes) sizes="$2"; shift 2 ;;
    --baseline) baseline="$2"; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--out DIR] [--runs N] [--sizes \"N ...\"] [--baseline BIN]" >&2; exit 2 ;;
    esac
done
tabweld="$build/tabweld"
gen="$build/bench/gentables"
floor="$build/bench/iofloor"
memwatch="$build/bench/memwatch"
for p in "$tabweld" "$gen" "$floor" "$memwatch"; do
    [ -x "$p" ] || { echo "missing $p: build the project first (cmake --build $build)" >&2; exit 1; }
done
command -v taskset >/dev/null || { echo "taskset (util-linux) is needed" >&2; exit 1; }
cpus="$(nproc)"
mkdir -p "$out"
work="$(mktemp -d "${TMPDIR:-/tmp}/tabweld-threads-XXXXXX")"
trap 'rm -rf "$work"' EXIT
timings="$out/threads.txt" # size variant round seconds anon_kB
: >"$timings"

variants="floor p1 p2 p4 all"
[ -n "$baseline" ] && variants="$variants before-p1"

run_variant() {  # size variant round folder
    local size="$1" v="$2" round="$3" d="$4" cmd
    rm -f "$d/o.dbf" "$d/fo"
    case "$v" in
    floor) cmd=("$floor" "$d/m.dbf" "$d/d.dbf" "$floor_bytes" "$d/fo") ;;
    p1) cmd=(taskset -c 0 "$tabweld" PLACE_ID ID "$d/m" "$d/d" "$d/o") ;;
    p2) cmd=(taskset -c 0-1 "$tabweld" PLACE_ID ID "$d/m" "$d/d" "$d/o") ;;
    p4) cmd=(taskset -c 0-3 "$tabweld" PLACE_ID ID "$d/m" "$d/d" "$d/o") ;;
    all) cmd=("$tabweld" PLACE_ID ID "$d/m" "$d/d" "$d/o") ;;
    before-p1) cmd=(taskset -c 0 "$baseline" PLACE_ID ID "$d/m" "$d/d" "$d/o") ;;
    esac
    "$memwatch" "$work/watch" -- "${cmd[@]}" >/dev/null 2>"$work/stderr" ||
        { echo "$v at $size records failed:" >&2; cat "$work/stderr" >&2; exit 1; }
    if [ "$v" != floor ]; then
        cmp -s "$d/o.dbf" "$d/reference.dbf" || { echo "$v at $size records: the output differs" >&2; exit 1; }
    fi
    echo "$size $v $round $(cut -d ' ' -f 1-2 "$work/watch")" >>"$timings"
}

load_start="$(cut -d ' ' -f 1-3 /proc/loadavg)"
for size in $sizes; do
    d="$work/$size"
    mkdir -p "$d"
    "$gen" "$d/m.dbf" "$d/d.dbf" "$size" "$size" 1 0.8 shuffled
    taskset -c 0 "$tabweld" PLACE_ID ID "$d/m" "$d/d" "$d/reference"
    floor_bytes="$(stat -c %s "$d/reference.dbf")"
    for round in $(seq 1 "$runs"); do
        for v in $variants; do
            run_variant "$size" "$v" "$round" "$d"
        done
    done
    echo "outputs on 1, 2, 4 and $cpus processors equal byte for byte at $size records"
    rm -rf "$d"
done
load_end="$(cut -d ' ' -f 1-3 /proc/loadavg)"

awk -v cpus="$cpus" -v rounds="$runs" -v load_start="$load_start" -v load_end="$load_end" \
    -v baseline="$baseline" '
function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function maxof(list,    n, a, i, m) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) if (i == 1 || a[i] + 0 > m) m = a[i] + 0
    return m
}
function ratio(size, a, b,    r, list) {
    list = ""
    for (r = 1; r <= rounds; r++)
        if (t[size, a, r] > 0 && t[size, b, r] > 0) list = list " " t[size, a, r] / t[size, b, r]
    return list != "" ? sprintf("%.2f", median(list)) : "-"
}
{ t[$1, $2, $3] = $4; secs[$1, $2] = secs[$1, $2] " " $4; anon[$1, $2] = anon[$1, $2] " " $5
  if (!($1 in seen)) { seen[$1] = 1; order[++ns] = $1 } }
END {
    printf "Machine: %d processors, load average %s at the start, %s at the end; %d rounds.\n\n", cpus, load_start, load_end, rounds
    printf "| records | floor | 1 processor | 2 | 4 | all (%d) |%s\n", cpus, baseline != "" ? " before, 1 processor |" : ""
    printf "|---:|---:|---:|---:|---:|---:|%s\n", baseline != "" ? "---:|" : ""
    for (s = 1; s <= ns; s++) {
        z = order[s]
        printf "| %d | %.3f | %.3f | %.3f | %.3f | %.3f |", z, median(secs[z, "floor"]), median(secs[z, "p1"]),
            median(secs[z, "p2"]), median(secs[z, "p4"]), median(secs[z, "all"])
        if (baseline != "") printf " %.3f |", median(secs[z, "before-p1"])
        printf "\n"
    }
    printf "\n| records | 1 processor / floor | all / floor | 1 processor / all | 1 processor / before |\n|---:|---:|---:|---:|---:|\n"
    for (s = 1; s <= ns; s++) {
        z = order[s]
        printf "| %d | %s | %s | %s | %s |\n", z, ratio(z, "p1", "floor"), ratio(z, "all", "floor"),
            ratio(z, "p1", "all"), baseline != "" ? ratio(z, "p1", "before-p1") : "-"
    }
    printf "\nPeak private memory beyond 4 MB (the highest over the rounds), bytes per distinct key:\n\n| records | 1 processor | all |%s\n|---:|---:|---:|%s\n", baseline != "" ? " before |" : "", baseline != "" ? "---:|" : ""
    for (s = 1; s <= ns; s++) {
        z = order[s]
        printf "| %d | %.0f | %.0f |", z, (maxof(anon[z, "p1"]) - 4096) * 1024 / z, (maxof(anon[z, "all"]) - 4096) * 1024 / z
        if (baseline != "") printf " %.0f |", (maxof(anon[z, "before-p1"]) - 4096) * 1024 / z
        printf "\n"
    }
}' "$timings" | tee "$out/threads.md"
