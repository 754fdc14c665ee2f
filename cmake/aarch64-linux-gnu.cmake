# arm64 with Debian's aarch64 cross compiler (g++-aarch64-linux-gnu), against
# Debian's arm64 libraries (dpkg --add-architecture arm64).  What it builds
# runs under qemu-user (qemu-user-static), which is how the test list is read.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Where Debian keeps the arm64 libraries and their CMake packages.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/aarch64-linux-gnu)
