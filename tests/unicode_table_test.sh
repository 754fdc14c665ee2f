#!/usr/bin/env bash
# The committed character table is the one that Unicode's data gives.
# Usage: unicode_table_test.sh SOURCE_DIR
set -euo pipefail
generated=$(python3 "$1/tools/unicode_table.py" /usr/share/unicode)
if ! cmp -s <(printf '%s\n' "$generated") "$1/src/unicode_table.hpp"; then
  diff <(printf '%s\n' "$generated") "$1/src/unicode_table.hpp" | head -n 20 >&2
  echo "FAIL: src/unicode_table.hpp is not what tools/unicode_table.py makes" >&2
  exit 1
fi
echo "the character table is current"
