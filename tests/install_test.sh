#!/usr/bin/env bash
# Builds the project as the README's run line does, with GoogleTest hidden,
# installs it into a temporary prefix, and checks what is installed: the
# program lists a tree, the man page and both completions are where they
# belong, and both completions offer directories alone.  Asking that
# build for the tests must fail, loudly.
# Usage: install_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

no_gtest=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_BUILD_TYPE=Release)
cmake -S "$source_dir" -B "$work/build" "${no_gtest[@]}" > "$work/log" 2>&1 ||
  { cat "$work/log" >&2; fail "configuring without GoogleTest"; }
cmake --build "$work/build" > "$work/log" 2>&1 || { cat "$work/log" >&2; fail "building without GoogleTest"; }
if cmake -S "$source_dir" -B "$work/tests" "${no_gtest[@]}" -DBUILD_TESTING=ON > "$work/log" 2>&1; then
  fail "the tests were configured without GoogleTest"
fi
grep -q GTest "$work/log" || { cat "$work/log" >&2; fail "the failure does not name GoogleTest"; }

cmake --install "$work/build" --prefix "$work/prefix" > /dev/null
for file in bin/dirtree share/man/man1/dirtree.1 share/bash-completion/completions/dirtree \
  share/zsh/site-functions/_dirtree; do
  [[ -f "$work/prefix/$file" ]] || fail "no $file installed"
done

mkdir -p "$work/tree/sub"
: > "$work/tree/sub/file"
[[ "$("$work/prefix/bin/dirtree" "$work/tree")" == "Scansione della directory '$work/tree' ...
 sub/
    file" ]] || fail "the installed program does not list the tree"

# Installed into /usr/local, the zsh completion is where zsh looks.
# shellcheck disable=SC2016  # $fpath is zsh's, expanded by zsh
fpath=$(zsh -fc 'print -l $fpath')
grep -qx /usr/local/share/zsh/site-functions <<< "$fpath" ||
  fail "zsh does not look in /usr/local/share/zsh/site-functions"
bash "$(dirname "$0")/completion_test.sh" "$work/prefix/share" "$work/prefix/share/zsh/site-functions"
echo "build, install and completion: ok"
