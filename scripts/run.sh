#!/usr/bin/env bash
# Sets up the machine, builds Velkor-Console and runs it with the given arguments.
# With no adapter plugged in (no USB serial device with the adapter's USB ids,
# no Bluetooth rfcomm device), it first starts the adapter simulator on a
# pseudo-terminal and points the program at it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target Velkor-Console adapter-sim >/dev/null

PROGRAM=build/src/Velkor-Console
SIM=build/tools/adapter-sim/adapter-sim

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
"$SIM" --link "$link" --serve </dev/null >"$workdir/sim.out" 2>"$workdir/sim.err" &
sim_pid=$!
for _ in $(seq 1 100); do
  grep -q '^ready ' "$workdir/sim.out" 2>/dev/null && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "The adapter simulator did not start:" >&2
    cat "$workdir/sim.err" >&2
    exit 1
  fi
  sleep 0.05
done
if ! grep -q '^ready ' "$workdir/sim.out"; then
  echo "The adapter simulator did not get ready." >&2
  exit 1
fi

echo "No adapter found: using the adapter simulator on $link"
status=0
"$PROGRAM" --port "$link" "$@" || status=$?
exit "$status"
