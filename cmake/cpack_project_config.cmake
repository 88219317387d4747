# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Read by cpack for each package it makes (CPACK_PROJECT_CONFIG_FILE). cpack dates the files
# in the packages, and rpmbuild the RPM itself, by SOURCE_DATE_EPOCH: the one of the configure
# run unless the environment of this packaging sets another.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT CPACK_DUALSINK_SOURCE_DATE_EPOCH STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_DUALSINK_SOURCE_DATE_EPOCH}")
endif()
