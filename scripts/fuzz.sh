#!/bin/sh
# Runs one libFuzzer target of the fuzz build for a given time.
#
#   sh scripts/fuzz.sh BUILD TARGET SECONDS [JOBS] [CORPUS]
#
# BUILD is the fuzz build folder (make fuzz-build makes it), TARGET
# fuzz_tabweld or fuzz_hashtable. The seeds are written afresh into
# BUILD/seeds; new inputs go to CORPUS (default BUILD/corpus/TARGET, kept
# between runs). JOBS processes fuzz side by side, each for SECONDS. Any crash,
# leak, timeout or memory blow-up is written to BUILD/findings/TARGET/ and
# makes the script fail. FUZZ_FLAGS adds libFuzzer flags.
set -eu
build=$1 target=$2 seconds=$3 jobs=${4:-1}
name=${target#fuzz_}
corpus=${5:-$build/corpus/$name}
bin=$(cd "$build/fuzz" && pwd)/$target
findings=$build/findings/$name
mkdir -p "$corpus" "$findings"
"$build/fuzz/fuzz_seeds" "$build/seeds" >/dev/null
corpus=$(cd "$corpus" && pwd)
seeds=$(cd "$build/seeds/$name" && pwd)
cd "$findings"
before=$(ls | grep -c -E '^(crash|leak|timeout|oom|slow-unit)-' || true)
# Limits: an input of at most 4 KB may take 10 s and 512 MB, no more; the
# tool's memory and time must follow its files' sizes. Standard error is
# closed to the target (-close_fd_mask=2) so that it can capture and check
# the tool's messages; the fuzzer's own report still reaches the log.
# AddressSanitizer's quarantine of freed memory (256 MB by default) would
# fill half of that limit by itself; 64 MB still holds many runs' worth.
ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=64}
export ASAN_OPTIONS
flags="-max_len=4096 -rss_limit_mb=512 -timeout=10 -close_fd_mask=2 -print_final_stats=1 ${FUZZ_FLAGS:-}"
rm -f "$target.log"
status=0
if [ "$jobs" -gt 1 ]; then
    # Fork mode: JOBS processes share one corpus; a finding is saved and the
    # run goes on, so that the time is spent in full.
    "$bin" $flags -max_total_time="$seconds" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 \
        -ignore_ooms=1 "$corpus" "$seeds" >"$target.log" 2>&1 || status=$?
    runs=$(grep -E '^#[0-9]+: cov:' "$target.log" | tail -n 1 | sed 's/^#\([0-9]*\):.*/\1/')
else
    "$bin" $flags -max_total_time="$seconds" "$corpus" "$seeds" >"$target.log" 2>&1 || status=$?
    runs=$(grep -h '^stat::number_of_executed_units' "$target.log" | awk '{s += $2} END {print s + 0}')
fi
runs=${runs:-0}
after=$(ls | grep -c -E '^(crash|leak|timeout|oom|slow-unit)-' || true)
if [ "$status" -ne 0 ] || [ "$after" -gt "$before" ]; then
    echo "$target: FINDING after $runs runs (status $status); see $findings/$target.log"
    grep -h -E 'VIOLATION|ERROR|SUMMARY' "$target.log" | head -n 5
    exit 1
fi
echo "$target: $runs runs in $seconds s on $jobs process(es), no finding; corpus $(ls "$corpus" | wc -l) inputs"
