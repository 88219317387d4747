# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Debian's armhf architecture, with g++-arm-linux-gnueabihf (see debian_cross.cmake).
set(dualsink_cross_triplet arm-linux-gnueabihf)
set(dualsink_cross_qemu arm)
include("${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake")
