# shellcheck shell=bash
# Sourced by the checks in this folder, after `set -uo pipefail`: a work
# folder ($work) removed at the end, fail() to report a failed expectation
# and go on, and finish() to end with the verdict.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}
# finish TEXT: says TEXT when nothing failed; exits 1 when something did.
finish() {
  [ "$failed" -eq 0 ] && echo "$1"
  exit "$failed"
}
