#!/usr/bin/env bash
# Shared set-up of a fresh Debian 12 machine: the Debian packages the build and the tests need,
# and the two local accounts the tests use. Sourced by test.sh and run.sh; needs root.
set -euo pipefail

VELMORA_PACKAGES=(
  # libFuzzer's runtime is only a recommendation of clang, and recommendations are not installed.
  # lld links the CI trees' many test programs in a fraction of the default linker's time.
  build-essential cmake pkg-config clang libclang-rt-14-dev lld
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libjsoncpp-dev libsystemd-dev libxml2-dev libssl-dev
  libjavascriptcoregtk-4.1-dev libcurl4-openssl-dev libcpp-httplib-dev
  libminizip-dev liblzma-dev openssl
  # The sign-in library writes its helper-tool command files with tinyxml2.
  libtinyxml2-dev
  # The tests run nginx with their own configuration, never the package's service; curl, aria2
  # and time are the peers and the timer of the download benchmark; zip, unzip and xz-utils make
  # the extraction tests' archives and are the extraction benchmark's peers.
  nginx-light curl aria2 time zip unzip xz-utils
  # The window: WebKitGTK and GTK 3; the window tests run their own X server (xvfb, xauth),
  # take screenshots (imagemagick) and press keys (xdotool); the close button a window manager
  # sends comes from a small Xlib tool (libx11-dev).
  libwebkit2gtk-4.1-dev libgtk-3-dev libx11-dev xvfb xauth imagemagick xdotool
  # The routes to administrator rights of a user's installer; the tests use their own authority.
  pkexec sudo
  # The install location picker's tests loop-mount a FAT image.
  dosfstools
  # The compiler cache of the builds; unshare (util-linux) and ip bring up the network namespace
  # with only loopback in which CI runs the tests.
  ccache util-linux iproute2
  # Host names in the ASCII form libcurl looks them up in, for the reserved-name check.
  libidn2-dev
)

# One set-up at a time on a machine: two test runs may start together.
VELMORA_SETUP_LOCK=/var/lock/velmora-setup.lock

velmora_install_packages() {
  local missing=()
  for package in "${VELMORA_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # Waits for another package run (or another set-up) rather than failing on the dpkg lock.
    apt-get -o DPkg::Lock::Timeout=600 update
    apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
  fi
}

# velmora-user is the console user of the tests; velmora-intruder another local user, for the
# tests that prove channels, files and the helper are closed to others.
velmora_create_accounts() {
  local account
  for account in velmora-user velmora-intruder; do
    if ! id -u "$account" >/dev/null 2>&1; then
      useradd --create-home --shell /usr/sbin/nologin "$account"
    fi
  done
}

velmora_setup() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "Run as root: the set-up installs Debian packages and creates test accounts." >&2
    exit 1
  fi
  (
    flock -w 900 9 || { echo "Another set-up held $VELMORA_SETUP_LOCK for 15 minutes." >&2; exit 1; }
    velmora_install_packages
    velmora_create_accounts
  ) 9>"$VELMORA_SETUP_LOCK"
  velmora_use_ccache
}

# The compiler cache lives outside the clone, so the next clone on this machine reuses it; paths
# below the clone are hashed relative to it, so two clones share their entries, except the CI
# trees' grouped test files, which name their members by absolute path (a clone at the same path
# reuses those too).
velmora_use_ccache() {
  export CCACHE_DIR=${CCACHE_DIR:-/var/cache/velmora-ccache}
  export CCACHE_BASEDIR=$VELMORA_ROOT
  export CCACHE_NOHASHDIR=true
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
  VELMORA_CMAKE_LAUNCHER=()
  if command -v ccache >/dev/null; then
    VELMORA_CMAKE_LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
}

# velmora_build DIR [CONFIGURE ARGS...] [-- BUILD ARGS...]
velmora_build() {
  local dir=$1
  shift
  local configure=() build=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do configure+=("$1"); shift; done
  if [ $# -gt 0 ]; then shift; build=("$@"); fi
  cmake -S "$VELMORA_ROOT" -B "$dir" "${VELMORA_CMAKE_LAUNCHER[@]}" "${configure[@]}"
  cmake --build "$dir" -j "$(nproc)" "${build[@]}"
}
