// SPDX-FileCopyrightText: The dualsink authors
// SPDX-License-Identifier: MIT

#include "pseudo_terminal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>

namespace {

// `step` and the text of the current errno.
std::string failed(const std::string& step)
{
    return step + ": " + std::strerror(errno);
}

// False, with errno, when the mode could not be set.
bool set_mode(int slave, terminal_mode mode)
{
    termios settings{};
    if (tcgetattr(slave, &settings) != 0)
        return false;
    switch (mode) {
    case terminal_mode::raw:
        cfmakeraw(&settings);
        break;
    case terminal_mode::interactive:
        settings.c_lflag |= ISIG | ICANON | ECHO | ECHOCTL;
        settings.c_lflag &= ~static_cast<tcflag_t>(NOFLSH);
        settings.c_oflag |= OPOST | ONLCR;
        settings.c_cc[VINTR] = '\x03';
        settings.c_cc[VQUIT] = '\x1c';
        settings.c_cc[VEOF] = '\x04';
        break;
    }
    return tcsetattr(slave, TCSANOW, &settings) == 0;
}

}  // namespace

pseudo_terminal open_pseudo_terminal(terminal_mode mode, int slave_flags)
{
    pseudo_terminal terminal;
    terminal.master = unique_fd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (terminal.master.get() < 0) {
        terminal.failure = failed("posix_openpt");
        return terminal;
    }
    if (grantpt(terminal.master.get()) != 0 || unlockpt(terminal.master.get()) != 0) {
        terminal.failure = failed("grantpt or unlockpt");
        return terminal;
    }
    char slave_name[128];
    if (ptsname_r(terminal.master.get(), slave_name, sizeof slave_name) != 0) {
        terminal.failure = failed("ptsname_r");
        return terminal;
    }
    terminal.slave =
        unique_fd(open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC | slave_flags));
    if (terminal.slave.get() < 0) {
        terminal.failure = failed(slave_name);
        return terminal;
    }
    if (!set_mode(terminal.slave.get(), mode)) {
        terminal.failure = failed(std::string("setting the mode of ") + slave_name);
        terminal.slave.reset();
    }
    return terminal;
}
