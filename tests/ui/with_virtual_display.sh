#!/usr/bin/env bash
# Runs a command on a virtual display of its own (Xvfb, WIDTHxHEIGHT given
# as the first argument) under Openbox, and ends both when the command ends.
# Exit 77 (a skip) when Xvfb or Openbox is missing; scripts/setup.sh
# installs both.
set -euo pipefail
size=$1
shift
command -v Xvfb >/dev/null && command -v openbox >/dev/null && command -v xprop >/dev/null ||
  { echo "Xvfb, openbox or xprop missing"; exit 77; }
runtime=$(mktemp -d)
# The server takes the first free display itself (its lock file decides
# between servers starting at once) and writes its number when it is ready.
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$runtime/display" >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; rm -rf "$runtime"' EXIT
display=
for _ in $(seq 200); do
  display=$(head -n 1 "$runtime/display")
  [[ -n $display ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { echo "Xvfb did not start"; exit 1; }
  sleep 0.05
done
[[ -n $display ]] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$runtime" XDG_CONFIG_HOME="$runtime"
# Openbox with its own defaults; the command gets its process id (a test
# holds it still to play a slow window manager).
openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
trap 'kill -CONT "$wm_pid" 2>/dev/null || true; kill "$wm_pid" 2>/dev/null || true
      kill "$xvfb_pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$runtime"' EXIT
for _ in $(seq 200); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  kill -0 "$wm_pid" 2>/dev/null || { echo "openbox did not start"; exit 1; }
  sleep 0.05
done
export QZ_WINDOW_MANAGER_PID=$wm_pid
"$@"
