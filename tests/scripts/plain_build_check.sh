#!/usr/bin/env bash
# A plain configure of the tree (cmake -S . -B DIR, what a user who builds it
# by hand starts with) compiles nothing that reads the settings only the
# tests use (VD_TEST_SETTINGS: shortened connection time limits, a local
# server kept in its starter's session); scripts/test.sh asks for them.
#
#   plain_build_check.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
. "$(dirname "$0")/check_support.sh"
if ! cmake -S "$source_dir" -B "$work" -G Ninja >"$work/configure.log" 2>&1; then
  cat "$work/configure.log"
  fail "the plain configure failed"
elif grep 'VD_TEST_SETTINGS' "$work/compile_commands.json"; then
  fail "a plain build compiles the tests' settings (the commands above)"
fi
finish "a plain build compiles none of the tests' settings"
