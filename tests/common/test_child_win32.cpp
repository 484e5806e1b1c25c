// Windows pieces of the child-process tests: process probes and the
// environment.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "grimtest.h"
#include "text.h"

namespace childtest {

std::string self_exe() {
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    return n ? w2u(std::wstring(buf, n)) : std::string();
}

bool pid_gone(int pid, unsigned timeout_ms) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
    if (!h) return true;
    DWORD r = WaitForSingleObject(h, timeout_ms);
    CloseHandle(h);
    return r == WAIT_OBJECT_0;
}

// Through the C runtime, which also sets the process environment (env_get
// reads the runtime's copy, children get the process's).
void set_env(const char* name, const char* value) {
    _wputenv_s(u2w(name).c_str(), value ? u2w(value).c_str() : L"");
}

std::string system_folder() {
    wchar_t buf[260];
    UINT n = GetSystemDirectoryW(buf, 260);
    return n && n < 260 ? w2u(buf) : std::string();
}
char path_list_sep() { return ';'; }

// Open without sharing, a program cannot be run (a sharing violation), as
// one that a virus scanner is reading.
void* hold_program(const std::string& path) {
    HANDLE h = CreateFileW(u2w(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}
void release_program(void* held) {
    if (held) CloseHandle(held);
}
// (Wine reports the sharing violation as "not found")
std::string held_failure() {
    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine ? "CreateProcessW failed (error 2)" : "CreateProcessW failed (error 32)";
}
std::string missing_failure() { return "CreateProcessW failed (error 2)"; }

}  // namespace childtest
