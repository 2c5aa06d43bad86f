#!/usr/bin/env bash
# The README's long fuzz runs, as a user starts them from the top of the
# checkout, leave nothing outside the build: each libFuzzer target (every
# vd_fuzzer of the tests' CMakeLists.txt) is a stand-in that writes what
# libFuzzer writes: its seeds into VD_FUZZ_SEED_DIR, new inputs into its first
# corpus folder, and the input of a failed run into the folder it runs in
# (or -artifact_prefix). What a run left at the top of the checkout by older
# commands is ignored by git all the same.
#
#   fuzz_commands_check.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
. "$(dirname "$0")/check_support.sh"

# The README's code block that runs the targets.
awk '/^    / { block = block $0 "\n"; next }
     { if (block ~ /VD_FUZZ_SEED_DIR=/) { printf "%s", block; exit } block = "" }' \
  "$source_dir/README.md" >"$work/commands.sh"
[ -s "$work/commands.sh" ] || { fail "the README has no block of fuzz runs (VD_FUZZ_SEED_DIR=)"; finish ""; }

# A checkout: the inputs kept in the source tree, and the targets built in
# build/fuzz, where a fuzz build puts them.
top=$work/top
mkdir -p "$top/tests/transfer/fuzz"
cp -r "$source_dir/tests/transfer/fuzz/sequences" "$top/tests/transfer/fuzz/"
targets=()
while read -r list name; do
  folder=$(dirname "${list#"$source_dir"/}")
  mkdir -p "$top/build/fuzz/$folder"
  cat >"$top/build/fuzz/$folder/$name" <<'EOF'
#!/usr/bin/env bash
prefix=
corpus=()
for argument in "$@"; do
  case "$argument" in
    -artifact_prefix=*) prefix=${argument#-artifact_prefix=} ;;
    -*) ;;
    *) corpus+=("$argument") ;;
  esac
done
if [ -n "${VD_FUZZ_SEED_DIR:-}" ]; then mkdir -p "$VD_FUZZ_SEED_DIR" && echo seed >"$VD_FUZZ_SEED_DIR/seed-1"; fi
for folder in "${corpus[@]}"; do
  [ -d "$folder" ] || { echo "ERROR: The required directory \"$folder\" does not exist" >&2; exit 1; }
done
[ ${#corpus[@]} -eq 0 ] || echo input >"${corpus[0]}/new-input"
echo input >"${prefix}crash-0123456789abcdef"
echo "$(basename "$0") ${corpus[*]}" >>"$CHECK_WORK/ran"
EOF
  chmod +x "$top/build/fuzz/$folder/$name"
  targets+=("$name")
done < <(grep -rEo --include=CMakeLists.txt 'vd_fuzzer\([a-z_]+' "$source_dir/tests" | sed 's/:vd_fuzzer(/ /')
[ ${#targets[@]} -gt 0 ] || fail "no vd_fuzzer in the tests' CMakeLists.txt"

(cd "$top" && find . -path ./build -prune -o -print | sort) >"$work/before"
(cd "$top" && CHECK_WORK="$work" bash "$work/commands.sh") >"$work/run.log" 2>&1 ||
  fail "the README's fuzz runs failed: $(cat "$work/run.log")"
for name in "${targets[@]}"; do
  grep -q "^$name " "$work/ran" 2>/dev/null || fail "the README does not run $name: $(cat "$work/commands.sh")"
done
(cd "$top" && find . -path ./build -prune -o -print | sort) >"$work/after"
left=$(comm -13 "$work/before" "$work/after")
[ -z "$left" ] || fail "the README's fuzz runs left at the top of the checkout: $left"

# What the former commands left at the top is ignored by git.
git init -q "$work/repo" && cp "$source_dir/.gitignore" "$work/repo/"
for name in corpus-session_packet_fuzzer/input crash-0123 leak-0123 timeout-0123 oom-0123 slow-unit-0123; do
  git -C "$work/repo" check-ignore -q "$name" || fail "git does not ignore $name at the top of the checkout"
done
git -C "$work/repo" check-ignore -q tests/transfer/fuzz/sequences/crash-0123 &&
  fail "git ignores inputs kept in the source tree (tests/transfer/fuzz/sequences/crash-0123)"

finish "the README's fuzz runs leave nothing at the top of the checkout"
