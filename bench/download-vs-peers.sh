#!/usr/bin/env bash
# The download engine (dle-get) against curl and aria2c on 127.0.0.1.
#
#   bench/download-vs-peers.sh [--quick]
#
# Capped: velmora-fileserver --rate 40000000 caps each connection (nginx's limit_rate caps each
# request, which short ranges escape); aria2c -x8 -s8 -k2M and dle-get --threads 8 --no-adaptive,
# with and without --cobalto, fetch the 256 MiB file. Unthrottled: nginx serves both files to curl,
# aria2c and dle-get --cobalto. Every output is checked by SHA-256. Medians of 5 runs; peak RSS is
# the largest of the runs (/usr/bin/time), and beside it the median of the runs' peaks.
# --quick: 16 MiB files, one run, no goals.
#
# Binaries: DLE_GET and VELMORA_FILESERVER, else ./build. NGINX (default /usr/sbin/nginx), CURL,
# ARIA2C. Files go to a private folder in /dev/shm (BENCH_TMP overrides), removed at the end.
# Exit status: 0 when every run succeeded with the right bytes (a missed goal is printed, not an
# error), 1 when a run failed or a file was wrong, 2 for bad arguments or missing tools.
set -euo pipefail

quick=0
for argument in "$@"; do
  case "$argument" in
    --quick) quick=1 ;;
    *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
  esac
done

DLE_GET=${DLE_GET:-./build/download/engine/dle-get}
VELMORA_FILESERVER=${VELMORA_FILESERVER:-./build/tools/fileserver/velmora-fileserver}
NGINX=${NGINX:-/usr/sbin/nginx}
CURL=${CURL:-curl}
ARIA2C=${ARIA2C:-aria2c}
TIME=/usr/bin/time
for tool in "$DLE_GET" "$VELMORA_FILESERVER" "$NGINX" "$TIME"; do
  [ -x "$tool" ] || { echo "bench: missing $tool" >&2; exit 2; }
done
for tool in "$CURL" "$ARIA2C" sha256sum awk; do
  command -v "$tool" >/dev/null || { echo "bench: missing $tool" >&2; exit 2; }
done
DLE_GET=$(realpath "$DLE_GET")
VELMORA_FILESERVER=$(realpath "$VELMORA_FILESERVER")

RATE=40000000
CONNECTIONS=8
if [ "$quick" = 1 ]; then
  RUNS=1
  SMALL=$((16 << 20)); SMALL_NAME=small-16M.bin
  LARGE=$((16 << 20)); LARGE_NAME=large-16M.bin
else
  RUNS=5
  SMALL=$((256 << 20)); SMALL_NAME=file-256M.bin
  LARGE=$((1 << 30)); LARGE_NAME=file-1G.bin
fi

work=$(mktemp -d "${BENCH_TMP:-/dev/shm}/velmora-bench-XXXXXX")
chmod 0700 "$work"
nginx_pid=""
server_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

mkdir -p "$work/files" "$work/out" "$work/nginx/logs" "$work/nginx/temp" "$work/dle-root"
head -c "$SMALL" /dev/urandom >"$work/files/$SMALL_NAME"
if [ "$LARGE_NAME" != "$SMALL_NAME" ]; then
  head -c "$LARGE" /dev/urandom >"$work/files/$LARGE_NAME"
fi
declare -A digest
for name in "$SMALL_NAME" "$LARGE_NAME"; do
  digest[$name]=$(sha256sum "$work/files/$name" | cut -d' ' -f1)
done

# nginx on a port of its own choosing is not possible: take a free-looking one and retry when
# another process got there first.
start_nginx() {
  local attempt port
  for attempt in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 40000))
    {
      echo "daemon off;"
      echo "master_process on;"
      echo "worker_processes 2;"
      [ "$(id -u)" = 0 ] && echo "user root root;"
      echo "pid \"$work/nginx/nginx.pid\";"
      echo "lock_file \"$work/nginx/nginx.lock\";"
      echo "error_log \"$work/nginx/logs/error.log\" notice;"
      echo "events { worker_connections 1024; }"
      echo "http {"
      echo "  default_type application/octet-stream;"
      echo "  sendfile on;"
      echo "  keepalive_requests 100000;"
      echo "  access_log off;"
      for kind in client_body proxy fastcgi uwsgi scgi; do
        echo "  ${kind}_temp_path \"$work/nginx/temp/$kind\";"
      done
      echo "  server {"
      echo "    listen 127.0.0.1:$port;"
      echo "    root \"$work/files\";"
      echo "    location = /__ready { return 204; }"
      echo "  }"
      echo "}"
    } >"$work/nginx/nginx.conf"
    "$NGINX" -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" \
      </dev/null >"$work/nginx/logs/output.log" 2>&1 &
    nginx_pid=$!
    local tries
    for tries in $(seq 100); do
      if ! kill -0 "$nginx_pid" 2>/dev/null; then break; fi
      if "$CURL" -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/__ready" 2>/dev/null |
        grep -q 204; then
        NGINX_URL="http://127.0.0.1:$port"
        return 0
      fi
      sleep 0.05
    done
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
    grep -q "Address already in use" "$work/nginx/logs/error.log" "$work/nginx/logs/output.log" ||
      { cat "$work/nginx/logs/output.log" "$work/nginx/logs/error.log" >&2; return 1; }
  done
  echo "bench: nginx found no free port" >&2
  return 1
}

start_fileserver() {
  # Made first: the loop below may read it before the server's shell has opened it.
  : >"$work/fileserver.out"
  "$VELMORA_FILESERVER" --root "$work/files" --rate "$RATE" </dev/null >"$work/fileserver.out" \
    2>"$work/fileserver.err" &
  server_pid=$!
  local tries port
  for tries in $(seq 200); do
    port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$work/fileserver.out")
    if [ -n "$port" ]; then
      SERVER_URL="http://127.0.0.1:$port"
      return 0
    fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$work/fileserver.err" >&2
  echo "bench: the file server did not start" >&2
  return 1
}

# One run: TOOL URL NAME; appends "wall cpu rss_kib" to $work/results/<label>.
run_once() {
  local label=$1 tool=$2 url=$3 name=$4
  local out="$work/out" measure="$work/measure"
  rm -rf "$out" && mkdir -p "$out"
  local -a command
  case "$tool" in
    curl) command=("$CURL" -s -S -f -o "$out/$name" "$url/$name") ;;
    aria2c)
      command=("$ARIA2C" -x8 -s8 -k2M -q --allow-overwrite=true --auto-file-renaming=false
        -d "$out" -o "$name" "$url/$name") ;;
    dle-cobalto)
      command=("$DLE_GET" --threads 8 --no-adaptive --cobalto --root "$work/dle-root"
        "$url/$name" "$out") ;;
    dle)
      command=("$DLE_GET" --threads 8 --no-adaptive --root "$work/dle-root" "$url/$name" "$out") ;;
  esac
  if ! "$TIME" -f '%e %U %S %M' -o "$measure" "${command[@]}" >"$work/run.log" 2>&1; then
    echo "bench: $label failed:" >&2
    tail -5 "$work/run.log" >&2
    return 1
  fi
  local got
  got=$(sha256sum "$out/$name" 2>/dev/null | cut -d' ' -f1 || true)
  if [ "$got" != "${digest[$name]}" ]; then
    echo "bench: $label wrote a wrong file (SHA-256 ${got:-none})" >&2
    return 1
  fi
  tail -1 "$measure" | awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' >>"$work/results/$label"
  rm -rf "$out"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_of() { awk -v c="$2" '{ print $c }' "$work/results/$1"; }
wall_of() { column_of "$1" 1 | median; }
cpu_of() { column_of "$1" 2 | median; }
rss_of() { column_of "$1" 3 | sort -g | tail -1 | awk '{ printf "%.1f", $1 / 1024 }'; }
rss_median_of() { column_of "$1" 3 | median | awk '{ printf "%.1f", $1 / 1024 }'; }

mkdir -p "$work/results"
start_fileserver
start_nginx

# Runs interleave the tools, so a slow moment of the machine does not favour one of them.
declare -a labels=()
series() {
  local server=$1 name=$2; shift 2
  local run tool url=$NGINX_URL
  [ "$server" = capped ] && url=$SERVER_URL
  for run in $(seq "$RUNS"); do
    for tool in "$@"; do
      run_once "$tool@$name@$server" "$tool" "$url" "$name"
    done
  done
  for tool in "$@"; do labels+=("$tool@$name@$server"); done
}

echo "files: $SMALL_NAME ($SMALL bytes), $LARGE_NAME ($LARGE bytes); runs: $RUNS (medians)"
series capped "$SMALL_NAME" aria2c dle-cobalto dle
series nginx "$SMALL_NAME" curl aria2c dle-cobalto
if [ "$LARGE_NAME" != "$SMALL_NAME" ]; then
  series nginx "$LARGE_NAME" curl aria2c dle-cobalto
fi

echo
printf '%-12s %-15s %-11s %9s %9s %10s %14s\n' tool file server wall_s cpu_s rss_MiB rss_median_MiB
for label in "${labels[@]}"; do
  IFS=@ read -r tool name server <<<"$label"
  printf '%-12s %-15s %-11s %9s %9s %10s %14s\n' "$tool" "$name" "$server" "$(wall_of "$label")" \
    "$(cpu_of "$label")" "$(rss_of "$label")" "$(rss_median_of "$label")"
done
echo

capped_aria=$(wall_of "aria2c@$SMALL_NAME@capped")
capped_ours=$(wall_of "dle-cobalto@$SMALL_NAME@capped")
capped_plain=$(wall_of "dle@$SMALL_NAME@capped")
curl_cpu=$(cpu_of "curl@$LARGE_NAME@nginx")
ours_cpu=$(cpu_of "dle-cobalto@$LARGE_NAME@nginx")
ideal=$(awk -v s="$SMALL" -v r="$RATE" -v c="$CONNECTIONS" 'BEGIN { printf "%.3f", s / (r * c) }')
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }'; }
share() { awk -v i="$ideal" -v w="$1" 'BEGIN { if (w > 0) printf "%.0f%%", 100 * i / w; else print "n/a" }'; }
rss_peak=0
for label in "${labels[@]}"; do
  case "$label" in dle*) rss_peak=$(printf '%s\n%s\n' "$rss_peak" "$(rss_of "$label")" | sort -g | tail -1) ;; esac
done

verdict() {  # VALUE GOAL: "met" when VALUE <= GOAL
  [ "$quick" = 1 ] && { echo ""; return; }
  awk -v v="$1" -v g="$2" 'BEGIN { print (v != "n/a" && v <= g) ? "(goal <= " g ": met)" : "(goal <= " g ": MISSED)" }'
}
verdict_below() {  # VALUE LIMIT: "met" when VALUE < LIMIT
  [ "$quick" = 1 ] && { echo ""; return; }
  awk -v v="$1" -v g="$2" 'BEGIN { print (v < g) ? "(goal < " g ": met)" : "(goal < " g ": MISSED)" }'
}

r=$(ratio "$capped_ours" "$capped_aria")
echo "capped wall, dle-get --cobalto / aria2c: $r; ideal share $(share "$capped_ours") (aria2c $(share "$capped_aria"), ideal ${ideal}s) $(verdict "$r" 1.0)"
echo "capped wall, dle-get (10 ms pauses) / aria2c: $(ratio "$capped_plain" "$capped_aria"); ideal share $(share "$capped_plain")"
r=$(ratio "$ours_cpu" "$curl_cpu")
echo "unthrottled CPU (user+sys), dle-get --cobalto / curl on $LARGE_NAME: $r $(verdict "$r" 1.1)"
echo "dle-get peak RSS: ${rss_peak} MiB $(verdict_below "$rss_peak" 128)"
