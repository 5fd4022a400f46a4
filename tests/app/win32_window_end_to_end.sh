#!/usr/bin/env bash
# coldiv.exe's Win32 window under Wine and Xvfb: "Form1" appears with a 250 x 167 client area,
# a click on "Run" writes the results and the program exits 0; a failing run shows the message
# box, and the program exits 1 once it is dismissed. Runs in temporary folders through
# COLDIV_TEST_FOLDER, so the real fixed folder is never touched. Leaves screenshots in the
# artifacts folder, and stops its Wine server at the end.
#   win32_window_end_to_end.sh PATH_TO_COLDIV_EXE ARTIFACTS_DIR
set -euo pipefail
coldiv=$1
artifacts=$2
mkdir -p "$artifacts"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver  # not on PATH with Debian's wine64

work=$(mktemp -d)
export WINEPREFIX="$work/wine-prefix" WINEDEBUG=-all
xvfb_pid=""
app_pid=""
cleanup() {
  [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null || true
  "$wineserver" -k 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/window_test_helpers.sh"
start_xvfb
# The prefix once, before any window, so that the first start is not timed.
"$wine" wineboot --init > "$work/wineboot.log" 2>&1 || true
"$wineserver" -w || true

# Starts the window on folder $1 (a Unix path, seen by Wine on drive Z:); sets app_pid, window.
start_window() {
  COLDIV_TEST_FOLDER="Z:${1//\//\\}" "$wine" "$coldiv" > "$work/app.log" 2>&1 &
  app_pid=$!
  window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Form1$' | head -n 1)
  [[ -n "$window" ]] || { echo "no window Form1"; cat "$work/app.log"; exit 1; }
}

ok="$work/ok"
mkdir "$ok"
printf '1,4\r\n2,1\r\n3,2\r\n' > "$ok/f3.txt"
start_window "$ok"
sleep 1  # let the window paint before the screenshot
eval "$(xdotool getwindowgeometry --shell "$window")"
[[ "$WIDTH" -eq 250 && "$HEIGHT" -eq 167 ]] ||
  { echo "client area ${WIDTH} x ${HEIGHT}, expected 250 x 167"; exit 1; }
import -window root "$artifacts/win32-window.png"
echo "screenshot: $artifacts/win32-window.png"
click_run
wait_for_end 300
[[ $status -eq 0 ]] || { echo "exit status $status"; cat "$work/app.log"; exit 1; }
require_two_result_lines "$ok"
echo "Win32 window run: exit 0, 2 result lines"

# No data file: the message box names the error; dismissed, the program ends with status 1.
missing="$work/missing"
mkdir "$missing"
start_window "$missing"
click_run
box=$(timeout 30 xdotool search --sync --onlyvisible --name '^coldiv$' | head -n 1 || true)
[[ -n "$box" ]] || { wait_for_end; echo "no message box; the window ended with $status"; exit 1; }
sleep 0.5
import -window root "$artifacts/win32-window-error.png"
xdotool windowfocus --sync "$box" || true
xdotool key --window "$box" Return
wait_for_end 300
[[ $status -eq 1 ]] || { echo "exit status $status after the error, expected 1"; exit 1; }
[[ -f "$missing/results2.txt" && ! -s "$missing/results2.txt" ]] ||
  { echo "results2.txt should be there and empty"; exit 1; }
echo "Win32 window error: message box shown, exit 1"
