#!/usr/bin/env bash
# Everything CI runs: installs what this machine lacks (tools/deps.sh), then
# the suite in an optimised build, under gcc's and clang's sanitizers, in a
# debug build that checks its stated contracts, and built for each of
# Debian's other release architectures
# (cmake/cross.cmake): i386 run
# natively, the others under qemu-user, each also compared with the native
# program; and the Debian package's checks, which install the package.
# Builds and tests run as many at a time as the machine has cores.
# Usage: bash tests/all.sh, as root (or sudo bash tests/all.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh test
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
# The native build first: the emulated ones compare their program with its.
for preset in test sanitize sanitize-clang contracts test-i386 test-armel test-armhf test-arm64 test-mips64el \
  test-ppc64el test-riscv64 test-s390x; do
  echo "== cmake --workflow --preset $preset"
  cmake --workflow --preset "$preset"
done
echo "== tests/package_test.sh"
bash tests/package_test.sh
