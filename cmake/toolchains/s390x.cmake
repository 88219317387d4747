# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Debian's s390x architecture, with g++-s390x-linux-gnu (see debian_cross.cmake).
set(dualsink_cross_triplet s390x-linux-gnu)
set(dualsink_cross_qemu s390x)
include("${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake")
