# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Debian's arm64 architecture, with g++-aarch64-linux-gnu (see debian_cross.cmake).
set(dualsink_cross_triplet aarch64-linux-gnu)
set(dualsink_cross_qemu aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake")
