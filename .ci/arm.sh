#!/usr/bin/env bash
# Cross-builds the library, the platform stand-ins, the example kernels and the test suite for 64-bit
# Arm Linux with Debian's cross toolchain, and runs the whole test suite under qemu-user.
#
#   .ci/arm.sh [BUILD_DIR]        (default build/h-qa-arm; needs root for the one-time apt-get step)
#   .ci/arm.sh --packages         (prints the Debian packages it needs, one a line, and stops)
#
# Only the packages that are missing are installed (.ci/packages.sh): the arm64 copies of libraries
# this machine has come at the versions installed here, so the machine's own C library, locales
# and the like are not upgraded on the way.
#
# QEL_ARM_CTEST_ARGS: extra ctest arguments, word-split (for instance -L unit, or -R to rerun one).
#
# Kernel objects for the simulated device go through the same cross compiler, so they are aarch64
# shared objects that the aarch64 runtime loads under the emulator. The emulator is passed to CMake
# as CMAKE_CROSSCOMPILING_EMULATOR (binfmt_misc is not assumed), so ctest and gtest_discover_tests run
# every test program through it; tests that start another program of the build must do the same.
set -euo pipefail
cd "$(dirname "$0")/.."

triplet=aarch64-linux-gnu
# The toolchain and emulator, the arm64 libraries the build links against (libdw for the kernel
# source lines in reasons), `file` for the check of what the build made, and googletest's sources
# for when libgtest-dev:arm64 cannot be had.
packages=(g++-$triplet qemu-user libffi-dev:arm64 libseccomp-dev:arm64 libgtest-dev:arm64 libdw-dev:arm64 file
  googletest)
if [ "${1:-}" = "--packages" ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

build=${1:-build/h-qa-arm}
mkdir -p "$build"
build=$(cd "$build" && pwd)
jobs=$(nproc)
if [ "$jobs" -gt 8 ]; then jobs=8; fi

t0=$SECONDS
lap() { printf '[arm] %s (%ds)\n' "$1" "$((SECONDS - t0))"; }

# --- toolchain, emulator and the arm64 libraries the build links against --------------------------
mapfile -t need < <(.ci/packages.sh --missing "${packages[@]}")
if [ "${#need[@]}" -gt 0 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
  fi
  if ! .ci/packages.sh "${packages[@]}"; then
    # libgtest-dev:arm64 must match the native libgtest-dev exactly (Multi-Arch: same); when it
    # cannot be had, GoogleTest is built below from the sources of the googletest package instead.
    without_gtest=()
    for p in "${packages[@]}"; do
      if [ "$p" != libgtest-dev:arm64 ]; then without_gtest+=("$p"); fi
    done
    .ci/packages.sh "${without_gtest[@]}"
  fi
  lap "packages installed"
fi

qemu=$(command -v qemu-aarch64 || command -v qemu-aarch64-static)
sysroot=/usr/$triplet
# The cross toolchain's loader must run with its own C and C++ runtimes: the libc6:arm64 package
# (a dependency of libffi-dev:arm64) is another build of the C library, and a loader of one build
# with the libc of the other hangs in the first pthread_create. See the toolchain file.
emulator="$qemu;-L;$sysroot;-E;LD_LIBRARY_PATH=$sysroot/lib"
# The same for every qemu-aarch64 that a test starts itself without these options.
export QEMU_LD_PREFIX=$sysroot
export QEMU_SET_ENV=LD_LIBRARY_PATH=$sysroot/lib
# qemu-user does not implement seccomp for the program it runs, so the device process's system-call
# filter cannot be had here; the runtime would say so once in every run, which the tests that compare
# standard error exactly do not expect. The sandbox's own tests ask for the filter themselves and
# skip their rows with the runtime's note.
export QEL_SIM_SANDBOX=0

gtest_args=()
if [ -n "${QEL_ARM_GTEST_FROM_SOURCE:-}" ] || ! dpkg -s libgtest-dev:arm64 >/dev/null 2>&1; then
  gtest_prefix=$build-gtest/install
  if [ ! -f "$gtest_prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$build-gtest/build" \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$triplet.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$gtest_prefix" \
      -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >/dev/null
    cmake --build "$build-gtest/build" -j "$jobs" >/dev/null
    cmake --install "$build-gtest/build" >/dev/null
    lap "GoogleTest built for aarch64"
  fi
  gtest_args=(-DGTest_DIR="$gtest_prefix/lib/cmake/GTest")
fi

# --- configure and build ----------------------------------------------------------------------------
cmake -S . -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$triplet.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_WERROR=ON \
  -DQEL_BUILD_TESTS=ON -DQEL_BUILD_EXAMPLES=ON \
  "${gtest_args[@]}" >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
lap "configured"
cmake --build "$build" -j "$jobs"
lap "built"

# Everything the build produced must be aarch64, kernel objects for the simulated device included.
wrong=$(find "$build" -type f -exec file {} + 2>/dev/null | grep ': *ELF' | grep -v 'ARM aarch64' || true)
if [ -n "$wrong" ]; then
  echo "[arm] host objects in the aarch64 build:"; echo "$wrong"; exit 1
fi

# --- tests under the emulator -----------------------------------------------------------------------
# qemu-user runs several times slower than the host: the default per-test limit is generous so that
# a test is judged by its result, not by the emulator's speed.
# shellcheck disable=SC2086  # word splitting of QEL_ARM_CTEST_ARGS is intended
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 3000 ${QEL_ARM_CTEST_ARGS:-}
lap "tests passed under $qemu"

# --- the install of the aarch64 build ---------------------------------------------------------------
if [ -f cmake/Install.cmake ]; then
  rm -rf "$build-install"
  cmake --install "$build" --prefix "$build-install" >/dev/null
  lap "installed into $build-install"
fi
