#!/usr/bin/env bash
# Busy-server benchmark: one file served by bench/busy_server.py on
# 127.0.0.1, which answers "503" with a Retry-After header to every
# connection beyond a limit (or to every request), fetched by harvel at each
# number of connections. Reports the wall time of every fetch, whether the
# copy equals the original, and the server's own count of the most
# connections open at once and of its answers.
#
# usage: bench/busy_server.sh [HARVEL_BINARY]
#   env SIZE_MB      file size in MB of 10^6 bytes (default 100)
#   env CONNECTIONS  OneFileDownloadThreads values (default "1 2 4 8")
#   env LIMIT        connections the server serves at once (default 2)
#   env RETRY_AFTER  its Retry-After value when it refuses (default 1)
#   env REFUSE_AFTER Retry-After of the server that refuses every request
#                    (default 1000); "" skips that case
#   env RUNS         fetches per case; the median is reported (default 3)
#
# Exit status: 0 when every copy made is identical, 1 when one is not, 2 when
# the benchmark could not run.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HARVEL=${1:-${HARVEL:-$repo/build/harvel}}
SIZE_MB=${SIZE_MB:-100}
CONNECTIONS=${CONNECTIONS:-1 2 4 8}
LIMIT=${LIMIT:-2}
RETRY_AFTER=${RETRY_AFTER:-1}
REFUSE_AFTER=${REFUSE_AFTER-1000}
RUNS=${RUNS:-3}
PYTHON=/usr/bin/python3
[[ -x $HARVEL && -x $PYTHON ]] || { echo "busy_server: harvel or python3 is missing" >&2; exit 2; }

work=$(mktemp -d "${BENCH_TMP:-/dev/shm}/harvel_busy.XXXXXX") || exit 2
server_pid=
stop_server() {
    if [[ -n $server_pid ]]; then
        kill "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
    fi
    server_pid=
}
trap 'stop_server; rm -rf "$work"' EXIT
trap 'exit 2' INT TERM
head -c $((SIZE_MB * 1000000)) /dev/urandom > "$work/big.bin" || exit 2

# Starts the server; sets `port`.
start_server() {
    "$PYTHON" "$repo/bench/busy_server.py" "$work/big.bin" "$1" "$2" > "$work/port" 2> "$work/server.log" &
    server_pid=$!
    for ((i = 0; i < 100; i++)); do
        port=$(head -n1 "$work/port" 2>/dev/null)
        [[ -n $port ]] && return 0
        sleep 0.05
    done
    return 1
}

status=0
# One fetch; prints "<seconds> <copy>".
fetch() {
    local n=$1 out=$work/out
    rm -rf "$out"
    mkdir -p "$out"
    cat > "$work/harvel.conf" <<CONF
FileRoot $out/
NumberOfThreads 1
ThreadOnlineChanges off
AutoSave 0
MaxDocSize 1073741822
OneFileDownloadThreads $n
OneFileMaxNrOfPieces $n
OneFilePieceMinSize 1048576
OneFileMinSize 1048576
GetFile http://127.0.0.1:$port/big.bin
CONF
    local start end copy=$out/HTTP/127.0.0.1_$port/big.bin verdict
    start=$(date +%s.%N)
    "$HARVEL" -f "$work/harvel.conf" > "$work/harvel.log" 2>&1
    end=$(date +%s.%N)
    if [[ ! -f $copy ]]; then verdict="no copy"
    elif cmp -s "$copy" "$work/big.bin"; then verdict=identical
    else verdict=DIFFERENT; status=1; fi
    echo "$(awk -v a="$start" -v b="$end" 'BEGIN{ printf "%.2f", b - a }') $verdict"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One case: a server of `limit` and `after`, fetched RUNS times at `n`.
run_case() {
    local label=$1 limit=$2 after=$3 n=$4 times=() verdict=
    start_server "$limit" "$after" || { echo "busy_server: the server did not start" >&2; exit 2; }
    for ((r = 0; r < RUNS; r++)); do
        read -r secs verdict < <(fetch "$n")
        times+=("$secs")
    done
    stop_server
    printf '%-28s %5s  %9s  %-9s %s\n' "$label" "$n" "$(printf '%s\n' "${times[@]}" | median)" "$verdict" \
        "$(tail -n1 "$work/server.log")"
}

echo "$SIZE_MB MB file; $RUNS runs per case, median wall time"
printf '%-28s %5s  %9s  %-9s %s\n' "server" "conns" "wall s" "copy" "server saw"
for n in $CONNECTIONS; do
    run_case "unlimited" 1000 "$RETRY_AFTER" "$n"
done
for n in $CONNECTIONS; do
    run_case "$LIMIT at once, Retry-After $RETRY_AFTER" "$LIMIT" "$RETRY_AFTER" "$n"
done
if [[ -n $REFUSE_AFTER ]]; then
    for n in $CONNECTIONS; do
        run_case "always 503, Retry-After $REFUSE_AFTER" 0 "$REFUSE_AFTER" "$n"
    done
fi
exit $status
