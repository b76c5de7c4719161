#!/usr/bin/env bash
# Remakes the README's pictures in docs/images/: the windows of the three
# builds on a virtual display (Xvfb) under a small window manager (Openbox),
# so that they show their caption and frame as a user sees them, driven
# against a simulated device (LAN on 127.0.0.240, USB on umockdev's test bed)
# by tests/ui/screenshots.cpp.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Only the pictures need a virtual display, a window manager and a font
# (xprop tells when the window manager has taken the display).
"$root/scripts/setup.sh" xvfb openbox x11-utils fonts-dejavu-core

# QZ_SHOTS_BUILD names another build tree to use as it is configured.
build="$root/${QZ_SHOTS_BUILD:-build-shots}"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --parallel "${QZ_JOBS:-$(nproc)}" --target ui_screenshots

# A display number nobody uses; the server is ended when the script ends.
display=90
while [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
wm_pid=
runtime=$(mktemp -d)
trap 'if [[ -n $wm_pid ]]; then kill "$wm_pid" 2>/dev/null || true; fi
      kill "$xvfb_pid" 2>/dev/null || true; rm -rf "$runtime"' EXIT
for _ in $(seq 100); do
  [[ -e /tmp/.X11-unix/X$display ]] && break
  kill -0 "$xvfb_pid" || { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
# Openbox with its own defaults, whatever the calling user has configured.
DISPLAY=":$display" XDG_CONFIG_HOME="$runtime" openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
for _ in $(seq 100); do
  DISPLAY=":$display" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  kill -0 "$wm_pid" || { echo "openbox did not start" >&2; exit 1; }
  sleep 0.1
done

mkdir -p "$root/docs/images"
for edition in customer expert fpga; do
  # In a sanitizer tree: Qt's D-Bus connection is only freed at process end.
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} \
    DISPLAY=":$display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$runtime" \
    LD_PRELOAD=libumockdev-preload.so.0 \
    "$build/tests/ui/ui_screenshots" "$edition" "$root/docs/images"
done
