# The Windows build (MinGW-w64, see cmake/mingw-w64.cmake): a statically linked zeb.exe, and a
# zip with it and the manual as text. The Windows layer's sources are listed in the top-level
# CMakeLists.txt.

# Windows 7 and later: GetLocaleInfoEx, CancelSynchronousIo, FindExInfoBasic,
# GetFinalPathNameByHandleW, CompareStringOrdinal.
target_compile_definitions(zeb_platform_core PUBLIC _WIN32_WINNT=0x0601 WINVER=0x0601)
# The usage text's last line: the manual comes as zeb.txt in the zip, beside zeb.exe.
target_compile_definitions(zeb_converter PRIVATE "ZEB_MANUAL_PLACE=\"zeb.txt beside zeb.exe\"")

# The manuals as plain text with CR LF line ends, rendered at build time: zeb.txt from the
# Windows manual (man/zeb-windows.1), zeb-batch.txt from man/zeb-batch-windows.1.
find_program(ZEB_GROFF groff REQUIRED)
function(zeb_manual_text page text target)
  add_custom_command(
    OUTPUT ${text}
    COMMAND sh -c "'${ZEB_GROFF}' -t -man -Tascii -P-cbou '${PROJECT_SOURCE_DIR}/man/${page}' | sed 's/$/\\r/' > '${text}'"
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
    COMMENT "Rendering ${page} as text"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${text})
endfunction()
set(ZEB_MANUAL_TEXT ${PROJECT_BINARY_DIR}/zeb.txt)
set(ZEB_BATCH_MANUAL_TEXT ${PROJECT_BINARY_DIR}/zeb-batch.txt)
zeb_manual_text(zeb-windows.1 ${ZEB_MANUAL_TEXT} zeb_manual_text)
zeb_manual_text(zeb-batch-windows.1 ${ZEB_BATCH_MANUAL_TEXT} zeb_batch_manual_text)

# The zip holds zeb.exe, zeb-batch.exe and their manuals side by side, nothing else.
install(TARGETS zeb zeb-batch RUNTIME DESTINATION .)
install(FILES ${ZEB_MANUAL_TEXT} ${ZEB_BATCH_MANUAL_TEXT} DESTINATION .)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME zeb)
set(CPACK_SYSTEM_NAME windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
