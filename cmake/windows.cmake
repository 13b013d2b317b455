# The Windows build (MinGW-w64, see cmake/mingw-w64.cmake): the Windows layer's helpers, a
# statically linked zeb.exe, and a zip with it and the manual as text.

target_sources(zeb_platform PRIVATE
  platform/windows/paths.cpp
  platform/windows/screen_ops.cpp
  platform/windows/wide.cpp)
# Windows 7 and later: GetLocaleInfoEx, CancelSynchronousIo, FindExInfoBasic.
target_compile_definitions(zeb_platform_core PUBLIC _WIN32_WINNT=0x0601 WINVER=0x0601)
# CommandLineToArgvW.
target_link_libraries(zeb_platform PUBLIC shell32)

# The Windows manual (man/zeb-windows.1) as plain text with CR LF line ends, rendered at build
# time.
find_program(ZEB_GROFF groff REQUIRED)
set(ZEB_MANUAL_TEXT ${PROJECT_BINARY_DIR}/zeb.txt)
add_custom_command(
  OUTPUT ${ZEB_MANUAL_TEXT}
  COMMAND sh -c "'${ZEB_GROFF}' -t -man -Tascii -P-cbou '${PROJECT_SOURCE_DIR}/man/zeb-windows.1' | sed 's/$/\\r/' > '${ZEB_MANUAL_TEXT}'"
  DEPENDS ${PROJECT_SOURCE_DIR}/man/zeb-windows.1
  COMMENT "Rendering the Windows manual as text"
  VERBATIM)
add_custom_target(zeb_manual_text ALL DEPENDS ${ZEB_MANUAL_TEXT})

# The zip holds zeb.exe and zeb.txt side by side, nothing else.
install(TARGETS zeb RUNTIME DESTINATION .)
install(FILES ${ZEB_MANUAL_TEXT} DESTINATION .)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME zeb)
set(CPACK_SYSTEM_NAME windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
