#!/usr/bin/env bash
# Each script of scripts/ asked for --help (or -h) prints its usage on
# standard output and ends with status 0, having done nothing else; test.sh
# and build.sh called wrongly print it on standard error and end with 2. The
# scripts run in a copy of the tree, with stand-ins on PATH for every tool
# they would set up, build or run with, each of which notes that it was
# called.
#
#   help_check.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
. "$(dirname "$0")/check_support.sh"

tree=$work/tree
mkdir -p "$tree/scripts" "$work/bin"
cp "$source_dir"/scripts/*.sh "$tree/scripts/"
# Every package counts as installed, so that a set-up that runs goes on to
# what comes after it.
for tool in apt-get cmake ctest dpkg-query ninja sudo; do
  cat >"$work/bin/$tool" <<'EOF'
#!/usr/bin/env bash
echo "$(basename "$0") $*" >>"$CHECK_WORK/calls"
[ "$(basename "$0")" != dpkg-query ] || printf 'install ok installed'
EOF
  chmod +x "$work/bin/$tool"
done

# run NAME SCRIPT ARGUMENT...: the script's standard output in $work/NAME.out,
# its standard error in $work/NAME.err, its exit status in $status.
status=0
run() {
  local name=$1 script=$2
  shift 2
  rm -f "$work/calls"
  rm -rf "$tree/build"
  (cd "$tree" && env -u VD_QUICK PATH="$work/bin:$PATH" CHECK_WORK="$work" HOME="$work/home" VD_SETUP_ROOT="$work/system" \
    "$tree/scripts/$script" "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err")
  status=$?
}
# did_nothing NAME: no tool was called, no build was made.
did_nothing() {
  [ ! -e "$work/calls" ] || fail "$1: called $(head -n 3 "$work/calls" | tr '\n' ';')..."
  [ ! -e "$tree/build" ] || fail "$1: made $tree/build"
}

for script in test build run setup install; do
  for option in --help -h; do
    name="$script $option"
    run "$name" "$script.sh" "$option"
    [ "$status" -eq 0 ] || fail "$name: exit status $status"
    head -n 1 "$work/$name.out" | grep -q "^usage: $script\.sh" ||
      fail "$name: no usage: $(cat "$work/$name.out" "$work/$name.err")"
    [ ! -s "$work/$name.err" ] || fail "$name: on standard error: $(cat "$work/$name.err")"
    did_nothing "$name"
  done
done

for call in "test.sh --tests" "test.sh --help extra" "build.sh" "build.sh --target"; do
  read -r script arguments <<<"$call"
  # shellcheck disable=SC2086
  run "$call" "$script" $arguments
  [ "$status" -eq 2 ] || fail "$call: exit status $status, not 2"
  head -n 1 "$work/$call.err" | grep -q "^usage: $script" ||
    fail "$call: no usage on standard error: $(cat "$work/$call.out" "$work/$call.err")"
  did_nothing "$call"
done

finish "every script prints its usage when asked, and does nothing else"
