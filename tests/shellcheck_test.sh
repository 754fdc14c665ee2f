#!/usr/bin/env bash
# Every shell script of the project, and the bash completion, passes the
# checks of shellcheck with nothing to say, at every severity.
# Usage: shellcheck_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
scripts=()
while IFS= read -r -d '' file; do
  first=$(head -n 1 "$file")
  [[ $first =~ ^#!.*[^[:alnum:]_](ba)?sh([[:space:]]|$) ]] && scripts+=("$file")
done < <(find "$source_dir" \( -name .git -o -name build -o -name 'obj-*' \) -prune -o -type f -print0)
shellcheck "${scripts[@]}"
# The completion has no interpreter line: bash-completion sources it.
shellcheck --shell=bash "$source_dir/completions/dirtree.bash"
echo "shellcheck: nothing to say about ${#scripts[@]} scripts and the bash completion"
