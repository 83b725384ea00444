#!/usr/bin/env bash
# bitmorph --dialog in a real X window (Xvfb): the user's choice comes back as the request's
# parameters, and closing the dialog any other way cancels the run.
#  1. Tab, Tab (to the scroll bar), Right, Right, back to Apply, Space: the preset saved with
#     --save-settings holds FilteringIterationsLimit 3 (scroll position 2 is three dilations).
#  2. Tab (to Cancel), Space: bitmorph stops with status 3 (cancelled) and writes no preset.
# Exits 77 (skipped) where Xvfb or xdotool is missing or Xvfb cannot start.
# Usage: dialog_xvfb_test.sh <bitmorph binary>
set -uo pipefail
host=${1:?bitmorph binary}
command -v Xvfb >/dev/null && command -v xdotool >/dev/null || { echo "no Xvfb or xdotool"; exit 77; }

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.05; done
[[ -s "$work/display" ]] || { echo "Xvfb did not start"; exit 77; }
export DISPLAY=":$(head -n 1 "$work/display")"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
export XDG_RUNTIME_DIR="$work"

# Runs bitmorph --dialog, types `keys` into its window, and leaves its status in $status.
run_dialog() {
  local preset=$1
  shift
  "$host" --dialog --save-settings "$preset" >"$work/out" 2>&1 &
  local pid=$! window=""
  for _ in $(seq 200); do
    window=$(xdotool search --name "Kiterjed" 2>/dev/null | head -n 1)
    [[ -n "$window" ]] && break
    sleep 0.05
  done
  if [[ -z "$window" ]]; then
    kill "$pid" 2>/dev/null
    echo "FAIL: the dialog did not appear"; cat "$work/out"; exit 1
  fi
  xdotool windowfocus --sync "$window"
  xdotool key --clearmodifiers "$@"
  for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    echo "FAIL: the dialog did not close"; exit 1
  fi
  wait "$pid"
  status=$?
}

run_dialog "$work/applied.xml" Tab Tab Right Right shift+Tab shift+Tab space
[[ $status -eq 0 ]] || { echo "FAIL: Apply gave status $status"; cat "$work/out"; exit 1; }
grep -q "<FilteringIterationsLimit>3</FilteringIterationsLimit>" "$work/applied.xml" ||
  { echo "FAIL: preset after Apply:"; cat "$work/applied.xml"; exit 1; }
grep -q "<Alternating>0</Alternating>" "$work/applied.xml" ||
  { echo "FAIL: Alternating after Apply:"; cat "$work/applied.xml"; exit 1; }

run_dialog "$work/cancelled.xml" Tab space
[[ $status -eq 3 ]] || { echo "FAIL: Cancel gave status $status"; cat "$work/out"; exit 1; }
[[ ! -e "$work/cancelled.xml" ]] || { echo "FAIL: Cancel wrote a preset"; exit 1; }

echo "dialog under Xvfb: Apply returned the chosen parameters, Cancel cancelled"
