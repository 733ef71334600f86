#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest. With CI=true the tests are
# built and run once, under the address and undefined-behaviour sanitizers, the product is also
# built with clang, and each fuzz target runs for 15 s; SANITIZE=1 adds the sanitizer pass to the
# plain one.
set -euo pipefail
VELMORA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$VELMORA_ROOT/scripts/setup.sh"

velmora_setup

# Runs a tree's tests. A test that fails is run once more, alone: one that then passes is named
# in a FLAKY line (an intermittent fault to find, not a pass to forget); one that fails again
# fails the run.
velmora_ctest() {
  local tree=$1
  if ctest --test-dir "$tree" --output-on-failure -j "$(nproc)"; then return 0; fi
  local failed="$tree/Testing/Temporary/LastTestsFailed.log"
  [ -s "$failed" ] || return 1
  echo "== Tests that failed, run again alone:"
  cat "$failed"
  cp "$failed" "$tree/Testing/Temporary/FirstRunFailed.log"
  ctest --test-dir "$tree" --output-on-failure --rerun-failed -j 1 || return 1
  echo "FLAKY (failed once, passed when run again alone):"
  sed 's/^/FLAKY: /' "$tree/Testing/Temporary/FirstRunFailed.log"
}

if [ "${CI:-}" = "true" ]; then
  # The sanitizer build is warning-free with the same flags and runs every test: a plain pass
  # would only repeat it.
  velmora_build "$VELMORA_ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined
  velmora_ctest "$VELMORA_ROOT/build-asan"
  # The product must also build warning-free with clang.
  CC=clang CXX=clang++ velmora_build "$VELMORA_ROOT/build-clang" -DCMAKE_BUILD_TYPE=Debug \
    -DVELMORA_TESTS=OFF
  # The parsers' fuzz targets, 15 s each, built in a clang tree of their own.
  FUZZ_BUILD="$VELMORA_ROOT/build-fuzz" FUZZ_WORK="$VELMORA_ROOT/build-fuzz/runs" \
    bash "$VELMORA_ROOT/bench/fuzz.sh" 15
  exit 0
fi

velmora_build "$VELMORA_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
velmora_ctest "$VELMORA_ROOT/build"

if [ "${SANITIZE:-}" = "1" ]; then
  velmora_build "$VELMORA_ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined
  velmora_ctest "$VELMORA_ROOT/build-asan"
fi
