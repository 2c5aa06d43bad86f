#!/usr/bin/env bash
# scripts/setup.sh run against stand-ins of dpkg-query, apt-get, update-rc.d,
# sudo and id, with VD_SETUP_ROOT for the system's folders: no service may start
# while packages install (the policy-rc.d that invoke-rc.d asks refuses), the
# machine's own policy-rc.d is back afterwards (also after a failed install,
# a stop by SIGTERM, and after a set-up that was killed before it put it
# back), and the SSH server is disabled when the set-up installed it, and
# only then. A policy-rc.d that is a link stays a link and nothing is written
# through it; a policy kept aside by a killed set-up is never put over one
# put in place since; a user other than root is told which packages are
# missing, and one without sudo, or whom sudo turns away, what to run as root.
#
#   setup_check.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
. "$(dirname "$0")/check_support.sh"

mkdir -p "$work/bin"
# Packages named in $CHECK_WORK/installed are installed.
cat >"$work/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
grep -qxF "${!#}" "$CHECK_WORK/installed" && printf 'install ok installed'
exit 0
EOF
# The install asks the policy, as a package's maintainer script would, and
# fails when $CHECK_WORK/install-fails exists; $CHECK_WORK/stop-setup names a
# signal that it sends the set-up while it installs.
cat >"$work/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "apt-get $*" >>"$CHECK_WORK/calls"
case " $* " in *" install "*) ;; *) exit 0 ;; esac
policy=$VD_SETUP_ROOT/usr/sbin/policy-rc.d
if [ -x "$policy" ]; then "$policy" ssh start; echo "policy $?" >>"$CHECK_WORK/calls"; else echo "policy none" >>"$CHECK_WORK/calls"; fi
[ ! -e "$CHECK_WORK/stop-setup" ] || kill -"$(cat "$CHECK_WORK/stop-setup")" "$PPID"
[ ! -e "$CHECK_WORK/install-fails" ]
EOF
cat >"$work/bin/update-rc.d" <<'EOF'
#!/usr/bin/env bash
echo "update-rc.d $*" >>"$CHECK_WORK/calls"
EOF
# sudo makes the command root, as far as `id -u` tells (CHECK_ROOT=0: an
# ordinary user, also when the check runs as root). CHECK_SUDO says what it
# asks first: "free" (the default) nothing; "password" the user's password,
# once (-v, or the first command), which is given right; "refused" the
# password, and then it turns the user away. Each time it asks, it notes
# "password asked" in $CHECK_WORK/sudo.
cat >"$work/bin/sudo" <<'EOF'
#!/usr/bin/env bash
mode=${CHECK_SUDO:-free}
if [ "$1" = -n ]; then
  shift
  if [ "$mode" != free ] && [ ! -e "$CHECK_WORK/sudo-validated" ]; then
    echo "sudo: a password is required" >&2
    exit 1
  fi
elif [ "$mode" != free ] && [ ! -e "$CHECK_WORK/sudo-validated" ]; then
  echo "password asked" >>"$CHECK_WORK/sudo"
  if [ "$mode" = refused ]; then
    echo "Sorry, user check may not run sudo on this machine." >&2
    exit 1
  fi
  touch "$CHECK_WORK/sudo-validated"
fi
[ "$1" != -v ] || exit 0
CHECK_ROOT=1 exec "$@"
EOF
cat >"$work/bin/id" <<'EOF'
#!/usr/bin/env bash
if [ "$*" = -u ]; then
  case "${CHECK_ROOT:-}" in 1) echo 0; exit 0 ;; 0) echo 1000; exit 0 ;; esac
fi
exec /usr/bin/id "$@"
EOF
chmod +x "$work/bin/"*
# A machine without sudo: the stand-ins but sudo, and what the set-up runs
# before it would call sudo.
mkdir "$work/no-sudo"
ln -s "$work/bin/dpkg-query" "$work/bin/id" "$(command -v bash)" "$(command -v grep)" "$work/no-sudo/"
cp "$source_dir/scripts/setup.sh" "$work/setup.sh"

system=$work/system
policy=$system/usr/sbin/policy-rc.d
machine_policy=$'#!/bin/sh\n# the machine\'s own\nexit 0'

# new_case [INSTALLED_PACKAGE...]: a machine with these packages and no
# policy-rc.d.
new_case() {
  rm -rf "$system" "$work/calls" "$work/install-fails" "$work/stop-setup" "$work/sudo" "$work/sudo-validated"
  mkdir -p "$system/usr/sbin"
  printf '%s\n' "$@" >"$work/installed"
  : >"$work/calls"
}
status=0
run() {
  env PATH="$work/bin:$PATH" CHECK_WORK="$work" VD_SETUP_ROOT="$system" "$work/setup.sh" "$@" \
    >"$work/out" 2>&1
  status=$?
}
calls() { grep -c "$1" "$work/calls"; }
# policy_is NAME CONTENT: the policy-rc.d is back as it was (none: absent),
# and nothing of the set-up's is left beside it.
policy_is() {
  if [ "$2" = none ]; then
    [ ! -e "$policy" ] || fail "$1: a policy-rc.d is left: $(cat "$policy")"
  else
    [ "$(cat "$policy" 2>/dev/null)" = "$2" ] || fail "$1: the machine's policy-rc.d is not back"
  fi
  [ -z "$(ls -A "$system/usr/sbin" | grep -vx policy-rc.d)" ] || fail "$1: left in sbin: $(ls -A "$system/usr/sbin")"
}

# ---- A machine without the packages or a policy of its own.
new_case
run --tests
[ "$status" -eq 0 ] || { fail "fresh: exit status $status"; cat "$work/out"; }
grep -q '^apt-get .*install .*openssh-server' "$work/calls" || fail "fresh: openssh-server was not installed"
[ "$(grep '^policy' "$work/calls")" = "policy 101" ] || fail "fresh: the install was let start services"
grep -qx 'update-rc.d ssh disable' "$work/calls" || fail "fresh: the SSH server was not disabled"
policy_is fresh none

# ---- The machine's own policy is kept aside and put back.
new_case
printf '%s\n' "$machine_policy" >"$policy"
chmod 755 "$policy"
run --tests
[ "$status" -eq 0 ] || fail "own policy: exit status $status"
[ "$(grep '^policy' "$work/calls")" = "policy 101" ] || fail "own policy: the install was let start services"
policy_is "own policy" "$machine_policy"

# ---- A set-up killed before it put the machine's policy back: the next one
# puts it back first, and again at its end.
new_case
printf '%s\n' "$machine_policy" >"$policy"
chmod 755 "$policy"
echo KILL >"$work/stop-setup"
run --tests 2>/dev/null
[ "$(cat "$policy")" != "$machine_policy" ] || fail "killed: the killed set-up did not leave its policy"
rm "$work/stop-setup"
: >"$work/calls"
run --tests
[ "$status" -eq 0 ] || fail "killed: exit status $status"
policy_is killed "$machine_policy"

# ---- A failed install, and a set-up stopped by SIGTERM, put it back too.
new_case
printf '%s\n' "$machine_policy" >"$policy"
chmod 755 "$policy"
touch "$work/install-fails"
run --tests
[ "$status" -ne 0 ] || fail "failed install: exit status 0"
grep -q '^update-rc.d' "$work/calls" && fail "failed install: went on after the install failed"
policy_is "failed install" "$machine_policy"
new_case
echo TERM >"$work/stop-setup"
run --tests
[ "$status" -ne 0 ] || fail "stopped: exit status 0"
policy_is stopped none

# ---- A policy-rc.d of the machine's that is a link, to a file or to nowhere:
# it is moved aside and back as a link, and nothing is written through it.
for target in file nowhere; do
  new_case
  mkdir -p "$system/etc"
  if [ "$target" = file ]; then
    printf '%s\n' "$machine_policy" >"$system/etc/policy"
    chmod 755 "$system/etc/policy"
  fi
  ln -s ../../etc/policy "$policy"
  run --tests
  [ "$status" -eq 0 ] || fail "link to $target: exit status $status"
  [ "$(grep '^policy' "$work/calls")" = "policy 101" ] || fail "link to $target: the install was let start services"
  [ "$(readlink "$policy")" = ../../etc/policy ] || fail "link to $target: the link is not back"
  if [ "$target" = file ]; then
    [ "$(cat "$system/etc/policy")" = "$machine_policy" ] || fail "link to $target: its file was changed"
  else
    [ ! -e "$system/etc/policy" ] || fail "link to $target: written through: $(cat "$system/etc/policy")"
  fi
  policy_is "link to $target" "$(cat "$system/etc/policy" 2>/dev/null || echo none)"
done

# ---- A policy kept aside by a killed set-up, and another one that has been
# put in place since: neither is put over the other; the set-up stops
# before it installs anything and names both.
new_case
printf '%s\n' "$machine_policy" >"$policy.vondrel-kept"
printf '#!/bin/sh\n# put in place since\nexit 0\n' >"$policy"
run --tests
[ "$status" -ne 0 ] || fail "kept and new: exit status 0"
[ ! -s "$work/calls" ] || fail "kept and new: went on: $(cat "$work/calls")"
for named in "$policy.vondrel-kept," "$policy, put"; do
  grep -qF "$named" "$work/out" || fail "kept and new: ${named%,*} is not named: $(cat "$work/out")"
done
[ "$(cat "$policy.vondrel-kept")" = "$machine_policy" ] || fail "kept and new: the kept policy was changed"
grep -qx '# put in place since' "$policy" || fail "kept and new: the new policy was replaced"

# ---- An ordinary user without sudo: told what is missing and what to run
# as root.
new_case cmake
env PATH="$work/no-sudo" CHECK_ROOT=0 CHECK_WORK="$work" VD_SETUP_ROOT="$system" "$work/setup.sh" --tests \
  >"$work/out" 2>&1
status=$?
[ "$status" -ne 0 ] || fail "no sudo: exit status 0"
[ ! -s "$work/calls" ] || fail "no sudo: $(cat "$work/calls")"
grep -q 'not found' "$work/out" && fail "no sudo: $(cat "$work/out")"
for named in 'missing: build-essential ninja-build' ' openssh-server '; do
  grep -qF "$named" "$work/out" || fail "no sudo: the missing packages are not named: $(cat "$work/out")"
done
grep -qxF "  $work/setup.sh --tests" "$work/out" || fail "no sudo: the command to run as root is not named: $(cat "$work/out")"

# ---- An ordinary user with sudo: told what is missing, then sudo installs
# it, asking for the user's password where it needs one (once), and at once
# where it needs none. A user whom sudo turns away is told what to run as
# root too, and nothing is installed.
for mode in free password refused; do
  new_case cmake
  env PATH="$work/bin:$PATH" CHECK_ROOT=0 CHECK_SUDO=$mode CHECK_WORK="$work" VD_SETUP_ROOT="$system" \
    "$work/setup.sh" --tests >"$work/out" 2>&1
  status=$?
  for named in 'missing: build-essential ninja-build' ' openssh-server '; do
    grep -qF "$named" "$work/out" || fail "sudo $mode: the missing packages are not named: $(cat "$work/out")"
  done
  asked=$(grep -c 'password asked' "$work/sudo" 2>/dev/null)
  if [ "$mode" = free ]; then
    [ "${asked:-0}" -eq 0 ] || fail "sudo $mode: the password was asked for"
  else
    [ "${asked:-0}" -eq 1 ] || fail "sudo $mode: the password was asked for ${asked:-0} times, not once"
  fi
  if [ "$mode" = refused ]; then
    [ "$status" -ne 0 ] || fail "sudo $mode: exit status 0"
    [ ! -s "$work/calls" ] || fail "sudo $mode: $(cat "$work/calls")"
    grep -qxF "  $work/setup.sh --tests" "$work/out" ||
      fail "sudo $mode: the command to run as root is not named: $(cat "$work/out")"
  else
    [ "$status" -eq 0 ] || fail "sudo $mode: exit status $status: $(cat "$work/out")"
    grep -q '^apt-get .*install .*openssh-server' "$work/calls" || fail "sudo $mode: nothing was installed"
    grep -qF "  $work/setup.sh" "$work/out" && fail "sudo $mode: told to run it as root: $(cat "$work/out")"
  fi
done

# ---- An SSH server that was there before is left as it was.
new_case openssh-server
run --tests
[ "$status" -eq 0 ] || fail "ssh there: exit status $status"
grep -q '^apt-get .*install' "$work/calls" || fail "ssh there: nothing was installed"
grep -q '^apt-get .*install .*openssh-server' "$work/calls" && fail "ssh there: openssh-server installed again"
[ "$(calls '^update-rc.d')" -eq 0 ] || fail "ssh there: the SSH server was touched"

# ---- Nothing missing: nothing runs.
new_case $(sed -n '/^packages=(/,/^)/p' "$source_dir/scripts/setup.sh" | sed 's/#.*//; s/packages=(//; s/)//')
run
[ "$status" -eq 0 ] || fail "complete: exit status $status"
[ ! -s "$work/calls" ] || fail "complete: $(cat "$work/calls")"
policy_is complete none

finish "setup.sh with stand-ins of the package tools: every case as expected"
