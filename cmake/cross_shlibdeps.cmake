# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Run by cpack on the staged files of a build for another architecture, before it packs them
# (CPACK_PRE_BUILD_SCRIPTS, added by cmake/packaging.cmake): the Debian package's Depends,
# from dpkg-shlibdeps as CPack would run it, pointed at the cross libraries. These belong to
# Debian's cross packages, whose shlibs and symbols files name the dependency in two ways that
# a package of that architecture must not: libc6:arm64 (libc6-arm64-cross's shlibs) and
# libgcc-s1-armhf-cross (the symbols file of GCC's run-time library, which 32-bit builds need
# for 64-bit division). Inside a package of that architecture the plain names, libc6 and
# libgcc-s1, mean those packages, and are what a native build of it would say.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# dpkg-shlibdeps wants a debian/control in its working directory, which must stay out of
# the staged files.
set(work "${CPACK_TOPLEVEL_DIRECTORY}/cross-shlibdeps")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}/debian")
file(WRITE "${work}/debian/control" "")
set(search_options "")
foreach(dir IN LISTS CPACK_DUALSINK_CROSS_LIBRARY_DIRS)
  list(APPEND search_options "-l${dir}")
endforeach()
# DEB_HOST_ARCH makes it read the libraries with that architecture's objdump: the build
# machine's misreads some (mips64el's relocations).
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "DEB_HOST_ARCH=${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}"
    dpkg-shlibdeps ${search_options} -O
    "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/bin/dualsink"
  WORKING_DIRECTORY "${work}"
  OUTPUT_VARIABLE substvars OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_VARIABLE warnings RESULT_VARIABLE status)
file(REMOVE_RECURSE "${work}")
if(NOT status EQUAL 0 OR NOT substvars MATCHES "shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "cross_shlibdeps: dpkg-shlibdeps failed (${status}):\n${warnings}")
endif()
string(REPLACE ":${CPACK_DEBIAN_PACKAGE_ARCHITECTURE} " " " depends "${CMAKE_MATCH_1} ")
string(REPLACE "-${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}-cross " " " depends "${depends}")
string(STRIP "${depends}" depends)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
