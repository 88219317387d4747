# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# What an installation of dualsink holds besides the executable, the Debian and RPM packages
# built from it, and the source tarball. Included from the top level after the dualsink
# target is defined, whether or not the tests are built.

# --- Reproducible builds

# Every date that a build writes (the manual page's, the packages' file times and build time)
# is SOURCE_DATE_EPOCH. Unless the environment sets it, it is the time of the last commit:
# from the tarball's own record (cmake/commit_time.cmake), or from git in a clone.
include(cmake/commit_time.cmake)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(DUALSINK_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
elseif(dualsink_archive_commit_time MATCHES "^[0-9]+$")
  set(DUALSINK_SOURCE_DATE_EPOCH "${dualsink_archive_commit_time}")
else()
  find_package(Git QUIET)
  set(DUALSINK_SOURCE_DATE_EPOCH "")
  if(GIT_FOUND)
    # Only the project's own repository counts, not one that the sources happen to sit in.
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --show-toplevel
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      OUTPUT_VARIABLE dualsink_git_toplevel OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE dualsink_git_status ERROR_QUIET)
    if(dualsink_git_status EQUAL 0 AND dualsink_git_toplevel)
      file(REAL_PATH "${dualsink_git_toplevel}" dualsink_git_toplevel)
      file(REAL_PATH "${PROJECT_SOURCE_DIR}" dualsink_real_source_dir)
    endif()
    if(dualsink_git_status EQUAL 0 AND dualsink_git_toplevel STREQUAL dualsink_real_source_dir)
      execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
        OUTPUT_VARIABLE DUALSINK_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET)
    endif()
  endif()
endif()
if(DUALSINK_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  # string(TIMESTAMP) below reads it from the environment.
  set(ENV{SOURCE_DATE_EPOCH} "${DUALSINK_SOURCE_DATE_EPOCH}")
else()
  # Only packagers care, and a build for use (the Quick start's, say) should not warn.
  message(STATUS "No SOURCE_DATE_EPOCH and no commit time: the manual page and the packages "
    "carry today's date, so the packages cannot be reproduced")
  set(DUALSINK_SOURCE_DATE_EPOCH "")
endif()

# The build machine's paths stay out of the objects (debug information, and through it the
# build ID that even a stripped executable keeps), so that builds in two places agree. Given
# flags that map the paths themselves (dpkg-buildflags' do) keep their mapping.
dualsink_given_flags_choose(dualsink_given_prefix_map COMPILE "-f(file|debug|macro)-prefix-map=")
if(NOT dualsink_given_prefix_map)
  foreach(dualsink_target dualsink recorder)
    target_compile_options(${dualsink_target} PRIVATE
      "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=")
  endforeach()
endif()

# --- The installation

# The manual page carries the project's version in its footer and SOURCE_DATE_EPOCH's day.
string(TIMESTAMP DUALSINK_MAN_DATE "%Y-%m-%d" UTC)
configure_file(doc/dualsink.1.in doc/dualsink.1 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/doc/dualsink.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# bash-completion loads a command's completion from this directory on first use.
install(FILES completion/dualsink.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME dualsink)

# The licence text with the project's copyright line in place of the template's.
file(READ LICENSES/MIT.txt dualsink_licence)
string(REPLACE "Copyright (c) <year> <copyright holders>" "Copyright (c) The dualsink authors"
  dualsink_licence "${dualsink_licence}")
file(WRITE ${PROJECT_BINARY_DIR}/LICENSE "${dualsink_licence}")
install(FILES README.md ${PROJECT_BINARY_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# --- The packages

# A project address, not a person's; a distributor sets its own.
set(DUALSINK_MAINTAINER "The dualsink project <maintainers@dualsink.invalid>" CACHE STRING
  "Maintainer of the Debian package and packager of the RPM package: \"Name <address>\"")

# The packages' changelogs, from CHANGELOG.md.
include(cmake/changelog.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSES/MIT.txt)
dualsink_write_changelogs(${PROJECT_SOURCE_DIR}/CHANGELOG.md dualsink "${DUALSINK_MAINTAINER}"
  ${PROJECT_BINARY_DIR}/packaging/changelog.Debian ${PROJECT_BINARY_DIR}/packaging/changelog.rpm)

# The Debian copyright file in the machine-readable format, with the licence's full text
# (MIT is not among Debian's common licences): its paragraphs indented, blank lines as " .".
file(STRINGS LICENSES/MIT.txt dualsink_licence_lines)
set(dualsink_licence_body "")
set(dualsink_after_copyright_line FALSE)
foreach(line IN LISTS dualsink_licence_lines)
  if(dualsink_after_copyright_line)
    if(line STREQUAL "")
      string(APPEND dualsink_licence_body " .\n")
    else()
      string(APPEND dualsink_licence_body " ${line}\n")
    endif()
  elseif(line MATCHES "^Copyright ")
    set(dualsink_after_copyright_line TRUE)
  endif()
endforeach()
string(REGEX REPLACE "^ \\.\n" "" dualsink_licence_body "${dualsink_licence_body}")
# The years run from the first release in CHANGELOG.md to the last commit's.
file(STRINGS CHANGELOG.md dualsink_release_years REGEX "^## [^ ]+ \\([0-9][0-9][0-9][0-9]-")
list(POP_BACK dualsink_release_years dualsink_first_release)
string(REGEX REPLACE "^.*\\(([0-9]+)-.*$" "\\1" dualsink_first_year "${dualsink_first_release}")
string(TIMESTAMP dualsink_last_year "%Y" UTC)
set(dualsink_copyright_years "${dualsink_first_year}")
if(dualsink_last_year GREATER dualsink_first_year)
  string(APPEND dualsink_copyright_years "-${dualsink_last_year}")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/packaging/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: dualsink\n"
  "Upstream-Contact: ${DUALSINK_MAINTAINER}\n"
  "\n"
  "Files: *\n"
  "Copyright: ${dualsink_copyright_years} The dualsink authors\n"
  "License: MIT\n"
  "\n"
  "License: MIT\n"
  "${dualsink_licence_body}")

set(CPACK_PACKAGE_NAME dualsink)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The dualsink authors")
set(CPACK_PACKAGE_CONTACT "${DUALSINK_MAINTAINER}")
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
set(CPACK_STRIP_FILES ON)
# Directories made while staging would otherwise take the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Run by cpack: it sets SOURCE_DATE_EPOCH for the packaging (cpack does not inherit this
# configure run's environment); the scripts finish the staged files and the Debian
# package's archive.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack_project_config.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_staging.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_members.cmake)
set(CPACK_DUALSINK_SOURCE_DATE_EPOCH "${DUALSINK_SOURCE_DATE_EPOCH}")
set(CPACK_DUALSINK_OBJCOPY "${CMAKE_OBJCOPY}")
set(CPACK_DUALSINK_DEBIAN_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog.Debian)
set(CPACK_DUALSINK_DEBIAN_COPYRIGHT ${PROJECT_BINARY_DIR}/packaging/copyright)

# The Debian package.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DUALSINK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_GENERATOR DEB)

# The RPM package, where rpmbuild is there to make it.
find_program(DUALSINK_RPMBUILD rpmbuild)
if(DUALSINK_RPMBUILD)
  list(APPEND CPACK_GENERATOR RPM)
endif()
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
# Fedora no longer uses the Group tag, but rpmlint 2.4 (Debian 12's) reports a package without
# one as an error (no-group-tag), and CPack writes one in any case ("unknown" by default).
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
# RPM's summaries begin with a capital letter, Debian's do not.
set(CPACK_RPM_PACKAGE_SUMMARY
  "Record standard input into a log file with a live console copy")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# Installed where the package says, not moved under another prefix.
set(CPACK_PACKAGE_RELOCATABLE OFF)
# Requires come from the executable, as rpmbuild finds them.
set(CPACK_RPM_PACKAGE_AUTOREQ yes)
set(CPACK_RPM_CHANGELOG_FILE ${PROJECT_BINARY_DIR}/packaging/changelog.rpm)
# The system's packages own these directories.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/man /usr/share/man/man1
  /usr/share/bash-completion /usr/share/bash-completion/completions
  /usr/share/licenses)
# Where RPM distributions keep licences (rpm's %{_defaultlicensedir}), marked as one, so that
# an installation without documentation (--excludedocs) keeps it; cmake/package_staging.cmake
# moves it there from the documentation directory.
set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/dualsink/LICENSE")
# The packager, and what makes two builds of the same commit agree: the build time and file
# times are SOURCE_DATE_EPOCH, the build host a fixed name, and no build-ID links.
set(CPACK_RPM_SPEC_MORE_DEFINE [[
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _build_id_links none]])
string(APPEND CPACK_RPM_SPEC_MORE_DEFINE "\n%define packager ${DUALSINK_MAINTAINER}")

# A build for another architecture (a toolchain file of cmake/toolchains/) is packaged for it:
# Debian's name for the architecture from the cross compiler's triplet, as dpkg-architecture
# maps it, and RPM's from Debian's. The Debian package's dependencies come from
# cmake/cross_shlibdeps.cmake, which finds the C library beside the cross compiler, under
# /usr/TRIPLET, instead of on the build machine.
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -dumpmachine
    OUTPUT_VARIABLE dualsink_cross_triplet OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE dualsink_cross_status)
  if(dualsink_cross_status EQUAL 0)
    # It warns that the triplet is not the build machine's compiler's, which is the point.
    execute_process(COMMAND dpkg-architecture "-t${dualsink_cross_triplet}" -qDEB_HOST_ARCH
      OUTPUT_VARIABLE dualsink_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE dualsink_cross_status ERROR_QUIET)
  endif()
  if(NOT dualsink_cross_status EQUAL 0 OR dualsink_deb_arch STREQUAL "")
    message(FATAL_ERROR "cannot name the Debian architecture of ${CMAKE_CXX_COMPILER} "
      "('${dualsink_cross_triplet}'): dpkg-architecture (dpkg-dev) is needed to package it")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${dualsink_deb_arch}")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  # lib64 holds the loader of 64-bit MIPS, which its executables name as a library.
  set(CPACK_DUALSINK_CROSS_LIBRARY_DIRS "/usr/${dualsink_cross_triplet}/lib")
  if(IS_DIRECTORY "/usr/${dualsink_cross_triplet}/lib64")
    list(APPEND CPACK_DUALSINK_CROSS_LIBRARY_DIRS "/usr/${dualsink_cross_triplet}/lib64")
  endif()
  list(APPEND CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cross_shlibdeps.cmake)
  set(dualsink_rpm_arches arm64=aarch64 armel=armv5tel armhf=armv7hl i386=i686
    mips64el=mips64el mipsel=mipsel ppc64el=ppc64le riscv64=riscv64 s390x=s390x)
  list(FILTER dualsink_rpm_arches INCLUDE REGEX "^${dualsink_deb_arch}=")
  if(dualsink_rpm_arches MATCHES "=(.+)$")
    set(CPACK_RPM_PACKAGE_ARCHITECTURE "${CMAKE_MATCH_1}")
  else()
    # An architecture that RPM is not told about is packaged for Debian alone.
    list(REMOVE_ITEM CPACK_GENERATOR RPM)
  endif()
endif()

# The source tarball is the dist target below; cpack's own source package, if someone makes
# one, leaves out at least the repository and the build trees.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/\\\\.git$" "/build[^/]*/")
include(CPack)

# dualsink-VERSION.tar.gz: exactly the files tracked in the last commit, with the commit time
# filled in (cmake/commit_time.cmake), dated and ordered by git so that it is reproducible.
find_package(Git QUIET)
if(GIT_FOUND)
  add_custom_target(dist
    COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" archive --format=tar.gz
      --prefix=dualsink-${PROJECT_VERSION}/
      -o "${PROJECT_BINARY_DIR}/dualsink-${PROJECT_VERSION}.tar.gz" HEAD
    COMMENT "Making dualsink-${PROJECT_VERSION}.tar.gz from the last commit"
    VERBATIM)
endif()
