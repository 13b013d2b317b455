# Cross-compiling zeb for Linux on 64-bit Arm (arm64) with Debian's cross compiler
# (g++-aarch64-linux-gnu):
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake && cmake --build build-arm64
# The programs run under qemu-user (Debian's qemu-user):
#   qemu-aarch64 -L /usr/aarch64-linux-gnu build-arm64/zeb
# ctest runs the tests of such a build the same way (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ZEB_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${ZEB_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZEB_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${ZEB_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/${ZEB_CROSS_TRIPLE})
