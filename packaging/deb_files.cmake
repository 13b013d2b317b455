# Run by CPack once the files are staged: completes them to what a Debian package holds, and
# makes the package the same, byte for byte, whenever it is built from the same sources.
#   - SOURCE_DATE_EPOCH, which CPack gives every member of the package as its time: the one in
#     the environment when set (a distributor's), else the time of the last commit in a git
#     checkout, else the date of the newest entry of debian/changelog.
#   - The staged programs without the .comment section (the compilers' names, which nothing
#     reads), and every staged folder with mode 0755 whatever the umask.
#   - The manual pages compressed (gzip -9n: the most, with no name or time stamp), the
#     copyright file and the changelog in /usr/share/doc/zeb.
#   - Without dpkg-shlibdeps, the dependencies read from the staged programs with readelf.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")
set(programs "${root}/bin/zeb" "${root}/bin/zeb-batch")
set(changelog_source "${CPACK_ZEB_SOURCE_DIR}/debian/changelog")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "${command}: ${status} ${errors}")
  endif()
endfunction()

# --- The time of every member ---------------------------------------------------------------
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "")
  # Only the sources' own checkout counts, not one they happen to lie in.
  execute_process(COMMAND git -C "${CPACK_ZEB_SOURCE_DIR}" rev-parse --show-toplevel
                  RESULT_VARIABLE status OUTPUT_VARIABLE top ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${CPACK_ZEB_SOURCE_DIR}" sources)
    if(top STREQUAL sources)
      execute_process(COMMAND git -C "${CPACK_ZEB_SOURCE_DIR}" log -1 --format=%ct
                      RESULT_VARIABLE status OUTPUT_VARIABLE epoch ERROR_QUIET
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT status EQUAL 0)
        set(epoch "")
      endif()
    endif()
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    # The trailer line of the newest entry: " -- Name <address>  Tue, 22 Dec 2026 12:00:00 +0000".
    file(STRINGS "${changelog_source}" trailer REGEX "^ -- .*>  " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- .*>  " "" date "${trailer}")
    execute_process(COMMAND date -u -d "${date}" +%s RESULT_VARIABLE status
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
      message(FATAL_ERROR "no date in the trailer line of ${changelog_source}: \"${trailer}\"")
    endif()
  endif()
  # Seen by CPack's DEB generator, which runs after this script in the same process.
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()

# --- The programs ---------------------------------------------------------------------------
# CPack's strip keeps .comment; Debian's own packaging removes it too.
if(CPACK_ZEB_STRIP)
  foreach(program IN LISTS programs)
    run("${CPACK_ZEB_STRIP}" --remove-section=.comment "${program}")
  endforeach()
endif()

# Without dpkg-shlibdeps: the libraries the programs name (DT_NEEDED) give the dependencies.
# Those of glibc give libc6 with the newest GLIBC_ symbol version a program asks for; the
# C++ runtime, when it is not linked in, the versions of Debian 12's GCC 12.
if(NOT CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  if(NOT CPACK_ZEB_READELF)
    message(FATAL_ERROR "neither dpkg-shlibdeps (dpkg-dev) nor readelf (binutils) is there to "
                        "tell what the package depends on")
  endif()
  set(dynamic "")
  foreach(program IN LISTS programs)
    execute_process(COMMAND "${CPACK_ZEB_READELF}" -d -V -W "${program}" RESULT_VARIABLE status
                    OUTPUT_VARIABLE one ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "readelf ${program}: ${errors}")
    endif()
    string(APPEND dynamic "${one}")
  endforeach()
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
    if(library MATCHES "^(libc|libm|libpthread|libdl|librt)\\.so\\.[0-9]+$|^ld-linux.*\\.so\\.[0-9]+$|^ld64\\.so\\.[0-9]+$")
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
      message(FATAL_ERROR "a program needs ${library}, whose package only dpkg-shlibdeps "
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
file(COPY "${CPACK_ZEB_SOURCE_DIR}/debian/copyright" DESTINATION "${doc}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# A package whose version has no Debian revision is native: its changelog is changelog.gz.
file(COPY "${changelog_source}" DESTINATION "${doc}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
gzip_in_place("${doc}/changelog")

# lintian takes a position-independent program with everything linked in (static-pie) for a
# shared library that names none of the libraries it needs: it needs none. The same file as
# debian/zeb.lintian-overrides, which dh_lintian installs.
if(CPACK_ZEB_STATIC)
  set(overrides "${root}/share/lintian/overrides")
  file(MAKE_DIRECTORY "${overrides}")
  configure_file("${CPACK_ZEB_SOURCE_DIR}/packaging/lintian-overrides"
                 "${overrides}/${CPACK_PACKAGE_NAME}" COPYONLY)
  file(CHMOD "${overrides}/${CPACK_PACKAGE_NAME}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
                                                              WORLD_READ)
endif()

# --- The folders ----------------------------------------------------------------------------
# Made by the install and by this script with the umask's modes: 0700 under umask 077.
file(GLOB_RECURSE folders LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY "${folder}")
    file(CHMOD "${folder}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
