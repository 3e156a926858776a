#!/usr/bin/env bash
# Large-file benchmark: one file served by nginx on 127.0.0.1, fetched with
# curl -o and with harvel at OneFileDownloadThreads 1, 2, 4 and 8, in the
# same run. Reports wall time, throughput and peak memory (/usr/bin/time -v)
# and checks that every copy equals the original.
#
# usage: bench/large_file.sh [HARVEL_BINARY]
#   env SIZE_MB    size of the file in MB of 10^6 bytes (default 1000)
#   env THREADS    the OneFileDownloadThreads values (default "1 2 4 8")
#   env BENCH_TMP  where the temporary directory goes (default /dev/shm when
#                  it has room, else TMPDIR or /tmp)
#   env KEEP=1     keep the temporary directory
#
# Exit status: 0 when every copy is identical, 1 when one is not, 2 when the
# benchmark could not run.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HARVEL=${1:-${HARVEL:-$repo/build/harvel}}
SIZE_MB=${SIZE_MB:-1000}
THREADS=${THREADS:-1 2 4 8}
KEEP=${KEEP:-0}
NGINX=${NGINX:-/usr/sbin/nginx}
# shellcheck source=bench/nginx.sh
source "$(dirname "${BASH_SOURCE[0]}")/nginx.sh"
TIME=/usr/bin/time

for tool in "$HARVEL" "$NGINX" "$TIME" "$(command -v curl)"; do
    [[ -x $tool ]] || { echo "large_file: $tool is missing" >&2; exit 2; }
done

bytes=$((SIZE_MB * 1000000))
# The largest MaxDocSize the configuration takes; a larger file is refused
# as too big (whole or split), so it cannot be measured here.
max_doc=1073741822
(( bytes > max_doc )) && { echo "large_file: $SIZE_MB MB is beyond the largest MaxDocSize ($max_doc)" >&2; exit 2; }

need_kb=$((SIZE_MB * 1000 * 3 + 200000))
if [[ -z ${BENCH_TMP:-} ]]; then
    if (( $(df -Pk /dev/shm 2>/dev/null | awk 'NR==2{print $4}') > need_kb )); then BENCH_TMP=/dev/shm
    else BENCH_TMP=${TMPDIR:-/tmp}; fi
fi
work=$(mktemp -d "$BENCH_TMP/harvel_large.XXXXXX") || exit 2
cleanup() {
    nginx_stop
    [[ $KEEP == 1 ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/html"
chmod 755 "$work"  # nginx workers may run as another user
head -c $((SIZE_MB * 1000000)) /dev/urandom > "$work/html/big.bin" || exit 2
echo ready > "$work/html/ready"
nginx_start "$work/html" "$work/nginx" 2 /ready || { echo "large_file: nginx did not start" >&2; exit 2; }
port=$nginx_port

url="http://127.0.0.1:$port/big.bin"
curl_secs=
status=0

# Prints one line of the table from a /usr/bin/time -v report.
report() {
    local name=$1 log=$2 ok=$3
    local wall rss
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/{print $2}' "$log")
    rss=$(awk -F': ' '/Maximum resident set size/{print $2}' "$log")
    local secs
    secs=$(echo "$wall" | awk -F: '{ if (NF==3) print $1*3600+$2*60+$3; else print $1*60+$2 }')
    [[ -z $curl_secs ]] && curl_secs=$secs
    printf '%-22s %8.2f s %9.1f MB/s %5.2fx curl %9.1f MB peak  %s\n' "$name" "$secs" \
        "$(awk -v b="$bytes" -v s="$secs" 'BEGIN{ print (s > 0 ? b / s / 1e6 : 0) }')" \
        "$(awk -v c="$curl_secs" -v s="$secs" 'BEGIN{ print (s > 0 ? c / s : 0) }')" \
        "$(awk -v k="$rss" 'BEGIN{ print k / 1024 }')" "$ok"
}

echo "file: $SIZE_MB MB from nginx on 127.0.0.1 ($work)"
$TIME -v curl -s -o "$work/curl.bin" "$url" 2> "$work/curl.time"
ok=identical; cmp -s "$work/curl.bin" "$work/html/big.bin" || { ok=DIFFERENT; status=1; }
report "curl -o" "$work/curl.time" "$ok"
rm -f "$work/curl.bin"

for t in $THREADS; do
    out="$work/out$t"
    mkdir -p "$out"
    cat > "$work/harvel$t.conf" <<CONF
FileRoot $out/
NumberOfThreads 1
ThreadOnlineChanges off
AutoSave 0
MaxDocSize $max_doc
OneFileDownloadThreads $t
OneFileMaxNrOfPieces $t
OneFilePieceMinSize 1048576
OneFileMinSize 1048576
GetFile $url
CONF
    $TIME -v "$HARVEL" -f "$work/harvel$t.conf" > "$work/harvel$t.log" 2> "$work/harvel$t.time"
    copy="$out/HTTP/127.0.0.1_$port/big.bin"
    ok=identical; cmp -s "$copy" "$work/html/big.bin" || { ok=DIFFERENT; status=1; }
    report "harvel threads $t" "$work/harvel$t.time" "$ok"
    rm -rf "$out"
done
exit $status
