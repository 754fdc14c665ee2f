#!/usr/bin/env bash
# The man page passes mandoc's checks down to its style level with no message
# at all, but for those that tell which other manuals this machine has
# installed and indexed (its cross references), which are no fault of the page.
# Usage: man_page_lint.sh PAGE
set -euo pipefail
messages=$(mandoc -Tlint -W style "$1" 2>&1 || true)
messages=$(grep -vE 'referenced manual not found|mandoc\.db' <<< "$messages" || true)
[[ -z $messages ]] || { echo "$messages" >&2; exit 1; }
echo "mandoc -Tlint -W style: no message"
