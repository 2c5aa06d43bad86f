#!/usr/bin/env bash
# Sets up, builds and runs every test: the address and undefined-behaviour
# sanitizer build, then the thread sanitizer build, then the plain build.
# VD_QUICK=1 runs the plain build only.
#
# Every build's tests run, whatever an earlier build gave; the script ends
# with the list of every build that failed to compile and every test that
# failed, and exits 1 if there is any.
#
# A build's tests run while the next build compiles, which runs at a lower
# priority: the tests spend much of their time waiting on sockets, child
# programs and timers, and the compiler fills those gaps on CI's two cores.
# The plain build comes last because its tests are the quickest: the last
# tests are the only ones with no compile beside them.
#
# Everything the tests need is installed below, so a skipped test means a
# test that did not test what it claims: it counts as a failure
# (VD_NO_SKIPS=1). Only a run without root, which cannot run the tests that
# need another user, lets skips pass (they are listed as skipped).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --tests || exit 1

if [ -z "${VD_NO_SKIPS:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then export VD_NO_SKIPS=1; else export VD_NO_SKIPS=0; fi
fi

# Scheduling by session (autogroup) is off while the tests run, and back as
# it was at the end. On some kernels a session whose load keeps changing (a
# build, a test run) beside a busy program of the same session stops being
# charged for the processor it takes, and the programs of every other session
# (the assistant and the test peers each start one) wait seconds to minutes
# for a turn: past a call's probe time-out, for one. Scheduled one program at
# a time, every program at the same priority gets its share. Only root can
# change it.
autogroup=/proc/sys/kernel/sched_autogroup_enabled
if [ "$(id -u)" -eq 0 ] && [ -r "$autogroup" ]; then
  autogroup_was=$(cat "$autogroup")
  if [ "$autogroup_was" != 0 ] && echo 0 2>/dev/null >"$autogroup"; then
    trap 'echo "$autogroup_was" 2>/dev/null >"$autogroup" || true' EXIT
  fi
fi

failures=()

# Warnings are errors in every build.
build() {
  local dir=$1; shift
  if ! nice -n "${nice_level:-0}" "$root/scripts/build.sh" "$dir" "$@" -DCMAKE_CXX_FLAGS=-Werror; then
    failures+=("$(basename "$dir"): the build failed")
    return 1
  fi
}

# Runs a build's tests in the background; collect() waits for them, shows
# their output and adds the failed tests to the list.
tests_pid=
tests_dir=
start_tests() {
  tests_dir=$1
  (
    cd "$1" && ctest --output-on-failure --parallel "$(nproc)" --timeout 600 >ctest.log 2>&1
    status=$?
    restore_priority
    exit "$status"
  ) &
  tests_pid=$!
}
# Once a build's tests are over, the build compiling beside them has no
# reason to yield: it and its compilers get the usual priority back (which
# only root may give). Other work on a busy machine would otherwise leave it
# a tenth of the processors for as long as it compiles.
restore_priority() {
  local pids=$$ all=()
  while [ -n "$pids" ]; do
    all+=($pids)
    pids=$(for pid in $pids; do pgrep -P "$pid"; done)
  done
  renice -n 0 -p "${all[@]}" >/dev/null 2>&1 || true
}
collect() {
  [ -n "$tests_pid" ] || return 0
  local status=0 name
  wait "$tests_pid" || status=$?
  cat "$tests_dir/ctest.log"
  name=$(basename "$tests_dir")
  if [ "$status" -ne 0 ]; then
    local listed
    # ctest's summary names each test that failed, timed out or was skipped.
    listed=$(awk '/^The following tests (FAILED|did not run):/ { summary = 1; next }
                  summary && /^[[:space:]]+[0-9]+ - / { sub(/^[[:space:]]+[0-9]+ - /, ""); print }' \
             "$tests_dir/ctest.log")
    if [ -n "$listed" ]; then
      while IFS= read -r line; do failures+=("$name: $line"); done <<<"$listed"
    else
      failures+=("$name: ctest ended with status $status")
    fi
  fi
  tests_pid=
}

# Line tables only (-g1): stack traces keep their files and lines, and the
# builds take a third of the time that full debug information costs.
plain() {
  build "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
}
# The sanitizer builds compile with clang, in half the time GCC takes with
# the same sanitizers; the plain build stays with GCC, the compiler a user's
# build uses.
sanitized() {
  local dir=$1 sanitizers=$2
  CC=clang CXX=clang++ build "$root/build/$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DVD_SANITIZE="$sanitizers" -DVD_BUILD_BENCH=OFF
}

if [ "${VD_QUICK:-0}" != 1 ]; then
  sanitized asan address,undefined && start_tests "$root/build/asan"
  nice_level=10 sanitized tsan thread
  tsan_built=$?
  collect
  [ "$tsan_built" -eq 0 ] && start_tests "$root/build/tsan"
  nice_level=10 plain
  plain_built=$?
  collect
else
  plain
  plain_built=$?
fi
[ "$plain_built" -eq 0 ] && start_tests "$root/build/release"
collect

echo
if [ ${#failures[@]} -eq 0 ]; then
  echo "test.sh: every build compiled and every test passed"
  exit 0
fi
echo "test.sh: ${#failures[@]} failure(s):"
printf '  %s\n' "${failures[@]}"
exit 1
