# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# What an installation of dualsink holds besides the executable, and the Debian package built
# from it. Included from the top level after the dualsink target is defined, whether or not
# the tests are built.

# The manual page carries the project's version in its footer; its date is the day this build
# tree was configured (SOURCE_DATE_EPOCH, when set, pins it for a reproducible build).
string(TIMESTAMP DUALSINK_MAN_DATE "%Y-%m-%d" UTC)
configure_file(doc/dualsink.1.in doc/dualsink.1 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/doc/dualsink.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# bash-completion loads a command's completion from this directory on first use.
install(FILES completion/dualsink.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME dualsink)

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dualsink)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "record standard input into a log file with a live console copy")
# The long description keeps its own line breaks: the control file wants short lines.
set(CPACK_PACKAGE_DESCRIPTION [[
dualsink stands at the end of a pipeline and writes everything that
arrives on its standard input, unchanged and in order, into a log file
and, live, to its standard output.

The log file and the console copy are independent: a failure of one
switches that one off with one message and never stops the other, and
the input is always read to its end, so a sink that breaks never stops
the logged command. A blocking sink whose reader stops holds the
recording up, as back-pressure; a non-blocking sink is given up after
one second without progress. The exit status tells the fate of the log
file alone.]])
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The dualsink project")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)
