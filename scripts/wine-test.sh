#!/usr/bin/env bash
# Runs one Windows test program under wine, for CTest:
#
#   scripts/wine-test.sh PROGRAM.exe [ARGS...]
#
# Now and then, on a loaded machine, wine ends at once without having started
# the program at all: no output, a failing status. That says nothing about the
# tests, so it is told apart from a test failing and the program is started
# again. The test programs make the file named by VELKOR_TEST_START_MARK as
# they start; a failing status without that file is wine's failure. Whatever
# ends after the program started is passed on as it is.
set -uo pipefail

mark=$(mktemp "${TMPDIR:-/tmp}/velkor-wine-start.XXXXXX") || exit 1
trap 'rm -f "$mark"' EXIT

status=1
for attempt in 1 2 3; do
  rm -f "$mark"
  # Wine maps Z: to the root of the file system.
  VELKOR_TEST_START_MARK="Z:$mark" wine "$@"
  status=$?
  if [ "$status" -eq 0 ]; then
    exit 0
  fi
  if [ -e "$mark" ]; then
    # A crash under wine can end the program before it flushes its output.
    echo "$(basename "$0"): $(basename "$1") ended with status $status" >&2
    exit "$status"
  fi
  echo "$(basename "$0"): wine ended with status $status before $(basename "$1") started (attempt $attempt of 3)" >&2
done
exit "$status"
