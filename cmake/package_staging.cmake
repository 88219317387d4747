# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Run by cpack on the staged files of each package before it packs them
# (CPACK_PRE_BUILD_SCRIPTS): what a distribution's packaging does beyond `cmake --install`.

# cpack's own source package, if someone makes one, is a copy of the source tree: left alone.
if(NOT CPACK_GENERATOR MATCHES "^(DEB|RPM)$")
  return()
endif()

set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/dualsink")
set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Runs the command given as arguments; any failure fails the packaging.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "package_staging: '${ARGN}' failed: ${status}")
  endif()
endfunction()

# Compressed as both distributions want it: gzip at its best, without name or time stamp.
run(gzip -9nf "${root}/share/man/man1/dualsink.1")

# The compiler's and start files' version strings are of no use in the package.
run("${CPACK_DUALSINK_OBJCOPY}" --remove-section=.comment "${root}/bin/dualsink")

if(CPACK_GENERATOR STREQUAL "DEB")
  # Debian's documentation directory holds the licence in the copyright file and the release
  # notes in changelog.gz (a native package's name for it).
  file(REMOVE "${doc}/LICENSE")
  file(COPY_FILE "${CPACK_DUALSINK_DEBIAN_COPYRIGHT}" "${doc}/copyright")
  execute_process(COMMAND gzip -9nc "${CPACK_DUALSINK_DEBIAN_CHANGELOG}"
    OUTPUT_FILE "${doc}/changelog.gz" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "package_staging: gzip of the changelog failed: ${status}")
  endif()
  file(CHMOD "${doc}/copyright" "${doc}/changelog.gz" PERMISSIONS ${file_mode})
  # Debian's policy wants documentation larger than 4 KiB compressed with gzip -9.
  file(SIZE "${doc}/README.md" readme_size)
  if(readme_size GREATER 4096)
    run(gzip -9nf "${doc}/README.md")
  endif()
endif()

if(CPACK_GENERATOR STREQUAL "RPM")
  file(MAKE_DIRECTORY "${root}/share/licenses/dualsink")
  file(RENAME "${doc}/LICENSE" "${root}/share/licenses/dualsink/LICENSE")
endif()

# Whatever the builder's umask and clock: everything readable by all and writable by its
# owner alone, and dated SOURCE_DATE_EPOCH.
run(chmod -R u+rwX,go+rX,go-w "${CPACK_TEMPORARY_DIRECTORY}")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  run(find "${CPACK_TEMPORARY_DIRECTORY}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +)
endif()
