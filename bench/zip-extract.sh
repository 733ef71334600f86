#!/usr/bin/env bash
# ZIP extraction against unzip, and LZMA2 entries against xz, in one run on this machine.
#
#   bench/zip-extract.sh [--quick] [--zx PATH] [--fixture PATH] [--runs N] [--work DIR]
#
# Archives: one deflate entry of 1 GiB and 20,000 small files, both made by zip; LZMA2 entries
# packed by the test ZIP writer's tool (8 MiB dictionary), whose raw streams xz decodes too.
# Each timing is the median of --runs runs (5). Prints the ratios ours/peer with their targets
# (zx <= 1.0 x unzip, LZMA2 <= 1.1 x xz), the peak resident sizes, and fails when a tree differs
# from the peer's. --quick uses tiny data and one run: a smoke test, its times mean nothing.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
ZX=$ROOT/build/download/engine/zx
FIXTURE=$ROOT/build/tests/support/zip-fixture
RUNS=5
QUICK=0
WORK=
while [ $# -gt 0 ]; do
  case $1 in
    --quick) QUICK=1; RUNS=1 ;;
    --zx) ZX=$2; shift ;;
    --fixture) FIXTURE=$2; shift ;;
    --runs) RUNS=$2; shift ;;
    --work) WORK=$2; shift ;;
    *) echo "usage: $0 [--quick] [--zx PATH] [--fixture PATH] [--runs N] [--work DIR]" >&2; exit 2 ;;
  esac
  shift
done
for tool in "$ZX" "$FIXTURE" /usr/bin/time zip unzip xz; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done
# The runs happen in the work folder: paths given relative to here must still lead to the tools.
[[ $ZX == */* ]] && ZX=$(realpath "$ZX")
[[ $FIXTURE == */* ]] && FIXTURE=$(realpath "$FIXTURE")

if [ -z "$WORK" ]; then
  WORK=$(mktemp -d /tmp/zip-extract-bench.XXXXXX)
  trap 'rm -rf "$WORK"' EXIT
fi
mkdir -p "$WORK"
cd "$WORK"

if [ $QUICK = 1 ]; then
  BIG_MIB=4; FILES=200; LZMA_FILES=2; LZMA_MIB=1
else
  BIG_MIB=1024; FILES=20000; LZMA_FILES=4; LZMA_MIB=64
fi

# Mixed data: a quarter random, the rest text, so inflate and decode both have work.
make_data() {  # size in MiB, output file
  local mib=$1 out=$2 i
  : > "$out"
  for ((i = 0; i < mib; i += 4)); do
    head -c $((1 << 20)) /dev/urandom >> "$out"
    { yes "line $i of the benchmark data, with some words that repeat and some that do not" || true; } |
      head -c $((3 << 20)) >> "$out"
  done
  truncate -s $((mib << 20)) "$out"
}

echo "Preparing data in $WORK"
mkdir -p big
make_data "$BIG_MIB" big/big.bin
(cd big && zip -q -1 ../big.zip big.bin)
mkdir -p many
# 100 folders of text files of about 4 KiB, cut from one blob per folder.
for ((d = 0; d < 100; d++)); do
  mkdir -p "many/d$d"
  head -c $((FILES / 100 * 3 * 1024)) /dev/urandom | base64 -w 76 > "many/blob"
  (cd "many/d$d" && split -a 4 -n $((FILES / 100)) ../blob f)
done
rm many/blob
(cd many && zip -q -r -y ../many.zip .)
mkdir -p lzma raw
names=()
for ((i = 0; i < LZMA_FILES; i++)); do
  make_data "$LZMA_MIB" "lzma/l$i"
  names+=("l$i")
done
(cd lzma && "$FIXTURE" --lzma2 --raw-dir ../raw ../lzma.zip "${names[@]}")

# Prints "seconds peak_kib" of one run of the command.
measure() {
  /usr/bin/time -o "$WORK/time.out" -f "%e %M" "$@" >/dev/null 2>"$WORK/run.err" ||
    { echo "failed: $* ($(tail -1 "$WORK/run.err"))" >&2; exit 1; }
  tail -1 "$WORK/time.out"
}
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

declare -A TIME PEAK
run_case() {  # label, command (run with a fresh output folder "out-<label>")
  local label=$1 i result times=() peaks=()
  shift
  for ((i = 0; i < RUNS; i++)); do
    rm -rf "out-$label"
    mkdir -p "out-$label"
    result=$(measure "$@")
    times+=("${result% *}")
    peaks+=("${result#* }")
  done
  TIME[$label]=$(printf '%s\n' "${times[@]}" | median)
  PEAK[$label]=$(printf '%s\n' "${peaks[@]}" | sort -n | tail -1)
}

xz_all() {  # decodes every raw stream into out-xz
  local f
  for f in raw/*.lzma2; do
    xz --format=raw --lzma2=dict=8MiB -dc "$f" > "out-xz/l$(basename "$f" .lzma2)"
  done
}
export -f xz_all

run_case zx-big "$ZX" big.zip out-zx-big
run_case unzip-big unzip -q -o big.zip -d out-unzip-big
run_case zx-many "$ZX" many.zip out-zx-many
run_case unzip-many unzip -q -o many.zip -d out-unzip-many
run_case zx-lzma "$ZX" --lzma2 lzma.zip out-zx-lzma
run_case xz bash -c xz_all

status=0
compare() {  # label, ours, peer
  if diff -r --no-dereference "$2" "$3" >/dev/null; then echo "  trees equal: $1"; else echo "  TREES DIFFER: $1"; status=1; fi
}
echo
compare "$BIG_MIB MiB entry" out-zx-big out-unzip-big
compare "many files" out-zx-many out-unzip-many
compare "LZMA2 entries" out-zx-lzma out-xz

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) b = 0.001; printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t ? "met" : "missed") }'; }
echo
printf '%-26s %9s %9s %7s %8s %12s %12s\n' case ours_s peer_s ratio target ours_peak_KiB peer_peak_KiB
row() {  # label, ours, peer, target
  local r
  r=$(ratio "${TIME[$2]}" "${TIME[$3]}")
  printf '%-26s %9s %9s %7s %8s %12s %12s  %s\n' "$1" "${TIME[$2]}" "${TIME[$3]}" "$r" "<= $4" \
    "${PEAK[$2]}" "${PEAK[$3]}" "$([ $QUICK = 1 ] && echo "(quick: no verdict)" || verdict "$r" "$4")"
}
row "$BIG_MIB MiB deflate vs unzip" zx-big unzip-big 1.0
row "$FILES files vs unzip" zx-many unzip-many 1.0
row "LZMA2 vs xz" zx-lzma xz 1.1
exit $status
