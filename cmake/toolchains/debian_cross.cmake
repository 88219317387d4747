# SPDX-FileCopyrightText: The dualsink authors
# SPDX-License-Identifier: MIT
# A build for another Debian architecture with Debian's cross compiler for it (g++-TRIPLET),
# included by the file of each architecture beside this one after it has set
# dualsink_cross_triplet (the GNU triplet) and dualsink_cross_qemu (qemu's name for the
# processor). The cross C library lives under /usr/TRIPLET, where the compiler finds it by
# itself; find_* looks there for libraries and headers, and on the build machine for programs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR "${dualsink_cross_qemu}")
set(CMAKE_CXX_COMPILER "${dualsink_cross_triplet}-g++")
set(CMAKE_FIND_ROOT_PATH "/usr/${dualsink_cross_triplet}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Without binfmt_misc the host cannot start a foreign executable by itself: whatever CMake
# runs of the build's (add_test, try_run) goes through qemu's user-mode emulator, with the
# cross C library as the guest's root for its loader.
set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-${dualsink_cross_qemu}-static;-L;/usr/${dualsink_cross_triplet}")
