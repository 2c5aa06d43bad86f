#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3 libssl-dev openssl zlib1g-dev libjson-c-dev
  libudt-dev libmspack-dev gcab ca-certificates tzdata
  socat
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
  # ---- Real windows on a display (the GTK layer over the window model)
  # build:
  libgtk-3-dev
  # tests: a display of their own, xdotool plays the user, xclip pastes paths
  # into the choosers, ImageMagick's import takes the screenshots
  xvfb xdotool xclip imagemagick
)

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
