# Run by CPack once a package is made. CPack gives the members of a .deb (debian-binary,
# control.tar.*, data.tar.*) the modes its files had, which follow the umask of the cpack run;
# here each is set to 100644, as dpkg-deb writes them, so that the package is the same whatever
# the umask. dpkg itself reads no member's mode.
#
# A .deb is an ar archive: "!<arch>\n", then per member a header of 60 bytes (name 16, time 12,
# owner 6, group 6, mode 8, size 10, "`\n") and its bytes, padded to an even length.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" length)
  file(READ "${package}" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${package} is no ar archive")
  endif()
  set(mode_file "${CPACK_TOPLEVEL_DIRECTORY}/zeb_member_mode")
  file(WRITE "${mode_file}" "100644  ")
  set(offset 8)
  while(offset LESS length)
    file(READ "${package}" header OFFSET ${offset} LIMIT 60)
    string(LENGTH "${header}" header_length)
    string(SUBSTRING "${header}" 58 2 end_mark)
    if(NOT header_length EQUAL 60 OR NOT end_mark STREQUAL "`\n")
      message(FATAL_ERROR "${package}: no member header at byte ${offset}")
    endif()
    string(SUBSTRING "${header}" 40 8 mode)
    string(SUBSTRING "${header}" 48 10 size)
    string(STRIP "${size}" size)
    if(NOT mode STREQUAL "100644  ")
      math(EXPR at "${offset} + 40")
      execute_process(COMMAND dd "of=${package}" bs=1 "seek=${at}" count=8 conv=notrunc
                      status=none INPUT_FILE "${mode_file}" RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "${package}: the mode of the member at byte ${offset}: dd ${status}")
      endif()
    endif()
    math(EXPR offset "${offset} + 60 + ${size} + ${size} % 2")
  endwhile()
  file(REMOVE "${mode_file}")
endforeach()
