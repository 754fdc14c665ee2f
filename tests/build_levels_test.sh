#!/usr/bin/env bash
# The program needs the C library alone, and is hardened, at every level of
# optimisation and with the C++ library's assertions on: each build below
# passes binary_test.sh.  Debug is the debug preset's build; None with -O0
# is how Debian builds with DEB_BUILD_OPTIONS=noopt.
# Usage: build_levels_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

builds=(
  "Debug|"
  "None|-O0"
  "None|-Og"
  "MinSizeRel|"
  "Release|-D_GLIBCXX_ASSERTIONS"
  "None|-O0 -D_GLIBCXX_ASSERTIONS"
  "None|-O3"
)
for i in "${!builds[@]}"; do
  type=${builds[$i]%%|*} flags=${builds[$i]#*|}
  echo "== CMAKE_BUILD_TYPE=$type CXXFLAGS=$flags"
  cmake -S "$source_dir" -B "$work/$i" -DCMAKE_BUILD_TYPE="$type" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON > "$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
  cmake --build "$work/$i" --target dirtree > "$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
  bash "$(dirname "$0")/binary_test.sh" "$work/$i/dirtree"
done
