#!/usr/bin/env bash
# By hand, not in CI: how long the installer takes from its start to the page's "documentReady",
# against a bare WebKitGTK window (bare_page) loading the same page. Ten runs each on one Xvfb;
# prints both medians and their ratio. The goal is under 1 s for the installer.
#   bench/ui_startup/ui_startup.sh [build folder]    (as root; velmora-user runs both)
# The installer's moment is its log's first workflow step: the workflow starts on
# "documentReady". Its runs have System V objects of their own (an IPC namespace, as the tests
# have), so the installer's machine-wide locks never meet another installer's.
set -euo pipefail
VELMORA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$VELMORA_ROOT/build}" && pwd)
runs=10
user=velmora-user

if [ -z "${VELMORA_BENCH_UNDER_XVFB:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "Run as root (the runs are made as $user)." >&2; exit 1; }
  id -u "$user" >/dev/null || { echo "No $user account: scripts/run.sh or scripts/test.sh creates it." >&2; exit 1; }
  exec unshare --ipc -- env VELMORA_BENCH_UNDER_XVFB=1 \
    xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$build"
fi

work=$(mktemp -d /tmp/velmora-ui-startup.XXXXXX)
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT
cp -a "$build/Install.app" "$work/Install.app"
resources="$work/Install.app/Contents/Resources"
cp "$build/demo-esd/Install.app/Contents/Resources/config.xml" "$resources/config.xml"
printf '{"root": "%s", "consoleUser": "%s"}\n' "$work/root" "$user" >"$resources/platform.json"
home="$work/root/Users/$user"
install -d -o "$user" -g "$user" -m 0755 "$home" "$work/x"
auth="$work/x/Xauthority"
cp "${XAUTHORITY:?}" "$auth"
chown "$user:$user" "$auth"
chmod 0600 "$auth"
log="$home/Library/Logs/Velmora/ZVL/YRT.log"

as_user() {
  setpriv --reuid="$user" --regid="$user" --init-groups \
    env -i DISPLAY="$DISPLAY" XAUTHORITY="$auth" HOME="$home" USER="$user" LOGNAME="$user" \
    PATH=/usr/bin:/bin LANG=C.UTF-8 TZ=UTC "$@"
}

now_ms() { date -u +%s%3N; }

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The installer: from its start to its log's first workflow step.
installer_ms() {
  rm -f "$log"
  local start line stamp
  start=$(now_ms)
  as_user "$work/Install.app/Contents/MacOS/Install" --locale=en_US >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 300); do
    line=$(grep -m1 "Performing operations for state:" "$log" 2>/dev/null || true)
    [ -n "$line" ] && break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -n "$line" ] || { echo "the installer's workflow did not start within 30 s" >&2; return 1; }
  # "12/15/26 04:16:55:774 | ..." in UTC
  stamp=${line%% |*}
  echo $(( $(date -u -d "${stamp:0:17}" +%s) * 1000 + 10#${stamp:18:3} - start ))
}

# The bare window: from its start to the page's own clock at "documentReady".
bare_ms() {
  local start ready
  start=$(now_ms)
  ready=$(timeout 30 setpriv --reuid="$user" --regid="$user" --init-groups \
    env -i DISPLAY="$DISPLAY" XAUTHORITY="$auth" HOME="$home" PATH=/usr/bin:/bin \
    "$build/bench/ui_startup_bare" "$resources/resources/index.html")
  echo $(( ${ready%.*} - start ))
}

installer=()
bare=()
for i in $(seq "$runs"); do
  installer+=("$(installer_ms)")
  bare+=("$(bare_ms)")
  echo "run $i: installer ${installer[-1]} ms, bare window ${bare[-1]} ms"
done
mi=$(printf '%s\n' "${installer[@]}" | median)
mb=$(printf '%s\n' "${bare[@]}" | median)
echo "median start to \"documentReady\": installer $mi ms, bare WebKitGTK window $mb ms"
awk -v i="$mi" -v b="$mb" 'BEGIN { printf "ratio installer / bare: %.2f (goal: installer under 1000 ms: %s)\n", i / b, i < 1000 ? "met" : "missed" }'
