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
# Each target runs for a few seconds, several at once. It starts from its seed corpus
# (<target>.corpus beside it), which it only reads: what it finds goes to a scratch folder,
# and a crashing input is written as build-fuzz/<target>-crash-* (keep it in the corpus once
# it is mended).
fuzz_one() {
  local target=$1 failed=$2 name scratch
  name=$(basename "$target")
  scratch=$(mktemp -d)
  local seeds=()
  if [ -d "$target.corpus" ]; then seeds=("$target.corpus"); fi
  if ! "$target" -max_total_time=10 -timeout=5 -rss_limit_mb=2048 -artifact_prefix="build-fuzz/$name-" \
      "$scratch" "${seeds[@]}" >"build-fuzz/$name.log" 2>&1; then
    { echo "fuzz target $name failed:"; tail -n 40 "build-fuzz/$name.log"; } >>"$failed"
  fi
  rm -rf "$scratch"
}
if [ -d build-fuzz/fuzz ]; then
  fuzz_failed=$(mktemp)
  running=0
  for f in build-fuzz/fuzz/*; do
    [ -f "$f" ] && [ -x "$f" ] || continue
    echo "fuzzing $(basename "$f")"
    fuzz_one "$f" "$fuzz_failed" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait
  if [ -s "$fuzz_failed" ]; then
    cat "$fuzz_failed"
    status=1
  fi
  rm -f "$fuzz_failed"
fi

if [ "$status" -ne 0 ]; then
  echo "TESTS FAILED"
fi
exit "$status"
