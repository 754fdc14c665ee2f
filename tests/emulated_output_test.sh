#!/usr/bin/env bash
# Runs the program of another architecture under its emulator and the native
# one on the same trees and failing cases, and checks that their standard
# output, standard error and status are the same, byte for byte.  Skipped
# (status 77) where the native program is not built.
# Usage: emulated_output_test.sh NATIVE_BINARY FOREIGN_BINARY EMULATOR [OPTION...]
set -euo pipefail
native=$1 foreign=$2
shift 2
emulator=("$@")
[[ -x $native ]] || { echo "skipped: no native program $native to compare with"; exit 77; }
[[ -x $foreign ]] || { echo "FAIL: no program $foreign" >&2; exit 1; }
work=$(mktemp -d)
trap 'chmod -R u+rwx "$work"; rm -rf -- "$work"' EXIT
chmod 755 "$work"
# Copies that another user can run, wherever the build is.
install -m 755 "$native" "$work/dirtree-native"
install -m 755 "$foreign" "$work/dirtree-foreign"
native=$work/dirtree-native foreign=$work/dirtree-foreign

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
  for which in native foreign; do
    local program=("${as_user[@]}" "$native")
    [[ $which == native ]] || program=("${as_user[@]}" "${emulator[@]}" "$foreign")
    : > "$work/$which.out"
    local status=0
    (cd "$t" && "${program[@]}" "$@") > "${stdout:-$work/$which.out}" 2> "$work/$which.err" ||
      status=$?
    echo "$status" > "$work/$which.status"
  done
  for part in out err status; do
    cmp -s "$work/native.$part" "$work/foreign.$part" ||
      fail "$description: the emulated program's $part differs from the native one's:
$(diff "$work/native.$part" "$work/foreign.$part" | head -n 10)"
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
echo "${emulator[0]} $foreign: the same output, messages and status as the native program in $cases cases"
