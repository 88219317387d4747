# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Debian's mipsel architecture, with g++-mipsel-linux-gnu (see debian_cross.cmake).
set(dualsink_cross_triplet mipsel-linux-gnu)
set(dualsink_cross_qemu mipsel)
include("${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake")
