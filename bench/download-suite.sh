#!/usr/bin/env bash
# The whole download path in one table: engine, resume, package download with extraction.
#
#   bench/download-suite.sh [--quick]
#
# The engine and extraction rows come from bench/download-vs-peers.sh and bench/zip-extract.sh,
# run as they are and read from their output; nothing they measure is measured again here. The
# suite's own rows use velmora-fileserver --rate 40000000 (a cap per connection) on random files
# in a private folder of /dev/shm, take medians of 5 runs and check every output with cmp:
#   - peak RSS of dle-get on 1 GiB against its 256 MiB figure (the engine script's rows, the
#     median of the runs' peaks: how far the writer falls behind moves a run's peak);
#   - a resume after SIGKILL at 50 % (dle-get, 8 connections, 2 MiB segments): the bytes fetched
#     again, from the server's record, against connections x segment size;
#   - a 1 GiB ZIP of 2,000 files through pdm-get --kind 3 --cobalto --no-adaptive (unpacking while
#     it downloads) against aria2c -x8 -s8 -k2M followed by unzip;
#   - the same download with the adaptive connection count, and with 10 ms pauses between reads
#     (no Cobalto), against the first: what each costs (no target);
#   - the same package as the installer fetches it first (pdm-get kind 0 from the manifest's
#     address, one stream, Cobalto reads, no signature) against curl followed by unzip;
#   - a manifest of 100,000 assets (each as the package's, with an extract action) read as the
#     manager reads a downloaded one and parsed (bench/manifest_parse): the parse's seconds
#     (median) under 1 and the program's peak RSS (the largest) under 128 MiB.
# Prints one table (row, ours, peer, ratio, target, verdict). --quick: 16 MiB files, a manifest of
# 2,000 assets, one run, no targets; --quick goes on to both scripts.
#
# Binaries: DLE_GET, DLE_VALGEN, PDM_GET, ZX, ZIP_FIXTURE, VELMORA_FILESERVER, MANIFEST_PARSE, else
# from BUILD (default: this tree's build/).
# Peers: ARIA2C, CURL, UNZIP. BENCH_TMP: the folder for the private work folder (default /dev/shm).
# Exit status: 0 when every run was right and every target met, 1 when a run failed, an output
# differed or a target was missed, 2 for bad arguments or missing tools.
set -euo pipefail

quick=0
for argument in "$@"; do
  case "$argument" in
    --quick) quick=1 ;;
    *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
  esac
done

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${BUILD:-$HERE/../build}
DLE_GET=${DLE_GET:-$BUILD/download/engine/dle-get}
DLE_VALGEN=${DLE_VALGEN:-$BUILD/download/engine/dle-valgen}
PDM_GET=${PDM_GET:-$BUILD/download/pdm/pdm-get}
ZX=${ZX:-$BUILD/download/engine/zx}
ZIP_FIXTURE=${ZIP_FIXTURE:-$BUILD/tests/support/zip-fixture}
VELMORA_FILESERVER=${VELMORA_FILESERVER:-$BUILD/tools/fileserver/velmora-fileserver}
MANIFEST_PARSE=${MANIFEST_PARSE:-$BUILD/bench/manifest_parse}
ARIA2C=${ARIA2C:-aria2c}
CURL=${CURL:-curl}
UNZIP=${UNZIP:-unzip}
TIME=/usr/bin/time
for tool in "$DLE_GET" "$DLE_VALGEN" "$PDM_GET" "$ZX" "$ZIP_FIXTURE" "$VELMORA_FILESERVER" \
    "$MANIFEST_PARSE" "$TIME"; do
  [ -x "$tool" ] || { echo "suite: missing $tool" >&2; exit 2; }
done
for tool in "$ARIA2C" "$CURL" "$UNZIP" zip cmp awk split; do
  command -v "$tool" >/dev/null || { echo "suite: missing $tool" >&2; exit 2; }
done
for name in DLE_GET DLE_VALGEN PDM_GET ZX ZIP_FIXTURE VELMORA_FILESERVER MANIFEST_PARSE; do
  printf -v "$name" '%s' "$(realpath "${!name}")"
done

RATE=40000000
CONNECTIONS=8
SEGMENT=2097152
PACKAGE_FILES=2000
if [ "$quick" = 1 ]; then
  # A slower cap and smaller segments, so the small download reports its half while it runs.
  RUNS=1; SIZE=$((16 << 20)); quick_flag=(--quick); RATE=2000000; SEGMENT=262144
  MANIFEST_ASSETS=2000
else
  RUNS=5; SIZE=$((1 << 30)); quick_flag=()
  MANIFEST_ASSETS=100000
fi

work=$(mktemp -d "${BENCH_TMP:-/dev/shm}/velmora-suite-XXXXXX")
chmod 0700 "$work"
server_pid=""
child_pid=""
cleanup() {
  [ -n "$child_pid" ] && kill -KILL "$child_pid" 2>/dev/null && wait "$child_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

load() { awk '{ print $1, $2, $3 }' /proc/loadavg; }
echo "suite: $(date -u '+%F %T') UTC, $(nproc) cores, load average $(load); runs: $RUNS"

# ---- the two scripts, as they are ----------------------------------------------------------

status=0
echo "== bench/download-vs-peers.sh ${quick_flag[*]}"
if ! DLE_GET=$DLE_GET VELMORA_FILESERVER=$VELMORA_FILESERVER \
    "$HERE/download-vs-peers.sh" "${quick_flag[@]}" | tee "$work/engine.out"; then
  echo "suite: download-vs-peers.sh failed" >&2
  status=1
fi
echo "== bench/zip-extract.sh ${quick_flag[*]}"
if ! "$HERE/zip-extract.sh" "${quick_flag[@]}" --zx "$ZX" --fixture "$ZIP_FIXTURE" |
    tee "$work/extract.out"; then
  echo "suite: zip-extract.sh failed" >&2
  status=1
fi

# ---- the suite's own rows ------------------------------------------------------------------

echo "== own rows (load average $(load))"
mkdir -p "$work/files" "$work/out" "$work/dle-root" "$work/pdm-root"
head -c "$SIZE" /dev/urandom >"$work/files/file.bin"

# Made first: the loop below may read it before the server's shell has opened it.
: >"$work/fileserver.out"
"$VELMORA_FILESERVER" --root "$work/files" --rate "$RATE" --record "$work/record.jsonl" \
  </dev/null >"$work/fileserver.out" 2>"$work/fileserver.err" &
server_pid=$!
url=""
for _ in $(seq 200); do
  port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$work/fileserver.out")
  [ -n "$port" ] && { url="http://127.0.0.1:$port"; break; }
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$url" ] || { cat "$work/fileserver.err" >&2; echo "suite: no file server" >&2; exit 1; }

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Sum of "bytes" of the recorded GETs of PATH on connections numbered above FLOOR.
recorded_bytes() {
  awk -v path="$1" -v floor="$2" '
    /"method":"GET"/ && index($0, "\"path\":\"" path "\"") {
      match($0, /"bytes":[0-9]+/); b = substr($0, RSTART + 8, RLENGTH - 8)
      match($0, /"connection":[0-9]+/); c = substr($0, RSTART + 13, RLENGTH - 13)
      if (c + 0 > floor + 0) sum += b
    }
    END { printf "%d\n", sum }' "$work/record.jsonl"
}
last_connection() {
  awk 'match($0, /"connection":[0-9]+/) { c = substr($0, RSTART + 13, RLENGTH - 13) + 0; if (c > m) m = c }
       END { printf "%d\n", m }' "$work/record.jsonl"
}
# The bytes the resume file counts as on disk: the sum of its counter slots (20 characters and a
# line feed each, zero bytes where none was written yet) after the 18-byte tag.
resume_counted() {
  local slots=$(((SIZE + SEGMENT - 1) / SEGMENT))
  tail -c +19 "$1" | head -c $((slots * 21)) | tr '\0' ' ' | fold -w 21 |
    awk '{ sum += $1 } END { printf "%d\n", sum }'
}

# Resume: a run killed once its progress passes half the file, then the same command again.
dle_command=("$DLE_GET" --threads "$CONNECTIONS" --no-adaptive --segment "$SEGMENT"
  --root "$work/dle-root" "$url/file.bin" "$work/out")
resume_once() {
  rm -rf "$work/out" && mkdir -p "$work/out"
  local before
  before=$(last_connection)
  rm -f "$work/progress"
  mkfifo "$work/progress"
  "${dle_command[@]}" >"$work/progress" 2>"$work/dle.err" &
  child_pid=$!
  local word written total killed=0
  while read -r word written total; do
    if [ "$word" = progress ] && [ "$total" -gt 0 ] && [ $((written * 2)) -ge "$total" ]; then
      kill -KILL "$child_pid" 2>/dev/null && killed=1
      break
    fi
  done <"$work/progress"
  wait "$child_pid" 2>/dev/null || true
  child_pid=""
  rm -f "$work/progress"
  local resume="$work/out/file.bin.zamdownload.zamd"
  if [ "$killed" != 1 ] || [ ! -f "$resume" ]; then
    echo "suite: the download ended before half of it had come; no resume to measure" >&2
    [ "$quick" = 1 ] && return 0
    return 1
  fi
  local counted
  counted=$(resume_counted "$resume")
  # Connections the server still serves for the killed process end as soon as it writes to them.
  sleep 1
  local floor
  floor=$(last_connection)
  if ! "${dle_command[@]}" >"$work/dle.out" 2>>"$work/dle.err"; then
    echo "suite: the resumed download failed: $(tail -1 "$work/dle.out")" >&2
    return 1
  fi
  if ! cmp -s "$work/files/file.bin" "$work/out/file.bin"; then
    echo "suite: the resumed download differs from the source" >&2
    return 1
  fi
  local sent all
  sent=$(recorded_bytes /file.bin "$floor")
  all=$(recorded_bytes /file.bin "$before")
  echo "  resume: counted $counted of $SIZE at the kill, second run sent $sent," \
    "fetched again $((sent - (SIZE - counted))); both runs sent $((all - SIZE)) over the size"
  echo $((sent - (SIZE - counted))) >>"$work/refetched"
  echo $((all - SIZE)) >>"$work/overfetched"
}

# The package: the random file cut into 2,000 files in 20 folders, stored (random data does not
# deflate).
mkdir -p "$work/tree"
(
  cd "$work/tree"
  split -a 2 -d -n 20 "$work/files/file.bin" d
  for ((d = 0; d < 20; d++)); do
    piece=$(printf 'd%02d' "$d")
    mkdir "$piece.d"
    (cd "$piece.d" && split -a 3 -d -n $((PACKAGE_FILES / 20)) --additional-suffix=.bin "../$piece" f)
    rm "$piece"
  done
  zip -q -0 -r "$work/files/package.zip" .
)
"$DLE_VALGEN" "$work/files/package.zip" "$work/files/package.xml"
package_size=$(stat -c %s "$work/files/package.zip")
cat >"$work/manifest.xml" <<EOF
<?xml version="1.0"?>
<manifest><version>1.0</version><asset_list><asset><asset_type>ZIP</asset_type><validation_data>$url/package.xml</validation_data><asset_path>$url/package.zip</asset_path><sequence_no>1</sequence_no><asset_size>$package_size</asset_size><actions><action><name>extract</name><type>unpack</type><sequence_no>1</sequence_no></action></actions></asset></asset_list></manifest>
EOF
cp "$work/manifest.xml" "$work/files/manifest.xml"
printf '{"root": "%s", "allowLoopbackHttp": true}\n' "$work/pdm-root" >"$work/settings.json"
listing() { (cd "$1" && find . -type f ! -path ./package.zip ! -path ./validation.xml -printf '%p %s\n' | sort); }
listing "$work/tree" >"$work/tree.list"

# The same names and sizes, and the same bytes in all of them (one cmp over the files in turn).
# pdm-get keeps the package and its validation document beside the tree.
same_tree() {
  local out=$1
  listing "$out" | cmp -s - "$work/tree.list" || return 1
  cmp -s <(cd "$work/tree" && cut -d' ' -f1 "$work/tree.list" | xargs cat) \
    <(cd "$out" && cut -d' ' -f1 "$work/tree.list" | xargs cat)
}

package_once() {
  local tool=$1
  rm -rf "$work/out" && mkdir -p "$work/out"
  local -a command
  case "$tool" in
    # As many connections as the peer is given, all from the start as the peer's, each segment
    # read whole.
    ours) command=("$PDM_GET" --settings "$work/settings.json" --kind 3 --threads 8 --cobalto --no-adaptive
      "$work/manifest.xml" "$work/out") ;;
    peer) command=(bash -c '"$1" -x8 -s8 -k2M -q --allow-overwrite=true --auto-file-renaming=false \
        -d "$2" -o package.zip "$3/package.zip" && "$4" -q -o "$2/package.zip" -d "$2"' peer "$ARIA2C" "$work/out" "$url" "$UNZIP") ;;
    # The engine's fixed choices, each alone, for their cost: the adaptive count (half the
    # connections first, one step at a time) and the 10 ms pause between reads without Cobalto.
    ramp) command=("$PDM_GET" --settings "$work/settings.json" --kind 3 --threads 8 --cobalto
      "$work/manifest.xml" "$work/out") ;;
    pause) command=("$PDM_GET" --settings "$work/settings.json" --kind 3 --threads 8 --no-adaptive
      "$work/manifest.xml" "$work/out") ;;
    # The installer's first try: the manifest's address, one stream read whole, no signature.
    single) command=("$PDM_GET" --settings "$work/settings.json" --single-stream --cobalto
      --no-signature "$url/manifest.xml" "$work/out") ;;
    curl) command=(bash -c '"$1" -sS -o "$2/package.zip" "$3/package.zip" && "$4" -q -o "$2/package.zip" -d "$2"' \
        curl "$CURL" "$work/out" "$url" "$UNZIP") ;;
  esac
  if ! "$TIME" -f '%e' -o "$work/measure" "${command[@]}" >"$work/run.log" 2>&1; then
    echo "suite: package with $tool failed:" >&2
    tail -5 "$work/run.log" >&2
    return 1
  fi
  if ! same_tree "$work/out"; then
    echo "suite: package with $tool unpacked a different tree" >&2
    return 1
  fi
  tail -1 "$work/measure" >>"$work/package-$tool"
}

# A large manifest: the package's asset over and over, each with a file of its own. Read and parsed
# only; its addresses are the file server's, so the manager's loopback rule applies as above.
awk -v n="$MANIFEST_ASSETS" -v url="$url" -v size="$package_size" 'BEGIN {
  print "<?xml version=\"1.0\"?>"
  printf "<manifest><version>1.0</version><asset_list>"
  for (i = 1; i <= n; i++)
    printf "<asset><asset_type>ZIP</asset_type><validation_data>%s/p%06d.xml</validation_data><asset_path>%s/p%06d.zip</asset_path><sequence_no>%d</sequence_no><asset_size>%d</asset_size><actions><action><name>extract</name><type>unpack</type><sequence_no>1</sequence_no></action></actions></asset>\n", url, i, url, i, i, size
  print "</asset_list></manifest>"
}' >"$work/manifest-large.xml"
manifest_once() {
  if ! "$TIME" -f '%M' -o "$work/measure" "$MANIFEST_PARSE" --allow-loopback-http \
      "$work/manifest-large.xml" "$url/manifest.xml" >"$work/manifest.out" 2>&1; then
    echo "suite: the large manifest was refused: $(head -c 300 "$work/manifest.out")" >&2
    return 1
  fi
  local last
  last=$url/p$(printf '%06d' "$MANIFEST_ASSETS").zip
  if ! grep -q "^seconds [0-9.]* read [0-9.]* version 1.0 asset $last$" "$work/manifest.out"; then
    echo "suite: the large manifest gave another asset: $(head -c 300 "$work/manifest.out")" >&2
    return 1
  fi
  awk '{ print $2 }' "$work/manifest.out" >>"$work/manifest-seconds"
  awk '{ printf "%.1f\n", $1 / 1024 }' "$work/measure" >>"$work/manifest-rss"
}

own_failed=0
: >"$work/manifest-seconds"
: >"$work/manifest-rss"
: >"$work/refetched"
: >"$work/overfetched"
: >"$work/package-ours"
: >"$work/package-peer"
: >"$work/package-single"
: >"$work/package-curl"
: >"$work/package-ramp"
: >"$work/package-pause"
for run in $(seq "$RUNS"); do
  resume_once || own_failed=1
  package_once ours || own_failed=1
  package_once peer || own_failed=1
  package_once ramp || own_failed=1
  package_once pause || own_failed=1
  package_once single || own_failed=1
  package_once curl || own_failed=1
  manifest_once || own_failed=1
done
kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
server_pid=""
[ "$own_failed" = 0 ] || status=1

# ---- the table ------------------------------------------------------------------------------

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "n/a" || b == "n/a" || b + 0 <= 0) print "n/a"; else printf "%.3f", a / b }'; }
failed_targets=0
# ROW OURS PEER RATIO TARGET CHECK: CHECK is "le X" (ratio <= X), "between X Y" or "-" (none).
row() {
  local name=$1 ours=$2 peer=$3 r=$4 target=$5 check=$6 verdict=-
  if [ "$quick" = 0 ] && [ "$check" != - ]; then
    verdict=$(awk -v r="$r" -v c="$check" 'BEGIN {
      n = split(c, p, " ")
      if (r == "n/a") ok = 0
      else if (p[1] == "le") ok = (r + 0 <= p[2] + 0)
      else if (p[1] == "lt") ok = (r + 0 < p[2] + 0)
      else ok = (r + 0 >= p[2] + 0 && r + 0 <= p[3] + 0)
      print ok ? "PASS" : "FAIL" }')
    [ "$verdict" = FAIL ] && failed_targets=1
  fi
  printf '%-44s %12s %12s %8s %12s  %s\n' "$name" "$ours" "$peer" "$r" "$target" "$verdict"
}

# The engine script's table: "tool file server wall_s cpu_s rss_MiB rss_median_MiB".
engine_value() {  # TOOL FILE SERVER COLUMN(4 wall, 5 cpu, 6 largest rss, 7 median rss)
  awk -v t="$1" -v f="$2" -v s="$3" -v c="$4" \
    '$1 == t && $2 == f && $3 == s && NF == 7 { v = $c } END { print (v == "") ? "n/a" : v }' \
    "$work/engine.out"
}
if [ "$quick" = 1 ]; then small=small-16M.bin; large=large-16M.bin; else small=file-256M.bin; large=file-1G.bin; fi
rss_peak=$(awk '$1 ~ /^dle/ && NF == 7 && $6 ~ /^[0-9.]+$/ { if ($6 > m) m = $6 } END { print (m == "") ? "n/a" : m }' "$work/engine.out")
echo
echo "suite: load average at the end $(load)"
printf '%-44s %12s %12s %8s %12s  %s\n' row ours peer ratio target verdict
v_aria=$(engine_value aria2c "$small" capped 4)
v_cob=$(engine_value dle-cobalto "$small" capped 4)
v_plain=$(engine_value dle "$small" capped 4)
row "capped wall s, dle-get --cobalto / aria2c" "$v_cob" "$v_aria" "$(ratio "$v_cob" "$v_aria")" "<= 1.0" "le 1.0"
row "capped wall s, dle-get / aria2c" "$v_plain" "$v_aria" "$(ratio "$v_plain" "$v_aria")" "-" -
v_curl=$(engine_value curl "$large" nginx 5)
v_ours=$(engine_value dle-cobalto "$large" nginx 5)
row "unthrottled CPU s, dle-get --cobalto / curl" "$v_ours" "$v_curl" "$(ratio "$v_ours" "$v_curl")" "<= 1.1" "le 1.1"
row "peak RSS MiB, dle-get (limit 128)" "$rss_peak" 128 "$(ratio "$rss_peak" 128)" "< 1.0" "lt 1.0"
v_big=$(engine_value dle-cobalto "$large" nginx 7)
v_small=$(engine_value dle-cobalto "$small" nginx 7)
row "peak RSS MiB (median), 1 GiB / 256 MiB" "$v_big" "$v_small" "$(ratio "$v_big" "$v_small")" "0.90-1.10" "between 0.90 1.10"
for label in "MiB deflate vs unzip:zx MiB deflate / unzip" "files vs unzip:zx many files / unzip" \
    "LZMA2 vs xz:zx LZMA2 / xz"; do
  pattern=${label%%:*} name=${label#*:}
  read -r e_ours e_peer e_ratio e_target < <(awk -v p="$pattern" 'index($0, p) && $0 ~ /<=/ {
      for (i = 1; i <= NF; i++) if ($i == "<=") { print $(i - 3), $(i - 2), $(i - 1), $(i + 1); exit } }' \
    "$work/extract.out"; echo "n/a n/a n/a n/a")
  row "wall s, $name" "$e_ours" "$e_peer" "$e_ratio" "<= $e_target" "le $e_target"
done
refetched=$(median <"$work/refetched")
bound=$((CONNECTIONS * SEGMENT))
row "bytes fetched again after SIGKILL at 50 %" "$refetched" "$bound" "$(ratio "$refetched" "$bound")" "<= 1.0" "le 1.0"
overfetched=$(median <"$work/overfetched")
row "bytes sent over the size, killed run + resume" "$overfetched" "$bound" "$(ratio "$overfetched" "$bound")" "-" -
p_ours=$(median <"$work/package-ours")
p_peer=$(median <"$work/package-peer")
row "capped wall s, pdm-get kind 3 / aria2c+unzip" "$p_ours" "$p_peer" "$(ratio "$p_ours" "$p_peer")" "<= 0.85" "le 0.85"
p_ramp=$(median <"$work/package-ramp")
row "  the same with the adaptive count" "$p_ramp" "$p_ours" "$(ratio "$p_ramp" "$p_ours")" "-" -
p_pause=$(median <"$work/package-pause")
row "  the same with 10 ms pauses (no Cobalto)" "$p_pause" "$p_ours" "$(ratio "$p_pause" "$p_ours")" "-" -
p_single=$(median <"$work/package-single")
p_curl=$(median <"$work/package-curl")
row "capped wall s, pdm-get 1 stream / curl+unzip" "$p_single" "$p_curl" "$(ratio "$p_single" "$p_curl")" "<= 0.9" "le 0.9"
m_seconds=$(median <"$work/manifest-seconds")
m_rss=$(awk '$1 > m { m = $1 } END { print (NR == 0) ? "n/a" : m }' "$work/manifest-rss")
m_label=$(echo "$MANIFEST_ASSETS" | rev | sed 's/[0-9]\{3\}/&,/g; s/,$//' | rev)
row "manifest $m_label assets: parse s (limit 1)" "$m_seconds" 1 "$(ratio "$m_seconds" 1)" "< 1.0" "lt 1.0"
row "manifest $m_label assets: peak RSS MiB (limit 128)" "$m_rss" 128 "$(ratio "$m_rss" 128)" "< 1.0" "lt 1.0"

[ "$quick" = 1 ] && echo "(quick: one run of small files, no targets)"
[ "$failed_targets" = 1 ] && status=1
exit "$status"
