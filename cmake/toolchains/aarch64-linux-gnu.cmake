# Cross build for 64-bit Arm Linux with Debian's cross toolchain (g++-aarch64-linux-gnu).
#
# Foreign-architecture libraries (libffi-dev:arm64, libgtest-dev:arm64) come from Debian's multiarch
# packages and live in /usr/lib/aarch64-linux-gnu and /usr/include/aarch64-linux-gnu, which the cross
# compiler already searches; the C and C++ runtimes live in /usr/aarch64-linux-gnu.
#
# Test programs run under qemu-user: ctest and gtest_discover_tests go through
# CMAKE_CROSSCOMPILING_EMULATOR, which is set here unless the caller passes its own (.ci/arm.sh
# passes the same value).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QEL_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${QEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QEL_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QEL_CROSS_TRIPLET})

# "/" so that find_* sees the multiarch directories of the arm64 packages; the host's own libraries
# are in /usr/lib/x86_64-linux-gnu, which CMAKE_LIBRARY_ARCHITECTURE keeps out of the search.
set(CMAKE_FIND_ROOT_PATH /usr/${QEL_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must answer with the arm64 .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${QEL_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QEL_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
  if(QEL_QEMU_AARCH64)
    # -L: the ELF interpreter of the cross toolchain. -E: its C and C++ runtimes too. Without it the
    # loader of /usr/aarch64-linux-gnu finds the libc of the libc6:arm64 package (pulled in by
    # libffi-dev:arm64) first, a different build, and the mix hangs in the first pthread_create.
    set(CMAKE_CROSSCOMPILING_EMULATOR
        "${QEL_QEMU_AARCH64};-L;/usr/${QEL_CROSS_TRIPLET};-E;LD_LIBRARY_PATH=/usr/${QEL_CROSS_TRIPLET}/lib"
        CACHE STRING "Runs aarch64 programs on the build machine")
  endif()
endif()
