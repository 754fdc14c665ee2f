#!/usr/bin/env bash
# Everything CI runs: installs what this machine lacks (tools/deps.sh), then
# the suite in an optimised build, under the sanitizers, built for i386 (run
# natively) and for arm64 (run under qemu-user against the native program),
# and the Debian package's checks, which install the package.  Builds and
# tests run as many at a time as the machine has cores.
# Usage: bash tests/all.sh, as root (or sudo bash tests/all.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh test
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
for preset in test sanitize test-i386 cross-arm64; do
  echo "== cmake --workflow --preset $preset"
  cmake --workflow --preset "$preset"
done
echo "== tests/arm64_test.sh"
bash tests/arm64_test.sh build/test/dirtree build/cross-arm64/dirtree
echo "== tests/package_test.sh"
bash tests/package_test.sh
