#!/usr/bin/env bash
# Builds the fuzz targets with clang (in build-fuzz/) and runs every target
# for SECONDS (default 5) over its seeds (fuzz/corpus/<target>/), after
# replaying its kept reproducers (fuzz/regressions/<target>/). Prints the
# executions and findings of each target, and whether it ended without a
# report (the process ended with no input kept: an exit of its own, not a
# crash); exits non-zero on either.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# Environment: FUZZ_RUNS=N runs each target N executions instead of a time;
# FUZZ_JOBS=N runs N targets at once (default 1); BUILD_JOBS for the build.
# New inputs go to build-fuzz/corpus/<target>/, findings to
# build-fuzz/findings/<target>/; nothing is written into the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
shift || true
build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
      -DHARVEL_FUZZ=ON >/dev/null
cmake --build "$build" -j "${BUILD_JOBS:-$(nproc)}" >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in fuzz/*_fuzz.cpp; do
    name=$(basename "$src" _fuzz.cpp)
    targets+=("$name")
  done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target: replay, then fuzz; writes "<name> <executions> <findings>" to
# its log directory's summary file.
run_target() {
  local name=$1 bin="$build/fuzz/fuzz_$name"
  local work="$build/corpus/$name" found="$build/findings/$name" log="$build/logs/$name"
  mkdir -p "$work" "$found" "$log"
  local findings=0 executions=0 before
  before=$(find "$found" -type f | wc -l)
  if [ -d "fuzz/regressions/$name" ] && [ -n "$(ls -A "fuzz/regressions/$name")" ]; then
    if ! "$bin" -timeout=30 -rss_limit_mb=2048 fuzz/regressions/"$name"/* >"$log/replay.txt" 2>&1; then
      findings=$((findings + 1))
      echo "$name: a kept reproducer fails again (see $log/replay.txt)" >&2
    fi
  fi
  local limit=(-max_total_time="$seconds")
  if [ -n "${FUZZ_RUNS:-}" ]; then limit=(-runs="$FUZZ_RUNS"); fi
  local rc=0 unreported=no
  "$bin" "${limit[@]}" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$found/" "$work" "fuzz/corpus/$name" >"$log/fuzz.txt" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    local new=$(($(find "$found" -type f | wc -l) - before))
    if [ "$new" -gt 0 ]; then
      findings=$((findings + new))
      echo "$name: finding (see $log/fuzz.txt and $found/)" >&2
    else
      # The target ended the process itself (an exit, not a crash libFuzzer
      # catches): no input was kept, and the log's last lines tell why.
      unreported=yes
      echo "$name: ended without a report (exit $rc, no input kept; see $log/fuzz.txt)" >&2
    fi
  fi
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log/fuzz.txt" | tail -1)
  echo "$name ${executions:-?} $findings $unreported" >"$log/summary"
}

mkdir -p "$build/logs"
running=0
for name in "${targets[@]}"; do
  if [ ! -x "$build/fuzz/fuzz_$name" ]; then echo "no target $name" >&2; exit 2; fi
  run_target "$name" &
  running=$((running + 1))
  if [ "$running" -ge "${FUZZ_JOBS:-1}" ]; then wait -n || true; running=$((running - 1)); fi
done
wait

status=0
printf '%-20s %12s %9s %s\n' target executions findings "ended without a report"
for name in "${targets[@]}"; do
  read -r n executions findings unreported <"$build/logs/$name/summary"
  printf '%-20s %12s %9s %s\n' "$n" "$executions" "$findings" "$unreported"
  [ "$findings" = 0 ] && [ "$unreported" = no ] || status=1
done
exit $status
