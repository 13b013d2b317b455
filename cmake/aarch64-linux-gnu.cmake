# Cross-compiling zeb for Linux on 64-bit Arm (arm64) with Debian's cross compiler
# (g++-aarch64-linux-gnu):
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake && cmake --build build-arm64
# The programs run under qemu-user (Debian's qemu-user):
#   qemu-aarch64 -L /usr/aarch64-linux-gnu build-arm64/zeb
# ctest runs the tests of such a build the same way (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZEB_CROSS_TRIPLE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/${ZEB_CROSS_TRIPLE})
