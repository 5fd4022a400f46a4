#!/usr/bin/env bash
# The Windows build, cross-compiled here with MinGW-w64, and its tests under Wine (the window
# under Xvfb). The Wine server is stopped at the end: it keeps pipes open, which would hold up
# whoever waits for this script's output. Debian's wine64 does not put wineserver on PATH, so
# it is named by its full path.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
export WINEPREFIX="$PWD/build-windows/wine-prefix" WINEDEBUG=-all
wineserver=/usr/lib/wine/wineserver
stop_wine() { "$wineserver" -k 2>/dev/null || true; }
trap stop_wine EXIT
cmake --preset windows
cmake --build --preset windows
# One server for the whole run, kept up between programs: left to itself it shuts down
# whenever it sees no program and starts again with the next, and a program that connects
# while it goes down fails at once ("wine client error:0: recvmsg: Connection reset by peer",
# seen once in CI on a test that passes everywhere else).
mkdir -p "$WINEPREFIX"
"$wineserver" -p
# The prefix once, before the tests start their programs in parallel.
/usr/lib/wine/wine64 wineboot --init > /dev/null 2>&1 || true
ctest --preset windows -j2
