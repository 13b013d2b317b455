# Run by CPack once the files are staged: completes them to what a Debian package holds. The
# manual pages compressed (gzip -9n: the most, with no name or time stamp), the copyright file
# and the changelog in /usr/share/doc/zeb.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")

function(gzip_in_place file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${file}: ${status}")
  endif()
endfunction()

file(GLOB_RECURSE pages "${root}/share/man/*.[1-9]")
foreach(page IN LISTS pages)
  gzip_in_place("${page}")
endforeach()

# file(INSTALL) would put DESTDIR, which CPack sets while it stages, in front of the path.
file(MAKE_DIRECTORY "${doc}")
file(COPY "${CPACK_ZEB_SOURCE_DIR}/packaging/copyright" DESTINATION "${doc}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# A package whose version has no Debian revision is native: its changelog is changelog.gz.
configure_file("${CPACK_ZEB_SOURCE_DIR}/packaging/changelog.in" "${doc}/changelog" @ONLY)
file(CHMOD "${doc}/changelog" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
gzip_in_place("${doc}/changelog")
