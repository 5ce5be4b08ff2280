#!/bin/sh
# The page in a real browser (make check-web): Debian's Chromium driven by
# npm's playwright-core (web/tests/, installed with npm ci; it downloads no
# browser) through the page served on 127.0.0.1. The page runs the joins of
# scripts/join-set.sh that it can express, a large join while its answers
# are timed, a Cancel and the single-file page from disk, and every output
# and message must be the Linux build's.
#
#   check-web.sh SITE LINUX_BUILD [SIZE]   SIZE: records of the large pair (10^6;
#                                         Cancel needs a join that lasts a moment)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
site=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
size=${3:-${WEB_LARGE:-1000000}}
. "$root/scripts/cannot-run.sh"
. "$root/scripts/join-set.sh"

if command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
    sh "$root/scripts/install-deps.sh" chromium ||
        cannot_run check-web "Debian's chromium cannot be installed here"
    # npm from Debian unless a Node.js installation brought its own.
    command -v npm >/dev/null 2>&1 || sh "$root/scripts/install-deps.sh" npm ||
        cannot_run check-web "npm cannot be installed here"
fi
command -v chromium >/dev/null 2>&1 || cannot_run check-web "no chromium on PATH (Debian package chromium)"
command -v npm >/dev/null 2>&1 || cannot_run check-web "no npm on PATH (Debian package npm)"
(cd "$root/web/tests" && npm ci --no-audit --no-fund --silent)

work=$(mktemp -d "${TMPDIR:-/tmp}/tabweld-web-XXXXXX")
trap 'rm -rf "$work"' EXIT
make_join_tables "$linux" "$work/tables"
"$linux/bench/gentables" "$work/tables/big.dbf" "$work/tables/bigd.dbf" "$size" "$size" 7 0.8 shuffled
JOINS=${WEB_JOINS-$joins} CHROMIUM=$(command -v chromium) node "$root/web/tests/page_test.js" \
    "$site" "$work/tables" "$linux/tabweld" "$work/keep"
