#!/usr/bin/env bash
# The real coldiv window under Xvfb: it appears as "Form1", a click on "Run" writes the results
# and the program exits 0. Runs in a temporary folder through COLDIV_TEST_FOLDER, so the real
# fixed folder is never touched. Leaves a screenshot in the artifacts folder.
#   window_end_to_end.sh PATH_TO_COLDIV ARTIFACTS_DIR
set -euo pipefail
coldiv=$1
artifacts=$2
mkdir -p "$artifacts"

work=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
  [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

printf '1,4\r\n2,1\r\n3,2\r\n' > "$work/f3.txt"

source "$(dirname "$0")/window_test_helpers.sh"
start_xvfb
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# Starts the window on folder $1 with a file-size limit of $2 KiB; sets app_pid and window.
start_window() {
  (ulimit -f "$2"; exec env COLDIV_TEST_FOLDER="$1" QT_QPA_PLATFORM=xcb "$coldiv") \
    > "$work/app.log" 2>&1 &
  app_pid=$!
  window=$(xdotool search --sync --onlyvisible --name '^Form1$' | head -n 1)
}

start_window "$work" unlimited
sleep 0.5  # let the window paint before the screenshot
import -window root "$artifacts/window.png"
echo "screenshot: $artifacts/window.png"
click_run
wait_for_end
[[ $status -eq 0 ]] || { echo "exit status $status"; cat "$work/app.log"; exit 1; }

require_two_result_lines "$work"
echo "window run: exit 0, 2 result lines"

# A file-size limit below the results' size: the window reports "disk full" in its message
# box (it is not killed by the limit's signal), keeps whole lines, and ends with status 1
# once the message is dismissed.
full="$work/full"
mkdir "$full"
row=$(seq -s, 1 40)
printf '%s\r\n%s7\r\n%s3\r\n' "$row" "$row" "$row" > "$full/f3.txt"
start_window "$full" 2
click_run
box=$(timeout 20 xdotool search --sync --onlyvisible --name '^coldiv$' | head -n 1 || true)
if [[ -z "$box" ]]; then
  wait_for_end
  echo "no message box after a full disk; the window ended with status $status"; exit 1
fi
import -window root "$artifacts/window-disk-full.png"
xdotool windowfocus --sync "$box"
xdotool key Return
wait_for_end
[[ $status -eq 1 ]] || { echo "exit status $status after a full disk, expected 1"; exit 1; }
lines=$(grep -c $'\r$' "$full/results2.txt" || true)
[[ "$lines" -gt 0 && "$lines" -lt 40 ]] || { echo "expected some whole lines, found $lines"; exit 1; }
[[ $(tail -c 2 "$full/results2.txt" | od -An -c | tr -d ' ') == '\r\n' ]] ||
  { echo "the last line is torn"; exit 1; }
echo "window run on a full disk: message shown, exit 1, $lines whole lines"
