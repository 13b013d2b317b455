# Cross-compiling zeb for Linux on IBM Z (s390x), a big-endian processor, with Debian's cross
# compiler (g++-s390x-linux-gnu):
#   cmake -S . -B build-s390x --toolchain cmake/s390x-linux-gnu.cmake && cmake --build build-s390x
# The programs run under qemu-user (Debian's qemu-user):
#   qemu-s390x -L /usr/s390x-linux-gnu build-s390x/zeb
# ctest runs the tests of such a build the same way (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(ZEB_CROSS_TRIPLE s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/${ZEB_CROSS_TRIPLE})
