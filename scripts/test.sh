#!/usr/bin/env bash
# Sets up, builds and runs every test: the address and undefined-behaviour
# sanitizer build, then the thread sanitizer build, then the plain build; the
# libFuzzer targets build on their own (build/fuzz-tsan, thread sanitizer) and
# each runs a few hundred inputs. VD_QUICK=1 runs the plain build only.
#
# What it changes on the machine: scripts/setup.sh --tests installs the
# Debian packages the tests need (see there: no service of theirs is started
# or enabled); the builds go to build/ of this tree. Nothing else.
#
# Every build's tests run, whatever an earlier build gave; the script ends
# with the list of the tests that were skipped (with their reasons), then of
# every build that failed to compile and every test that failed, and exits 1
# if there is any failure.
#
# A build's tests run while the next build compiles, which runs at a lower
# priority when root runs this (below): the tests spend much of their time waiting on sockets, child
# programs and timers, and the compiler fills those gaps on CI's two cores.
# The plain build comes last because its tests are the quickest: the last
# tests are the only ones with no compile beside them.
#
# Everything the tests need is installed below, so a skipped test means a
# test that did not test what it claims: it counts as a failure
# (VD_NO_SKIPS=1). Only a run without root, which cannot run the tests that
# need another user, lets skips pass (they are listed apart).
#
# The builds have the settings that only the tests use (VD_TEST_SETTINGS):
# among them, the programs a test starts stay in the test run's session
# (cmake/VdSuiteTestsDiscover.cmake), so that a kernel that schedules by
# session (autogroup) schedules them one by one, like every other program of
# the run, rather than each session as one beside the whole run.
set -uo pipefail
usage() {
  echo "usage: test.sh"
  echo "Installs the packages the tests need (scripts/setup.sh --tests), builds the sanitizer builds,"
  echo "the fuzz targets and the plain build into build/ of this tree and runs every test."
  echo "  VD_QUICK=1      the plain build alone"
  echo "  VD_NO_SKIPS=1   a skipped test counts as a failure (the default when run as root)"
}
case "$#:${1:-}" in
  0:) ;;
  1:--help | 1:-h) usage; exit 0 ;;
  *) usage >&2; exit 2 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --tests || exit 1

if [ -z "${VD_NO_SKIPS:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then export VD_NO_SKIPS=1; else export VD_NO_SKIPS=0; fi
fi

failures=()
skips=()

# The priority the command was started with (nice -n 10 test.sh: 10): its
# builds and tests run at it, and a later build yields from it (later_nice).
start_nice=$(nice)
# What the command and the tests running in the background share: a lock
# that orders a later build's start against the end of the tests beside it,
# and the mark that those tests have ended.
run_state=$(mktemp -d) || exit 1
trap 'rm -rf "$run_state"' EXIT
priority_lock=$run_state/priority.lock
tests_ended=$run_state/tests-ended

# Warnings are errors in every build. later=1: a later build, which yields
# while tests run beside it (later_nice). Its priority is chosen, and it is
# started, under the priority lock: tests that end meanwhile give it back its
# priority (restore_priority) either after it is started, or before it is
# chosen, which then sees them ended.
build() {
  local dir=$1 level=0 lock pid status
  shift
  exec {lock}>>"$priority_lock"
  flock "$lock"
  [ "${later:-0}" = 1 ] && level=$(later_nice)
  nice -n "$level" "$root/scripts/build.sh" "$dir" "$@" -DCMAKE_CXX_FLAGS=-Werror -DVD_TEST_SETTINGS=ON {lock}>&- &
  pid=$!
  flock -u "$lock"
  exec {lock}>&-
  wait "$pid"
  status=$?
  if [ "$status" -ne 0 ]; then
    failures+=("$(basename "$dir"): the build failed")
    return 1
  fi
}

# Runs a build's tests in the background (further arguments go to ctest);
# collect() waits for them, shows their output and adds the failed and the
# skipped tests to the lists. Each test has a time limit of its own, which
# covers the tests' hang limit for each of its cases (cmake/VdSuiteTests.cmake)
# and which ctest keeps over --timeout: that applies only to a test left
# without one.
tests_pid=
tests_dir=
start_tests() {
  tests_dir=$1; shift
  rm -f "$tests_ended"
  (
    cd "$tests_dir" && ctest --output-on-failure --parallel "$(nproc)" --timeout 600 "$@" >ctest.log 2>&1
    status=$?
    restore_priority
    exit "$status"
  ) &
  tests_pid=$!
}
# Once a build's tests are over, the build compiling beside them has no
# reason to yield: it and its compilers get back the priority the command
# was started with (which only root may give). Other work on a busy machine
# would otherwise leave it a tenth of the processors for as long as it
# compiles. The walk through the command's processes is made again until it
# finds none left at another priority: a compiler started during a walk, by
# a process the walk has not reached yet, is found by the next. Under the
# priority lock, with the tests marked as ended, so that no later build
# starts yielding meanwhile.
restore_priority() {
  local lock pids all others previous=
  exec {lock}>>"$priority_lock"
  flock "$lock"
  : >"$tests_ended"
  while :; do
    pids=$$ all=()
    while [ -n "$pids" ]; do
      all+=($pids)
      pids=$(for pid in $pids; do pgrep -P "$pid"; done)
    done
    others=$(ps -o pid=,ni= -p "$(IFS=,; echo "${all[*]}")" 2>/dev/null |
      awk -v start="$start_nice" '$2 != start { print $1 }')
    # None left, or the same ones again: those cannot be changed.
    [ -n "$others" ] && [ "$others" != "$previous" ] || break
    renice -n "$start_nice" -p $others >/dev/null 2>&1
    previous=$others
  done
  flock -u "$lock"
  exec {lock}>&-
}
# ctest's summary names each test that failed or timed out ("The following
# tests FAILED:") and each that was skipped ("did not run", "(Skipped)");
# each skipped test program names its skipped tests and their reasons in
# lines of its own ("skipped: Suite.Test: reason", tests/support/test_main.cpp),
# which ctest keeps in Testing/Temporary/LastTest.log.
collect() {
  [ -n "$tests_pid" ] || return 0
  local status=0 name line listed=0 reasons
  wait "$tests_pid" || status=$?
  cat "$tests_dir/ctest.log"
  name=$(basename "$tests_dir")
  while IFS=$'\t' read -r kind line; do
    listed=1
    if [ "$kind" = skipped ] && [ "$VD_NO_SKIPS" != 1 ]; then
      reasons=$(awk -v test="${line% (Skipped)}" '
        /^[0-9]+\/[0-9]+ Test: / { current = substr($0, index($0, "Test: ") + 6) }
        current == test && /^skipped: / { print "    " substr($0, 10) }' \
        "$tests_dir/Testing/Temporary/LastTest.log" 2>/dev/null)
      skips+=("$name: $line${reasons:+$'\n'$reasons}")
    else
      failures+=("$name: $line")
    fi
  done < <(awk '/^The following tests FAILED:/ { section = "failed"; next }
                /^The following tests did not run:/ { section = "notrun"; next }
                /^[^[:space:]]/ { section = "" }
                section && /^[[:space:]]+[0-9]+ - / {
                  sub(/^[[:space:]]+[0-9]+ - /, "")
                  print (section == "notrun" && / \(Skipped\)$/ ? "skipped" : "failed") "\t" $0
                }' "$tests_dir/ctest.log")
  if [ "$status" -ne 0 ] && [ "$listed" = 0 ]; then
    failures+=("$name: ctest ended with status $status")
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
  local dir=$1 sanitizers=$2; shift 2
  CC=clang CXX=clang++ build "$root/build/$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DVD_SANITIZE="$sanitizers" -DVD_BUILD_BENCH=OFF "$@"
}
# The libFuzzer targets alone (target "fuzzers"), every library compiled
# with libFuzzer's coverage: what a long fuzzing run builds, here under the
# thread sanitizer, whose start a program with coverage must survive.
fuzzers() {
  sanitized fuzz-tsan thread -DVD_FUZZ=ON --target fuzzers
}

# How far below the command's own priority a later build starts (nice's
# -n, from the priority the command was started with): 10 only while a
# build's tests run beside it, and only where root runs this, who can give
# the build the command's priority back once they end (restore_priority). A
# build that yielded with no tests beside it, or that nobody can raise
# again, would yield for as long as it compiles: beside other work on a busy
# machine, a tenth of what it would get. Called under the priority lock.
later_nice() {
  if [ "$(id -u)" -eq 0 ] && [ -n "$tests_pid" ] && [ ! -e "$tests_ended" ]; then
    echo 10
  else
    echo 0
  fi
}

if [ "${VD_QUICK:-0}" != 1 ]; then
  sanitized asan address,undefined && start_tests "$root/build/asan"
  later=1 sanitized tsan thread
  tsan_built=$?
  collect
  [ "$tsan_built" -eq 0 ] && start_tests "$root/build/tsan"
  later=1 fuzzers
  fuzz_built=$?
  later=1 plain
  plain_built=$?
  collect
  [ "$fuzz_built" -eq 0 ] && start_tests "$root/build/fuzz-tsan" -L '^fuzz$'
  collect
else
  plain
  plain_built=$?
fi
[ "$plain_built" -eq 0 ] && start_tests "$root/build/release"
collect

echo
if [ ${#skips[@]} -gt 0 ]; then
  echo "test.sh: ${#skips[@]} test(s) skipped, which a run without root allows (VD_NO_SKIPS=$VD_NO_SKIPS):"
  printf '  %s\n' "${skips[@]}"
fi
if [ ${#failures[@]} -eq 0 ]; then
  if [ ${#skips[@]} -eq 0 ]; then
    echo "test.sh: every build compiled and every test passed"
  else
    echo "test.sh: every build compiled and every test that ran passed"
  fi
  exit 0
fi
echo "test.sh: ${#failures[@]} failure(s):"
printf '  %s\n' "${failures[@]}"
exit 1
