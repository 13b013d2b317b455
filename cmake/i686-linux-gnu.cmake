# Building zeb for 32-bit x86 Linux (i686) with Debian's cross compiler (g++-i686-linux-gnu):
#   cmake -S . -B build-i686 --toolchain cmake/i686-linux-gnu.cmake && cmake --build build-i686
# The programs run here as they are, with the 32-bit C library of libc6-i386 where they do not
# have it linked in; the C++ runtime is linked in, since only the cross compiler's folder holds
# a 32-bit one.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZEB_CROSS_TRIPLE i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)

# zeb itself is a static-pie (CMakeLists.txt), which -static-libstdc++ would break here; the
# other programs link the C++ runtime in themselves (tests/cross/CMakeLists.txt).
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc")
