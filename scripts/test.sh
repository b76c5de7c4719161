#!/usr/bin/env bash
# Sets up the machine, builds the program and runs the whole test suite: each
# fuzz target for a bounded time, the thread-heavy tests under ThreadSanitizer,
# and last every test under AddressSanitizer and UndefinedBehaviorSanitizer.
# Each stage ends with its elapsed and CPU seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
# The tests mostly wait (for sockets, time-outs and other threads): at least six
# at a time keep a small machine's cores busy; more than one per core would only
# crowd the time-outs of the road and journey tests. The fuzz targets use their
# core whole.
test_jobs=$((jobs < 6 ? 6 : jobs))
"$root/scripts/setup.sh"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

TIMEFORMAT='   %0R s elapsed, %0U s user + %0S s system CPU'
start=$SECONDS
# The test trees link with lld: their executables carry the sanitizers'
# runtime and debug information, which ld takes several times as long for.
test_tree=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)

echo "== The program builds"
time "$root/scripts/build.sh" build-release -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQZ_BUILD_TESTS=OFF -DQZ_WERROR=ON -DQZ_UI_EDITION=customer

echo "== libFuzzer"
time {
  CC=clang-14 CXX=clang++-14 "$root/scripts/build.sh" build-fuzz "${test_tree[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_SANITIZE=ON -DQZ_BUILD_FUZZERS=ON -DQZ_BUILD_TESTS=OFF \
    -DQZ_BUILD_UI=OFF
  (cd "$root/build-fuzz" && ctest --output-on-failure --parallel "$jobs" -L fuzz --no-tests=ignore)
}

echo "== ThreadSanitizer"
# With the windows: the journeys through them run here too, headless. -O1 and
# line tables (all that a report's stacks need) compile in about half the time
# of -O2 with full debug information, and leave every access checked.
time {
  "$root/scripts/build.sh" build-tsan "${test_tree[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DQZ_TSAN=ON
  (cd "$root/build-tsan" &&
    TSAN_OPTIONS="suppressions=$root/tests/support/tsan.supp ${TSAN_OPTIONS:-}" \
    ctest --output-on-failure --parallel "$test_jobs" --timeout 300 \
    --no-tests=ignore)
}

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
# Every test, the windows' on Qt's offscreen platform.
time {
  "$root/scripts/build.sh" build-test "${test_tree[@]}" -DCMAKE_BUILD_TYPE=Debug -DQZ_SANITIZE=ON \
    -DQZ_WERROR=ON
  (cd "$root/build-test" && ctest --output-on-failure --parallel "$test_jobs" --timeout 300)
}
echo "== All stages: $((SECONDS - start)) s"
