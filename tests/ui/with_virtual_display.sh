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
trap 'rm -rf "$runtime"' EXIT
# Xvfb takes its display by a lock file holding its process id, which
# decides between servers starting at once: a server that finds the display
# taken ends, and the next number is tried. Ours is up once the lock is its
# own and a client gets through. The waits have no bound of their own: a
# loaded machine may take long, and ctest's time-out ends a server that hangs.
# -noreset: a server resets when its last client leaves, and refuses clients
# meanwhile; the client that saw it up would leave Openbox to meet the reset.
display=150
xvfb_pid=
while [[ -z $xvfb_pid ]] && ((display < 250)); do
  while [[ -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
  Xvfb ":$display" -screen 0 "${size}x24" -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  until [[ $(tr -d ' ' 2>/dev/null <"/tmp/.X$display-lock") == "$xvfb_pid" ]] &&
    xprop -display ":$display" -root >/dev/null 2>&1; do
    kill -0 "$xvfb_pid" 2>/dev/null || { wait "$xvfb_pid" || true; xvfb_pid=; break; }
    sleep 0.05
  done
  [[ -n $xvfb_pid ]] || display=$((display + 1))
done
[[ -n $xvfb_pid ]] || { echo "Xvfb did not start"; exit 1; }
trap 'kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; rm -rf "$runtime"' EXIT
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$runtime" XDG_CONFIG_HOME="$runtime"
# Openbox with its own defaults; the command gets its process id (a test
# holds it still to play a slow window manager) and the file of its output,
# which tells why it ended if it ends before the command.
wm_log="$runtime/openbox.log"
openbox --sm-disable >"$wm_log" 2>&1 &
wm_pid=$!
wm_told=
wm_ended() {
  [[ -z $wm_told ]] || return 0
  wm_told=1
  local status=0
  wait "$wm_pid" 2>/dev/null || status=$?
  echo "openbox (process $wm_pid on display :$display) $1, exit status $status; its output:"
  cat "$wm_log"
}
trap 'kill -0 "$wm_pid" 2>/dev/null || wm_ended "ended before the command did"
      kill -CONT "$wm_pid" 2>/dev/null || true; kill "$wm_pid" 2>/dev/null || true
      kill "$xvfb_pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$runtime"' EXIT
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
  kill -0 "$wm_pid" 2>/dev/null || { wm_ended "did not start"; exit 1; }
  sleep 0.05
done
export QZ_WINDOW_MANAGER_PID=$wm_pid QZ_WINDOW_MANAGER_LOG=$wm_log
"$@"
