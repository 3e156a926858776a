#!/usr/bin/env bash
# Builds the program three times (plain; with the address and
# undefined-behaviour sanitizers; with the thread sanitizer) and runs every
# test in each build, then builds the fuzz targets with clang and runs each a
# few seconds over its seeds and kept reproducers (scripts/fuzz.sh), so they
# stay buildable and the seeds clean.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHARVEL_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j "$jobs"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARVEL_TSAN=ON >/dev/null
cmake --build build-tsan -j "$jobs"
status=0
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300) || status=1
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$jobs" --timeout 300) || status=1
# A race or a lock-order inversion fails the test that shows it, with both
# stacks of an inversion in the report.
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
   ctest --output-on-failure -j "$jobs" --timeout 300) || status=1
FUZZ_JOBS=${FUZZ_JOBS:-4} scripts/fuzz.sh "${FUZZ_SMOKE_SECONDS:-3}" || status=1
exit $status
