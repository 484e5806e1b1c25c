// Console side of the setup on POSIX: a terminal stands for the console.
#include <cerrno>
#include <csignal>
#include <sys/ioctl.h>
#include <unistd.h>

#include "setup.h"

void console_init() {
    // Writes to a closed pipe are errors to ignore, not a reason to die.
    signal(SIGPIPE, SIG_IGN);
}

int console_is_console(int which) { return isatty(which == 0 ? STDIN_FILENO : STDOUT_FILENO) ? 1 : 0; }

std::optional<std::string> console_read_answer() {
    char buf[63];
    ssize_t n;
    do {
        n = read(STDIN_FILENO, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

int console_width() {
    winsize ws{};
    return ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}
