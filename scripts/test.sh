#!/usr/bin/env bash
# Sets up, builds and runs every test: the plain build, then the address and
# undefined-behaviour sanitizer build, then the thread sanitizer build.
# VD_QUICK=1 runs the plain build only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

# Warnings are errors in every build.
run() {
  local dir=$1; shift
  "$root/scripts/build.sh" "$dir" "$@" -DCMAKE_CXX_FLAGS=-Werror
  (cd "$dir" && ctest --output-on-failure --parallel "$(nproc)" --timeout 300)
}

# Line tables only (-g1): stack traces keep their files and lines, and the
# builds take a third of the time that full debug information costs.
run "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
if [ "${VD_QUICK:-0}" != 1 ]; then
  run "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DVD_SANITIZE=address,undefined -DVD_BUILD_BENCH=OFF
  run "$root/build/tsan" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DVD_SANITIZE=thread -DVD_BUILD_BENCH=OFF
fi
