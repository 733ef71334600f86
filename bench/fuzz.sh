#!/usr/bin/env bash
# The parsers' libFuzzer targets, each run for SECONDS (default 3600: an hour each is the goal).
#
#   bench/fuzz.sh [SECONDS | --build-only]
#
# Builds the targets with clang in a tree of their own (FUZZ_BUILD, default build-fuzz/ of this
# tree; only those targets and the libraries they need; a FUZZ_BUILD already configured with
# FUZZ=ON, such as CI's sanitized tree with the tests, is used as it is), then runs them, as
# many at once as there are cores, each on its committed seeds in tests/fuzz/corpus/<target>
# (read only) and a working corpus of its own for what it finds. Inputs up to 1 MiB. Logs,
# working corpora and any crashing input go to FUZZ_WORK (default a new folder in /tmp, kept). A
# crashing input is a fault: mend it and add the input to the target's corpus.
# Exit status: 0 when every target ran its time without a crash, 1 when one crashed, 2 for bad
# arguments or a failed build. --build-only builds the targets and runs none (its build logs go
# to FUZZ_WORK, default the build tree).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-3600}
build_only=false
if [ "$seconds" = "--build-only" ]; then
  build_only=true
  seconds=1
fi
if [ $# -gt 1 ] || ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS | --build-only]" >&2
  exit 2
fi
TARGETS=(fuzz_resume_file fuzz_validation_xml fuzz_manifest_xml fuzz_zip_directory fuzz_appledouble
  fuzz_page_message fuzz_content_answer fuzz_identity_answer)
BUILD=${FUZZ_BUILD:-$ROOT/build-fuzz}
if [ "$build_only" = true ]; then
  WORK=${FUZZ_WORK:-$BUILD}
else
  WORK=${FUZZ_WORK:-$(mktemp -d /tmp/velmora-fuzz.XXXXXX)}
fi
mkdir -p "$WORK"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
configure() {
  if grep -qx 'FUZZ:BOOL=ON' "$BUILD/CMakeCache.txt" 2>/dev/null; then
    echo "fuzz: using the configured tree $BUILD"
  else
    CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DFUZZ=ON -DVELMORA_TESTS=OFF "${launcher[@]}"
  fi
}
if ! { configure >"$WORK/configure.log" &&
       cmake --build "$BUILD" -j "$(nproc)" --target "${TARGETS[@]}" >"$WORK/build.log"; }; then
  tail -n 40 "$WORK/configure.log" "$WORK/build.log" >&2
  echo "fuzz: build failed" >&2
  exit 2
fi
if [ "$build_only" = true ]; then
  echo "fuzz: targets built in $BUILD"
  exit 0
fi

run_target() {
  local target=$1
  local status=0
  mkdir -p "$WORK/$target"
  "$BUILD/tests/fuzz/$target" "$WORK/$target" "$ROOT/tests/fuzz/corpus/$target" \
    -max_total_time="$seconds" -max_len=1048576 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$WORK/$target-" >"$WORK/$target.log" 2>&1 || status=$?
  echo "$status" >"$WORK/$target.status"
}

running=0
for target in "${TARGETS[@]}"; do
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait

failed=0
for target in "${TARGETS[@]}"; do
  status=$(cat "$WORK/$target.status" 2>/dev/null || echo 255)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$WORK/$target.log")
  cover=$(grep -o 'cov: [0-9]*' "$WORK/$target.log" | tail -n 1 || true)
  if [ "$status" -eq 0 ]; then
    printf '%-22s ok     %10s runs  %s\n' "$target" "${runs:-?}" "$cover"
  else
    failed=1
    printf '%-22s FAILED (status %d), see %s\n' "$target" "$status" "$WORK/$target.log"
    grep -E 'ERROR|SUMMARY|Test unit written' "$WORK/$target.log" | head -n 5 || true
  fi
done
echo "fuzz: logs and working corpora in $WORK"
exit "$failed"
