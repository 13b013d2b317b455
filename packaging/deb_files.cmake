# Run by CPack once the files are staged: completes them to what a Debian package holds.
#   - The staged program without the .comment section (the compilers' names, which nothing
#     reads).
#   - The manual pages compressed (gzip -9n: the most, with no name or time stamp), the
#     copyright file and the changelog in /usr/share/doc/zeb.
#   - Without dpkg-shlibdeps, the dependencies read from the staged program with readelf.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")
set(program "${root}/bin/zeb")
set(changelog_source "${CPACK_ZEB_SOURCE_DIR}/packaging/changelog.in")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "${command}: ${status} ${errors}")
  endif()
endfunction()

# --- The program ----------------------------------------------------------------------------
# CPack's strip keeps .comment; Debian's own packaging removes it too.
if(CPACK_ZEB_STRIP)
  run("${CPACK_ZEB_STRIP}" --remove-section=.comment "${program}")
endif()

# Without dpkg-shlibdeps: the libraries the program names (DT_NEEDED) give the dependencies.
# Those of glibc give libc6 with the newest GLIBC_ symbol version the program asks for; the
# C++ runtime, when it is not linked in, the versions of Debian 12's GCC 12.
if(NOT CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  if(NOT CPACK_ZEB_READELF)
    message(FATAL_ERROR "neither dpkg-shlibdeps (dpkg-dev) nor readelf (binutils) is there to "
                        "tell what the package depends on")
  endif()
  execute_process(COMMAND "${CPACK_ZEB_READELF}" -d -V -W "${program}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE dynamic ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf ${program}: ${errors}")
  endif()
  string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
  string(REGEX MATCHALL "Name: GLIBC_[0-9.]+" glibc_versions "${dynamic}")
  set(newest_glibc "")
  foreach(entry IN LISTS glibc_versions)
    string(REGEX REPLACE "Name: GLIBC_" "" version "${entry}")
    if(newest_glibc STREQUAL "" OR version VERSION_GREATER newest_glibc)
      set(newest_glibc "${version}")
    endif()
  endforeach()
  set(depends "")
  foreach(entry IN LISTS needed)
    string(REGEX REPLACE "Shared library: \\[(.*)\\]" "\\1" library "${entry}")
    if(library MATCHES "^(libc|libm|libpthread|libdl|librt)\\.so\\.[0-9]+$|^ld-linux.*\\.so\\.[0-9]+$")
      if(newest_glibc STREQUAL "")
        list(APPEND depends "libc6")
      else()
        list(APPEND depends "libc6 (>= ${newest_glibc})")
      endif()
    elseif(library STREQUAL "libstdc++.so.6")
      list(APPEND depends "libstdc++6 (>= 12)")
    elseif(library STREQUAL "libgcc_s.so.1")
      list(APPEND depends "libgcc-s1 (>= 3.0)")
    else()
      message(FATAL_ERROR "${program} needs ${library}, whose package only dpkg-shlibdeps "
                          "(dpkg-dev) can tell")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES depends)
  list(SORT depends)
  string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS ${depends})
endif()

# --- The documents --------------------------------------------------------------------------
function(gzip_in_place file)
  run(gzip -9nf "${file}")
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
configure_file("${changelog_source}" "${doc}/changelog" @ONLY)
file(CHMOD "${doc}/changelog" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
gzip_in_place("${doc}/changelog")
