# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Run by cpack on the staged files of a build for another architecture, before it packs them
# (CPACK_PRE_BUILD_SCRIPTS, added by cmake/packaging.cmake): the Debian package's Depends,
# from dpkg-shlibdeps as CPack would run it, pointed at the cross C library. That library
# belongs to Debian's libc6-ARCH-cross, whose shlibs file names libc6 with the architecture
# attached (libc6:arm64); inside a package of that architecture the plain name means the same
# package, and is what a native build of it would say.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# dpkg-shlibdeps wants a debian/control in its working directory, which must stay out of
# the staged files.
set(work "${CPACK_TOPLEVEL_DIRECTORY}/cross-shlibdeps")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}/debian")
file(WRITE "${work}/debian/control" "")
execute_process(
  COMMAND dpkg-shlibdeps "-l${CPACK_DUALSINK_CROSS_LIBRARY_DIR}" -O
    "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/bin/dualsink"
  WORKING_DIRECTORY "${work}"
  OUTPUT_VARIABLE substvars OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_VARIABLE warnings RESULT_VARIABLE status)
file(REMOVE_RECURSE "${work}")
if(NOT status EQUAL 0 OR NOT substvars MATCHES "shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "cross_shlibdeps: dpkg-shlibdeps failed (${status}):\n${warnings}")
endif()
string(REPLACE ":${CPACK_DEBIAN_PACKAGE_ARCHITECTURE} " " " depends "${CMAKE_MATCH_1} ")
string(STRIP "${depends}" depends)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
