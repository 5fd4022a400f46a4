#!/usr/bin/env bash
# The Windows build, cross-compiled here with MinGW-w64, and its tests under Wine (the window
# under Xvfb). The Wine server is stopped at the end: it keeps pipes open, which would hold up
# whoever waits for this script's output.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
export WINEPREFIX="$PWD/build-windows/wine-prefix" WINEDEBUG=-all
stop_wine() { wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT
cmake --preset windows
cmake --build --preset windows
# The prefix once, before the tests start their programs in parallel.
/usr/lib/wine/wine64 wineboot --init > /dev/null 2>&1 || true
ctest --preset windows -j2
