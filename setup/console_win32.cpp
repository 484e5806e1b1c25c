// Console side of the setup on Windows.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "setup.h"

void console_init() {
    SetConsoleOutputCP(CP_UTF8);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    // Protocol lines on standard output stay in text mode (they arrive as
    // CR LF); the usage and argument messages on the error stream are written
    // byte for byte, with LF line ends.
    _setmode(_fileno(stderr), _O_BINARY);
}

int console_is_console(int which) {
    HANDLE h = GetStdHandle(which == 0 ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return h && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) ? 1 : 0;
}

std::optional<std::string> console_read_answer() {
    wchar_t buf[64];
    DWORD n = 0;
    if (!ReadConsoleW(GetStdHandle(STD_INPUT_HANDLE), buf, 63, &n, nullptr) || n == 0) return std::nullopt;
    buf[n] = 0;
    return w2u(buf);
}

int console_width() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}
