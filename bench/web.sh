#!/bin/sh
# The page in Chromium against the Linux build (make bench-web, not a test):
# joins of 10^5 x 10^5 and 10^6 x 10^6 generated records, from the click on
# Join to the downloads ready, and the browser's peak memory (bench/web.js).
#
#   bench/web.sh SITE LINUX_BUILD [RUNS]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
site=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
runs=${3:-3}
(cd "$root/web/tests" && npm ci --no-audit --no-fund --silent)
work=$(mktemp -d "${TMPDIR:-/tmp}/tabweld-bench-web-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tables"
for n in 100000 1000000; do
    "$linux/bench/gentables" "$work/tables/m$n.dbf" "$work/tables/d$n.dbf" "$n" "$n" 1 0.8 shuffled
done
CHROMIUM=$(command -v chromium) node "$root/bench/web.js" "$site" "$work/tables" "$linux/tabweld" "$runs" 100000 1000000
