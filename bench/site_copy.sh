#!/usr/bin/env bash
# Site-copy benchmark: generates a static site, serves it with nginx on
# 127.0.0.1 and copies it with harvel and with wget2 at the same number of
# threads, then compares wall time, pages per second and peak memory.
#
# usage: bench/site_copy.sh [options] [[NAME=]HARVEL_BINARY ...]
#   -n, --pages N      HTML pages in the generated site (env PAGES, default 20000)
#   -t, --threads N    threads of both copiers (env THREADS, default 8)
#   -T, --timeout S    time limit of each copy in seconds (env TIMEOUT, default 600)
#   -s, --seed N       seed of the generated site (env SEED, default 1)
#   -r, --runs N       copies per tool, alternating; the median of each figure
#                      is reported (env RUNS, default 1)
#   -k, --keep         keep the temporary directory (env KEEP=1)
#   -f, --flat         one index page linking to all the other pages, which
#                      hold no links (env FLAT=1): a queue as long as the site
#   --table            run the whole performance table instead (bench/table.sh)
#   env BENCH_TMP      where the temporary directory goes (default /dev/shm
#                      when it has room, else TMPDIR or /tmp)
#   HARVEL_BINARY      default: build/harvel of this checkout (env HARVEL);
#                      several binaries are copied with in the same run, each
#                      under its NAME (letters, digits, _; default harvel,
#                      harvel2, ...), e.g. before=old/harvel after=build/harvel
#
# Exit status: 0 when the target holds, 1 when it does not or harvel failed,
# 2 when the benchmark itself could not run (site, server or wget2).
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PAGES=${PAGES:-20000}
THREADS=${THREADS:-8}
TIMEOUT=${TIMEOUT:-600}
SEED=${SEED:-1}
RUNS=${RUNS:-1}
KEEP=${KEEP:-0}
FLAT=${FLAT:-0}
HARVEL=${HARVEL:-$repo/build/harvel}
harvel_args=()
PYTHON=/usr/bin/python3
WGET2=${WGET2:-wget2}
TIME=/usr/bin/time
NGINX=${NGINX:-/usr/sbin/nginx}
# shellcheck source=bench/nginx.sh
source "$(dirname "${BASH_SOURCE[0]}")/nginx.sh"

usage() { sed -n '6,25p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }

while (($#)); do
    case $1 in
        -n|--pages|-t|--threads|-T|--timeout|-s|--seed|-r|--runs)
            if (($# < 2)); then echo "site_copy: $1 needs a value" >&2; exit 2; fi ;;
    esac
    case $1 in
        -n|--pages) PAGES=$2; shift 2 ;;
        -t|--threads) THREADS=$2; shift 2 ;;
        -T|--timeout) TIMEOUT=$2; shift 2 ;;
        -s|--seed) SEED=$2; shift 2 ;;
        -r|--runs) RUNS=$2; shift 2 ;;
        -k|--keep) KEEP=1; shift ;;
        -f|--flat) FLAT=1; shift ;;
        -h|--help) usage; exit 0 ;;
        --table) shift; exec "$repo/bench/table.sh" "$@" ;;
        -*) echo "site_copy: unknown option $1" >&2; usage >&2; exit 2 ;;
        *) harvel_args+=("$1"); shift ;;
    esac
done

die() { echo "site_copy: $*" >&2; exit 2; }
# The harvel binaries of the run, each with a name of its own.
((${#harvel_args[@]})) || harvel_args=("$HARVEL")
harvel_names=() harvel_bins=()
for arg in "${harvel_args[@]}"; do
    name=harvel
    ((${#harvel_names[@]})) && name=harvel$((${#harvel_names[@]} + 1))
    if [[ $arg =~ ^([A-Za-z][A-Za-z0-9_]*)=(.+)$ ]]; then
        name=${BASH_REMATCH[1]} arg=${BASH_REMATCH[2]}
    fi
    [[ $name == wget2 || " ${harvel_names[*]} " == *" $name "* ]] && die "binary name $name used twice"
    harvel_names+=("$name") harvel_bins+=("$arg")
done
for v in PAGES THREADS TIMEOUT SEED RUNS; do
    if ! [[ ${!v} =~ ^[0-9]+$ ]] || ((${!v} == 0)); then
        die "$v must be a positive whole number (got '${!v}')"
    fi
done
[[ -x $PYTHON ]] || die "$PYTHON is missing"
[[ -x $NGINX ]] || die "nginx is missing ($NGINX): apt-get install -y nginx-light"
[[ -x $TIME ]] || die "$TIME is missing: apt-get install -y time"
command -v "$WGET2" >/dev/null || die "wget2 is missing: apt-get install -y wget2"
command -v curl >/dev/null || die "curl is missing: apt-get install -y curl"

# The copies go to a RAM file system when one is at hand: on a disk, write-back
# and deletion of the previous copy's files slow the next copy by up to half,
# which says more about the disk than about the copier.
if [[ -z ${BENCH_TMP:-} ]]; then
    BENCH_TMP=${TMPDIR:-/tmp}
    shm_free=$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')
    if [[ -w /dev/shm && ${shm_free:-0} -gt $((PAGES * 40 + 262144)) ]]; then
        BENCH_TMP=/dev/shm
    fi
fi
work=$(mktemp -d "$BENCH_TMP/site_copy.XXXXXX") || die "cannot make a temporary directory in $BENCH_TMP"
copy_pid=

stop_child() {
    # TERM reaches a timeout(1) wrapper, which passes it on to its whole group.
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}

# shellcheck disable=SC2317  # called through the trap
cleanup() {
    if [[ -n $copy_pid ]]; then
        stop_child "$copy_pid"
        copy_pid=
    fi
    nginx_stop
    if [[ $KEEP == 1 ]]; then
        echo "site_copy: kept $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---------------------------------------------------------------------------
# The site

echo "Generating $PAGES pages (seed $SEED) in $work/site ..."
layout=()
[[ $FLAT == 1 ]] && layout=(--flat)
read -r site_pages site_others < <("$PYTHON" "$repo/bench/gen_site.py" "${layout[@]}" "$work/site" "$PAGES" "$SEED") \
    || die "site generation failed"
[[ $site_pages == "$PAGES" ]] || die "site generation failed"
site_files=$((site_pages + site_others))
# Page file names are unique in the site, so a copy's pages are counted by
# name, whatever its directory layout; the root page may be saved as index.htm.
find "$work/site" -type f -name '*.html' -printf '%f\n' | LC_ALL=C sort >"$work/site-pages"

# ---------------------------------------------------------------------------
# The server: nginx in the foreground, one process, everything in $work/nginx

nginx_start "$work/site" "$work/nginx" || die "nginx did not start"
port=$nginx_port
base=http://127.0.0.1:$port/
echo "Serving $site_pages pages and $site_others other files at $base"

# ---------------------------------------------------------------------------
# Measured copies. copy_once NAME COMMAND... runs one copy into the empty
# directory $work/NAME-out and folds its figures into NAME_status (ok(rc),
# incomplete(rc), failed(rc), timeout, missing), NAME_wall (the best wall
# time) with NAME_cpu (user and system time of that copy), NAME_rss (the
# highest peak RSS), NAME_files and NAME_pages (site
# pages present in the last copy). A tool that fails or times out
# is not run again; the worst outcome of all its runs is kept.

for name in wget2 "${harvel_names[@]}"; do
    for field in status=pending wall=- cpu=- rss=- files=0 pages=0; do
        printf -v "${name}_${field%%=*}" '%s' "${field#*=}"
    done
done

# The median of column $1 of the file $2 (the lower middle of an even count).
median_of() {
    awk -v c="$1" '{ print $c }' "$2" | LC_ALL=C sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

copy_once() {
    local name=$1 round=$2
    shift 2
    local dir=$work/$name-out tfile=$work/$name.time log=$work/$name.log rc
    rm -rf "$dir" "$tfile"
    mkdir -p "$dir"
    echo "Copying with $name (run $round of $RUNS) ..."
    # In the background, so that Ctrl+C is not held up until the copy ends
    # (timeout(1) moves the copy out of the terminal's process group).
    # time(1) gives the peak memory and the CPU time; the wall time is taken
    # here, to the millisecond.
    local start=${EPOCHREALTIME/,/.} end
    timeout -k 10 "$TIMEOUT" "$TIME" -f '%M %U %S' -o "$tfile" "$@" </dev/null >"$log" 2>&1 &
    copy_pid=$!
    wait "$copy_pid"
    rc=$?
    end=${EPOCHREALTIME/,/.}
    copy_pid=
    local wall=- rss=- cpu=- user sys
    if [[ -s $tfile ]]; then
        read -r rss user sys < <(tail -n 1 "$tfile")
        if [[ $rss =~ ^[0-9]+$ && $user =~ ^[0-9.]+$ && $sys =~ ^[0-9.]+$ ]]; then
            wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
            cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
        else
            rss=-
        fi
    fi
    local files pages
    files=$(find "$dir" -type f | wc -l)
    pages=$(find "$dir" -type f \( -name '*.html' -o -name '*.htm' \) -printf '%f\n' |
        sed 's/^index\.htm$/index.html/' | LC_ALL=C sort -u | LC_ALL=C comm -12 "$work/site-pages" - | wc -l)
    # A copy counts when every page arrived; its exit code is shown anyway
    # (wget2, for one, ends with 8 after any error answer).
    local status
    if ((rc == 124 || rc == 137)); then
        status=timeout
    elif [[ $wall == - ]] || ((pages < site_pages && rc != 0)); then
        status="failed($rc)"
    elif ((pages < site_pages)); then
        status="incomplete($rc)"
    else
        status="ok($rc)"
    fi
    if [[ $wall != - ]]; then
        printf '%s %s %s\n' "$wall" "$cpu" "$rss" >>"$work/$name.runs"
        # The median of the runs so far, each figure on its own.
        printf -v "${name}_wall" '%s' "$(median_of 1 "$work/$name.runs")"
        printf -v "${name}_cpu" '%s' "$(median_of 2 "$work/$name.runs")"
        printf -v "${name}_rss" '%s' "$(median_of 3 "$work/$name.runs")"
    fi
    local overall=${name}_status
    if [[ ${!overall} == pending || ${!overall} == ok* ]]; then
        printf -v "$overall" '%s' "$status"
    fi
    printf -v "${name}_files" '%s' "$files"
    printf -v "${name}_pages" '%s' "$pages"
    if [[ $status == incomplete* ]]; then
        echo "  $name: $((site_pages - pages)) page(s) missing, e.g.:"
        find "$dir" -type f \( -name '*.html' -o -name '*.htm' \) -printf '%f\n' |
            sed 's/^index\.htm$/index.html/' | LC_ALL=C sort -u | LC_ALL=C comm -23 "$work/site-pages" - |
            head -n 5 | sed 's/^/    /'
    elif [[ $status != ok* ]]; then
        echo "  $name: $status; last lines of its output:"
        tail -n 5 "$log" | sed 's/^/    /'
    fi
    # A large site's copies would not all fit at once.
    [[ $KEEP == 1 ]] || rm -rf "$dir"
}

# harvel runs from a copy of its binary in a folder of its own, so that the
# state files that it keeps beside itself land in the temporary directory.
for i in "${!harvel_names[@]}"; do
    name=${harvel_names[i]} bin=${harvel_bins[i]}
    mkdir -p "$work/$name-bin"
    if [[ -x $bin ]] && cp "$bin" "$work/$name-bin/harvel"; then
        printf '%s\n' \
            "GetWeb $base" \
            "FileRoot $work/$name-out" \
            "NumberOfThreads $THREADS" \
            "VerboseOutput off" >"$work/$name.conf"
        # The flat index outgrows the default document size limit; wget2 has none.
        if [[ $FLAT == 1 ]]; then
            index_size=$(stat -c %s "$work/site/index.html")
            echo "MaxDocSize $((index_size * 2))" >>"$work/$name.conf"
        fi
    else
        echo "site_copy: harvel binary not found or not executable: $bin"
        printf -v "${name}_status" '%s' missing
    fi
done

# Whether the tool $1 is still worth another run.
runnable() {
    local s=${1}_status
    [[ ${!s} == pending || ${!s} == ok* || ${!s} == incomplete* ]]
}

for ((round = 1; round <= RUNS; round++)); do
    if runnable wget2; then
        copy_once wget2 "$round" "$WGET2" --mirror -k -p --max-threads="$THREADS" \
            -P "$work/wget2-out" "$base"
    fi
    for name in "${harvel_names[@]}"; do
        if runnable "$name"; then
            find "$work/$name-bin" -mindepth 1 ! -name harvel -exec rm -rf {} +
            copy_once "$name" "$round" "$work/$name-bin/harvel" -f "$work/$name.conf"
        fi
    done
done

# ---------------------------------------------------------------------------
# Report

pps() {
    if [[ $1 == - ]]; then echo -; return; fi
    awk -v p="$site_pages" -v t="$1" 'BEGIN { printf "%.1f", (t > 0 ? p / t : 0) }'
}
mib() {
    if [[ $1 == - ]]; then echo -; return; fi
    awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'
}

echo
echo "Site: $site_pages pages + $site_others other files ($site_files), $THREADS threads, $RUNS run(s), timeout ${TIMEOUT}s each"
row='%-14s %-15s %8s %9s %7s %13s %7s %7s\n'
# shellcheck disable=SC2059
printf "$row" tool status "wall s" "pages/s" "cpu s" "peak RSS MiB" files pages
for t in wget2 "${harvel_names[@]}"; do
    s=${t}_status w=${t}_wall c=${t}_cpu r=${t}_rss f=${t}_files h=${t}_pages
    rate=-
    [[ ${!s} == ok* || ${!s} == incomplete* ]] && rate=$(pps "${!w}")
    # shellcheck disable=SC2059
    printf "$row" "$t" "${!s}" "${!w}" "$rate" "${!c}" "$(mib "${!r}")" "${!f}" "${!h}"
done
echo
# One line per tool for bench/table.sh (peak RSS in KiB).
for t in wget2 "${harvel_names[@]}"; do
    s=${t}_status w=${t}_wall c=${t}_cpu r=${t}_rss
    echo "FIGURES site pages=$site_pages threads=$THREADS tool=$t status=${!s} wall=${!w} cpu=${!c} rss_kib=${!r}"
done

# shellcheck disable=SC2154  # the figures are set through printf -v
if [[ $wget2_status != ok* ]]; then
    echo "wget2 did not complete the copy: no comparison."
    exit 2
fi

# judge NAME: prints the ratios of harvel binary NAME to wget2 and whether
# the target holds; returns 0 when it does.
judge() {
    local name=$1 s=${1}_status w=${1}_wall c=${1}_cpu r=${1}_rss
    local target="Target (time at most 0.8x, cpu and peak memory at most 1.0x wget2's)"
    local label=
    ((${#harvel_names[@]} > 1)) && label=" [$name]"
    if [[ ${!s} != ok* && ${!s} != incomplete* ]]; then
        echo "Ratios$label: not available ($name ${!s})"
        echo "$target$label: NOT MET ($name ${!s})"
        return 1
    fi
    local time_ratio cpu_ratio mem_ratio fast frugal lean
    # shellcheck disable=SC2154  # the figures are set through printf -v
    read -r time_ratio cpu_ratio mem_ratio fast frugal lean < <(awk -v ht="${!w}" -v wt="$wget2_wall" \
        -v hc="${!c}" -v wc="$wget2_cpu" -v hm="${!r}" -v wm="$wget2_rss" 'BEGIN {
            tr = (wt > 0 ? ht / wt : 0); cr = (wc > 0 ? hc / wc : 0); mr = (wm > 0 ? hm / wm : 0)
            printf "%.3f %.3f %.3f %s %s %s\n", tr, cr, mr, (tr <= 0.8 ? "yes" : "no"), (cr <= 1.0 ? "yes" : "no"),
                (mr <= 1.0 ? "yes" : "no") }')
    echo "Ratios$label (medians of $RUNS run(s)): harvel/wget2 time $time_ratio, cpu $cpu_ratio, memory $mem_ratio"
    echo "  time at most 0.8x: $fast; cpu at most 1.0x: $frugal; peak memory at most 1.0x: $lean"
    # One line for bench/table.sh.
    local tool=
    ((${#harvel_names[@]} > 1)) && tool=" tool=$name"
    echo "RATIOS site pages=$site_pages threads=$THREADS$tool time=$time_ratio cpu=$cpu_ratio memory=$mem_ratio" \
        "harvel_mib=$(mib "${!r}") wget2_mib=$(mib "$wget2_rss")"
    if [[ ${!s} == incomplete* ]]; then
        echo "$target$label: NOT MET (harvel's copy is incomplete)"
        return 1
    fi
    if [[ $fast == yes && $frugal == yes && $lean == yes ]]; then
        echo "$target$label: HOLDS"
        return 0
    fi
    echo "$target$label: NOT MET"
    return 1
}

# The exit status follows the last binary given (the one under test when an
# older build goes first).
rc=0
for name in "${harvel_names[@]}"; do
    judge "$name"
    rc=$?
done
exit $rc
