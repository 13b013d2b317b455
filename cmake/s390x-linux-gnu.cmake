# Cross-compiling zeb for Linux on IBM Z (s390x), a big-endian processor, with Debian's cross
# compiler (g++-s390x-linux-gnu):
#   cmake -S . -B build-s390x --toolchain cmake/s390x-linux-gnu.cmake && cmake --build build-s390x
# The programs run under qemu-user (Debian's qemu-user):
#   qemu-s390x -L /usr/s390x-linux-gnu build-s390x/zeb
# ctest runs the tests of such a build the same way (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(ZEB_CROSS_TRIPLE s390x-linux-gnu)
set(CMAKE_C_COMPILER ${ZEB_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZEB_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${ZEB_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/${ZEB_CROSS_TRIPLE})
