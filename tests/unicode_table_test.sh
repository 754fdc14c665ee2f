#!/usr/bin/env bash
# The committed character table is the one that Unicode's data gives, where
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
generated=$(python3 "$1/tools/unicode_table.py" "$data")
if ! cmp -s <(printf '%s\n' "$generated") "$table"; then
  diff <(printf '%s\n' "$generated") "$table" | head -n 20 >&2
  echo "FAIL: src/unicode_table.hpp is not what tools/unicode_table.py makes" >&2
  exit 1
fi
echo "the character table is current (Unicode $committed)"
