#!/usr/bin/env bash
# GetFile-list benchmark: LINES small files served by nginx on 127.0.0.1,
# fetched once by `wget2 -i LIST` and once by harvel with one GetFile line
# per file, in the same run. Prints both wall times and their ratio.
#
# usage: bench/getfile_list.sh [HARVEL_BINARY]
#   env LINES      number of files and GetFile lines (default 1000)
#   env THREADS    harvel's NumberOfThreads values (default "1 2 4 8")
#   env RUNS       copies per tool, alternating; the best time counts (default 3)
#   env BENCH_TMP  where the temporary directory goes (default /dev/shm when
#                  writable, else TMPDIR or /tmp)
#   env KEEP=1     keep the temporary directory
#
# Exit status: 0 when every harvel copy is within 2x wget2's time and
# complete, 1 when not, 2 when the benchmark could not run.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HARVEL=${1:-${HARVEL:-$repo/build/harvel}}
LINES=${LINES:-1000}
THREADS=${THREADS:-1 2 4 8}
RUNS=${RUNS:-3}
KEEP=${KEEP:-0}
NGINX=${NGINX:-/usr/sbin/nginx}
# shellcheck source=bench/nginx.sh
source "$(dirname "${BASH_SOURCE[0]}")/nginx.sh"
WGET2=${WGET2:-wget2}
PYTHON=/usr/bin/python3

for tool in "$HARVEL" "$NGINX" "$PYTHON"; do
    [[ -x $tool ]] || { echo "getfile_list: $tool is missing" >&2; exit 2; }
done
command -v "$WGET2" >/dev/null || { echo "getfile_list: wget2 is missing" >&2; exit 2; }
command -v curl >/dev/null || { echo "getfile_list: curl is missing" >&2; exit 2; }

if [[ -z ${BENCH_TMP:-} ]]; then
    BENCH_TMP=${TMPDIR:-/tmp}
    [[ -w /dev/shm ]] && BENCH_TMP=/dev/shm
fi
work=$(mktemp -d "$BENCH_TMP/getfile_list.XXXXXX") || exit 2
cleanup() {
    nginx_stop
    [[ $KEEP == 1 ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

# The files: 10 KB each, in 10 folders.
mkdir -p "$work/html"
chmod 755 "$work"  # nginx workers may run as another user
"$PYTHON" - "$work/html" "$LINES" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "d%02d" % (i % 10))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        f.write((b"%05d" % i) * 2048)
PY
nginx_start "$work/html" "$work/nginx" 1 /d00/f00000.bin || { echo "getfile_list: nginx did not start" >&2; exit 2; }
port=$nginx_port

(cd "$work/html" && find . -type f | LC_ALL=C sort | sed "s|^\./|http://127.0.0.1:$port/|") >"$work/list.txt"

# Wall time of one command, to the millisecond.
timed() {
    local start=${EPOCHREALTIME/,/.} end
    "$@" </dev/null >/dev/null 2>&1
    end=${EPOCHREALTIME/,/.}
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "-" || a < b) ? a : b }'; }
count() { find "$1" -type f -name '*.bin' | wc -l; }

mkdir -p "$work/harvel-bin"
cp "$HARVEL" "$work/harvel-bin/harvel"
for t in $THREADS; do
    { printf '%s\n' "FileRoot $work/harvel-out" "NumberOfThreads $t" "VerboseOutput off"
      sed 's/^/GetFile /' "$work/list.txt"; } >"$work/harvel$t.conf"
done

wget2_best=- status=0
declare -A harvel_best harvel_files
for t in $THREADS; do harvel_best[$t]=-; done
for ((round = 1; round <= RUNS; round++)); do
    rm -rf "$work/wget2-out"
    w=$(timed "$WGET2" -q -i "$work/list.txt" -P "$work/wget2-out")
    wget2_best=$(best "$w" "$wget2_best")
    wget2_files=$(count "$work/wget2-out")
    for t in $THREADS; do
        rm -rf "$work/harvel-out"
        find "$work/harvel-bin" -mindepth 1 ! -name harvel -exec rm -rf {} +
        h=$(timed "$work/harvel-bin/harvel" -f "$work/harvel$t.conf")
        harvel_best[$t]=$(best "$h" "${harvel_best[$t]}")
        harvel_files[$t]=$(count "$work/harvel-out")
    done
done

echo "GetFile list: $LINES files of 10 KB from nginx on 127.0.0.1, best of $RUNS run(s)"
printf '%-18s %9s %7s %8s\n' tool "wall s" files ratio
printf '%-18s %9s %7s %8s\n' "wget2 -i" "$wget2_best" "$wget2_files" 1.00
for t in $THREADS; do
    ratio=$(awk -v h="${harvel_best[$t]}" -v w="$wget2_best" 'BEGIN { printf "%.2f", (w > 0 ? h / w : 0) }')
    printf '%-18s %9s %7s %8s\n' "harvel threads $t" "${harvel_best[$t]}" "${harvel_files[$t]}" "$ratio"
    if [[ ${harvel_files[$t]} != "$LINES" ]] || awk -v r="$ratio" 'BEGIN { exit !(r > 2) }'; then status=1; fi
done
echo "Target (every harvel copy complete and within 2x wget2 -i): $([[ $status == 0 ]] && echo HOLDS || echo NOT MET)"
exit $status
