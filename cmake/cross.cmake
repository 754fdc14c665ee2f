# Builds for Debian's release architectures other than amd64, with Debian's
# cross compilers (g++-TRIPLET), one row of the table below each; the
# architecture is DIRTREE_ARCH, which each cross preset sets.
#
#   architecture  triplet                   emulator
#   i386          i686-linux-gnu            none: an x86_64 kernel runs it
#   armel         arm-linux-gnueabi         qemu-arm-static
#   armhf         arm-linux-gnueabihf       qemu-arm-static
#   arm64         aarch64-linux-gnu         qemu-aarch64-static
#   mips64el      mips64el-linux-gnuabi64   qemu-mips64el-static
#   ppc64el       powerpc64le-linux-gnu     qemu-ppc64le-static
#   riscv64       riscv64-linux-gnu         qemu-riscv64-static
#   s390x         s390x-linux-gnu           qemu-s390x-static
#
# i386 links Debian's i386 libraries (dpkg --add-architecture i386), GoogleTest
# and libseccomp among them, and runs natively.  Every other architecture
# runs under qemu-user, which takes no machine-wide binfmt registration: the
# build finds only what its cross toolchain holds (/usr/TRIPLET), so that the
# emulator runs the toolchain's own loader with its own C library, never one
# mixed with another; GoogleTest is built from Debian's sources
# (googletest), and the suite goes without libseccomp, whose filters
# qemu-user refuses.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DIRTREE_ARCH)
set(dirtree_architectures
    i386 i686-linux-gnu -
    armel arm-linux-gnueabi arm
    armhf arm-linux-gnueabihf arm
    arm64 aarch64-linux-gnu aarch64
    mips64el mips64el-linux-gnuabi64 mips64el
    ppc64el powerpc64le-linux-gnu ppc64le
    riscv64 riscv64-linux-gnu riscv64
    s390x s390x-linux-gnu s390x)
list(FIND dirtree_architectures "${DIRTREE_ARCH}" at)
math(EXPR row "${at} % 3")
if(NOT DIRTREE_ARCH OR at LESS 0 OR NOT row EQUAL 0)
  message(FATAL_ERROR "DIRTREE_ARCH must name an architecture of cmake/cross.cmake, not '${DIRTREE_ARCH}'")
endif()
math(EXPR at_triplet "${at} + 1")
math(EXPR at_emulator "${at} + 2")
list(GET dirtree_architectures ${at_triplet} triplet)
list(GET dirtree_architectures ${at_emulator} emulated)

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${triplet}")
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
if(emulated STREQUAL "-")
  # Where Debian keeps the i386 libraries and their CMake packages.
  set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
else()
  set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  # qemu-user-static's name up to Debian 13; unstable's qemu-user, static
  # itself, names its programs without the suffix.
  find_program(DIRTREE_QEMU NAMES qemu-${emulated}-static qemu-${emulated} NO_CACHE REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DIRTREE_QEMU} -L /usr/${triplet})
endif()
