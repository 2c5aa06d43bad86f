#!/usr/bin/env bash
# build.sh DIR [cmake options...] [--target NAME]...: configures DIR with the
# options (a tree configured before keeps what it had and takes the options
# given) and builds it, or only the named targets, with Ninja on all cores.
set -euo pipefail
usage() {
  echo "usage: build.sh DIR [cmake options...] [--target NAME]..."
  echo "Configures the build tree DIR with the options (one configured before keeps its other"
  echo "settings) and builds it, or only the named targets, with Ninja on all cores."
}
case "${1:-}" in
  --help | -h) usage; exit 0 ;;
  "" | -*) usage >&2; exit 2 ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
options=()
targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = --target ] && [ $# -ge 2 ]; then
    targets+=(--target "$2")
    shift 2
  else
    options+=("$1")
    shift
  fi
done
generator=()
[ -f "$dir/build.ninja" ] || generator=(-G Ninja)
cmake -S "$root" -B "$dir" "${generator[@]}" "${options[@]}"
cmake --build "$dir" --parallel "$(nproc)" "${targets[@]}"
