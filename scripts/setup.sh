#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Velkor-Console needs.
#
# After a setup that found or installed them all it leaves a stamp in the build
# folder (build/.setup-packages) holding the package list; while the list is the
# same and nothing has been installed or removed since (the package database
# is older than the stamp), the next run ends at once without asking the
# package manager.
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

case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
stamp=$here/../build/.setup-packages
database=/var/lib/dpkg/status
wanted="${PACKAGES[*]}"
if [ -f "$stamp" ] && [ "$stamp" -nt "$database" ] && [ "$(<"$stamp")" = "$wanted" ]; then
  exit 0
fi

# One question for the whole list; a package the database does not know is
# missing as well.
declare -A installed=()
while read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  log=$(mktemp "${TMPDIR:-/tmp}/velkor-setup.XXXXXX")
  echo "  updating the package lists..."
  # apt-get's lines boiled down to its steps and a count: redrawn in place on
  # a terminal, one line per step otherwise.
  if ! { $SUDO apt-get update -q >"$log" 2>&1 &&
         $SUDO env DEBIAN_FRONTEND=noninteractive \
           apt-get install -y -q --no-install-recommends "${missing[@]}" 2>&1 | tee -a "$log" | "$here/progress.sh" install; }; then
    echo "Installing the packages failed; the end of apt-get's output (all of it in $log):" >&2
    tail -n 25 "$log" >&2
    exit 1
  fi
  rm -f "$log"
  echo "  done."
fi

mkdir -p "$(dirname "$stamp")"
printf '%s\n' "$wanted" >"$stamp"
