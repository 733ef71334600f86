#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest. With CI=true (or
# SANITIZE=1) the tests run a second time under the address and undefined-behaviour sanitizers.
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
fi

if [ "${CI:-}" = "true" ] || [ "${SANITIZE:-}" = "1" ]; then
  velmora_build "$VELMORA_ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined
  ctest --test-dir "$VELMORA_ROOT/build-asan" --output-on-failure -j "$(nproc)"
fi
