#!/usr/bin/env bash
# The dialog on a real X display, answered with real key presses:
#   xvfb-run -a keys_under_xvfb.sh path/to/selvik
set -uo pipefail
selvik="$1"
[ -x "$selvik" ] || { echo "no program at $selvik"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# press NAME KEYS... EXPECTED_OUT EXPECTED_STATUS: opens a dialog titled NAME,
# sends the keys to it, and checks what the program printed and its status.
press() {
  local name="$1" expected_out="$2" expected_status="$3"
  shift 3
  "$selvik" "$name" $'First line of the message.\nSecond line.' Download Cancel Download \
    >"$work/out" 2>"$work/err" &
  local pid=$!
  local window
  window="$(timeout 20 xdotool search --sync --name "^$name\$" | head -n 1)"
  if [ -z "$window" ]; then
    echo "FAIL $name: no window appeared"; kill "$pid"; failures=$((failures + 1)); return
  fi
  xdotool windowfocus --sync "$window"
  for key in "$@"; do xdotool key --window "$window" "$key"; sleep 0.2; done
  local waited=0
  while kill -0 "$pid" 2>/dev/null && [ $waited -lt 100 ]; do sleep 0.1; waited=$((waited + 1)); done
  if kill -0 "$pid" 2>/dev/null; then
    echo "FAIL $name: still open after the keys"; kill "$pid"; failures=$((failures + 1)); return
  fi
  wait "$pid"
  local status=$?
  local out
  out="$(cat "$work/out")"
  if [ "$out" != "$expected_out" ] || [ "$status" -ne "$expected_status" ]; then
    echo "FAIL $name: printed '$out' with status $status, expected '$expected_out' with $expected_status"
    cat "$work/err"
    failures=$((failures + 1))
  else
    echo "ok   $name: '$out', status $status"
  fi
}

press "Return presses the default" "Download" 0 Return
press "Return after Tab still presses the default" "Download" 0 Tab Return
press "Space presses the focused button" "Cancel" 0 shift+Tab space
press "Escape answers nothing" "" 1 Escape

exit $((failures > 0))
