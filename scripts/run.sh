#!/usr/bin/env bash
# Installs what is missing, builds, and installs the demo suite silently from the demo ESD
# folder, whose settings keep every file it touches under build/demo-root. Once the desktop app is
# installed, a run takes the launch-only road instead: the installer starts the app.
#   scripts/run.sh --window   runs the demo installer with its window instead (see run_window)
set -euo pipefail
VELMORA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$VELMORA_ROOT/scripts/setup.sh"

# The demo installer with its window, as the console user, on a copy of the demo ESD whose
# files stay in a folder of its own. On the caller's display a person drives it. Without one
# it runs under xvfb-run: each screen it reaches is saved in build/ui-screenshots/, and after
# the welcome screen it is closed through the window's close button and the page's "Yes", so
# it always ends.
run_window() {
  local build="$VELMORA_ROOT/build" user=velmora-user
  local shots="$build/ui-screenshots"
  local tour=""
  if [ -z "${DISPLAY:-}" ] || ! xdotool getdisplaygeometry >/dev/null 2>&1; then
    if [ -n "${VELMORA_WINDOW_UNDER_XVFB:-}" ]; then
      echo "xvfb-run gave no usable display." >&2
      return 1
    fi
    echo "No display: the installer runs under xvfb-run; its screens go to build/ui-screenshots/."
    VELMORA_WINDOW_UNDER_XVFB=1 xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --window "$@"
    return
  fi
  [ -n "${VELMORA_WINDOW_UNDER_XVFB:-}" ] && tour=1

  local work
  work=$(mktemp -d /tmp/velmora-window.XXXXXX)
  chmod 0755 "$work"
  trap 'rm -rf "$work"' RETURN
  cp -a "$build/demo-esd" "$work/esd"
  local resources="$work/esd/Install.app/Contents/Resources"
  local root="$work/root" home="$work/root/Users/$user"
  install -d -o "$user" -g "$user" -m 0755 "$home" "$work/x"
  # The run's files stay under its own root; the hook is allowed only for the tour.
  sed -i -e "s|\"root\": \"[^\"]*\"|\"root\": \"$root\"|" "$resources/platform.json"
  local options=()
  if [ -n "$tour" ]; then
    sed -i -e '1a\  "allowTestHook": true,' "$resources/platform.json"
    local hooks="$root/Library/Application Support/Zorvo"
    install -d -o "$user" -g "$user" -m 0755 "$hooks"
    install -o "$user" -g "$user" -m 0644 "$build/tests/hook/HTMLViewTester.dylib" "$hooks/"
    options+=("--testerSocket=$work/x/tester")
    mkdir -p "$shots"
    rm -f "$shots"/window-*.png
  fi
  # The user's own copy of the display's key.
  local auth="$work/x/Xauthority"
  if [ -n "${XAUTHORITY:-}" ] && [ -r "$XAUTHORITY" ]; then
    cp "$XAUTHORITY" "$auth"
  elif [ -r "$HOME/.Xauthority" ]; then
    cp "$HOME/.Xauthority" "$auth"
  else
    : >"$auth"
  fi
  chown "$user:$user" "$auth"
  chmod 0600 "$auth"

  local program="$work/esd/Install.app/Contents/MacOS/Install"
  echo "Running as $user on $DISPLAY: Install ${options[*]} $*"
  setpriv --reuid="$user" --regid="$user" --init-groups \
    env -i DISPLAY="$DISPLAY" XAUTHORITY="$auth" HOME="$home" USER="$user" LOGNAME="$user" \
    PATH=/usr/bin:/bin LANG="${LANG:-C.UTF-8}" "$program" "${options[@]}" "$@" &
  local pid=$! status=0
  if [ -n "$tour" ]; then
    "$build/tests/window/window_tour" "$work/x/tester" "$pid" "$shots" \
      "$build/tests/window/wm_close" || echo "The tour could not end the installer: it is stopped."
    kill "$pid" 2>/dev/null || true
  fi
  wait "$pid" || status=$?
  echo "Installer exit code: $status"
  # The run's folder goes away: its log is kept.
  mkdir -p "$shots"
  if cp "$home/Library/Logs/Velmora/ZVL/YRT.log" "$shots/window-YRT.log" 2>/dev/null; then
    echo "Log: build/ui-screenshots/window-YRT.log"
  else
    echo "The installer wrote no log."
  fi
  [ -z "$tour" ] || ls "$shots"/window-*.png
  return "$status"
}

if [ -z "${VELMORA_WINDOW_UNDER_XVFB:-}" ]; then
  # A silent install needs root (the set-up does too).
  velmora_setup
  velmora_build "$VELMORA_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
if [ "${1:-}" = "--window" ]; then
  shift
  status=0
  run_window "$@" || status=$?
  exit "$status"
fi

demo_root="$VELMORA_ROOT/build/demo-root"
app="$demo_root/Applications/Utilities/Zorvo Velmora/ZVL/Velmora.app"
log="$demo_root/Users/velmora-user/Library/Logs/Velmora/ZVL/YRT.log"
# The console user's home in the demo layout: its logs folder holds the installer's log.
install -d -o velmora-user -g velmora-user -m 0755 "$demo_root/Users/velmora-user"

# The desktop app stand-in records each start; its folder is root's, so the record goes to the
# console user's own record folder.
launches="$demo_root/Users/velmora-user/.velmora-records/launches.jsonl"
launch_only=""
if [ -x "$app/Contents/MacOS/Velmora" ]; then
  launch_only=1
  echo "The desktop app is already installed: the installer installs nothing again and takes the"
  echo "launch-only road: it starts the app as velmora-user and ends with 0 once it started."
fi
echo "Running: build/demo-esd/Install.app/Contents/MacOS/Install --mode=silent $*"
status=0
"$VELMORA_ROOT/build/demo-esd/Install.app/Contents/MacOS/Install" --mode=silent "$@" || status=$?
echo "Installer exit code: $status"
if [ -d "$app" ]; then
  echo "Desktop app: $app"
  find "$app" -type f | sed "s|^$demo_root|  build/demo-root|"
fi
if [ -n "$launch_only" ] && [ -f "$launches" ]; then
  echo "The app's starts: ${launches#"$VELMORA_ROOT/"}"
fi
if [ -f "$log" ]; then
  echo "Log: $log"
else
  echo "The installer wrote no log."
fi
exit "$status"
