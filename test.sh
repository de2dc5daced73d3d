#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: a normal build and a build
# with AddressSanitizer and UndefinedBehaviorSanitizer. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh

jobs=$(nproc)
status=0

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
# The Debian package of this build, and what it holds (too slow for a ctest test).
./deploy/tests/package.sh || status=1

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARIX_SANITIZE=ON -DZARIX_BENCH=OFF >/dev/null
cmake --build build-san -j "$jobs"
ctest --test-dir build-san --output-on-failure -j "$jobs" || status=1

# Fuzz targets: built with clang and run briefly each.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARIX_FUZZ=ON \
  -DZARIX_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$jobs"
if [ -d build-fuzz/fuzz ]; then
  for f in build-fuzz/fuzz/*; do
    [ -x "$f" ] || continue
    echo "fuzzing $(basename "$f")"
    if ! "$f" -max_total_time=20 -rss_limit_mb=2048 >"build-fuzz/$(basename "$f").log" 2>&1; then
      echo "fuzz target $(basename "$f") failed:"; tail -n 40 "build-fuzz/$(basename "$f").log"; status=1
    fi
  done
fi

if [ "$status" -ne 0 ]; then
  echo "TESTS FAILED"
fi
exit "$status"
