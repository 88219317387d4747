// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

// Runs a dualsink built for another architecture through qemu's user-mode emulator, as if it
// were a native executable: release/cross_check.sh builds one for each architecture, with the
// emulator, the cross C library and the guest executable compiled in (CROSS_QEMU,
// CROSS_SYSROOT, CROSS_GUEST), and the tests start it in place of dualsink.
//
// It is a compiled program, not a shell script, for the program name: the kernel starts a
// script's interpreter with the script's path in place of the argv[0] that the caller gave,
// and the tests check that the usage line shows the name dualsink was started by. exec keeps
// the pid, so that signals sent to it reach the emulator, which hands them to the guest, and
// a guest that dies of a signal makes the emulator die of the same one.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    std::vector<char*> args;
    args.push_back(const_cast<char*>(CROSS_QEMU));
    // qemu names the guest by its path unless told otherwise; with no argv[0] at all the
    // guest gets that path, which qemu has no option to leave out.
    if (argc > 0) {
        args.push_back(const_cast<char*>("-0"));
        args.push_back(argv[0]);
    }
    args.push_back(const_cast<char*>("-L"));
    args.push_back(const_cast<char*>(CROSS_SYSROOT));
    args.push_back(const_cast<char*>(CROSS_GUEST));
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::fprintf(stderr, "cross_launcher: cannot run %s: %s\n", args[0], std::strerror(errno));
    return 127;
}
