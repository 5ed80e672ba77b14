# Cross-building for the device: AArch64 Linux with Debian's cross toolchain
# (crossbuild-essential-arm64) and the arm64 multiarch development packages
# (dpkg --add-architecture arm64; libglib2.0-dev:arm64, libgtest-dev:arm64).
# Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch has no sysroot: arm64 headers and libraries sit beside the host's
# in /usr, under aarch64-linux-gnu directories.  Programs are the host's;
# libraries, headers and packages are searched for the target only.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config answers for arm64 only, never with the host's .pc files (what
# Debian's aarch64-linux-gnu-pkg-config does, without needing it).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# AArch64 programs do not run natively on the build machine, so GoogleTest's
# test discovery waits until ctest runs them (under the emulator below, or
# on a device) instead of running them at build time.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# With Debian's qemu-user-static installed, ctest runs the AArch64 programs
# under user-mode emulation (the loader and libraries are the arm64
# multiarch ones under /).
find_program(ZEL_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(ZEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEL_QEMU_AARCH64} -L /)
endif()
