#!/usr/bin/env bash
# The worker's dialog through the real selvik on an X display, answered with
# key presses:  xvfb-run -a applescript_under_xvfb.sh PROBE SELVIK
set -uo pipefail
probe="$1" selvik="$2"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
failures=0

# answer NAME EXPECTED KEYS...: the worker asks, the keys answer.
answer() {
  local name="$1" expected="$2"
  shift 2
  "$probe" "$selvik" "$name" Download Cancel Download >"$out" 2>&1 &
  local pid=$!
  local window
  window="$(timeout 20 xdotool search --sync --name "^$name\$" | head -n 1)"
  if [ -n "$window" ]; then
    xdotool windowfocus --sync "$window"
    for key in "$@"; do xdotool key --window "$window" "$key"; sleep 0.2; done
  fi
  local waited=0
  while kill -0 "$pid" 2>/dev/null && [ $waited -lt 100 ]; do sleep 0.1; waited=$((waited + 1)); done
  kill "$pid" 2>/dev/null
  wait "$pid"
  if [ "$(cat "$out")" != "[$expected]" ]; then
    echo "FAIL $name: the worker read '$(cat "$out")', expected '[$expected]'"
    failures=$((failures + 1))
  else
    echo "ok   $name: [$expected]"
  fi
}

answer "Return gives the default" Download Return
answer "The other button" Cancel shift+Tab space
answer "Escape gives the empty answer" "" Escape
exit $((failures > 0))
