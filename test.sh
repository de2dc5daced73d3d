#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: a normal build and a build
# with AddressSanitizer and UndefinedBehaviorSanitizer; then the tests where threads meet
# (programs, sessions, system and soak tests) a third time in a ThreadSanitizer build; then
# runs every fuzz target briefly. Exits non-zero on any failure.
#
# The four builds start together, each followed by its own tests as soon as it is built:
#   normal:  build (niceness 0), its tests, the Debian package
#   san:     ASan/UBSan build (niceness 10), its tests
#   tsan:    ThreadSanitizer build (niceness 16), its tests
#   fuzz:    the fuzz targets (niceness 19), then each run briefly
# The tests run at niceness 0, one build's tests at a time (several at once pushed a test that
# measures the service's own pace past its limit on two cores), the next build's starting once
# the last test of the one before has started (from four cores up); the builds behind them take
# whatever processor time the tests leave. Within a build's run as many tests compute at once
# as there are cores, and the tests that mostly wait on processes and sockets (each component
# names its own) run beside them, up to half as many again, instead of leaving cores idle
# (with as many again, a console test missed its own limit on a loaded machine). The fuzz
# runs take their turn like a build's tests: a target whose input runs past its time limit
# fails the run, and behind the tests at niceness 19 a target was starved past it. So a small
# machine is never idle while work is left, and no build waits for the tests of another. The
# sanitizer build, whose build and tests take longest, is built before the ThreadSanitizer one;
# their tests go the other way round (see one_at_a_time).
# Each stage's output is in build-logs/ (<build>.log, <build>-tests.log, package.log,
# fuzz.log); what failed is shown at the end, with a table of how long each stage took.
#
# ZARIX_FUZZ_SECONDS: time per fuzz target (default 10).
# ZARIX_TEST_JOBS: computing tests at a time in a build's run (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh

jobs=$(nproc)
test_jobs=${ZARIX_TEST_JOBS:-$jobs}
fuzz_seconds=${ZARIX_FUZZ_SECONDS:-10}
mkdir -p build-logs
rm -f build-logs/*-again.txt build-logs/stages.txt build-logs/*.failed build-logs/.wants-turn-*

# The compiler cache (scripts/deps.sh installs it) names files relative to this checkout, so
# another clone of the same sources finds what an earlier run compiled; the precompiled header
# is hashed by its contents.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# The precompiled header's build writes its checksum beside it (cmake/pch_checksum.sh): a test
# object's look-up hashes that instead of reading the whole header (about a second each).
export CCACHE_PCH_EXTSUM=true
# What the cache does not hold is compiled and stored under the headers the compiler's own
# dependency list names, without preprocessing the file a second time to look it up: on an
# empty cache the measuring library and its tests built with 16 % less processor time. Those
# headers are hashed by their bytes, so a precompiled header whose headers changed only in a
# macro is built anew; by its preprocessed text, which shows no macro, it was taken from the
# cache as it was. Objects stored either way are found either way.
export CCACHE_DEPEND=true

# Seconds since the start, for the stage lines (a run's time is read off them).
stage() { echo "== $(( SECONDS ))s: $*"; }

# Runs one stage: its output to build-logs/<name>.log, its start, end and status to
# build-logs/stages.txt; a stage that fails leaves build-logs/<name>.failed.
run_stage() {
  local name=$1 start=$SECONDS rc=0
  shift
  "$@" >"build-logs/$name.log" 2>&1 </dev/null || rc=$?
  echo "$name $start $SECONDS $rc" >>build-logs/stages.txt
  if [ "$rc" -ne 0 ]; then touch "build-logs/$name.failed"; fi
  stage "$name $([ "$rc" -eq 0 ] && echo done || echo FAILED) ($(( SECONDS - start ))s)"
  return "$rc"
}

# One build's tests at a time: a test stage waits for the turn before its time starts, and
# hands it on when it has ended or, for a build's tests (dir), once ctest has started every
# test: what is left then are the longest ones on a few cores, and the next stage's first
# tests (its longest) join them instead of waiting for the last to end. Under four cores the
# turn passes at the end only: there two stages' tests side by side are too many for the
# tests that keep a pace.
# rank: among the stages that wait for the turn at once, the lowest goes first. The
# ThreadSanitizer tests go before the other sanitizer's: their longest tests are the longest
# of the whole run, and started early they run beside the next stage's instead of ending the
# run on a few cores. When the ASan/UBSan build ends first, its tests go first and the
# ThreadSanitizer build goes on behind them. Made to wait for the ThreadSanitizer tests
# instead, a two-core run with an empty compiler cache lost what its faster builds had gained
# (no build was left to fill the cores that the tests which wait on processes leave idle).
one_at_a_time() {
  local dir=$1 rank=$2 pid total started rc=0 other
  shift 2
  touch "build-logs/.wants-turn-$rank"
  {
    while :; do
      flock 9
      other=""
      for f in build-logs/.wants-turn-*; do
        if [ -e "$f" ] && [ "${f##*-}" -lt "$rank" ]; then other=$f; fi
      done
      if [ -z "$other" ]; then break; fi
      flock -u 9
      sleep 1
    done
    rm -f "build-logs/.wants-turn-$rank"
    "$@" 9>&- &
    pid=$!
    if [ -n "$dir" ] && [ "$jobs" -ge 4 ]; then
      total=$(ctest --test-dir "$dir" -N 2>/dev/null | sed -n 's/^Total Tests: //p' || true)
      while kill -0 "$pid" 2>/dev/null; do
        started=$(grep -cE '^ *Start +[0-9]+:' "build-logs/$dir-tests.log" 2>/dev/null || true)
        if [ "${started:-0}" -ge "${total:-1}" ]; then break; fi
        sleep 2
      done
    else
      wait "$pid" || rc=$?
      pid=""
    fi
  } 9>build-logs/.tests.lock
  if [ -n "$pid" ]; then wait "$pid" || rc=$?; fi
  return "$rc"
}

configure_and_build() {
  local dir=$1 niceness=$2 target=$3
  shift 3
  "$@" && nice -n "$niceness" cmake --build "$dir" -j "$jobs" ${target:+--target "$target"}
}

san_env() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$@"
}

# One build's tests. A test that fails is run once more: a busy machine can push a test that
# waits on processes and sockets past a limit. What passed only the second time is named at
# the end all the same (build-logs/<build>-again.txt), so that it is looked into; what fails
# twice fails the run.
run_tests() {
  local dir=$1 rc=0
  shift
  # As many computing tests as test_jobs, and waiting ones beside them (cmake/zarix.cmake).
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpu": [{"id": "0", "slots": %d}]}]}\n' \
    "$test_jobs" >"build-logs/$dir-resources.json"
  # (ctest reads the file from the build folder it changes into: the path is absolute.)
  "$@" ctest --test-dir "$dir" --output-on-failure -j "$((test_jobs + (test_jobs + 1) / 2))" \
    --resource-spec-file "$PWD/build-logs/$dir-resources.json" --repeat until-pass:2 || rc=1
  (grep -E 'Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)' "build-logs/$dir-tests.log" || true) |
    sed -E 's/^.*Test +#[0-9]+: ([^ ]+) .*$/\1/' | sort -u | tr '\n' ' ' >"build-logs/$dir-again.txt"
  return "$rc"
}

# In both sanitizer builds every process's reports (the test programs' and those of the
# services and tools they start, whose standard error may go to a log no test reads) go to
# files of their own; any report fails the run, whatever the test said.
reports="$PWD/build-tsan/tsan-reports"
san_reports="$PWD/build-san/san-reports"
reports_fail() {
  local folder=$1 name=$2 marker=$3
  if compgen -G "$folder/report*" >/dev/null; then
    echo "$name reports:"
    for r in "$folder"/report*; do head -n 40 "$r"; done
    touch "build-logs/$marker.failed"
    return 1
  fi
}
tsan_tests() {
  rm -rf "$reports" && mkdir -p "$reports"
  local rc=0
  TSAN_OPTIONS="suppressions=$PWD/tests/tsan/suppressions.txt log_path=$reports/report second_deadlock_stack=1" \
    run_tests build-tsan env || rc=1
  reports_fail "$reports" ThreadSanitizer tsan-reports || rc=1
  return "$rc"
}
san_tests() {
  rm -rf "$san_reports" && mkdir -p "$san_reports"
  local rc=0
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:log_path=$san_reports/report" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$san_reports/report" \
    run_tests build-san env || rc=1
  reports_fail "$san_reports" "AddressSanitizer/UndefinedBehaviorSanitizer" san-reports || rc=1
  return "$rc"
}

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

fuzz_all() {
  rm -rf build-fuzz/fuzz-work && mkdir -p build-fuzz/fuzz-work
  local f
  for f in build-fuzz/fuzz/*; do
    [ -f "$f" ] && [ -x "$f" ] || continue
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    run_fuzz "$f" &
  done
  wait
  if compgen -G "build-fuzz/fuzz-work/*.failed" >/dev/null; then
    echo "failed: $(cd build-fuzz/fuzz-work && ls -- *.failed | sed 's/\.failed$//' | tr '\n' ' ')"
    return 1
  fi
}

normal_chain() {
  run_stage build configure_and_build build 0 "" \
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo || return 0
  # The Debian package of this build, and what it holds (too slow for a ctest test), beside
  # the build's tests.
  run_stage package ./deploy/tests/package.sh &
  one_at_a_time build 0 run_stage build-tests run_tests build || true
  wait
}
san_chain() {
  run_stage build-san configure_and_build build-san 10 "" \
    cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARIX_SANITIZE=ON -DZARIX_BENCH=OFF || return 0
  one_at_a_time build-san 2 run_stage build-san-tests san_tests || true
}
tsan_chain() {
  run_stage build-tsan configure_and_build build-tsan 16 "" \
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARIX_TSAN=ON -DZARIX_BENCH=OFF || return 0
  one_at_a_time build-tsan 1 run_stage build-tsan-tests tsan_tests || true
}
fuzz_chain() {
  # Only the fuzz targets and what they link: the rest is covered by the other builds.
  run_stage build-fuzz configure_and_build build-fuzz 19 zarix_fuzzers \
    env CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DZARIX_FUZZ=ON -DZARIX_BENCH=OFF || return 0
  one_at_a_time "" 3 run_stage fuzz fuzz_all
}

# The compiler cache's hits and misses so far (nothing without a cache): how many of this run's
# compiles it answered tells a reader of the stage times whether the builds compiled or only
# looked up (a first run on a machine compiles everything and takes several times as long).
cache_counts() {
  if command -v ccache >/dev/null; then
    ccache --print-stats 2>/dev/null |
      awk '$1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" {h += $2} $1 == "cache_miss" {m += $2; seen = 1}
           END {if (seen) print h + 0, m + 0}'
  fi
}
read -r hits_before misses_before <<<"$(cache_counts)" || true

stage "building and testing with $jobs cores ($test_jobs computing tests at a time in each build)"
normal_chain &
san_chain &
tsan_chain &
fuzz_chain &
wait
stage "done"

# What failed, with the output of each failed test (a stage's whole output is in its log).
status=0
for f in build-logs/*.failed; do
  [ -e "$f" ] || continue
  status=1
  name=$(basename "$f" .failed)
  log="build-logs/$name.log"
  echo
  echo "---- $name failed; from $log:"
  case "$name" in
    *-tests)
      awk '/\*\*\*(Failed|Timeout|Exception)/ {show=1} /^ *Start +[0-9]+:/ {show=0} show' "$log" | head -n 400
      sed -n '/tests passed, .* tests failed out of/,$p' "$log" | head -n 60 ;;
    tsan-reports | san-reports) ;;
    *) tail -n 60 "$log" ;;
  esac
done
if [ -e build-logs/tsan-reports.failed ]; then
  echo "---- ThreadSanitizer reports (any fails the run):"
  for r in "$reports"/report*; do head -n 40 "$r"; done
fi
if [ -e build-logs/san-reports.failed ]; then
  echo "---- AddressSanitizer/UndefinedBehaviorSanitizer reports (any fails the run):"
  for r in "$san_reports"/report*; do head -n 40 "$r"; done
fi

echo
echo "Stage times ($jobs cores, $test_jobs computing tests at a time in each build):"
sort -k2,2n build-logs/stages.txt | awk '{printf "  %-18s %6ds  (from %ds to %ds)%s\n", $1, $3 - $2, $2, $3, $4 == 0 ? "" : "  FAILED"}'
echo "  whole run          ${SECONDS}s"
read -r hits_after misses_after <<<"$(cache_counts)" || true
if [ -n "${hits_after:-}" ] && [ -n "${hits_before:-}" ]; then
  echo "Compiler cache: $((hits_after - hits_before)) compiles found in it, $((misses_after - misses_before)) compiled"
fi
for again in build-logs/*-again.txt; do
  if [ -s "$again" ]; then
    echo "Tests of $(basename "$again" -again.txt) that failed once and passed when run again (look into them):"
    echo "  $(cat "$again")"
  fi
done
passed=0; failed=0
for log in build-logs/build-tests.log build-logs/build-san-tests.log build-logs/build-tsan-tests.log; do
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" 2>/dev/null | tail -n 1 || true)
  [ -n "$line" ] || continue
  echo "$(basename "$log" .log): $line"
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  failed=$((failed + f)); passed=$((passed + t - f))
done
[ "$status" -eq 0 ] || echo "TESTS FAILED: $(cd build-logs && ls -- *.failed | sed 's/\.failed$//' | tr '\n' ' ')"
echo "tests: $passed passed, $failed failed"
exit "$status"
