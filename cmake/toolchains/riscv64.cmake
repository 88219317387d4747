# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# Debian's riscv64 architecture, with g++-riscv64-linux-gnu (see debian_cross.cmake).
set(dualsink_cross_triplet riscv64-linux-gnu)
set(dualsink_cross_qemu riscv64)
include("${CMAKE_CURRENT_LIST_DIR}/debian_cross.cmake")
