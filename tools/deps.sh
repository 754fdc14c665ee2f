#!/usr/bin/env bash
# Installs the Debian packages that a task needs and this machine lacks, and
# nothing else: no recommended packages, and, where everything is there
# already, no install and no fetching of package lists.  Run it as root, or as
# a user who may use sudo.
#
#   bash tools/deps.sh build   cmake, make and g++: the program
#   bash tools/deps.sh test    the suites on amd64 and every other release architecture
#                              (cmake/cross.cmake), and the package checks
#   bash tools/deps.sh bench   the benchmark's tools, bench/slow_fs.sh's included
set -euo pipefail

build=(cmake make g++)
case ${1-} in
  build) packages=("${build[@]}") ;;
  test)
    packages=("${build[@]}" build-essential clang git libgtest-dev libseccomp-dev mandoc bash-completion
      zsh python3 unicode-data shellcheck
      locales libc-l10n debhelper dpkg-dev fakeroot lintian autopkgtest mmdebstrap
      g++-i686-linux-gnu libgtest-dev:i386 libseccomp-dev:i386 libstdc++6:i386
      # The emulated architectures take their cross toolchain alone, and
      # GoogleTest's sources: no package of another architecture.
      googletest qemu-user-static g++-arm-linux-gnueabi g++-arm-linux-gnueabihf
      g++-aarch64-linux-gnu g++-mips64el-linux-gnuabi64 g++-powerpc64le-linux-gnu
      g++-riscv64-linux-gnu g++-s390x-linux-gnu) ;;
  bench) packages=("${build[@]}" hyperfine time strace gnuplot-nox python3 valgrind
      fuse3 libfuse3-dev pkg-config gcc) ;;
  *) echo "usage: $0 build|test|bench" >&2; exit 2 ;;
esac

native=$(dpkg --print-architecture)
installed() {  # package[:architecture], the native one (or "all") where none is named
  local name=${1%%:*} architecture=${1#*:}
  [[ $1 == *:* ]] || architecture="($native|all)"
  dpkg-query -W -f='${Architecture} ${db:Status-Status}\n' "$name" 2>/dev/null |
    grep -qxE "$architecture installed"
}

as_root=()
((EUID == 0)) || as_root=(sudo)
updated=false
# Installs those of the packages named that are missing.
install_missing() {
  local package missing=() architectures=() known
  known=" $native $(dpkg --print-foreign-architectures | tr '\n' ' ') "
  for package in "$@"; do
    installed "$package" && continue
    missing+=("$package")
    if [[ $package == *:* && $known != *" ${package#*:} "* ]]; then
      architectures+=("${package#*:}")
      known+="${package#*:} "
    fi
  done
  ((${#missing[@]} > 0)) || return 0
  echo "installing: ${missing[*]}" >&2
  for architecture in "${architectures[@]}"; do
    "${as_root[@]}" dpkg --add-architecture "$architecture"
  done
  if ! $updated || ((${#architectures[@]} > 0)); then
    "${as_root[@]}" apt-get update -qq
    updated=true
  fi
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
}

install_missing "${packages[@]}"
# clang's sanitizers need its runtime, which clang only recommends, in a
# package named by clang's version: the one that this release's clang is.
if [[ $1 == test ]]; then
  clang_version=$(dpkg-query -W -f='${Depends}' clang | grep -o 'clang-[0-9][0-9]*' | head -n 1)
  [[ -n $clang_version ]] || { echo "cannot tell the version of clang" >&2; exit 1; }
  install_missing "libclang-rt-${clang_version#clang-}-dev"
fi
