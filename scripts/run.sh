#!/usr/bin/env bash
# Sets up the machine, builds Velkor-Console in the repository's build folder
# and runs it with the given arguments, in the folder this script was started
# from (so file names are the caller's: `scripts/run.sh update pkg.vfw`).
#
# With no adapter plugged in (no USB serial device with the adapter's USB ids,
# no Bluetooth rfcomm device), it first starts the adapter simulator on a
# pseudo-terminal and points the program at it. Such a run has a home folder
# of its own, build/simulator-home, for its settings file: the simulator's
# link lives only as long as the run, and the user's own settings file must
# not remember it.
#
# VELKOR_BUILD_DIR names another build folder to build in and run from.
set -euo pipefail

# The repository's folder, found without leaving the caller's folder for good.
caller=$PWD
case $0 in */*) cd "${0%/*}/.." ;; *) cd .. ;; esac
repo=$PWD
cd "$caller"
build=${VELKOR_BUILD_DIR:-$repo/build}

"$repo/scripts/setup.sh"

# Configured once; after that the build itself runs CMake again when a
# CMakeLists.txt changes.
if [ ! -f "$build/build.ninja" ]; then
  echo "Configuring the build in $build..."
  if ! out=$(cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo 2>&1); then
    printf '%s\n' "$out" >&2
    exit 1
  fi
fi

# The build's progress, one line redrawn in place on a terminal; nothing at
# all when everything is up to date.
ninja -C "$build" Velkor-Console adapter-sim 2>&1 | "$repo/scripts/progress.sh" build "$build"

PROGRAM=$build/src/Velkor-Console
SIM=$build/tools/adapter-sim/adapter-sim

# The adapter's USB identity (vendor 2e8a, product 000a) on a ttyACM device,
# read from sysfs as the program's own port listing does; or a Bluetooth
# serial device, which may be the adapter.
adapter_present() {
  local tty usb
  for tty in /sys/class/tty/ttyACM*; do
    [ -e "$tty/device" ] || continue
    usb=$(readlink -f "$tty/device/..")
    if [ "$(cat "$usb/idVendor" 2>/dev/null)" = "2e8a" ] &&
       [ "$(cat "$usb/idProduct" 2>/dev/null)" = "000a" ] &&
       [ -e "/dev/$(basename "$tty")" ]; then
      return 0
    fi
  done
  compgen -G "/dev/rfcomm*" >/dev/null
}

# A port given on the command line is the user's choice.
port_given() {
  local a
  for a in "$@"; do
    case "$a" in
      -p|--port|--port=*|-p?*) return 0 ;;
    esac
  done
  return 1
}

if adapter_present || port_given "$@" || [ ! -x "$SIM" ]; then
  exec "$PROGRAM" "$@"
fi

workdir=$(mktemp -d "${TMPDIR:-/tmp}/velkor-run.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

link="$workdir/velkor-adapter"
coproc SIM_OUT { exec "$SIM" --link "$link" --serve </dev/null 2>"$workdir/sim.err"; }
sim_pid=$SIM_OUT_PID
if ! read -r -t 20 -u "${SIM_OUT[0]}" line || [ "$line" != "ready $link" ]; then
  echo "The adapter simulator did not start:" >&2
  cat "$workdir/sim.err" >&2
  exit 1
fi

# The simulator run's own home folder keeps the settings from one simulator
# run to the next. What the program would otherwise find in the user's home
# stays reachable: the key file for the update site and, for the desktop's
# file dialogs, the display's access key.
sim_home=$build/simulator-home
[ -d "$sim_home" ] || mkdir -p "$sim_home"
user_home=${HOME:-}
if [ -z "${PENDRAKE_KEYS:-}" ] && [ -n "$user_home" ] && [ -e "$user_home/.pendrake-keys" ]; then
  export PENDRAKE_KEYS="$user_home/.pendrake-keys"
fi
if [ -z "${XAUTHORITY:-}" ] && [ -n "$user_home" ] && [ -e "$user_home/.Xauthority" ]; then
  export XAUTHORITY="$user_home/.Xauthority"
fi

echo "No adapter found: using the adapter simulator on $link (settings in $sim_home)"
status=0
HOME=$sim_home "$PROGRAM" --port "$link" "$@" || status=$?
exit "$status"
