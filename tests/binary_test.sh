#!/usr/bin/env bash
# The program as built: its only shared library is the C library (with the
# dynamic loader, which ARM's C library needs as a library too), nothing of
# the C++ runtime (no mangled name, no exception or unwinding support) and
# no assertion reaches it, and it is hardened as Debian's packages are: a
# stack protector, read-only relocations and immediate binding.  abort is
# not looked for: ARM's start code calls it itself.
# Usage: binary_test.sh BINARY
set -euo pipefail
binary=$1
fail() { echo "FAIL: $binary $*" >&2; exit 1; }

needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
loader=$(readelf -lW "$binary" | sed -n 's|.*Requesting program interpreter: .*/\([^]/]*\)\]$|\1|p')
beside_libc=$(grep -vxF -e libc.so.6 -e "$loader" <<< "$needed" || true)
if ! grep -qxF libc.so.6 <<< "$needed" || [[ -n $beside_libc ]]; then
  fail "needs: ${needed//$'\n'/ }"
fi
runtime=$(nm -D --undefined-only "$binary" | awk '{ print $NF }' | sed 's/@.*//' |
  grep -E '^(_Z|__cxa_(throw|allocate_exception|begin_catch|end_catch|rethrow|guard_)|_Unwind_|__gxx_|__assert_fail$|printf$)' || true)
[[ -z "$runtime" ]] || fail "calls what the program never should: ${runtime//$'\n'/ }"
echo "needs libc.so.6 alone, and nothing of the C++ runtime"

# Each listing whole before grep reads it: under pipefail, a grep -q that
# stops at its match could end the listing by SIGPIPE and fail the pipe.
segments=$(readelf -lW "$binary")
dynamic=$(readelf -dW "$binary")
undefined=$(nm -D --undefined-only "$binary")
grep -q 'GNU_RELRO' <<< "$segments" || fail "has no read-only relocations"
grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<< "$dynamic" || fail "is not bound immediately"
grep -q '__stack_chk_fail' <<< "$undefined" || fail "has no stack protector"
echo "hardened: read-only relocations, immediate binding, stack protector"
