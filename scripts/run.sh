#!/usr/bin/env bash
# Installs what is missing, builds, and runs the installer from the demo ESD folder, whose
# settings keep every file it touches under build/demo-root.
set -euo pipefail
VELMORA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$VELMORA_ROOT/scripts/setup.sh"

velmora_setup
velmora_build "$VELMORA_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo

demo_root="$VELMORA_ROOT/build/demo-root"
# The console user's home in the demo layout: its logs folder holds the installer's log.
install -d -o velmora-user -g velmora-user -m 0755 "$demo_root/Users/velmora-user"

status=0
"$VELMORA_ROOT/build/demo-esd/Install.app/Contents/MacOS/Install" --mode=silent "$@" || status=$?
echo "Installer exit code: $status"
echo "Log: $demo_root/Users/velmora-user/Library/Logs/Velmora/ZVL/YRT.log"
exit "$status"
