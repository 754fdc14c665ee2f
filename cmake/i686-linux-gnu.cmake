# i386 with Debian's i686 cross compiler (g++-i686-linux-gnu), against
# Debian's i386 libraries (dpkg --add-architecture i386).  An x86_64 kernel
# runs what it builds, so the suite runs natively.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
# Where Debian keeps the i386 libraries and their CMake packages.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
