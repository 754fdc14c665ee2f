#!/usr/bin/env bash
# The program's only shared library is the C library.
# Usage: libc_alone_test.sh BINARY
set -euo pipefail
needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
if [[ "$needed" != "libc.so.6" ]]; then
  echo "FAIL: $1 needs: $(echo $needed)" >&2
  exit 1
fi
echo "needs libc.so.6 alone"
