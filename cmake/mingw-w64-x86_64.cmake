# CMake toolchain file: cross-compiles for 64-bit Windows with MinGW-w64
# (Debian packages g++-mingw-w64-x86-64, libz-mingw-w64-dev).
#
#   cmake -S . -B build-mingw -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Headers, libraries, packages and pkg-config files are looked up only under
# the MinGW-w64 root, so a host (Linux) library is never picked up by mistake;
# programs (build tools) only on the host. When Wine is installed it becomes
# CMAKE_CROSSCOMPILING_EMULATOR, so add_test(), try_run() and test discovery
# run the .exe files through it.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ICONMILL_MINGW_TRIPLET x86_64-w64-mingw32)
set(ICONMILL_MINGW_ROOT /usr/${ICONMILL_MINGW_TRIPLET})

# The -posix compilers use the winpthreads thread model; with GCC 12 the
# default (win32) model has no std::thread, std::mutex or std::condition_variable.
# The unsuffixed names are Debian alternatives that point to the win32 model
# unless changed, so they are only the fallback.
find_program(ICONMILL_MINGW_CC NAMES ${ICONMILL_MINGW_TRIPLET}-gcc-posix ${ICONMILL_MINGW_TRIPLET}-gcc
             NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_program(ICONMILL_MINGW_CXX NAMES ${ICONMILL_MINGW_TRIPLET}-g++-posix ${ICONMILL_MINGW_TRIPLET}-g++
             NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_program(ICONMILL_MINGW_RC NAMES ${ICONMILL_MINGW_TRIPLET}-windres NO_CMAKE_FIND_ROOT_PATH)
set(CMAKE_C_COMPILER ${ICONMILL_MINGW_CC})
set(CMAKE_CXX_COMPILER ${ICONMILL_MINGW_CXX})
if(ICONMILL_MINGW_RC)
  set(CMAKE_RC_COMPILER ${ICONMILL_MINGW_RC})
endif()

set(CMAKE_FIND_ROOT_PATH ${ICONMILL_MINGW_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config is a host program; without this it would report the host's
# Linux libraries. The .pc files under the MinGW-w64 root carry absolute
# paths into that root, so no sysroot prefix is added.
set(ENV{PKG_CONFIG_LIBDIR} ${ICONMILL_MINGW_ROOT}/lib/pkgconfig:${ICONMILL_MINGW_ROOT}/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Debian installs only the "wine" launcher on PATH (wine64 lives in
# /usr/lib/wine). It runs 64-bit programs without the 32-bit half; set
# WINEDEBUG=-all in the environment to silence its diagnostics on stderr.
find_program(ICONMILL_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(ICONMILL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ICONMILL_WINE})
endif()
