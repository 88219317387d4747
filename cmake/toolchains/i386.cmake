# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Debian's i386 architecture, with g++-i686-linux-gnu (see debian_cross.cmake).
set(dualsink_cross_triplet i686-linux-gnu)
set(dualsink_cross_qemu i386)
include("${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake")
