#!/usr/bin/env bash
# setup.sh [--tests]: installs the Debian packages the assistant needs to be
# built and run; with --tests also those the tests, benchmarks and fuzzing
# need. Safe to run again: it installs only what is missing.
set -euo pipefail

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
    # Native-messaging host: real headless Chromium drives it end to end
    chromium fonts-dejavu-core
    # Transfer benchmark: scp to an sshd on 127.0.0.1 beside the engines
    openssh-server openssh-client
    # Real windows: a display of the tests' own, xdotool plays the user,
    # xclip pastes paths into the choosers, ImageMagick's import takes the
    # screenshots
    xvfb xdotool xclip imagemagick
  )
elif [ -n "${1:-}" ]; then
  echo "usage: setup.sh [--tests]" >&2
  exit 2
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get -o DPkg::Lock::Timeout=600 update
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
