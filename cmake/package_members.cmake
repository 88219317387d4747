# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Run by cpack on each package it has made (CPACK_POST_BUILD_SCRIPTS). cpack gives the members
# of a Debian package's ar archive the modes of the files it wrote them from, which follow the
# builder's umask; the archive is written anew in ar's deterministic mode (owner and group 0,
# mode 644, date 0), member order kept, so that the package does not depend on the umask.

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(work "${package}.members")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  execute_process(COMMAND ar t "${package}" WORKING_DIRECTORY "${work}"
    OUTPUT_VARIABLE members OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(status EQUAL 0)
    string(REPLACE "\n" ";" members "${members}")
    execute_process(COMMAND ar x "${package}" WORKING_DIRECTORY "${work}" RESULT_VARIABLE status)
  endif()
  if(status EQUAL 0)
    execute_process(COMMAND ar rcD "${package}.new" ${members} WORKING_DIRECTORY "${work}"
      RESULT_VARIABLE status)
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "package_members: rewriting ${package} failed: ${status}")
  endif()
  file(RENAME "${package}.new" "${package}")
  file(REMOVE_RECURSE "${work}")
endforeach()
