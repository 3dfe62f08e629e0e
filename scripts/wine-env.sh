#!/usr/bin/env bash
# Runs a command with wine ready for the Windows build in BUILD_DIR:
#
#   scripts/wine-env.sh BUILD_DIR COMMAND [ARGS...]
#
# - WINEPREFIX=BUILD_DIR/wineprefix, made on first use; WINEDEBUG=-all; no
#   display (wine runs headless).
# - One wineserver kept running for the whole command (each program then
#   starts in a tenth of a second instead of seconds), stopped afterwards,
#   also when the command fails or the script is interrupted.
# - Two pseudo-terminals wired back to back and linked as COM7 and COM8, so
#   the serial-port tests have real ports; the tests find them through
#   VELKOR_TEST_COM_PAIR=COM7,COM8.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR COMMAND [ARGS...]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
shift

export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and wine would ask to fetch them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Making the wine prefix $WINEPREFIX (once)..."
  wineboot --init >/dev/null 2>&1
  # Let it finish writing the prefix before the tests start their own server.
  timeout 120 wineserver -w >/dev/null 2>&1 || wineserver -k >/dev/null 2>&1 || true
fi

pair_pid=""
cleanup() {
  if [ -n "$pair_pid" ]; then kill "$pair_pid" 2>/dev/null || true; fi
  wineserver -k >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

wineserver -p >/dev/null 2>&1
# The first program of a wineserver's life starts wine's own services, which
# stay on with that program's standard output and error; started here, they
# hold /dev/null rather than a test runner's pipe that would never end.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true

# The pair helper reads its standard input from this script, so it ends by
# itself when the script goes, however that happens.
coproc PAIR { exec /usr/bin/python3 "$here/com-pair.py" \
  "$WINEPREFIX/dosdevices/com7" "$WINEPREFIX/dosdevices/com8"; }
pair_pid=$PAIR_PID
if read -r -t 10 -u "${PAIR[0]}" line && [ "$line" = ready ]; then
  export VELKOR_TEST_COM_PAIR=COM7,COM8
else
  echo "$0: could not link a pseudo-terminal pair as COM7 and COM8" >&2
  exit 1
fi

"$@"
