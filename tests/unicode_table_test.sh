#!/usr/bin/env bash
# The committed character tables (src/unicode_table.hpp, and the tests'
# lists tests/unicode_lists.hpp) are the ones that Unicode's data gives, where
# the installed data (Debian's unicode-data) is of the table's version.  Data
# of another version says nothing about the table: the test is skipped
# (status 77), since moving to a newer Unicode is a change of its own.
# Usage: unicode_table_test.sh SOURCE_DIR
set -euo pipefail
data=/usr/share/unicode
table=$1/src/unicode_table.hpp
installed=$(sed -n '1s/^# DerivedCoreProperties-\(.*\)\.txt$/\1/p' "$data/DerivedCoreProperties.txt")
committed=$(sed -n 's/^inline constexpr char version\[\] = "\(.*\)";$/\1/p' "$table")
[[ -n $committed ]] || { echo "FAIL: $table names no Unicode version" >&2; exit 1; }
if [[ $installed != "$committed" ]]; then
  echo "skipped: the table is made from Unicode $committed, the installed data is ${installed:-of no known version}"
  exit 77
fi
made=$(mktemp -d)
trap 'rm -rf -- "$made"' EXIT
mkdir "$made/src" "$made/tests"
python3 "$1/tools/unicode_table.py" "$data" "$made"
for file in src/unicode_table.hpp tests/unicode_lists.hpp; do
  if ! cmp -s "$made/$file" "$1/$file"; then
    diff "$made/$file" "$1/$file" | head -n 20 >&2
    echo "FAIL: $file is not what tools/unicode_table.py makes" >&2
    exit 1
  fi
done
echo "the character table is current (Unicode $committed)"
