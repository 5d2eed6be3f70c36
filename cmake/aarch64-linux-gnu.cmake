# CMake toolchain file: cross-compiles for 64-bit Arm Linux with Debian's
# cross compiler and the arm64 libraries of Debian's multiarch packages
# (scripts/install-deps.sh --arm64 installs both, and qemu-user-static).
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# The cross compiler's own C and C++ runtimes live under /usr/aarch64-linux-gnu;
# the multiarch -dev packages put their arm64 libraries in
# /usr/lib/aarch64-linux-gnu and their headers in /usr/include, where the
# compiler already looks. Programs (build tools) are found only on the host.
# qemu-aarch64-static becomes CMAKE_CROSSCOMPILING_EMULATOR, so add_test(),
# try_run() and test discovery run the arm64 binaries through it.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ICONMILL_ARM64_TRIPLET aarch64-linux-gnu)
set(ICONMILL_ARM64_ROOT /usr/${ICONMILL_ARM64_TRIPLET})

find_program(ICONMILL_ARM64_CC NAMES ${ICONMILL_ARM64_TRIPLET}-gcc NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_program(ICONMILL_ARM64_CXX NAMES ${ICONMILL_ARM64_TRIPLET}-g++ NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(CMAKE_C_COMPILER ${ICONMILL_ARM64_CC})
set(CMAKE_CXX_COMPILER ${ICONMILL_ARM64_CXX})

# Two roots: the cross runtimes' and the system's own, for the multiarch
# packages. With the library architecture set, CMake looks in
# lib/aarch64-linux-gnu; the host's libraries are in lib/x86_64-linux-gnu,
# which it never searches here.
set(CMAKE_FIND_ROOT_PATH ${ICONMILL_ARM64_ROOT} /)
set(CMAKE_LIBRARY_ARCHITECTURE ${ICONMILL_ARM64_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config is a host program; without this it would report the host's
# x86-64 libraries. The arm64 .pc files name /usr/lib/aarch64-linux-gnu and
# /usr/include, so no sysroot prefix is added.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ICONMILL_ARM64_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# The static iconmill needs no more than qemu; the test programs are linked
# dynamically, and -L sends their loader and C++ runtime to the cross root.
find_program(ICONMILL_QEMU NAMES qemu-aarch64-static qemu-aarch64 NO_CMAKE_FIND_ROOT_PATH)
if(ICONMILL_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ICONMILL_QEMU} -L ${ICONMILL_ARM64_ROOT})
endif()
