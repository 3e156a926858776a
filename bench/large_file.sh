#!/usr/bin/env bash
# Large-file benchmark: one random file served on 127.0.0.1 by nginx and by
# real FTP servers, fetched in the same run by curl (one connection), aria2c
# and harvel at each number of connections, in rounds whose order alternates
# (forwards, then backwards). Reports for every fetch the median wall time
# over the rounds, its throughput, the highest peak memory (maximum resident
# set size from /usr/bin/time -v) and how many copies equal the original;
# then harvel's median against curl's at one connection and against
# aria2c's at the same number of connections (HTTP), or against its own at
# one connection (FTP).
#
# usage: bench/large_file.sh [HARVEL_BINARY]
#   env SIZES_MB     file sizes in MB of 10^6 bytes (default "200 1000")
#   env CONNECTIONS  HTTP connection counts (default "1 4 8"): harvel's
#                    OneFileDownloadThreads and aria2c's -x/-s
#   env ROUNDS       rounds of every fetch (default 3)
#   env FTP_SERVERS  FTP servers (default "proftpd inetutils pyftpdlib"; ""
#                    for none): proftpd and the ftpd of GNU inetutils as
#                    scripts/setup.sh unpacks them under /opt/harvel-test
#                    (both need root), pyftpdlib under /usr/bin/python3; a
#                    server that cannot run here is left out
#   env FTP_CONNECTIONS  FTP connection counts (default "1 4")
#   env FTP_PAUSE    seconds of rest after each FTP fetch (default 1): proftpd
#                    greets a new session slowly (about 0.3 s) while the
#                    sessions of the fetch before end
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
ROUNDS=${ROUNDS:-3}
FTP_SERVERS=${FTP_SERVERS-proftpd inetutils pyftpdlib}
FTP_CONNECTIONS=${FTP_CONNECTIONS:-1 4}
FTP_PAUSE=${FTP_PAUSE:-1}
KEEP=${KEEP:-0}
PIECES=${PIECES:-}
PIECE_MIN=${PIECE_MIN:-1048576}
THRESHOLD=${THRESHOLD:-}
NGINX=${NGINX:-/usr/sbin/nginx}
PROFTPD=${PROFTPD:-/opt/harvel-test/proftpd/usr/sbin/proftpd}
INETUTILS_FTPD=${INETUTILS_FTPD:-/opt/harvel-test/inetutils-ftpd/usr/sbin/ftpd}
PYTHON=/usr/bin/python3
# shellcheck source=bench/nginx.sh
source "$(dirname "${BASH_SOURCE[0]}")/nginx.sh"
TIME=/usr/bin/time
CURL=$(command -v curl)
ARIA2C=$(command -v aria2c)

for tool in "$HARVEL" "$NGINX" "$TIME" "$CURL" "$ARIA2C" "$PYTHON"; do
    [[ -x $tool ]] || { echo "large_file: ${tool:-a tool} is missing" >&2; exit 2; }
done
[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || { echo "large_file: ROUNDS must be a positive number" >&2; exit 2; }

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
ftp_pid=
ftp_stop() {
    if [[ -n $ftp_pid ]]; then
        kill "$ftp_pid" 2>/dev/null
        wait "$ftp_pid" 2>/dev/null
    fi
    ftp_pid=
}
cleanup() {
    nginx_stop
    ftp_stop
    [[ $KEEP == 1 ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 2' INT TERM

# nginx serves html/, the FTP servers ftp/: the same file, linked.
mkdir -p "$work/html" "$work/ftp"
chmod 755 "$work" "$work/ftp"  # the servers may run as another user
echo ready > "$work/html/ready"
nginx_start "$work/html" "$work/nginx" 2 /ready || { echo "large_file: nginx did not start" >&2; exit 2; }
http_port=$nginx_port
original=$work/html/big.bin
status=0

# ------------------------------------------------------------ FTP servers

# The group of the ftp account, which proftpd's anonymous sessions run as.
ftp_group() { id -gn ftp 2>/dev/null; }

ftp_can_run() {
    case $1 in
    proftpd) [[ -x $PROFTPD && $(id -u) == 0 && -n $(ftp_group) ]] ;;
    inetutils) [[ -x $INETUTILS_FTPD && $(id -u) == 0 && -d $(getent passwd ftp | cut -d: -f6) ]] &&
        command -v unshare > /dev/null ;;
    pyftpdlib) "$PYTHON" -c 'import pyftpdlib' 2> /dev/null ;;
    *) return 1 ;;
    esac
}

# Waits until the server that prints its port (ftp_serve.py) names it.
ftp_port_from() {
    local i
    for ((i = 0; i < 100; i++)); do
        ftp_port=$(head -n1 "$1" 2>/dev/null)
        [[ -n $ftp_port ]] && return 0
        kill -0 "$ftp_pid" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}

proftpd_try() {
    local port=$1 dir=$work/proftpd group i
    group=$(ftp_group)
    mkdir -p "$dir"
    cat > "$dir/proftpd.conf" <<EOF
ServerType standalone
DefaultServer on
SocketBindTight on
DefaultAddress 127.0.0.1
Port $port
UseIPv6 off
User ftp
Group $group
PidFile $dir/proftpd.pid
ScoreboardFile $dir/proftpd.scoreboard
SystemLog $dir/proftpd.log
TransferLog none
WtmpLog off
DelayTable none
UseFtpUsers off
UseReverseDNS off
MaxInstances 60
<Anonymous $work/ftp>
  User ftp
  Group $group
  UserAlias anonymous ftp
  RequireValidShell off
</Anonymous>
EOF
    "$PROFTPD" --nodaemon --config "$dir/proftpd.conf" > "$dir/stderr.log" 2>&1 &
    ftp_pid=$!
    for ((i = 0; i < 100; i++)); do
        kill -0 "$ftp_pid" 2>/dev/null || { ftp_pid=; return 1; }
        [[ $(curl -s -o /dev/null -w '%{response_code}' "ftp://127.0.0.1:$port/") == 226 ]] && return 0
        sleep 0.1
    done
    ftp_stop
    return 1
}

# Starts server $1 serving ftp/; sets ftp_port.
ftp_start() {
    local port _
    rm -f "$work/ftp.port"
    case $1 in
    proftpd)
        for _ in 1 2 3 4 5; do
            port=$(nginx_free_port) || return 1
            proftpd_try "$port" && { ftp_port=$port; return 0; }
        done
        return 1 ;;
    inetutils)
        # Its anonymous users see the ftp account's home: ftp/ is mounted
        # over it where only the listener and its daemons see it.
        unshare -m --propagation private sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh \
            "$work/ftp" "$(getent passwd ftp | cut -d: -f6)" "$PYTHON" "$repo/bench/ftp_serve.py" inetd \
            "$INETUTILS_FTPD" -A > "$work/ftp.port" 2> "$work/ftp.log" &
        ftp_pid=$!
        ftp_port_from "$work/ftp.port" ;;
    pyftpdlib)
        "$PYTHON" "$repo/bench/ftp_serve.py" pyftpdlib "$work/ftp" > "$work/ftp.port" 2> "$work/ftp.log" &
        ftp_pid=$!
        ftp_port_from "$work/ftp.port" ;;
    esac
}

# ---------------------------------------------------------------- fetches

# "<seconds> <peak MB>" of a /usr/bin/time -v report; wall time from the
# shell's clock, which /usr/bin/time gives in hundredths only.
peak_of() { awk -F': ' '/Maximum resident set size/ { printf "%.1f\n", $2 / 1024 }' "$1"; }

declare -A walls peaks copies

# harvel's configuration for a fetch at $1 connections of $2 into $3.
harvel_conf() {
    cat <<CONF
FileRoot $3/
NumberOfThreads 1
ThreadOnlineChanges off
AutoSave 0
MaxDocSize $max_doc
OneFileDownloadThreads $1
OneFileMaxNrOfPieces ${PIECES:-$1}
OneFilePieceMinSize $PIECE_MIN
OneFileMinSize $PIECE_MIN
${THRESHOLD:+RangeQueueThreshold $THRESHOLD}
GetFile $2
CONF
}

# One fetch: "TOOL CONNECTIONS" by the tool of the address $1 (http or ftp
# on $2); its figures are added to the case's.
fetch() {
    local url=$1 key=$2 tool=$3 n=$4 out=$work/out copy start end
    rm -rf "$out"
    mkdir -p "$out"
    case $tool in
    curl)
        copy=$out/big.bin
        set -- "$CURL" -s -o "$copy" "$url" ;;
    aria2c)
        copy=$out/big.bin
        set -- "$ARIA2C" -q -x "$n" -s "$n" -k 1M --min-split-size=1M --file-allocation=none \
            --allow-overwrite=true -d "$out" -o big.bin "$url" ;;
    harvel)
        local scheme=${url%%://*} hostport=${url#*://}
        hostport=${hostport%%/*}
        copy=$out/${scheme^^}/${hostport/:/_}/big.bin
        harvel_conf "$n" "$url" "$out" > "$work/harvel.conf"
        set -- "$HARVEL" -f "$work/harvel.conf" ;;
    esac
    start=$EPOCHREALTIME
    $TIME -v -o "$work/time" "$@" > "$work/$tool.log" 2>&1
    end=$EPOCHREALTIME
    walls[$key]+=" $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')"
    peaks[$key]+=" $(peak_of "$work/time")"
    if [[ ! -f $copy ]]; then copies[$key]+=" -"
    elif cmp -s "$copy" "$original"; then copies[$key]+=" ="
    else copies[$key]+=" x"; status=1; fi
    rm -rf "$out"
    [[ $url == ftp://* ]] && sleep "$FTP_PAUSE"
    return 0
}

median() { printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
highest() { printf '%s\n' $1 | sort -g | tail -n1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# Runs the fetches ("tool connections" each) of one address ROUNDS times,
# backwards in every other round.
rounds() {
    local url=$1 prefix=$2 r i
    shift 2
    local cases=("$@")
    for ((r = 1; r <= ROUNDS; r++)); do
        if (( r % 2 )); then
            for ((i = 0; i < ${#cases[@]}; i++)); do fetch "$url" "$prefix ${cases[i]}" ${cases[i]}; done
        else
            for ((i = ${#cases[@]} - 1; i >= 0; i--)); do fetch "$url" "$prefix ${cases[i]}" ${cases[i]}; done
        fi
    done
}

header() {
    printf '%-20s %7s %5s  %-7s %9s %9s %9s  %-7s %s\n' "server" "size MB" "conns" "tool" "median s" "MB/s" \
        "peak MB" "copies" "harvel's median against"
}

# One line of the table.
line() {
    local server=$1 mb=$2 key=$3 versus=$4 wall same
    wall=$(median "${walls[$key]}")
    same=$(tr -cd '=' <<< "${copies[$key]}")
    local made
    made=$(wc -w <<< "${copies[$key]}")
    [[ ${copies[$key]} == *-* ]] && same="${#same}/$made, no copy" || same="${#same}/$made"
    read -r _ _ tool n <<< "$key"
    printf '%-20s %7s %5s  %-7s %9.3f %9.1f %9s  %-7s %s\n' "$server" "$mb" "$n" "$tool" "$wall" \
        "$(awk -v b="$((mb * 1000000))" -v s="$wall" 'BEGIN { print (s > 0 ? b / s / 1e6 : 0) }')" \
        "$(highest "${peaks[$key]}")" "$same" "$versus"
}

echo "files in $work, $ROUNDS rounds, medians"
header
for mb in $SIZES_MB; do
    rm -f "$original" "$work/ftp/big.bin"
    head -c $((mb * 1000000)) /dev/urandom > "$original" || exit 2
    chmod 644 "$original"
    ln "$original" "$work/ftp/big.bin" || exit 2

    cases=("curl 1")
    for n in $CONNECTIONS; do cases+=("aria2c $n" "harvel $n"); done
    rounds "http://127.0.0.1:$http_port/big.bin" "http $mb" "${cases[@]}"
    line nginx "$mb" "http $mb curl 1" ""
    for n in $CONNECTIONS; do
        line nginx "$mb" "http $mb aria2c $n" ""
        versus="aria2c $(ratio "$(median "${walls[http $mb harvel $n]}")" "$(median "${walls[http $mb aria2c $n]}")")x"
        (( n == 1 )) && versus="curl $(ratio "$(median "${walls[http $mb harvel 1]}")" "$(median "${walls[http $mb curl 1]}")")x, $versus"
        line nginx "$mb" "http $mb harvel $n" "$versus"
    done

    for server in $FTP_SERVERS; do
        if ! ftp_can_run "$server"; then
            printf '%-20s %7s  cannot run here\n' "ftp $server" "$mb"
            continue
        fi
        if ! ftp_start "$server"; then
            printf '%-20s %7s  did not start\n' "ftp $server" "$mb"
            ftp_stop
            continue
        fi
        cases=("curl 1")
        for n in $FTP_CONNECTIONS; do cases+=("aria2c $n" "harvel $n"); done
        rounds "ftp://127.0.0.1:$ftp_port/big.bin" "$server $mb" "${cases[@]}"
        ftp_stop
        line "ftp $server" "$mb" "$server $mb curl 1" ""
        first=$(set -- $FTP_CONNECTIONS; echo "$1")
        for n in $FTP_CONNECTIONS; do
            line "ftp $server" "$mb" "$server $mb aria2c $n" ""
            versus="aria2c $(ratio "$(median "${walls[$server $mb harvel $n]}")" "$(median "${walls[$server $mb aria2c $n]}")")x"
            (( n != first )) && versus="harvel at $first $(ratio "$(median "${walls[$server $mb harvel $n]}")" "$(median "${walls[$server $mb harvel $first]}")")x, $versus"
            (( n == 1 )) && versus="curl $(ratio "$(median "${walls[$server $mb harvel 1]}")" "$(median "${walls[$server $mb curl 1]}")")x, $versus"
            line "ftp $server" "$mb" "$server $mb harvel $n" "$versus"
        done
    done
done
exit $status
