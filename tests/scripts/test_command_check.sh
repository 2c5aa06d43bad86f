#!/usr/bin/env bash
# scripts/test.sh run on a tree of stand-ins: a set-up and a build.sh that
# only say what they were asked, and a ctest on PATH that prints what each
# case gives for the build it runs in (its summary, and the skip reasons in
# Testing/Temporary/LastTest.log). Checks that every build is made with
# warnings as errors and the tests' settings, that every build's tests run
# whatever the others gave, that every failure is listed, that skips are
# listed apart with their reasons where skips are allowed (VD_NO_SKIPS=0) and
# as failures where not, that the run leaves the kernel's scheduling by
# session as it was, and that a run started at a lower priority keeps it.
#
#   test_command_check.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
. "$(dirname "$0")/check_support.sh"

tree=$work/tree
mkdir -p "$tree/scripts" "$work/bin"
cp "$source_dir/scripts/test.sh" "$tree/scripts/test.sh"
cat >"$tree/scripts/setup.sh" <<'EOF'
#!/usr/bin/env bash
echo "setup $*" >>"$CHECK_WORK/calls"
EOF
# A build named in $CHECK_WORK/broken fails to compile. Each build and
# each ctest writes the priority it runs at into $CHECK_WORK/priorities.
# With $CHECK_WORK/case/yield (run as root), the tsan build, which starts
# while the asan tests run, has those tests wait until it has started, and
# it waits until its priority is given back (the asan tests ended), then
# writes the priority it goes on at.
cat >"$tree/scripts/build.sh" <<'EOF'
#!/usr/bin/env bash
dir=$1; shift
name=$(basename "$dir")
echo "build $name $*" >>"$CHECK_WORK/calls"
start=$(nice)
echo "build $name starts at $start" >>"$CHECK_WORK/priorities"
if [ "$name" = tsan ] && [ -e "$CHECK_WORK/case/yield" ]; then
  : >"$CHECK_WORK/tsan-started"
  for _ in $(seq 3000); do [ "$(nice)" != "$start" ] && break; sleep 0.1; done
  echo "build $name goes on at $(nice)" >>"$CHECK_WORK/priorities"
fi
mkdir -p "$dir"
! grep -qxF "$name" "$CHECK_WORK/broken"
EOF
cat >"$work/bin/ctest" <<'EOF'
#!/usr/bin/env bash
name=$(basename "$PWD")
echo "ctest $name $*" >>"$CHECK_WORK/calls"
echo "ctest $name at $(nice)" >>"$CHECK_WORK/priorities"
if [ "$name" = asan ] && [ -e "$CHECK_WORK/case/yield" ]; then
  for _ in $(seq 3000); do [ -e "$CHECK_WORK/tsan-started" ] && break; sleep 0.1; done
fi
cat /proc/sys/kernel/sched_autogroup_enabled >>"$CHECK_WORK/autogroup" 2>/dev/null
mkdir -p Testing/Temporary
cp "$CHECK_WORK/case/$name.lasttest" Testing/Temporary/LastTest.log 2>/dev/null
cat "$CHECK_WORK/case/$name.out" 2>/dev/null
exit "$(cat "$CHECK_WORK/case/$name.status" 2>/dev/null || echo 0)"
EOF
chmod +x "$tree/scripts/"*.sh "$work/bin/ctest"

# result BUILD STATUS [FAILED_LINE...] [-- NOT_RUN_LINE...]: what ctest says
# in BUILD: a line of its own, then ctest's summary of the failed tests and
# of those that did not run ("12 - cpi:Suite (Skipped)").
result() {
  local build=$1 status=$2 section=failed
  shift 2
  local failed_lines=() not_run=()
  for line in "$@"; do
    if [ "$line" = -- ]; then section=notrun; continue; fi
    if [ "$section" = failed ]; then failed_lines+=("$line"); else not_run+=("$line"); fi
  done
  {
    echo "tests of $build ran"
    if [ ${#not_run[@]} -gt 0 ]; then
      echo "The following tests did not run:"
      printf '\t%s\n' "${not_run[@]}"
      echo
    fi
    if [ ${#failed_lines[@]} -gt 0 ]; then
      echo "The following tests FAILED:"
      printf '\t%s\n' "${failed_lines[@]}"
      echo "Errors while running CTest"
    fi
  } >"$work/case/$build.out"
  echo "$status" >"$work/case/$build.status"
}
# lasttest BUILD TEST LINE...: the test's output lines in LastTest.log.
lasttest() {
  local build=$1 test=$2
  shift 2
  {
    echo "3/9 Testing: $test"
    echo "3/9 Test: $test"
    echo "Output:"
    printf '%s\n' "[ RUN      ] Other.Test" "$@"
    echo "<end of output>"
    echo "Test Skipped."
    echo "4/9 Test: other:Suite"
    echo "skipped: Unrelated.Test: another test's reason"
  } >>"$work/case/$build.lasttest"
}

# run NAME [VARIABLE=VALUE...]: runs test.sh with the case made in
# $work/case; its output in $work/NAME.out, its exit status in $status.
status=0
run() {
  local name=$1
  shift
  rm -f "$work/calls" "$work/autogroup" "$work/priorities" "$work/tsan-started"
  rm -rf "$tree/build"
  env -u VD_QUICK PATH="$work/bin:$PATH" CHECK_WORK="$work" VD_NO_SKIPS=0 "$@" nice -n "${nice_by:-0}" \
    "$tree/scripts/test.sh" >"$work/$name.out" 2>&1
  status=$?
}
# summary NAME: test.sh's closing lines.
summary() { sed -n '/^test\.sh: /,$p' "$work/$1.out"; }
expect_summary() {
  local name=$1 expected=$2
  if [ "$(summary "$name")" != "$expected" ]; then
    fail "$name: the closing lines differ"
    echo "--- expected:"; echo "$expected"
    echo "--- got (whole output):"; cat "$work/$name.out"
  fi
}
expect_status() {
  [ "$status" -eq "$2" ] || fail "$1: exit status $status, not $2"
}
# tests_ran NAME BUILD...: ctest ran once in each build, in no other.
tests_ran() {
  local name=$1
  shift
  local got expected
  got=$(sed -n 's/^ctest \([^ ]*\).*/\1/p' "$work/calls" | sort | tr '\n' ' ')
  expected=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  [ "$got" = "$expected" ] || fail "$name: ctest ran in: $got; expected: $expected"
}

new_case() {
  rm -rf "$work/case"
  mkdir -p "$work/case"
  : >"$work/broken"
}

# ---- Every build passes.
new_case
for build in asan tsan fuzz-tsan release; do result "$build" 0; done
before=$(cat /proc/sys/kernel/sched_autogroup_enabled 2>/dev/null)
run all-pass
expect_status all-pass 0
expect_summary all-pass "test.sh: every build compiled and every test passed"
tests_ran all-pass asan tsan fuzz-tsan release
grep -qx 'setup --tests' "$work/calls" || fail "all-pass: the set-up was not asked for the tests' packages"
while read -r word build options; do
  [ "$word" = build ] || continue
  case " $options " in *" -DCMAKE_CXX_FLAGS=-Werror "*) ;; *) fail "all-pass: $build is built without -Werror" ;; esac
  case " $options " in *" -DVD_TEST_SETTINGS=ON "*) ;; *) fail "all-pass: $build is built without the tests' settings" ;; esac
done <"$work/calls"
grep -q '^build fuzz-tsan .*-DVD_FUZZ=ON.*--target fuzzers' "$work/calls" || fail "all-pass: the fuzz targets are not built"
grep -q '^ctest fuzz-tsan .*-L ^fuzz\$' "$work/calls" || fail "all-pass: the fuzz build runs more than its fuzz tests"
# What ctest saw while it ran: the scheduling by session as before the run.
if [ -n "$before" ]; then
  sort -u "$work/autogroup" | while read -r seen; do
    [ "$seen" = "$before" ] || fail "all-pass: scheduling by session was $seen during the run, $before before"
  done
fi

# ---- Failures, time-outs and skips in several builds.
mixed_case() {
  new_case
  result asan 8 "4 - cpi:Broken (Failed)" -- "7 - cpi:NeedsRoot (Skipped)"
  lasttest asan cpi:NeedsRoot "skipped: NeedsRoot.Bind: binding port 1 needs root" \
    "skipped: NeedsRoot.Other: another user is needed"
  result tsan 8 "2 - session:Slow (Timeout)" "5 - session:Crashes (SEGFAULT)"
  result fuzz-tsan 0
  result release 0 -- "9 - nm:Display (Skipped)"
  lasttest release nm:Display "skipped: Display.Windows: no display"
}
mixed_case
run mixed
expect_status mixed 1
expect_summary mixed "test.sh: 2 test(s) skipped, which a run without root allows (VD_NO_SKIPS=0):
  asan: cpi:NeedsRoot (Skipped)
    NeedsRoot.Bind: binding port 1 needs root
    NeedsRoot.Other: another user is needed
  release: nm:Display (Skipped)
    Display.Windows: no display
test.sh: 3 failure(s):
  asan: cpi:Broken (Failed)
  tsan: session:Slow (Timeout)
  tsan: session:Crashes (SEGFAULT)"
tests_ran mixed asan tsan fuzz-tsan release

# ---- The same where skips are failures.
mixed_case
run no-skips VD_NO_SKIPS=1
expect_status no-skips 1
expect_summary no-skips "test.sh: 5 failure(s):
  asan: cpi:NeedsRoot (Skipped)
  asan: cpi:Broken (Failed)
  tsan: session:Slow (Timeout)
  tsan: session:Crashes (SEGFAULT)
  release: nm:Display (Skipped)"

# ---- Skips alone pass where they are allowed.
new_case
for build in asan tsan fuzz-tsan; do result "$build" 0; done
result release 0 -- "9 - nm:Display (Skipped)"
lasttest release nm:Display "skipped: Display.Windows: no display"
run skips-only
expect_status skips-only 0
expect_summary skips-only "test.sh: 1 test(s) skipped, which a run without root allows (VD_NO_SKIPS=0):
  release: nm:Display (Skipped)
    Display.Windows: no display
test.sh: every build compiled and every test that ran passed"

# ---- A build that fails to compile: the other builds' tests still run.
new_case
for build in asan fuzz-tsan release; do result "$build" 0; done
result tsan 8 "1 - never:Runs (Failed)"
echo tsan >"$work/broken"
run broken-build
expect_status broken-build 1
expect_summary broken-build "test.sh: 1 failure(s):
  tsan: the build failed"
tests_ran broken-build asan fuzz-tsan release

# ---- ctest that ends without naming a test (it crashed, or found none).
new_case
for build in asan tsan fuzz-tsan; do result "$build" 0; done
result release 2
run no-summary
expect_status no-summary 1
expect_summary no-summary "test.sh: 1 failure(s):
  release: ctest ended with status 2"

# ---- Started at a lower priority (nice -n 5): every build and every test
# runs at it, none above it. Run as root, a later build yields while tests
# run beside it (10 lower still) and gets the starting priority back, not
# the usual one, once they end.
new_case
for build in asan tsan fuzz-tsan release; do result "$build" 0; done
base=$(nice)
started=$((base + 5 > 19 ? 19 : base + 5))
yielding=$((base + 15 > 19 ? 19 : base + 15))
# A build can yield only where there is a lower priority left: started at
# 19 (this check run at 14 or more), it has none, and the tsan build would
# wait for a change of priority that never comes.
can_yield=0
[ "$(id -u)" -eq 0 ] && [ "$yielding" -ne "$started" ] && can_yield=1
[ "$can_yield" = 1 ] && : >"$work/case/yield"
nice_by=5 run niced
expect_status niced 0
while read -r word name rest; do
  level=${rest##* }
  case "$word $level" in
    "build $started" | "ctest $started") ;;
    "build $yielding") [ "$(id -u)" -eq 0 ] || fail "niced: $name yields, though no one could give its priority back" ;;
    *) fail "niced: $word $name ran at priority $level, not $started (or $yielding while tests run beside)" ;;
  esac
done < <(grep -v ' goes on at ' "$work/priorities")
if [ "$can_yield" = 1 ]; then
  grep -qx "build tsan starts at $yielding" "$work/priorities" ||
    fail "niced: the tsan build did not yield beside the asan tests: $(grep 'build tsan' "$work/priorities")"
  grep -qx "build tsan goes on at $started" "$work/priorities" ||
    fail "niced: once the asan tests ended the tsan build went on at another priority than the start's: $(grep 'build tsan' "$work/priorities")"
fi

# ---- VD_QUICK=1: the plain build alone.
new_case
result release 0
run quick VD_QUICK=1
expect_status quick 0
tests_ran quick release
[ "$(grep -c '^build ' "$work/calls")" -eq 1 ] || fail "quick: more than the plain build was built"

finish "test.sh on a tree of stand-ins: every case as expected"
