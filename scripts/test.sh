#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest. The exit status is 0 only
# when every test passed.
#
# With CI=true (as .ci/run calls it), all with clang: every test under the address and
# undefined-behaviour sanitizers; the tests of the concurrent code under ThreadSanitizer; each
# fuzz target for 15 s. A test skipped under CI=true fails the run unless tests/expected-skips.txt
# names it. SANITIZE=1 adds the sanitizer pass to the plain one.
#
# Every test runs in a network namespace of its own with only loopback up (nothing a test does
# leaves the machine) and, as each test binary arranges for itself, with System V objects of its
# own: two runs on one machine, or a run beside a real installer, never meet.
# VELMORA_TEST_JOBS sets how many tests run at once (default: the cores); extra arguments go to
# every ctest call (e.g. -R Credential).
set -euo pipefail
VELMORA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$VELMORA_ROOT/scripts/setup.sh"

velmora_setup

# One test a core: a sanitized test program spends a second of CPU just starting, and with
# three a core on two cores the peers' bounded waits ran out.
VELMORA_TEST_JOBS=${VELMORA_TEST_JOBS:-$(nproc)}
VELMORA_CTEST_ARGS=("$@")
failures=0

# ctest with only loopback: a test that reaches for the network fails here.
velmora_offline_ctest() {
  unshare --net -- bash -c 'ip link set lo up && exec ctest "$@"' ctest "$@"
}

# Runs a tree's tests (extra arguments select them). A test that fails is run once more, alone,
# only to say whether it is intermittent: the run fails either way.
velmora_ctest() {
  local tree=$1
  shift
  local temporary="$tree/Testing/Temporary"
  local log="$temporary/velmora-ctest.log"
  mkdir -p "$temporary"
  rm -f "$temporary/LastTestsFailed.log"
  local status=0
  velmora_offline_ctest --test-dir "$tree" --output-on-failure --no-tests=error -j "$VELMORA_TEST_JOBS" "$@" \
    "${VELMORA_CTEST_ARGS[@]}" 2>&1 | tee "$log" || status=$?
  if [ "$status" -ne 0 ]; then
    local failed="$temporary/LastTestsFailed.log"
    if [ -s "$failed" ]; then
      cp "$failed" "$temporary/FirstRunFailed.log"
      echo "== $(wc -l <"$failed") failed test(s) in $tree, run again alone to tell intermittent"
      echo "== faults from steady ones (the run fails either way):"
      velmora_offline_ctest --test-dir "$tree" --output-on-failure --rerun-failed -j 1 2>&1 |
        tee "$temporary/velmora-rerun.log" || true
      local line number
      while IFS= read -r line; do
        number=${line%%:*}
        if grep -qE "Test +#$number: .* Passed" "$temporary/velmora-rerun.log"; then
          echo "INTERMITTENT (failed, then passed alone): ${line#*:}"
        else
          echo "FAILED AGAIN: ${line#*:}"
        fi
      done <"$temporary/FirstRunFailed.log"
    fi
    echo "== Tests failed in $tree." >&2
    failures=$((failures + 1))
  fi
  if [ "${CI:-}" = "true" ]; then velmora_check_skips "$log" || failures=$((failures + 1)); fi
  return 0
}

# Under CI every test runs: a skip is a missing package, account or right, unless the list of
# expected skips names the test (with its reason).
velmora_check_skips() {
  local log=$1 expected="$VELMORA_ROOT/tests/expected-skips.txt" name unexpected=0
  while IFS= read -r name; do
    if [ -f "$expected" ] && grep -v '^#' "$expected" | cut -d' ' -f1 | grep -qxF "$name"; then
      echo "Skipped as expected: $name"
    else
      echo "SKIPPED under CI: $name" >&2
      unexpected=1
    fi
  done < <(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$log")
  return "$unexpected"
}

if [ "${CI:-}" = "true" ]; then
  # Both trees are clang's (its sanitizer runtime is linked in, so every sanitized process
  # starts in a fifth of the time GCC's shared one takes), link with lld (the default linker
  # takes several times as long for each of the many test programs), compile each test
  # program's files in groups, and keep line tables only: all a sanitizer's report needs.
  ci_tree=(-DCMAKE_BUILD_TYPE=Debug -DVELMORA_UNITY_TESTS=ON
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
    -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only)
  # The product, every test and the fuzz targets in one tree, under the address and
  # undefined-behaviour sanitizers and the fuzzers' coverage; warning-free with clang.
  CC=clang CXX=clang++ velmora_build "$VELMORA_ROOT/build-asan" "${ci_tree[@]}" \
    -DSANITIZE=address,undefined -DFUZZ=ON
  # The tests of the concurrent code under ThreadSanitizer: the download engine and package
  # manager, the sign-in library (the credential store's tests among them) and the analytics
  # framework. Only their programs and what those need are built, while the sanitized tests
  # run, at the lowest priority: those tests spend much of their time waiting on their peers.
  tsan_folders="download;pdm;signin;analytics"
  background_log="$VELMORA_ROOT/build-tsan.log"
  (
    set -e
    renice -n 19 -p "$BASHPID" >/dev/null
    CC=clang CXX=clang++ velmora_build "$VELMORA_ROOT/build-tsan" "${ci_tree[@]}" \
      -DSANITIZE=thread -DVELMORA_TEST_FOLDERS="$tsan_folders" -- --target test_programs
  ) >"$background_log" 2>&1 &
  background=$!
  # The sanitized tests spend about a quarter of their time waiting on their peers (measured
  # on two cores: 76 % busy at one test a core): one test more than the cores fills that time.
  # Half as many again filled it too, but on eight cores twelve at once starved bounded waits.
  sanitized_jobs=$((VELMORA_TEST_JOBS + 1))
  # Each of the thousands of sanitized processes the tests start touches less fresh memory
  # with a smaller quarantine of freed blocks and shorter allocation stacks.
  ASAN_OPTIONS=quarantine_size_mb=16:malloc_context_size=8 \
    VELMORA_TEST_JOBS=$sanitized_jobs velmora_ctest "$VELMORA_ROOT/build-asan"
  background_status=0
  wait "$background" || background_status=$?
  cat "$background_log"
  if [ "$background_status" -ne 0 ]; then
    echo "== The thread-sanitized tree did not build." >&2
    exit 1
  fi
  # One run over the four folders, one test more than the cores as above.
  VELMORA_TEST_JOBS=$sanitized_jobs velmora_ctest "$VELMORA_ROOT/build-tsan/tests"
  # The parsers' fuzz targets, 15 s each, from the sanitized tree.
  FUZZ_BUILD="$VELMORA_ROOT/build-asan" FUZZ_WORK="$VELMORA_ROOT/build-asan/fuzz-runs" \
    bash "$VELMORA_ROOT/bench/fuzz.sh" 15 || failures=$((failures + 1))
else
  velmora_build "$VELMORA_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  velmora_ctest "$VELMORA_ROOT/build"
  if [ "${SANITIZE:-}" = "1" ]; then
    velmora_build "$VELMORA_ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined
    velmora_ctest "$VELMORA_ROOT/build-asan"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "== FAILED: $failures pass(es) had failing or unexpectedly skipped tests." >&2
  exit 1
fi
echo "== Every test passed."
