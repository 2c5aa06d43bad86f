#!/usr/bin/env bash
# Installs the assistant for the user who runs it, or takes it away again.
#
#   scripts/install.sh [--prefix DIR] [--build BUILD] [--extension ID]...
#   scripts/install.sh --uninstall [--prefix DIR] [--purge]
#
# Installing sets up and builds what the programs need (build/app, no tests;
# --build installs from a tree already built instead), copies the programs into DIR/bin and the libraries into DIR/lib (DIR is
# ~/.local unless given), registers the assistant's class and the proxy in
# the user's registry store, and writes the native-messaging manifest for
# Chromium and for Google Chrome naming the installed host, for each
# extension given (extensions a manifest allows already stay allowed).
#
# Uninstalling asks a running installed assistant to quit, takes the
# manifests that name the installed host away, unregisters the class and
# the proxy and removes what the install copied. The user's data and
# configuration folders stay unless --purge is given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: install.sh [--prefix DIR] [--build BUILD] [--extension ID]..." >&2
  echo "       install.sh --uninstall [--prefix DIR] [--purge]" >&2
  exit 2
}

prefix="${HOME:?HOME is not set}/.local"
uninstall=0
build=""
purge=0
extensions=()
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) [ $# -ge 2 ] || usage; prefix=$2; shift 2 ;;
    --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
    --extension) [ $# -ge 2 ] || usage; extensions+=(--extension "$2"); shift 2 ;;
    --uninstall) uninstall=1; shift ;;
    --purge) purge=1; shift ;;
    *) usage ;;
  esac
done
[ "$purge" = 0 ] || [ "$uninstall" = 1 ] || usage
[ "$uninstall" = 0 ] || [ ${#extensions[@]} -eq 0 ] || usage
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)

config="${XDG_CONFIG_HOME:-$HOME/.config}"
manifest_dirs=("$config/chromium/NativeMessagingHosts" "$config/google-chrome/NativeMessagingHosts")
programs=(VDAssistant vdregsvr nmVDWebClient vd-nm-manifest)
libraries=(libvdplatform.so libPassgate.so libaxVDWebClient.so libnpVDWebClient.so)
host="$prefix/bin/nmVDWebClient"
manifest_name=com.vondrel.vdwebclient.json

if [ "$uninstall" = 0 ]; then
  if [ -z "$build" ]; then
    build="$root/build/app"
    "$root/scripts/setup.sh"
    "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVD_BUILD_TESTS=OFF -DVD_BUILD_BENCH=OFF
  fi
  cmake --install "$build" --prefix "$prefix" >/dev/null
  "$prefix/bin/VDAssistant" -RegServer
  "$prefix/bin/vdregsvr" "$prefix/lib/libPassgate.so"
  echo "Installed in $prefix (programs in bin/, libraries in lib/); the assistant and its proxy are registered."
  if [ ${#extensions[@]} -gt 0 ]; then
    for dir in "${manifest_dirs[@]}"; do
      "$prefix/bin/vd-nm-manifest" --dir "$dir" "${extensions[@]}" --host "$host" >/dev/null
      echo "Wrote $dir/$manifest_name"
    done
  else
    echo "No --extension given: no browser can start the host yet (install again with --extension <id>)."
  fi
  exit 0
fi

# Uninstall. An assistant started from this prefix is asked to quit first.
for proc in /proc/[0-9]*; do
  if [ "$(readlink "$proc/exe" 2>/dev/null || true)" = "$prefix/bin/VDAssistant" ]; then
    pid=${proc#/proc/}
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
done
for dir in "${manifest_dirs[@]}"; do
  file="$dir/$manifest_name"
  [ -f "$file" ] || continue
  if grep -qF "\"$host\"" "$file"; then
    rm -f "$file"
    rmdir "$dir" "$(dirname "$dir")" 2>/dev/null || true
    echo "Removed $file"
  else
    echo "Left $file: it names another host"
  fi
done
[ -x "$prefix/bin/VDAssistant" ] && { "$prefix/bin/VDAssistant" -UnregServer || true; }
[ -x "$prefix/bin/vdregsvr" ] && [ -f "$prefix/lib/libPassgate.so" ] &&
  { "$prefix/bin/vdregsvr" -u "$prefix/lib/libPassgate.so" || true; }
for name in "${programs[@]}"; do rm -f "$prefix/bin/$name"; done
for name in "${libraries[@]}"; do rm -f "$prefix/lib/$name"; done
rmdir "$prefix/bin" "$prefix/lib" 2>/dev/null || true
echo "Uninstalled from $prefix."
data="${VONDREL_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/VDAssistant}"
settings="${VONDREL_CONFIG_DIR:-$config/Vondrel}"
if [ "$purge" = 1 ]; then
  rm -rf "$data" "$settings"
  echo "Removed $data and $settings."
else
  echo "Your data stays in $data and your settings in $settings (--purge removes them)."
fi
