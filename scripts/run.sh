#!/usr/bin/env bash
# Installs what is missing, builds, and runs the installer.
set -euo pipefail
VELMORA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$VELMORA_ROOT/scripts/setup.sh"

velmora_setup
velmora_build "$VELMORA_ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo

"$VELMORA_ROOT/build/Install.app/Contents/MacOS/Install" "$@"
