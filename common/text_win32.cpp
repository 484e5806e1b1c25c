// UTF-8 <-> UTF-16 at the Windows calls.
#include <windows.h>

#include "text.h"

std::wstring u2w(const char* s) {
    if (!s || !*s) return {};
    // Flags 0: invalid sequences become U+FFFD instead of failing.
    int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    // Length -1 makes the count include the NUL, so 1 means no text.
    if (n <= 1) return {};
    std::wstring w(static_cast<size_t>(n), L'\0');
    n = MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
    // The converter wrote the NUL into the string too; "abc" gives n = 4 and is cut to 3.
    w.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
    return w;
}

std::string w2u(const wchar_t* s) {
    if (!s || !*s) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string u(static_cast<size_t>(n), '\0');
    n = WideCharToMultiByte(CP_UTF8, 0, s, -1, u.data(), n, nullptr, nullptr);
    // Counts here are bytes: U+00E9 gives n = 3, leaving 2.
    u.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
    return u;
}
