#!/usr/bin/env bash
# Installs the assistant for the user who runs it, or takes it away again.
#
#   scripts/install.sh [--prefix DIR] [--build BUILD] [--extension ID]...
#   scripts/install.sh --uninstall [--prefix DIR] [--purge]
#
# Installing sets up and builds what the programs need (build/app, no tests;
# --build installs from a tree already built instead), copies the programs
# into DIR/bin and the libraries into DIR/lib (DIR is ~/.local unless given),
# registers the assistant's class and the proxy in the user's registry store,
# and writes the native-messaging manifest for Chromium and for Google Chrome
# naming the installed host, for each extension given (extensions a manifest
# allows already stay allowed). Everything is checked before anything is
# copied: the extension ids, that the tree holds every program and library
# (nothing is copied from a tree that lacks one), and that DIR is the user's
# own (no program is copied where another user could replace it, since it
# would not be registered nor loaded there).
#
# Uninstalling asks a running installed assistant to quit (and ends it after
# 30 s), takes the manifests that name the installed host away, unregisters
# the class and the proxy and removes what the install copied; it ends
# within about two minutes, whatever runs. The user's data, configuration
# and runtime folders stay unless --purge is given, which removes from each
# the files the programs make there, and the folder once it is empty: a
# folder of the user's own that an environment variable names keeps
# everything else. While an assistant still runs (one that run.sh started,
# say) or another program holds files in a folder open, the folder is left
# as it is, and the script says so. Like the programs, it ignores XDG_* variables that are
# not absolute paths, and it never goes through a link or into a folder of
# another user.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage_text() {
  echo "usage: install.sh [--prefix DIR] [--build BUILD] [--extension ID]..."
  echo "       install.sh --uninstall [--prefix DIR] [--purge]"
}
usage() {
  usage_text >&2
  exit 2
}
fail() {
  echo "install.sh: $*" >&2
  exit 1
}

prefix=""
uninstall=0
build=""
purge=0
extensions=()
while [ $# -gt 0 ]; do
  case "$1" in
    --help | -h) usage_text; exit 0 ;;
    --prefix) [ $# -ge 2 ] || usage; prefix=$2; shift 2 ;;
    --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
    --extension) [ $# -ge 2 ] || usage; extensions+=(--extension "$2"); shift 2 ;;
    --uninstall) uninstall=1; shift ;;
    --purge) purge=1; shift ;;
    *) usage ;;
  esac
done
[ "$purge" = 0 ] || [ "$uninstall" = 1 ] || usage
[ "$uninstall" = 0 ] || { [ ${#extensions[@]} -eq 0 ] && [ -z "$build" ]; } || usage
# An extension id is what chrome://extensions shows: 32 letters from a to p.
for ((i = 1; i < ${#extensions[@]}; i += 2)); do
  [[ ${extensions[i]} =~ ^[a-p]{32}$ ]] ||
    { echo "install.sh: not an extension id: '${extensions[i]}' (32 letters a to p)" >&2; exit 2; }
done

# The home and the XDG folders as the programs take them: absolute paths only.
case "${HOME:-}" in /*) ;; *) fail "HOME is not an absolute path" ;; esac
absolute_or() { case "${1:-}" in /*) echo "$1" ;; *) echo "$2" ;; esac; }
config=$(absolute_or "${XDG_CONFIG_HOME:-}" "$HOME/.config")
data_home=$(absolute_or "${XDG_DATA_HOME:-}" "$HOME/.local/share")
prefix=${prefix:-$HOME/.local}
case "$prefix" in /*) ;; *) prefix="$PWD/$prefix" ;; esac

manifest_dirs=("$config/chromium/NativeMessagingHosts" "$config/google-chrome/NativeMessagingHosts")
programs=(VDAssistant vdregsvr nmVDWebClient vd-nm-manifest)
libraries=(libvdplatform.so libvddesktop.so libPassgate.so libaxVDWebClient.so libnpVDWebClient.so)
manifest_name=com.vondrel.vdwebclient.json

if [ "$uninstall" = 0 ]; then
  if [ -z "$build" ]; then
    build="$root/build/app"
    "$root/scripts/setup.sh"
    "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVD_BUILD_TESTS=OFF -DVD_BUILD_BENCH=OFF
  fi
  [ -f "$build/cmake_install.cmake" ] || fail "$build is not a build tree (scripts/build.sh makes one)"
  # The tree is installed into a private folder first, so that a tree that
  # lacks something, or a prefix that is not the user's, leaves the prefix
  # as it was (or not there at all). It goes beside the build, where its
  # vdregsvr can run (a temporary folder may forbid running programs).
  made=""
  stage=$(mktemp -d "$build/.vondrel-stage.XXXXXX" 2>/dev/null || mktemp -d)
  place=""
  trap 'rm -rf "$stage"; [ -z "$place" ] || rm -rf "$place"; [ -z "$made" ] || rmdir "$made" 2>/dev/null || true' EXIT
  if ! said=$(cmake --install "$build" --prefix "$stage" 2>&1); then
    echo "$said" | grep -v '^-- ' >&2 || true
    fail "$build is not completely built: nothing was installed"
  fi
  for name in "${programs[@]}"; do [ -x "$stage/bin/$name" ] || fail "$build has no $name: nothing was installed"; done
  for name in "${libraries[@]}"; do [ -f "$stage/lib/$name" ] || fail "$build has no $name: nothing was installed"; done

  # The prefix and its bin/ and lib/ are judged as the programs judge what
  # they load: nobody but the user and root may be able to change them.
  [ -d "$prefix" ] || made=$prefix
  (umask 022 && mkdir -p "$prefix")
  prefix=$(cd "$prefix" && pwd)
  host="$prefix/bin/nmVDWebClient"
  for dir in "$prefix" "$prefix/bin" "$prefix/lib"; do
    [ -d "$dir" ] || continue
    probe=$(mktemp "$dir/.vondrel-check.XXXXXX") || fail "$dir cannot be written: nothing was installed"
    if ! said=$("$stage/bin/vdregsvr" --check "$probe" 2>&1); then
      rm -f "$probe"
      fail "${said#vdregsvr: refused $probe: }: nothing was installed"
    fi
    rm -f "$probe"
  done
  place=$(mktemp -d "$prefix/.vondrel-install.XXXXXX")
  cp -a "$stage/bin" "$stage/lib" "$place/"
  made=""
  (umask 022 && mkdir -p "$prefix/bin" "$prefix/lib")
  # Each file takes its place at once (a running program keeps its own copy).
  for name in "${programs[@]}"; do mv -f "$place/bin/$name" "$prefix/bin/$name"; done
  for name in "${libraries[@]}"; do mv -f "$place/lib/$name" "$prefix/lib/$name"; done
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

# ---- Uninstall. Nothing is made here: a prefix that is not there stays so.
installed=0
if [ -d "$prefix" ]; then
  prefix=$(cd "$prefix" && pwd)
  if [ -e "$prefix/bin/VDAssistant" ] || [ -e "$prefix/lib/libPassgate.so" ]; then installed=1; fi
fi
host="$prefix/bin/nmVDWebClient"
uid=$(id -u)

# The processes of this user whose program is the given one (also when the
# file has been replaced or removed since it started), from one look at /proc.
processes_of() {
  local pattern
  pattern=$(printf '%s' "$1" | sed 's/[][*?\\]/\\&/g')
  # Processes that end during the look make find complain: that is no failure.
  { find /proc -mindepth 2 -maxdepth 2 -name exe -uid "$uid" \( -lname "$pattern" -o -lname "$pattern (deleted)" \) \
    -printf '%h\n' 2>/dev/null || true; } | sed 's|^/proc/||'
}

# True while the process is there and has not ended (a zombie has).
running() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# An assistant started from this prefix is asked to quit first (a stopped one
# is let go on), and ended if it has not quit within 30 s.
if [ "$installed" = 1 ]; then
  program=$(cd "$prefix/bin" 2>/dev/null && pwd -P)/VDAssistant
  pids=$(processes_of "$program")
  if [ -n "$pids" ]; then
    for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; kill -CONT "$pid" 2>/dev/null || true; done
    end=$((SECONDS + 30))
    while [ $SECONDS -lt $end ]; do
      left=""
      for pid in $pids; do if running "$pid"; then left="$left $pid"; fi; done
      pids=$left
      [ -n "$pids" ] || break
      sleep 0.2
    done
    if [ -n "$pids" ]; then
      echo "The assistant did not quit within 30 s; ending it (process$pids)."
      for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
    fi
  fi
fi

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

if [ "$installed" = 1 ]; then
  # Registration steps touch the registry store only; each has 30 s.
  if [ -x "$prefix/bin/VDAssistant" ]; then
    timeout 30 "$prefix/bin/VDAssistant" -UnregServer || echo "Could not unregister the assistant." >&2
  fi
  if [ -x "$prefix/bin/vdregsvr" ] && [ -f "$prefix/lib/libPassgate.so" ]; then
    timeout 30 "$prefix/bin/vdregsvr" -u "$prefix/lib/libPassgate.so" || echo "Could not unregister the proxy." >&2
  fi
  for name in "${programs[@]}"; do rm -f "$prefix/bin/$name"; done
  for name in "${libraries[@]}"; do rm -f "$prefix/lib/$name"; done
  rmdir "$prefix/bin" "$prefix/lib" 2>/dev/null || true
  echo "Uninstalled from $prefix."
else
  echo "Nothing is installed in $prefix."
fi

# ---- The user's folders, as the programs find them.
place() {  # place VARIABLE DEFAULT: the folder, or nothing for a relative one
  local value=${!1:-}
  if [ -z "$value" ]; then
    echo "$2"
  elif [ "${value#/}" != "$value" ]; then
    echo "$value"
  fi
}
runtime_default=/tmp/vondrel-$uid
case "${XDG_RUNTIME_DIR:-}" in /*) runtime_default=$XDG_RUNTIME_DIR/vondrel ;; esac
data=$(place VONDREL_DATA_DIR "$data_home/VDAssistant")
settings=$(place VONDREL_CONFIG_DIR "$config/Vondrel")
runtime=$(place VONDREL_RUNTIME_DIR "$runtime_default")

if [ "$purge" = 0 ]; then
  echo "Your data stays in $data and your settings in $settings (--purge removes them)."
  exit 0
fi

# A folder of this user that is not a link.
own_folder() { [ -d "$1" ] && [ ! -L "$1" ] && [ -O "$1" ]; }

# remove_known TOP SUB NAME...: removes the named files (or links) from
# TOP/SUB, and TOP/SUB itself once it is empty; only when TOP and every
# folder down to TOP/SUB is the user's own and none is a link.
remove_known() {
  local folder=$1 part parts=()
  IFS=/ read -r -a parts <<<"$2"
  shift 2
  own_folder "$folder" || return 0
  for part in "${parts[@]}"; do
    folder="$folder/$part"
    own_folder "$folder" || return 0
  done
  local name
  for name in "$@"; do
    if [ -L "$folder/$name" ] || [ -f "$folder/$name" ]; then rm -f -- "$folder/$name"; fi
  done
  rmdir -- "$folder" 2>/dev/null || true
}

# The trusted roots are named by their subject hash, as openssl rehash names them.
certificates() {
  local folder=$1 path name
  own_folder "$folder" || return 0
  for path in "$folder"/*; do
    name=${path##*/}
    [[ $name =~ ^[0-9a-f]{8}\.[0-9]+$ ]] && echo "$name"
  done
  return 0
}

# An assistant that still runs (one that run.sh started, or one of another
# install) keeps the folders it uses: while it serves the runtime folder it
# holds the lock beside its socket, and its database and log are files it
# holds open. in_use FOLDER says why the folder is in use, or fails.
com="com-{6D82B2EA-FABE-4033-AAA7-8ABBCFCD1EBD}"
serving=0
if own_folder "$runtime" && [ -f "$runtime/$com.lock" ] && [ ! -L "$runtime/$com.lock" ] &&
  ! flock -n "$runtime/$com.lock" true; then
  serving=1
fi
in_use() {
  local real pattern pids
  if [ "$serving" = 1 ]; then
    echo "an assistant is running"
    return 0
  fi
  real=$(cd "$1" 2>/dev/null && pwd -P) || return 1
  pattern=$(printf '%s' "$real" | sed 's/[][*?\\]/\\&/g')
  # The open files of this user's processes, from one look at /proc.
  pids=$({ find /proc -mindepth 3 -maxdepth 3 -path '/proc/[0-9]*/fd/*' -uid "$uid" -lname "$pattern/*" \
    -printf '%h\n' 2>/dev/null || true; } | sed 's|^/proc/||; s|/fd$||' | sort -un | tr '\n' ' ')
  pids=${pids% }
  case "$pids" in
    "") return 1 ;;
    *" "*) echo "running programs have files in it open (processes $pids)" ;;
    *) echo "a running program has files in it open (process $pids)" ;;
  esac
}

# True for a socket of the user's own (not a link) that no socket is bound
# to: the kernel lists every bound socket of this system's network by the
# path it was bound to, and a killed assistant's is no longer there.
unbound_socket() {
  local path=$1 real bound
  [ -S "$path" ] && [ ! -L "$path" ] && [ -O "$path" ] && [ -r /proc/net/unix ] || return 1
  real=$(cd "$(dirname "$path")" 2>/dev/null && pwd -P)/${path##*/} || return 1
  while read -r _ _ _ _ _ _ _ bound; do
    if [ "$bound" = "$path" ] || [ "$bound" = "$real" ]; then return 1; fi
  done </proc/net/unix
}

there() { [ -e "$1" ] || [ -L "$1" ]; }
purged() {  # purged FOLDER WAS_THERE: says what became of it
  if [ -z "$1" ]; then
    return
  elif [ "$2" = 0 ]; then
    echo "Nothing to remove: $1 is not there"
  elif ! there "$1"; then
    echo "Removed $1"
  else
    echo "Left $1: it holds files that the programs did not make, or it is not a folder of yours"
  fi
}

# Relative VONDREL_* values name no folder that can be told apart safely.
for variable in VONDREL_DATA_DIR VONDREL_CONFIG_DIR VONDREL_RUNTIME_DIR; do
  value=${!variable:-}
  [ -z "$value" ] || [ "${value#/}" != "$value" ] || echo "Left $variable=$value alone: not an absolute path"
done

if [ -n "$data" ] && why=$(in_use "$data"); then
  echo "Left $data: $why"
elif [ -n "$data" ]; then
  was=0; there "$data" && was=1
  mapfile -t roots < <(certificates "$data/Security/rootCAs")
  mapfile -t expired < <(certificates "$data/Security/rootCAs [expired]")
  remove_known "$data" Databases/sqlite VdDatabase VdDatabase-wal VdDatabase-shm VdDatabase-journal
  remove_known "$data" Databases queries.cfg queries_sqlite.cfg
  remove_known "$data" Logs "vd_syslog .txt" "vd_syslog .old.txt"
  remove_known "$data" Security/private vdkey.pem
  remove_known "$data" Security/rootCAs "${roots[@]}"
  remove_known "$data" "Security/rootCAs [expired]" "${expired[@]}"
  remove_known "$data" Security openssl.cfg vdcert.pem
  remove_known "$data" "" "PSD STATS.txt"
  purged "$data" "$was"
fi
if [ -n "$settings" ] && why=$(in_use "$settings"); then
  echo "Left $settings: $why"
elif [ -n "$settings" ]; then
  was=0; there "$settings" && was=1
  temporary=()
  if own_folder "$settings"; then mapfile -t temporary < <(cd "$settings" && compgen -G '.secret.key.??????'); fi
  remove_known "$settings" "" registry registry.new registry.damaged registry.lock secret.key "${temporary[@]}"
  purged "$settings" "$was"
fi
if [ -n "$runtime" ] && why=$(in_use "$runtime"); then
  echo "Left $runtime: $why"
elif [ -n "$runtime" ]; then
  was=0; there "$runtime" && was=1
  # No assistant serves the folder (it would hold the lock): the socket of
  # one that was killed goes, unless something else listens there.
  if own_folder "$runtime" && unbound_socket "$runtime/$com.sock"; then rm -f -- "$runtime/$com.sock"; fi
  remove_known "$runtime" "" BWL_ASSISTANT_READY.event BWL_ASSISTANT_READY.lock BWL_ASSISTANT_READY.owner \
    BWL_VDASSISTANT61.mutex "$com.sock" "$com.lock" "$com.activate"
  purged "$runtime" "$was"
fi
