#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest. With CI=true (or
# SANITIZE=1) the tests run a second time under the address and undefined-behaviour sanitizers;
# CI=true also runs each fuzz target for 15 s.
set -euo pipefail
VELMORA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$VELMORA_ROOT/scripts/setup.sh"

velmora_setup

velmora_build "$VELMORA_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$VELMORA_ROOT/build" --output-on-failure -j "$(nproc)"

if [ "${CI:-}" = "true" ]; then
  # The product must also build warning-free with clang; its tests run in the two other builds.
  CC=clang CXX=clang++ velmora_build "$VELMORA_ROOT/build-clang" -DCMAKE_BUILD_TYPE=Debug \
    -DVELMORA_TESTS=OFF
  # The parsers' fuzz targets, 15 s each, built in a clang tree of their own.
  FUZZ_BUILD="$VELMORA_ROOT/build-fuzz" FUZZ_WORK="$VELMORA_ROOT/build-fuzz/runs" \
    bash "$VELMORA_ROOT/bench/fuzz.sh" 15
fi

if [ "${CI:-}" = "true" ] || [ "${SANITIZE:-}" = "1" ]; then
  velmora_build "$VELMORA_ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined
  ctest --test-dir "$VELMORA_ROOT/build-asan" --output-on-failure -j "$(nproc)"
fi
