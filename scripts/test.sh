#!/usr/bin/env bash
# Sets up the machine, builds the program and runs the whole test suite: each
# fuzz target for a bounded time, the thread-heavy tests under ThreadSanitizer,
# and last every test under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/setup.sh"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

echo "== The program builds"
"$root/scripts/build.sh" build-release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_BUILD_TESTS=OFF \
  -DQZ_WERROR=ON -DQZ_UI_EDITION=customer

echo "== libFuzzer"
CC=clang-14 CXX=clang++-14 "$root/scripts/build.sh" build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQZ_SANITIZE=ON -DQZ_BUILD_FUZZERS=ON -DQZ_BUILD_TESTS=OFF -DQZ_BUILD_UI=OFF
(cd "$root/build-fuzz" && ctest --output-on-failure --parallel "$jobs" -L fuzz --no-tests=ignore)

echo "== ThreadSanitizer"
# With the windows: the journeys through them run here too, headless.
"$root/scripts/build.sh" build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_TSAN=ON
(cd "$root/build-tsan" &&
  TSAN_OPTIONS="suppressions=$root/tests/support/tsan.supp ${TSAN_OPTIONS:-}" \
  ctest --output-on-failure --parallel "$jobs" --timeout 300 \
  --no-tests=ignore)

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
# Every test, the windows' on Qt's offscreen platform.
"$root/scripts/build.sh" build-test -DCMAKE_BUILD_TYPE=Debug -DQZ_SANITIZE=ON -DQZ_WERROR=ON
(cd "$root/build-test" && ctest --output-on-failure --parallel "$jobs" --timeout 300)
