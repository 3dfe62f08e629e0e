#!/usr/bin/env bash
# Sets up the machine, builds Velkor-Console and runs every test:
# the plain build, the sanitizer build and the Windows build under wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

JOBS=$(nproc)
# Most tests wait on pseudo-terminals and timers, not on the processor, so
# twice as many as there are cores keeps them all busy; more only piles up
# the sanitizer build's processes. No test depends on how quickly it is
# scheduled, so the count changes the time, never the outcome.
TEST_JOBS=$(( JOBS * 2 ))

stage() { echo; echo "=== $* ==="; }

stage "native build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$JOBS"
stage "native tests"
ctest --test-dir build -j "$TEST_JOBS" --output-on-failure

stage "sanitizer build (address, undefined)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKOR_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j "$JOBS"
stage "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$TEST_JOBS" --output-on-failure

# Cross-built for Windows with mingw-w64, tested under wine (headless).
stage "Windows cross-build (mingw-w64)"
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-win -j "$JOBS"
stage "Windows tests (wine)"
scripts/wine-env.sh build-win ctest --test-dir build-win -j "$TEST_JOBS" --output-on-failure

echo
echo "All tests passed."
