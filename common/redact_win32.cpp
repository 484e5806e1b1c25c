// Environment reads of the name set: the narrow form is in the process code
// page (UTF-8 where the manifest's setting is honoured, the ANSI page on older
// systems), so the wide form is read too and converted to UTF-8.
#include <windows.h>

#include "redact.h"
#include "text.h"

void bugrep_env_forms(const char* var, char narrow[1024], char utf8[1024]) {
    narrow[0] = utf8[0] = 0;
    DWORD n = GetEnvironmentVariableA(var, narrow, 1024);
    if (n < 1 || n > 1023) narrow[0] = 0;
    wchar_t wide[1024];
    n = GetEnvironmentVariableW(u2w(var).c_str(), wide, 1024);
    if (n >= 1 && n <= 1023) {
        if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8, 1024, nullptr, nullptr) <= 0) utf8[0] = 0;
    }
}
