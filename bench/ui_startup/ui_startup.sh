#!/usr/bin/env bash
# By hand, not in CI: how long the installer takes from its start to the page's "documentReady",
# against a bare WebKitGTK window (bare_page) loading the same page. Ten runs each on one Xvfb;
# prints both medians and their ratio. The goal: the installer within 1.05 times the bare window.
#   bench/ui_startup/ui_startup.sh [build folder]    (as root; velmora-user runs both)
# Both moments are the page's own clock when it sends "documentReady": the bare window prints it,
# and in the installer the benchmark's copy of the page writes it to the installer's log through
# the page's log bridge once the message has gone.
# The installer's runs have System V objects of their own (an IPC namespace, as the tests have),
# so the installer's machine-wide locks never meet another installer's.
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
# The page's clock at "documentReady", read where bare_page's stub bridge reads it: when the page
# sends the message. Only this copy of the page has the script; both runs load this copy.
page="$resources/resources"
cat >"$page/js/bench-ready.js" <<'EOF'
(function () {
  'use strict';
  var page = window.VelmoraPage;
  var send = page.send;
  page.send = function (name) {
    var at = performance.timeOrigin + performance.now();
    var result = send.apply(this, arguments);
    if (name === 'documentReady' && window.JSObject) window.JSObject.logInfo('bench documentReady at ' + at);
    return result;
  };
})();
EOF
grep -q '<script src="js/main.js"></script>' "$page/index.html" ||
  { echo "The page has no js/main.js to time." >&2; exit 1; }
sed -i 's|<script src="js/main.js"></script>|<script src="js/bench-ready.js"></script>\n&|' "$page/index.html"
printf '{"root": "%s", "consoleUser": "%s"}\n' "$work/root" "$user" >"$resources/platform.json"
home="$work/root/Users/$user"
install -d -o "$user" -g "$user" -m 0755 "$home" "$work/x"
auth="$work/x/Xauthority"
cp "${XAUTHORITY:?}" "$auth"
chown "$user:$user" "$auth"
chmod 0600 "$auth"
log="$home/Library/Logs/Velmora/ZVL/YRT.log"

# Becomes "$@" run as the user: call it in a subshell of its own.
as_user() {
  exec setpriv --reuid="$user" --regid="$user" --init-groups \
    env -i DISPLAY="$DISPLAY" XAUTHORITY="$auth" HOME="$home" USER="$user" LOGNAME="$user" \
    PATH=/usr/bin:/bin LANG=C.UTF-8 TZ=UTC "$@"
}

now_ms() { date -u +%s%3N; }

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs "$@" as the user in a session of its own, its output to OUT, until FILE has a line matching
# PATTERN (at most 30 s); then ends it and waits (at most 10 s) until the session's last process
# has gone, so that no run goes on beside the next. Prints the line. Both runs are watched this
# way. The background job is the program itself (setsid makes no new process there), so its
# process id is the session's.
run_until() {
  local file=$1 pattern=$2 out=$3 line="" sid
  shift 3
  (as_user setsid "$@") >"$out" 2>/dev/null &
  sid=$!
  for _ in $(seq 300); do
    line=$(grep -m1 "$pattern" "$file" 2>/dev/null || true)
    [ -n "$line" ] && break
    sleep 0.1
  done
  kill "$sid" 2>/dev/null || true
  wait "$sid" 2>/dev/null || true
  for _ in $(seq 100); do
    pgrep -s "$sid" >/dev/null || break
    sleep 0.1
  done
  if pgrep -s "$sid" >/dev/null; then echo "a run's processes are still there after 10 s" >&2; fi
  printf '%s\n' "$line"
}

# Every run starts from an empty home folder, as on a first run: what one run leaves there (the
# bare window's web data, the installer's folders) never speeds up or slows down the next.
fresh_home() {
  rm -rf "$home"
  install -d -o "$user" -g "$user" -m 0755 "$home"
}

# The installer: from its start to the page's clock at "documentReady", as its log has it.
installer_ms() {
  fresh_home
  local start line
  start=$(now_ms)
  line=$(run_until "$log" "bench documentReady at " /dev/null \
    "$work/Install.app/Contents/MacOS/Install" --locale=en_US)
  [ -n "$line" ] || { echo "the installer's page did not report documentReady within 30 s" >&2; return 1; }
  line=${line##*bench documentReady at }
  echo $(( ${line%.*} - start ))
}

# The bare window: from its start to the page's clock at "documentReady", as it prints it.
bare_ms() {
  local out="$work/x/bare.out" start line
  fresh_home
  rm -f "$out"
  start=$(now_ms)
  line=$(run_until "$out" "^[0-9]" "$out" "$build/bench/ui_startup_bare" "$page/index.html")
  [ -n "$line" ] || { echo "the bare window's page did not report documentReady within 30 s" >&2; return 1; }
  echo $(( ${line%.*} - start ))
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
awk -v i="$mi" -v b="$mb" 'BEGIN { printf "ratio installer / bare: %.2f (goal: at most 1.05: %s)\n", i / b, i <= 1.05 * b ? "met" : "missed" }'
