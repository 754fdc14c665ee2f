#!/usr/bin/env bash
# Loads dirtree's bash completion the way bash-completion does, from the data
# directory given, and its zsh completion the way zsh does, and completes a
# prefix shared by directories and files: only the directories come back,
# and nothing for a second argument.
# Usage: completion_test.sh DATA_DIR [ZSH_FUNCTION_DIR]
# DATA_DIR holds bash-completion/completions/dirtree; zsh finds _dirtree
# where it looks by itself, or in ZSH_FUNCTION_DIR if given.
set -euo pipefail
data_dir=$(cd "$1" && pwd)
zsh_function_dir=${2-}
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

mkdir -p "$work/t/apple" "$work/t/apricot" "$work/t/ap space" "$work/t/banana"
: > "$work/t/apple.txt"
: > "$work/t/apex"
ln -s apple "$work/t/ap-link"

complete_words() {  # words... : what completing the last word offers, sorted
  (
    cd "$work/t"
    XDG_DATA_DIRS=$data_dir BASH_COMPLETION_USER_DIR=$work/none bash --norc --noprofile -c '
      source /usr/share/bash-completion/bash_completion
      __load_completion dirtree || { echo "no completion for dirtree loaded" >&2; exit 1; }
      registered=$(complete -p dirtree)
      [[ $registered == *" -F "* ]] || { echo "unexpected completion: $registered" >&2; exit 1; }
      function=${registered#* -F }
      function=${function%% *}
      COMP_WORDS=("$@")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      COMP_LINE="${COMP_WORDS[*]}"
      COMP_POINT=${#COMP_LINE}
      "$function" dirtree "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
      printf "%s\n" "${COMPREPLY[@]}" | sort
    ' completion "$@"
  )
}

fail() { echo "FAIL: $*" >&2; exit 1; }

got=$(complete_words dirtree ap)
expected=$(printf '%s\n' "ap space" ap-link apple apricot | sort)
[[ "$got" == "$expected" ]] || fail "completing 'ap' offered:
$got
instead of:
$expected"
got=$(complete_words dirtree apple ap)
[[ -z "$got" ]] || fail "a second argument was completed: $got"
echo "bash completion: ok"

zsh_offers() {  # line
  zsh -f "$(dirname "$0")/zsh_complete.zsh" "$work/t" "$1" "$zsh_function_dir"
}
got=$(zsh_offers "dirtree ap")
[[ "$got" == "$expected" ]] || fail "zsh, completing 'ap', offered:
$got
instead of:
$expected"
got=$(zsh_offers "dirtree apple ap")
[[ -z "$got" ]] || fail "zsh completed a second argument: $got"
echo "zsh completion: ok"
