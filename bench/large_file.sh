#!/usr/bin/env bash
# Large-file benchmark: files served by one nginx on 127.0.0.1, each fetched
# in the same run by curl (one connection), aria2c and harvel at each number
# of connections. Reports wall time, throughput and peak memory (maximum
# resident set size from /usr/bin/time -v) of every fetch, checks that every
# copy equals the original, and gives harvel's wall time against curl's at
# one connection and against aria2c's at the same number of connections.
#
# usage: bench/large_file.sh [HARVEL_BINARY]
#   env SIZES_MB     file sizes in MB of 10^6 bytes (default "200 1000")
#   env CONNECTIONS  connection counts (default "1 4 8"): harvel's
#                    OneFileDownloadThreads and aria2c's -x/-s
#   env BENCH_TMP    where the files go (default /dev/shm when no file is
#                    above 1000 MB and they fit in it, else /work/tmp-bench
#                    when it exists, else TMPDIR or /tmp); everything is
#                    deleted afterwards
#   env KEEP=1       keep the temporary directory
#   env PIECES       harvel's OneFileMaxNrOfPieces (default: the connections)
#   env PIECE_MIN    harvel's OneFilePieceMinSize and OneFileMinSize
#                    (default 1048576)
#   env THRESHOLD    harvel's RangeQueueThreshold (default: its own)
#
# Exit status: 0 when every copy made is identical, 1 when one is not, 2 when
# the benchmark could not run. A file harvel does not copy (beyond the
# largest MaxDocSize) is reported as "no copy", not as a failure.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HARVEL=${1:-${HARVEL:-$repo/build/harvel}}
SIZES_MB=${SIZES_MB:-200 1000}
CONNECTIONS=${CONNECTIONS:-1 4 8}
KEEP=${KEEP:-0}
PIECES=${PIECES:-}
PIECE_MIN=${PIECE_MIN:-1048576}
THRESHOLD=${THRESHOLD:-}
NGINX=${NGINX:-/usr/sbin/nginx}
# shellcheck source=bench/nginx.sh
source "$(dirname "${BASH_SOURCE[0]}")/nginx.sh"
TIME=/usr/bin/time
CURL=$(command -v curl)
ARIA2C=$(command -v aria2c)

for tool in "$HARVEL" "$NGINX" "$TIME" "$CURL" "$ARIA2C"; do
    [[ -x $tool ]] || { echo "large_file: ${tool:-a tool} is missing" >&2; exit 2; }
done

# The largest MaxDocSize the configuration takes.
max_doc=1073741822
largest_mb=0
for mb in $SIZES_MB; do (( mb > largest_mb )) && largest_mb=$mb; done

# The original and one copy at a time.
need_kb=$((largest_mb * 1000 * 2 + 200000))
free_kb() { df -Pk "$1" 2>/dev/null | awk 'NR==2{print $4}'; }
if [[ -z ${BENCH_TMP:-} ]]; then
    if (( largest_mb <= 1000 && $(free_kb /dev/shm || echo 0) > need_kb + 4000000 )); then BENCH_TMP=/dev/shm
    elif [[ -d /work/tmp-bench ]]; then BENCH_TMP=/work/tmp-bench
    else BENCH_TMP=${TMPDIR:-/tmp}; fi
fi
(( $(free_kb "$BENCH_TMP") > need_kb )) || { echo "large_file: $BENCH_TMP has no room for $largest_mb MB twice" >&2; exit 2; }
work=$(mktemp -d "$BENCH_TMP/harvel_large.XXXXXX") || exit 2
cleanup() {
    nginx_stop
    [[ $KEEP == 1 ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/html"
chmod 755 "$work"  # nginx workers may run as another user
echo ready > "$work/html/ready"
nginx_start "$work/html" "$work/nginx" 2 /ready || { echo "large_file: nginx did not start" >&2; exit 2; }
port=$nginx_port
status=0

# "<seconds> <peak MB>" from a /usr/bin/time -v report.
measure() {
    awk -F': ' '
        /Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = (n == 3) ? p[1] * 3600 + p[2] * 60 + p[3] : p[1] * 60 + p[2] }
        /Maximum resident set size/ { rss = $2 / 1024 }
        END { printf "%.2f %.1f\n", s, rss }' "$1"
}

# One line of the table; sets `secs` to the fetch's wall time.
row() {
    local mb=$1 conns=$2 tool=$3 log=$4 copy=$5 versus=$6
    local peak ok
    read -r secs peak < <(measure "$log")
    if [[ ! -f $copy ]]; then ok="no copy"
    elif cmp -s "$copy" "$work/html/big.bin"; then ok=identical
    else ok=DIFFERENT; status=1; fi
    printf '%7s %5s  %-8s %9.2f %9.1f %10.1f  %-9s %s\n' "$mb" "$conns" "$tool" "$secs" \
        "$(awk -v b="$((mb * 1000000))" -v s="$secs" 'BEGIN{ print (s > 0 ? b / s / 1e6 : 0) }')" \
        "$peak" "$ok" "$versus"
    rm -f "$copy"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "nginx on 127.0.0.1, files in $work"
printf '%7s %5s  %-8s %9s %9s %10s  %-9s %s\n' "size MB" "conns" "tool" "wall s" "MB/s" "peak MB" "copy" \
    "harvel's wall against"
for mb in $SIZES_MB; do
    rm -f "$work/html/big.bin"
    head -c $((mb * 1000000)) /dev/urandom > "$work/html/big.bin" || exit 2
    url="http://127.0.0.1:$port/big.bin"
    curl_secs=
    for n in $CONNECTIONS; do
        if [[ -z $curl_secs ]]; then
            $TIME -v "$CURL" -s -o "$work/curl.bin" "$url" 2> "$work/curl.time"
            row "$mb" 1 curl "$work/curl.time" "$work/curl.bin" ""
            curl_secs=$secs
        fi

        mkdir -p "$work/aria"
        $TIME -v "$ARIA2C" -q -x "$n" -s "$n" -k 1M --min-split-size=1M --file-allocation=none \
            --allow-overwrite=true -d "$work/aria" -o big.bin "$url" 2> "$work/aria.time"
        row "$mb" "$n" aria2c "$work/aria.time" "$work/aria/big.bin" ""
        aria_secs=$secs

        out="$work/out$n"
        mkdir -p "$out"
        cat > "$work/harvel$n.conf" <<CONF
FileRoot $out/
NumberOfThreads 1
ThreadOnlineChanges off
AutoSave 0
MaxDocSize $max_doc
OneFileDownloadThreads $n
OneFileMaxNrOfPieces ${PIECES:-$n}
OneFilePieceMinSize $PIECE_MIN
OneFileMinSize $PIECE_MIN
${THRESHOLD:+RangeQueueThreshold $THRESHOLD}
GetFile $url
CONF
        $TIME -v "$HARVEL" -f "$work/harvel$n.conf" > "$work/harvel$n.log" 2> "$work/harvel$n.time"
        copy="$out/HTTP/127.0.0.1_$port/big.bin"
        versus="aria2c $(ratio "$(measure "$work/harvel$n.time" | cut -d' ' -f1)" "$aria_secs")x"
        (( n == 1 )) && versus="curl $(ratio "$(measure "$work/harvel$n.time" | cut -d' ' -f1)" "$curl_secs")x, $versus"
        row "$mb" "$n" harvel "$work/harvel$n.time" "$copy" "$versus"
        rm -rf "$out" "$work/aria"
    done
done
exit $status
