#!/usr/bin/env bash
# Remakes the README's pictures in docs/images/: the windows of the three
# builds on a virtual display (Xvfb), driven against a simulated device (LAN
# on 127.0.0.240, USB on umockdev's test bed) by tests/ui/screenshots.cpp.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Only the pictures need a virtual display and a font.
"$root/scripts/setup.sh" xvfb fonts-dejavu-core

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
runtime=$(mktemp -d)
trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -rf "$runtime"' EXIT
for _ in $(seq 100); do
  [[ -e /tmp/.X11-unix/X$display ]] && break
  kill -0 "$xvfb_pid" || { echo "Xvfb did not start" >&2; exit 1; }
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
