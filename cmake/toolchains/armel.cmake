# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Debian's armel architecture, with g++-arm-linux-gnueabi (see debian_cross.cmake).
set(dualsink_cross_triplet arm-linux-gnueabi)
set(dualsink_cross_qemu arm)
include("${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake")
