# What the toolchain files of the Linux cross builds (cmake/<triple>.cmake) share: Debian's cross
# compiler for ZEB_CROSS_TRIPLE, and the target's root that it comes with, where libraries and
# headers are looked for (programs are this machine's).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ZEB_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZEB_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${ZEB_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
