#!/usr/bin/env bash
# setup.sh [--tests]: installs the Debian packages the assistant needs to be
# built and run; with --tests also those the tests, benchmarks and fuzzing
# need. Safe to run again: it installs only what is missing.
#
# It installs packages and changes nothing else: no service a package brings
# is started while it installs (a policy-rc.d that refuses every start is in
# place for the install only; one of the machine's own is kept aside and put
# back), and the one the tests' packages bring, openssh-server's SSH server,
# is left disabled (the benchmark that needs sshd starts its own on
# 127.0.0.1). A package that was installed before is left as it was.
set -euo pipefail
usage() {
  echo "usage: setup.sh [--tests]"
  echo "Installs the Debian packages the programs need to be built and run; with --tests also those"
  echo "the tests, benchmarks and fuzzing need. Only missing packages are installed, as root"
  echo "(through sudo when run by another user)."
}
case "${1:-}" in
  --help | -h) usage; exit 0 ;;
esac

# What the programs need to build and run.
packages=(
  build-essential cmake ninja-build pkg-config python3
  libsqlite3-dev libssl-dev openssl zlib1g-dev libdeflate-dev libisal-dev libjson-c-dev
  libudt-dev libmspack-dev gcab ca-certificates tzdata
  # pkill, which the README's commands use to end the assistant
  procps
  # the GTK layer that draws the windows on a display
  libgtk-3-dev
)

if [ "${1:-}" = --tests ]; then
  packages+=(
    git libgtest-dev libgmock-dev libbenchmark-dev
    # oracles and peers the tests start: sqlite3 and openssl commands, socat
    sqlite3 socat
    # cpi tests: UDT's own threads are checked for freed memory under valgrind
    valgrind
    # Build: lld links the test programs
    lld
    # Session packet layer: the libFuzzer build of the packet fuzz target
    clang libclang-rt-14-dev
    # Transfer tests: a real ext4 file system without birth times
    # (mkfs.ext4 -I 128), loop-mounted
    e2fsprogs
    # Native-messaging host: real headless Chromium drives it end to end
    chromium fonts-dejavu-core
    # Transfer benchmark: scp to an sshd on 127.0.0.1 beside the engines
    openssh-server openssh-client
    # Real windows: a display of the tests' own, xdotool plays the user,
    # xclip pastes paths into the choosers, ImageMagick's import takes the
    # screenshots
    xvfb xdotool xclip imagemagick
    # Receive side: a real folder that ignores case, an exFAT image made
    # with mkfs.exfat and mounted with FUSE (as root through a loop device)
    exfatprogs exfat-fuse
    # The tests' hang limit: where the threads of a case that hung stood
    gdb
  )
elif [ -n "${1:-}" ]; then
  usage >&2
  exit 2
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# Installing takes root. A user other than root is told first which
# packages are missing; the rest then runs as root through sudo: at once
# where sudo needs no password, and once sudo has asked for the user's own
# where it does (a user it turns away is asked too: sudo tells only after
# the password). Where there is no sudo, or sudo turns the user away, the
# user is told what to run as root.
if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: these packages are missing: ${missing[*]}" >&2
  if command -v sudo >/dev/null; then
    if sudo -n true 2>/dev/null; then
      exec sudo "$0" "$@"
    fi
    echo "Installing them takes root: sudo asks for your password." >&2
    if sudo -v; then
      exec sudo "$0" "$@"
    fi
    refusal="sudo did not let you act as root"
  else
    refusal="there is no sudo here"
  fi
  case "$0" in */*) folder=${0%/*} ;; *) folder=. ;; esac
  script=$(cd "$folder" && pwd)/${0##*/}
  echo "Installing them takes root, and $refusal. Run as root (su - for instance):" >&2
  echo "  $(printf '%q' "$script")${1:+ $1}" >&2
  echo "and then try again." >&2
  exit 1
fi

# The policy file that invoke-rc.d and deb-systemd-invoke ask before they
# start, stop or restart a service for a package (VD_SETUP_ROOT stands for /
# in the script's own test). Ours refuses everything and says that it is
# ours: a setup that was killed before it put the machine's back leaves it,
# and the next setup takes it away (or puts the machine's back) first. The
# machine's own, a link too (one that leads nowhere as well), is moved aside
# and back as it is: nothing is ever written through it. A policy kept aside
# by a killed setup is never put over one that has been put in place since:
# the setup stops and names both.
system=${VD_SETUP_ROOT:-}
policy=$system/usr/sbin/policy-rc.d
kept=$policy.vondrel-kept
marker="# vondrel setup.sh: no service starts while it installs"
lock=$system/run/lock/vondrel-setup.lock
mkdir -p "$(dirname "$policy")" "$(dirname "$lock")"
exec 9>"$lock"
flock -w 1200 9
there() { [ -e "$1" ] || [ -L "$1" ]; }
ours() { [ -f "$policy" ] && [ ! -L "$policy" ] && grep -qxF "$marker" "$policy"; }
put_back() {
  if there "$kept"; then
    if there "$policy" && ! ours; then
      echo "setup.sh: two policy files: $kept, which a setup kept aside, and $policy, put in place since." \
        "Keep the one you want as $policy, remove the other, and run setup.sh again." >&2
      return 1
    fi
    mv -fT "$kept" "$policy"
  elif ours; then
    rm -f "$policy"
  fi
}
put_back || exit 1
if there "$policy"; then mv -T "$policy" "$kept"; fi
trap 'put_back || exit 1' EXIT
trap 'exit 1' HUP INT TERM
# Made new (never through a link, never over a file of someone else's).
(set -C && printf '#!/bin/sh\n%s\nexit 101\n' "$marker" >"$policy")
chmod 755 "$policy"

export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update
apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"

# openssh-server enables its service as it installs (through systemd, the
# runlevel links, or OpenRC): update-rc.d disables it in each.
for p in "${missing[@]}"; do
  if [ "$p" = openssh-server ]; then update-rc.d ssh disable; fi
done
