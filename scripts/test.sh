#!/usr/bin/env bash
# Sets up, builds and runs every test: the address and undefined-behaviour
# sanitizer build, then the thread sanitizer build, then the plain build.
# VD_QUICK=1 runs the plain build only.
# A build's tests run while the next build compiles, which runs at a lower
# priority: the tests spend much of their time waiting on sockets, child
# programs and timers, and the compiler fills those gaps on CI's two cores.
# The plain build comes last because its tests are the quickest: the last
# tests are the only ones with no compile beside them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --tests

# Warnings are errors in every build.
build() {
  local dir=$1; shift
  nice -n "${nice_level:-0}" "$root/scripts/build.sh" "$dir" "$@" -DCMAKE_CXX_FLAGS=-Werror
}

# Runs a build's tests in the background; collect() waits for them and shows
# their output.
tests_pid=
tests_log=
start_tests() {
  tests_log=$1/ctest.log
  (cd "$1" && ctest --output-on-failure --parallel "$(nproc)" --timeout 300 >"$tests_log" 2>&1) &
  tests_pid=$!
}
collect() {
  [ -n "$tests_pid" ] || return 0
  local status=0
  wait "$tests_pid" || status=$?
  cat "$tests_log"
  tests_pid=
  return "$status"
}
# A failed build still waits for the tests already running, and shows them.
trap 'collect || true' EXIT

# Line tables only (-g1): stack traces keep their files and lines, and the
# builds take a third of the time that full debug information costs.
plain() {
  build "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
}
if [ "${VD_QUICK:-0}" != 1 ]; then
  build "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DVD_SANITIZE=address,undefined -DVD_BUILD_BENCH=OFF
  start_tests "$root/build/asan"
  nice_level=10 build "$root/build/tsan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DVD_SANITIZE=thread -DVD_BUILD_BENCH=OFF
  collect
  start_tests "$root/build/tsan"
  nice_level=10 plain
  collect
else
  plain
fi
start_tests "$root/build/release"
collect
