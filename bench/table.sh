#!/usr/bin/env bash
# The whole performance table in one go: whole-site copies of generated sites
# (20,000 and 100,000 pages at 1, 2, 4 and 8 threads), one page with 100,000
# links at 4 threads, the installed documentation site, a list of GetFile
# lines and one large file, each side by side with its peer in the same run.
# Every benchmark's own report goes to the log; the lines with the ratios are
# gathered at the end.
#
# usage: bench/table.sh [HARVEL_BINARY]     (also: bench/site_copy.sh --table)
#        bench/table.sh --scaling [[NAME=]HARVEL_BINARY ...]
#   --scaling      only the cost per page against the size of the site: one
#                  site copy (8 threads, RUNS rounds, default 1) per size of
#                  SCALE_PAGES (default "10000 100000 1000000"), every binary
#                  given and wget2 in the same run, then one table: wall, CPU
#                  and peak memory of each, and harvel's CPU time and memory
#                  per page. BENCH_TMP (where the sites go) reaches site_copy.sh.
#   env RUNS       rounds per site copy, alternating (default 3; medians)
#   env PAGES      the site sizes (default "20000 100000")
#   env THREADS    the thread counts of the site copies (default "1 2 4 8")
#   env FLAT_PAGES links of the one flat page (default 100001); LINES and
#                  SIZE_MB reach getfile_list.sh and large_file.sh
#   env LOG        where the whole output goes (default bench/results/table-DATE.txt)
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ ${1:-} == --scaling ]]; then
    shift
    exec "$repo/bench/table.sh" scaling-table "$@"
fi
if [[ ${1:-} == scaling-table ]]; then
    shift
    mkdir -p "$repo/bench/results"
    LOG=${LOG:-$repo/bench/results/scaling-$(date -u +%Y%m%d-%H%M).txt}
    : >"$LOG"
    for pages in ${SCALE_PAGES:-10000 100000 1000000}; do
        echo "== $pages pages" | tee -a "$LOG"
        env RUNS="${RUNS:-1}" PAGES="$pages" THREADS="${THREADS:-8}" TIMEOUT="${TIMEOUT:-1800}" \
            "$repo/bench/site_copy.sh" "$@" >>"$LOG" 2>&1
        grep "^FIGURES site pages=$pages " "$LOG" | sed 's/^/   /'
    done
    # One row per harvel binary and size, beside wget2's figures of the same run.
    {
        echo
        echo "| pages | build | harvel wall s / CPU s / RSS MiB | wget2 wall s / CPU s / RSS MiB | harvel CPU per page | harvel RSS per page |"
        echo "|---|---|---|---|---|---|"
        grep -h '^FIGURES site' "$LOG" | awk '
            { delete f; for (i = 3; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] } }
            f["tool"] == "wget2" { w = sprintf("%s / %s / %.0f", f["wall"], f["cpu"], f["rss_kib"] / 1024); next }
            {
                per = (f["cpu"] + 0 > 0) ? sprintf("%.0f us", f["cpu"] * 1e6 / f["pages"]) : "-"
                mem = (f["rss_kib"] + 0 > 0) ? sprintf("%.2f KB", f["rss_kib"] * 1.024 / f["pages"]) : "-"
                printf "| %s | %s (%s) | %s / %s / %.0f | %s | %s | %s |\n", f["pages"], f["tool"], f["status"],
                    f["wall"], f["cpu"], f["rss_kib"] / 1024, w, per, mem
            }'
    } | tee -a "$LOG"
    echo "Log: $LOG"
    exit 0
fi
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
