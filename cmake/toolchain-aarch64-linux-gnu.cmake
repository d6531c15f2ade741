# Cross-compiling for 64-bit Arm Linux on Debian: the compilers of
# g++-aarch64-linux-gnu and the libraries of the :arm64 development packages, which
# multiarch installs under /usr/lib/aarch64-linux-gnu (scripts/install-deps). Programs
# built here run on this machine through qemu-user-static.
#   cmake --preset release-aarch64        (CMakePresets.json)
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Multiarch keeps each architecture's libraries in its own folder, and the library
# architecture above makes every search look in aarch64-linux-gnu's; programs (go,
# python3, gzip) are the host's. jemalloc's archive is unpacked under /usr/local
# (scripts/install-deps says why).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# Test discovery and ctest run the target's programs through the emulator.
find_program(QEMU_AARCH64 qemu-aarch64-static)
if(QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64})
endif()
