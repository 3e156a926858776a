#!/usr/bin/env bash
# The whole performance table in one go: whole-site copies of generated sites
# (20,000 and 100,000 pages at 1, 2, 4 and 8 threads), one page with 100,000
# links at 4 threads, the installed documentation site, a list of GetFile
# lines and one large file, each side by side with its peer in the same run.
# Every benchmark's own report goes to the log; the lines with the ratios are
# gathered at the end.
#
# usage: bench/table.sh [HARVEL_BINARY]     (also: bench/site_copy.sh --table)
#   env RUNS       rounds per site copy, alternating (default 3; medians)
#   env PAGES      the site sizes (default "20000 100000")
#   env THREADS    the thread counts of the site copies (default "1 2 4 8")
#   env FLAT_PAGES links of the one flat page (default 100001); LINES and
#                  SIZE_MB reach getfile_list.sh and large_file.sh
#   env LOG        where the whole output goes (default bench/results/table-DATE.txt)
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HARVEL=${1:-${HARVEL:-$repo/build/harvel}}
RUNS=${RUNS:-3}
PAGES=${PAGES:-"20000 100000"}
THREADS=${THREADS:-"1 2 4 8"}
mkdir -p "$repo/bench/results"
LOG=${LOG:-$repo/bench/results/table-$(date -u +%Y%m%d-%H%M).txt}
: >"$LOG"

step() {
    echo "== $*" | tee -a "$LOG"
    "$@" >>"$LOG" 2>&1
    local rc=$?
    tail -n 4 "$LOG" | sed 's/^/   /'
    return $rc
}

for pages in $PAGES; do
    for t in $THREADS; do
        step env RUNS="$RUNS" PAGES="$pages" THREADS="$t" "$repo/bench/site_copy.sh" "$HARVEL"
    done
done
step env RUNS="$RUNS" FLAT=1 PAGES="${FLAT_PAGES:-100001}" THREADS=4 "$repo/bench/site_copy.sh" "$HARVEL"
if [[ -d ${DOCS:-/usr/share/doc/python3.11/html} ]]; then
    step env RUNS="$RUNS" THREADS=8 "$repo/bench/real_site.sh" "$HARVEL"
else
    echo "== real site skipped: apt-get install -y python3.11-doc" | tee -a "$LOG"
fi
step env RUNS="$RUNS" THREADS="1 2 4 8" "$repo/bench/getfile_list.sh" "$HARVEL"
step env THREADS="1 2 4 8" "$repo/bench/large_file.sh" "$HARVEL"

{
    echo
    echo "Summary (harvel / peer; site copies: medians of $RUNS rounds)"
    grep -h '^RATIOS' "$LOG"
    grep -h 'harvel/wget2 cpu' "$LOG"
    grep -h -e '^wget2 -i' -e '^harvel threads' "$LOG" | grep -v 'x curl'
    grep -h 'x curl' "$LOG"
} | tee -a "$LOG"
echo "Log: $LOG"
