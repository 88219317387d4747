# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Debian's ppc64el architecture, with g++-powerpc64le-linux-gnu (see debian_cross.cmake).
set(dualsink_cross_triplet powerpc64le-linux-gnu)
set(dualsink_cross_qemu ppc64le)
include("${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake")
