#!/usr/bin/env bash
# Runs the arm64 program under qemu-user and the native one on the same trees
# and failing cases, and checks that their standard output, standard error
# and status are the same, byte for byte.  qemu-user cannot start the suite's
# own child programs without a machine-wide binfmt registration, so this
# comparison is the check of the arm64 build.
# Usage: arm64_test.sh [NATIVE_BINARY [ARM64_BINARY]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
native=${1:-$root/build/test/dirtree}
arm64=${2:-$root/build/cross-arm64/dirtree}
for binary in "$native" "$arm64"; do
  [[ -x $binary ]] || { echo "FAIL: no program $binary: build it first" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'chmod -R u+rwx "$work"; rm -rf -- "$work"' EXIT
chmod 755 "$work"
# Copies that another user can run, wherever the build is.
install -m 755 "$native" "$work/dirtree-native"
install -m 755 "$arm64" "$work/dirtree-arm64"
native=$work/dirtree-native arm64=$work/dirtree-arm64

fail() { echo "FAIL: $*" >&2; exit 1; }

# A tree with every kind of entry and name, a deep chain, and a large directory.
t=$work/tree
mkdir -p "$t/src/deep" "$t/.x" "$t/..." "$t/e"
: > "$t/notes.txt"; : > "$t/src/a.txt"; : > "$t/src/deep/x"; : > "$t/.hidden"
: > "$t/with space"; : > "$t/two"$'\n'"lines"; : > "$t/"$'\xff\xfe'; : > "$t/-n"
ln -s src "$t/link"; ln -s nowhere "$t/dangling"; ln -s . "$t/src/self"
mkfifo "$t/fifo"
truncate -s 5G "$t/huge"
touch -d '2040-01-01 00:00:00 UTC' "$t/future"
(cd "$t" && for i in $(seq 300); do mkdir d && cd d; done && : > bottom)
mkdir "$t/large"
(cd "$t/large" && for i in $(seq 2000); do : > "file-$i-$(printf '%0150d' 0)"; done)
# Beside the tree, so that the whole tree lists to its end.
mkdir -p "$work/denied/unreadable" "$work/denied/unsearchable"
chmod 0311 "$work/denied/unreadable"; chmod 0644 "$work/denied/unsearchable"

# Permission denials need a user whose privileges do not override them.
as_user=()
((EUID != 0)) || as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)

cases=0
# compare DESCRIPTION [--stdout FILE] [ARGUMENT...]: runs both programs in
# the tree with the arguments, standard output to FILE if given, and compares.
compare() {
  local description=$1 stdout="" which part
  shift
  if [[ ${1-} == --stdout ]]; then
    stdout=$2
    shift 2
  fi
  for which in native arm64; do
    local program=("${as_user[@]}" "$native")
    [[ $which == native ]] || program=("${as_user[@]}" qemu-aarch64-static "$arm64")
    : > "$work/$which.out"
    local status=0
    (cd "$t" && "${program[@]}" "$@") > "${stdout:-$work/$which.out}" 2> "$work/$which.err" ||
      status=$?
    echo "$status" > "$work/$which.status"
  done
  for part in out err status; do
    cmp -s "$work/native.$part" "$work/arm64.$part" ||
      fail "$description: the arm64 program's $part differs from the native one's:
$(diff "$work/native.$part" "$work/arm64.$part" | head -n 10)"
  done
  cases=$((cases + 1))
}

compare "the whole tree"
compare "the tree by its absolute path" "$t/"
compare "the large directory" large
compare "a link to a directory as the start" link
compare "a missing path" missing
compare "a regular file" notes.txt
compare "an empty argument" ""
compare "a full device" --stdout /dev/full src
compare "an unreadable directory" ../denied/unreadable
compare "an unsearchable directory" ../denied/unsearchable
echo "arm64 under qemu-user: the same output, messages and status in $cases cases"
