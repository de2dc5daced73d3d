#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: a normal build and a build
# with AddressSanitizer and UndefinedBehaviorSanitizer; then the tests where threads meet
# (programs, sessions, system and soak tests) a third time in a ThreadSanitizer build; then
# runs every fuzz target briefly. Exits non-zero on any failure.
#
# The sanitizer and fuzz builds start at low priority beside the normal build and go on
# while the normal tests run (the fuzz build, the smallest, at the lowest priority). The
# foreground keeps the processor it needs (test timing is not disturbed), the cores it leaves
# idle (links, tests that wait on sockets and child processes) build ahead, and the sanitizer
# tests later run with no build beside them. Each test run's whole output is in
# build-logs/<build>-tests.log; what failed is shown, and named again at the very end.
#
# ZARIX_FUZZ_SECONDS: time per fuzz target (default 10).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh

jobs=$(nproc)
status=0
failed=()  # what failed, told again at the very end (a long log shows only its tail)
fuzz_seconds=${ZARIX_FUZZ_SECONDS:-10}
mkdir -p build-logs

# Configures (the command given) and builds in the background at the given niceness; the
# pid goes to bg_pid.
background_build() {
  local name=$1 target=$2 niceness=$3
  shift 3
  (
    "$@" >"build-logs/$name-configure.log" 2>&1 &&
      nice -n "$niceness" cmake --build "$name" -j "$jobs" ${target:+--target "$target"} \
        >"build-logs/$name.log" 2>&1
  ) </dev/null &
  bg_pid=$!
}

# Waits for a background build; on failure shows its log and returns non-zero.
finish_build() {
  local name=$1 pid=$2
  if ! wait "$pid"; then
    echo "build $name failed:"
    tail -n 60 "build-logs/$name-configure.log" "build-logs/$name.log" 2>/dev/null
    return 1
  fi
  echo "built $name"
}

# Runs one build's tests with the given number of jobs. A test that fails is run once more:
# a busy machine (CI's has two cores for four builds' worth of tests) can push a test that
# waits on processes and sockets past a limit. What passed only the second time is named at
# the end all the same (build-logs/<build>-again.txt), so that it is looked into; what fails
# twice fails the run.
run_tests() {
  local dir=$1 j=$2
  shift 2
  local log="build-logs/$dir-tests.log" rc=0
  "$@" ctest --test-dir "$dir" --output-on-failure -j "$j" --repeat until-pass:2 2>&1 | tee "$log" || rc=1
  (grep -E 'Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)' "$log" || true) |
    sed -E 's/^.*Test +#[0-9]+: ([^ ]+) .*$/\1/' | sort -u | tr '\n' ' ' >"build-logs/$dir-again.txt"
  return "$rc"
}
rm -f build-logs/*-again.txt

# Seconds since the start, for the stage lines (a run's time is read off them).
stage() { echo "== $(( SECONDS ))s: $*"; }

san_env() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$@"
}

background_build build-san "" 15 \
  cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARIX_SANITIZE=ON -DZARIX_BENCH=OFF
san_pid=$bg_pid
# Only the fuzz targets and what they link: the rest is covered by the other two builds.
background_build build-fuzz zarix_fuzzers 19 \
  env CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZARIX_FUZZ=ON -DZARIX_BENCH=OFF
fuzz_pid=$bg_pid
background_build build-tsan "" 17 \
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARIX_TSAN=ON -DZARIX_BENCH=OFF
tsan_pid=$bg_pid
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if ! cmake --build build -j "$jobs"; then
  echo "build build failed"
  wait
  exit 1
fi

stage "normal build done; its tests"
run_tests build "$jobs" || { status=1; failed+=("tests of build"); }
# The Debian package of this build, and what it holds (too slow for a ctest test).
stage "the package"
# (its FAIL lines are told again at the end: a long log keeps only its tail)
if ! ./deploy/tests/package.sh 2>&1 | tee build-logs/package.log; then
  status=1
  # (no early end to the pipe, and no match is no error: either would end this script here)
  why=$(grep -E '^(FAIL|CPack Error|CMake Error)' build-logs/package.log || true)
  failed+=("package: $(sed -n 1,5p <<<"$why" | tr '\n' ' ')")
fi

san_ok=1
finish_build build-san "$san_pid" || { status=1; san_ok=0; failed+=("build of build-san"); }
tsan_ok=1
finish_build build-tsan "$tsan_pid" || { status=1; tsan_ok=0; failed+=("build of build-tsan"); }

# The two sanitizer builds' tests, one after the other (side by side with half the jobs each
# took longer: their longest tests then set the pace). In the ThreadSanitizer build every
# process's reports (the test programs' and the services' they start) go to files of their
# own; any report fails the run, whatever the test said.
reports="$PWD/build-tsan/tsan-reports"
rm -rf "$reports" && mkdir -p "$reports"
if [ "$san_ok" -eq 1 ]; then
  stage "sanitizer tests"
  run_tests build-san "$jobs" san_env || { status=1; failed+=("tests of build-san"); }
fi
if [ "$tsan_ok" -eq 1 ]; then
  stage "ThreadSanitizer tests"
  TSAN_OPTIONS="suppressions=$PWD/tests/tsan/suppressions.txt log_path=$reports/report second_deadlock_stack=1" \
    run_tests build-tsan "$jobs" env || { status=1; failed+=("tests of build-tsan"); }
  if compgen -G "$reports/report*" >/dev/null; then
    echo "ThreadSanitizer reports:"
    for r in "$reports"/report*; do head -n 40 "$r"; done
    status=1
    failed+=("ThreadSanitizer reports")
  fi
fi

finish_build build-fuzz "$fuzz_pid" || { status=1; failed+=("build of build-fuzz"); }

# One fuzz target for fuzz_seconds. Its seed corpus, where it has one, is read (never
# written) from <component>/fuzz/corpus/<name>/ or build-fuzz/fuzz/<name>.corpus; new inputs
# go to a scratch directory.
run_fuzz() {
  local f=$1 name d
  name=$(basename "$f")
  local work="build-fuzz/fuzz-work/$name" seeds=()
  rm -rf "$work" && mkdir -p "$work"
  for d in */fuzz/corpus/"$name" */*/fuzz/corpus/"$name" "build-fuzz/fuzz/$name.corpus"; do
    if [ -d "$d" ]; then seeds+=("$d"); fi
  done
  if san_env "$f" -max_total_time="$fuzz_seconds" -timeout=5 -rss_limit_mb=2048 \
      -artifact_prefix="build-fuzz/$name-" "$work" "${seeds[@]}" \
      >"build-fuzz/$name.log" 2>&1; then
    echo "fuzzed $name"
  else
    echo "fuzz target $name failed:"
    tail -n 40 "build-fuzz/$name.log"
    touch "build-fuzz/fuzz-work/$name.failed"
  fi
}

# Fuzz targets run side by side, as many at a time as there are cores.
if [ -d build-fuzz/fuzz ]; then
  stage "fuzzing"
  rm -rf build-fuzz/fuzz-work
  for f in build-fuzz/fuzz/*; do
    [ -f "$f" ] && [ -x "$f" ] || continue
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    run_fuzz "$f" &
  done
  wait
  if compgen -G "build-fuzz/fuzz-work/*.failed" >/dev/null; then
    status=1
    failed+=("fuzz targets: $(cd build-fuzz/fuzz-work && ls -- *.failed | sed 's/\.failed$//' | tr '\n' ' ')")
  fi
fi

stage "done"
for again in build-logs/*-again.txt; do
  if [ -s "$again" ]; then
    echo "Tests of $(basename "$again" -again.txt) that failed once and passed when run again (look into them):"
    echo "  $(cat "$again")"
  fi
done
if [ "$status" -ne 0 ]; then
  echo "TESTS FAILED:"
  for what in "${failed[@]}"; do
    echo "  $what"
    dir=${what#tests of }
    if [ "$dir" != "$what" ] && [ -f "$dir/Testing/Temporary/LastTestsFailed.log" ]; then
      sed 's/^/    /' "$dir/Testing/Temporary/LastTestsFailed.log"
    fi
  done
fi
exit "$status"
