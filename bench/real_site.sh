#!/usr/bin/env bash
# Real-site benchmark: serves an installed documentation tree (the Python
# documentation of Debian's python3.11-doc by default) with nginx on
# 127.0.0.1 and copies it with wget2 (--mirror -k -p) and with harvel at each
# thread count, alternating. Prints wall time, user and system CPU, peak
# memory, the pages saved by each and the local links of harvel's copy whose
# target is missing (bench/local_links.py).
#
# usage: bench/real_site.sh [HARVEL_BINARY]
#   env DOCS       the tree to serve (default /usr/share/doc/python3.11/html;
#                  apt-get install -y python3.11-doc)
#   env THREADS    thread counts (default "1 8")
#   env RUNS       copies per tool and thread count (default 1; the best CPU
#                  time and the highest peak memory are reported)
#   env MAX_DOC    harvel's MaxDocSize (default 100000000: no page refused)
#   env KEEP=1     keep the temporary directory
#   env BENCH_TMP  where the temporary directory goes (default /dev/shm)
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HARVEL=${1:-${HARVEL:-$repo/build/harvel}}
DOCS=${DOCS:-/usr/share/doc/python3.11/html}
THREADS=${THREADS:-1 8}
RUNS=${RUNS:-1}
MAX_DOC=${MAX_DOC:-100000000}
KEEP=${KEEP:-0}
NGINX=${NGINX:-/usr/sbin/nginx}
# shellcheck source=bench/nginx.sh
source "$(dirname "${BASH_SOURCE[0]}")/nginx.sh"
WGET2=${WGET2:-wget2}
PYTHON=/usr/bin/python3

die() { echo "real_site: $*" >&2; exit 2; }
[[ -d $DOCS ]] || die "$DOCS is missing: apt-get install -y python3.11-doc"
[[ -x $NGINX ]] || die "nginx is missing ($NGINX)"
[[ -x $HARVEL ]] || die "harvel binary not found: $HARVEL"
command -v "$WGET2" >/dev/null || die "wget2 is missing"

work=$(mktemp -d "${BENCH_TMP:-/dev/shm}/real_site.XXXXXX") || die "no temporary directory"
cleanup() {
    nginx_stop
    if [[ $KEEP == 1 ]]; then echo "real_site: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT

nginx_start "$DOCS" "$work/nginx" || die "nginx did not start"
port=$nginx_port
base=http://127.0.0.1:$port/

mkdir -p "$work/harvel-bin"
cp "$HARVEL" "$work/harvel-bin/harvel"

# The files of a copy, by path below the site's folder, in one spelling: an
# address with a query is saved by wget2 as "name?query" and by harvel as a
# number in front of the name; the root page may be harvel's index.htm.
files_of() {
    (cd "$1" && find . -type f) | sed -e 's/?.*$//' -e 's|/-\{0,1\}[0-9]\{6,\}\([^/]*\)$|/\1|' \
        -e 's,^\./index\.htm$,./index.html,' | LC_ALL=C sort -u
}

# run TOOL THREADS: one copy into $work/TOOL-out; prints "user sys rss wall".
run() {
    local tool=$1 threads=$2 out=$work/$1-out start end
    rm -rf "$out"
    mkdir -p "$out"
    start=${EPOCHREALTIME/,/.}
    if [[ $tool == wget2 ]]; then
        /usr/bin/time -f '%U %S %M' -o "$work/time" "$WGET2" -q --mirror -k -p --max-threads="$threads" \
            -P "$out" "$base" >"$work/$tool.log" 2>&1
    else
        find "$work/harvel-bin" -mindepth 1 ! -name harvel -exec rm -rf {} +
        printf '%s\n' "GetWeb $base" "FileRoot $out" "NumberOfThreads $threads" "VerboseOutput off" \
            "MaxDocSize $MAX_DOC" >"$work/harvel.conf"
        /usr/bin/time -f '%U %S %M' -o "$work/time" "$work/harvel-bin/harvel" -f "$work/harvel.conf" \
            >"$work/$tool.log" 2>&1
    fi
    end=${EPOCHREALTIME/,/.}
    read -r user sys rss < <(tail -n 1 "$work/time")
    echo "$user $sys $rss $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')"
}

echo "Site: $DOCS at $base, $RUNS run(s) per tool and thread count"
row='%-7s %7s %8s %7s %7s %7s %9s %7s %7s\n'
printf "$row" tool threads "wall s" "user s" "sys s" "cpu s" "RSS MiB" pages broken
for threads in $THREADS; do
    declare -A best=()
    for ((r = 1; r <= RUNS; r++)); do
        for tool in wget2 harvel; do
            read -r user sys rss wall < <(run "$tool" "$threads")
            cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
            if [[ -z ${best[$tool]:-} ]] || awk -v a="$cpu" -v b="${best[$tool]%% *}" 'BEGIN { exit !(a < b) }'; then
                best[$tool]="$cpu $user $sys $wall"
            fi
            old_rss=${best[$tool-rss]:-0}
            ((rss > old_rss)) && best[$tool-rss]=$rss
        done
    done
    wget2_site=$(find "$work/wget2-out" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    harvel_site=$(find "$work/harvel-out" -mindepth 2 -maxdepth 2 -type d | head -n 1)
    files_of "$wget2_site" >"$work/wget2-files"
    files_of "$harvel_site" >"$work/harvel-files"
    grep '\.html$' "$work/wget2-files" >"$work/wget2-pages"
    grep '\.html$' "$work/harvel-files" >"$work/harvel-pages"
    "$PYTHON" "$repo/bench/local_links.py" "$harvel_site" "$DOCS" >"$work/broken.txt"
    broken=$(tail -n 1 "$work/broken.txt" | awk '{ print $(NF - 1) }')
    for tool in wget2 harvel; do
        read -r cpu user sys wall <<<"${best[$tool]}"
        b=-
        [[ $tool == harvel ]] && b=$broken
        printf "$row" "$tool" "$threads" "$wall" "$user" "$sys" "$cpu" \
            "$(awk -v k="${best[$tool-rss]}" 'BEGIN { printf "%.1f", k / 1024 }')" \
            "$(wc -l <"$work/$tool-pages")" "$b"
    done
    only_w=$(LC_ALL=C comm -23 "$work/wget2-files" "$work/harvel-files" | wc -l)
    only_h=$(LC_ALL=C comm -13 "$work/wget2-files" "$work/harvel-files" | wc -l)
    awk -v h="${best[harvel]%% *}" -v w="${best[wget2]%% *}" -v t="$threads" -v a="$only_w" -v b="$only_h" \
        'BEGIN { printf "  %s threads: harvel/wget2 cpu %.2f; files only wget2 saved %d, only harvel %d\n", t, (w > 0 ? h / w : 0), a, b }'
    echo "  $(tail -n 1 "$work/broken.txt")"
    if [[ $broken != 0 ]]; then head -n 5 "$work/broken.txt" | sed 's/^/    broken: /'; fi
    unset best
done
