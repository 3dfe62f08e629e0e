#!/usr/bin/env bash
# Runs one Windows test program under wine in a wine prefix of its own, for
# CTest: for tests that register devices or write the machine's registry, so
# that nothing they leave reaches the prefix the other tests share.
#
#   scripts/wine-own-prefix.sh PROGRAM.exe [ARGS...]
#
# The new prefix starts as a copy of the registry of the shared one
# (WINEPREFIX, made by scripts/wine-env.sh) and uses its drive C as it is;
# it has a wineserver of its own while the program runs, and is removed
# afterwards. The program itself is run through scripts/wine-test.sh.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
base=${WINEPREFIX:-$HOME/.wine}
if [ ! -f "$base/system.reg" ] || [ ! -d "$base/drive_c" ]; then
  echo "$(basename "$0"): no wine prefix at $base (run the tests through scripts/wine-env.sh)" >&2
  exit 1
fi
base=$(cd "$base" && pwd)

own=$(mktemp -d "${TMPDIR:-/tmp}/velkor-wineprefix.XXXXXX") || exit 1
cleanup() {
  WINEPREFIX="$own" wineserver -k >/dev/null 2>&1
  WINEPREFIX="$own" wineserver -w >/dev/null 2>&1
  rm -rf "$own"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

cp "$base/system.reg" "$base/user.reg" "$base/userdef.reg" "$own/" || exit 1
# The same wine version made the copied prefix: nothing to bring up to date.
cp "$base/.update-timestamp" "$own/" 2>/dev/null || true
mkdir "$own/dosdevices"
ln -s "$base/drive_c" "$own/dosdevices/c:"
ln -s / "$own/dosdevices/z:"

export WINEPREFIX="$own"
# The tests that need a prefix of their own refuse to run without this.
export VELKOR_TEST_OWN_PREFIX=1
wineserver -p >/dev/null 2>&1
# Wine's own services start with the first program and keep its output
# streams: started here, they hold /dev/null rather than CTest's pipe.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true

"$here/wine-test.sh" "$@"
status=$?
exit "$status"
