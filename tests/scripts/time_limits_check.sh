#!/usr/bin/env bash
# ctest's time limits in the build this runs in: every test has one of its
# own, and it covers the build's limit of a case (the plain build's times the
# build's sanitizer factor, read here from tests/support/hang_limit.h and the
# build's VD_SANITIZE) for each case the test runs and one more: the
# cases of a suite's test (as its program lists them), the inputs of a fuzz
# run (-runs), one for any other test. ctest keeps a test's own limit over
# the --timeout that scripts/test.sh gives it.
#
#   time_limits_check.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build_dir=$2
. "$(dirname "$0")/check_support.sh"

constant() { sed -n "s/.*constexpr int k$1 = \([0-9]*\);.*/\1/p" "$source_dir/tests/support/hang_limit.h"; }
plain=$(constant PlainCaseLimitSeconds)
[ -n "$plain" ] || { fail "no kPlainCaseLimitSeconds in tests/support/hang_limit.h"; finish ""; }
sanitize=$(sed -n 's/^VD_SANITIZE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
case "$sanitize" in
  *thread*) factor=$(constant ThreadSanitizerFactor) ;;
  *address*) factor=$(constant AddressSanitizerFactor) ;;
  *) factor=1 ;;
esac
[ -n "$factor" ] || { fail "no sanitizer factor for $sanitize in tests/support/hang_limit.h"; finish ""; }
hang_limit=$((plain * factor))

# ctest's view of the build, from a copy of its test files: ctest writes its
# log where it runs, and the build's own is in use by the run this check is
# part of.
view=$work/view
(cd "$build_dir" && find . -name CTestTestfile.cmake) | while read -r file; do
  mkdir -p "$view/$(dirname "$file")"
  cp "$build_dir/$file" "$view/$file"
done
# The build's own limits: none given through the environment.
if ! (cd "$view" && env -u VD_HANG_LIMIT_SECONDS ctest --show-only=json-v1) >"$work/tests.json" 2>"$work/ctest.err"; then
  fail "ctest --show-only failed: $(cat "$work/ctest.err")"
  finish ""
fi

if ! python3 - "$work/tests.json" "$hang_limit" >"$work/verdict" 2>&1 <<'EOF'; then
import json, re, subprocess, sys

tests = json.load(open(sys.argv[1]))["tests"]
hang_limit = int(sys.argv[2])
listings = {}

def cases_of_suite(program, suite):
    if program not in listings:
        counts, current = {}, None
        listing = subprocess.run([program, "--gtest_list_tests"], capture_output=True, text=True, check=True).stdout
        for line in listing.splitlines():
            found = re.match(r"([^ #]+)\.( |$)", line)
            if found:
                current = found.group(1)
                counts[current] = 0
            elif line.startswith("  ") and not line.startswith("  DISABLED_") and current is not None:
                counts[current] += 1  # as the suites' tests count them: disabled cases do not run
        listings[program] = counts
    return listings[program].get(suite)

problems = []
if not tests:
    problems.append("ctest lists no tests")
for test in tests:
    name, command = test["name"], test.get("command", [])
    limit = next((p["value"] for p in test.get("properties", []) if p["name"] == "TIMEOUT"), None)
    if limit is None:
        problems.append(f"{name}: no time limit of its own (ctest --timeout would apply)")
        continue
    cases = 1
    suite = next((re.fullmatch(r"--gtest_filter=(.+)\.\*", a) for a in command if a.startswith("--gtest_filter=")), None)
    runs = next((re.fullmatch(r"-(?:runs|DVD_RUNS)=([0-9]+)", a) for a in command
                 if re.fullmatch(r"-(?:runs|DVD_RUNS)=([0-9]+)", a)), None)
    if suite:
        cases = cases_of_suite(command[0], suite.group(1))
        if cases is None:
            problems.append(f"{name}: {command[0]} lists no suite {suite.group(1)}")
            continue
    elif runs:
        cases = max(int(runs.group(1)), 1)
    if limit < (cases + 1) * hang_limit:
        problems.append(f"{name}: {cases} case(s) under a hang limit of {hang_limit} s each, "
                        f"but ctest ends it after {limit:g} s")
print("\n".join(problems))
sys.exit(1 if problems else 0)
EOF
  fail "time limits: $(cat "$work/verdict")"
fi

# ctest keeps a test's own limit over --timeout: the test with a limit of
# its own outlives --timeout; the one without is ended by it (which shows
# that --timeout was in force).
mkdir -p "$work/precedence"
cat >"$work/precedence/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(precedence NONE)
enable_testing()
add_test(NAME own COMMAND sleep 2)
set_tests_properties(own PROPERTIES TIMEOUT $hang_limit)
add_test(NAME default COMMAND sleep 2)
EOF
if ! cmake -S "$work/precedence" -B "$work/precedence/build" >"$work/precedence.log" 2>&1; then
  fail "the small project did not configure: $(cat "$work/precedence.log")"
else
  (cd "$work/precedence/build" && ctest --timeout 1) >"$work/precedence.log" 2>&1
  grep -q 'own \.\.\..*Passed' "$work/precedence.log" ||
    fail "ctest --timeout ended a test with a limit of its own: $(cat "$work/precedence.log")"
  grep -q 'default \.\.\..*Timeout' "$work/precedence.log" ||
    fail "ctest --timeout 1 did not end a test without a limit: $(cat "$work/precedence.log")"
fi

finish "every test has a time limit of its own that covers its cases' hang limits"
