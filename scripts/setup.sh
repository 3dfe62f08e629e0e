#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Velkor-Console needs.
# Packages already present are skipped, so a second run costs a second.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build gcc g++ pkg-config
  # libraries (all header-only on our side)
  libcli11-dev nlohmann-json3-dev libboost1.81-dev
  # HTTPS and digests for the update site (Windows uses the system's own)
  libcurl4-openssl-dev libssl-dev
  # Bluetooth Low Energy: BlueZ over D-Bus, driven from an asio event loop
  libsdbus-c++-dev libasio-dev
  # tests
  libgtest-dev libgmock-dev
  # Windows cross-build, run under wine
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
  # real protocol peers used by the tests
  lrzsz socat python3 openssl
  # a private D-Bus with a stand-in BlueZ for the Low Energy tests
  dbus-daemon python3-dbusmock python3-gi
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
