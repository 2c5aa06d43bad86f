#!/usr/bin/env bash
# Sets up what the assistant needs (and nothing for the tests), builds the
# programs and libraries into build/app and starts the assistant; its
# arguments go to the assistant. scripts/install.sh installs them for the user.
set -euo pipefail
if [ $# -eq 1 ] && { [ "$1" = --help ] || [ "$1" = -h ]; }; then
  echo "usage: run.sh [assistant arguments...]"
  echo "Installs the packages the programs need (scripts/setup.sh), builds them into build/app and"
  echo "starts the assistant with the arguments given (build/app/src/assistant/VDAssistant --help"
  echo "lists them)."
  exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/app"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVD_BUILD_TESTS=OFF -DVD_BUILD_BENCH=OFF
exec "$dir/src/assistant/VDAssistant" "$@"
