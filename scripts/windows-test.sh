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
# Wine now and then fails to start a test program, which then fails before it prints a byte
# (seen in CI, each time on a test that passes natively and alone under Wine), so a failing
# test gets one more run. One that fails in its own code fails both runs, with its output
# shown; the tests shared with Linux also run natively in the release and ASan builds, once.
ctest --preset windows -j2 --output-on-failure --repeat until-pass:2
