#!/usr/bin/env bash
# Installs what is missing, builds, and installs the demo suite silently from the demo ESD
# folder, whose settings keep every file it touches under build/demo-root.
set -euo pipefail
VELMORA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$VELMORA_ROOT/scripts/setup.sh"

# A silent install needs root (the set-up does too).
velmora_setup
velmora_build "$VELMORA_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo

demo_root="$VELMORA_ROOT/build/demo-root"
app="$demo_root/Applications/Utilities/Zorvo Velmora/ZVL/Velmora.app"
log="$demo_root/Users/velmora-user/Library/Logs/Velmora/ZVL/YRT.log"
# The console user's home in the demo layout: its logs folder holds the installer's log.
install -d -o velmora-user -g velmora-user -m 0755 "$demo_root/Users/velmora-user"

if [ -x "$app/Contents/MacOS/Velmora" ]; then
  echo "The desktop app is already installed: the installer takes the launch-only road."
  echo "(The desktop-app launcher arrives with the installation subsystem; until then that road ends with 1.)"
fi
echo "Running: build/demo-esd/Install.app/Contents/MacOS/Install --mode=silent $*"
status=0
"$VELMORA_ROOT/build/demo-esd/Install.app/Contents/MacOS/Install" --mode=silent "$@" || status=$?
echo "Installer exit code: $status"
if [ -d "$app" ]; then
  echo "Desktop app: $app"
  find "$app" -type f | sed "s|^$demo_root|  build/demo-root|"
fi
echo "Log: $log"
exit "$status"
