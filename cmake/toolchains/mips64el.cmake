# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Debian's mips64el architecture, with g++-mips64el-linux-gnuabi64 (see debian_cross.cmake).
set(dualsink_cross_triplet mips64el-linux-gnuabi64)
set(dualsink_cross_qemu mips64el)
include("${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake")
