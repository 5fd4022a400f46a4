# Shared by the window end-to-end scripts (sourced): an Xvfb display of its own, waiting for
# the window's program to end, the click on "Run" and the check of a good run's files.
# Expects $work (a temporary folder) and sets DISPLAY, xvfb_pid and, in wait_for_end, status.

# Lets Xvfb pick a free display and tell its number.
start_xvfb() {
  exec 3<> <(:)
  Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  local display=""
  for _ in $(seq 100); do
    read -r -t 0.1 display <&3 || true
    [[ -n "$display" ]] && break
  done
  [[ -n "$display" ]] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
  export DISPLAY=":$display"
}

# Waits up to $1 tenths of a second for the program $app_pid to end; sets status to its exit
# status.
wait_for_end() {
  for _ in $(seq "${1:-200}"); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$app_pid" 2>/dev/null; then
    echo "the window did not end"; cat "$work/app.log"; exit 1
  fi
  status=0
  wait "$app_pid" || status=$?
  app_pid=""
}

# Clicks the "Run" button of the window $window: its centre in Form1's client area at 96 DPI,
# (1680 + 1212 / 2, 1080 + 492 / 2) twips / 15, that is (112 + 81 / 2, 72 + 33 / 2) pixels.
click_run() { xdotool mousemove --window "$window" 152 88 click 1; }

# Fails unless folder $1 holds what a run on the three-row, two-column f3.txt leaves: two
# lines ended by CR LF in results2.txt and an empty results.txt.
require_two_result_lines() {
  local lines
  lines=$(grep -c $'\r$' "$1/results2.txt" || true)
  [[ "$lines" -eq 2 ]] || { echo "expected 2 result lines, found $lines"; exit 1; }
  [[ -f "$1/results.txt" && ! -s "$1/results.txt" ]] || { echo "results.txt not empty"; exit 1; }
}
