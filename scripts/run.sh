#!/usr/bin/env bash
# Sets up the machine, builds the program and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# QZ_UI_EDITION=expert or QZ_UI_EDITION=fpga starts one of the other two builds.
"$root/scripts/build.sh" build-release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_BUILD_TESTS=OFF \
  -DQZ_UI_EDITION="${QZ_UI_EDITION:-customer}"
exec "$root/build-release/ui/QZ_VRX2_FirmwareUploader" "$@"
