// Windows steps of the run locks: lock files in %TEMP%\GRIMHOLLOW-locks,
// opened without sharing through an inheritable handle.
#include <windows.h>

#include <cstdlib>

#include "cache.h"
#include "fs.h"
#include "lock.h"
#include "text.h"

namespace lock_detail {

std::string lock_dir() {
    wchar_t buf[MAX_PATH + 2] = {};
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH + 1) return {};
    std::string dir = path_join(w2u(buf), "GRIMHOLLOW-locks");
    if (!CreateDirectoryW(u2w(dir).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return {};
    return dir;
}

int open_locked(const std::string& file, intptr_t* handle, long* code) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE h = CreateFileW(u2w(file).c_str(), GENERIC_READ | GENERIC_WRITE, 0, &sa, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        *code = static_cast<long>(e);
        // Open elsewhere (or being deleted): another run holds it.
        return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION || e == ERROR_ACCESS_DENIED ? 0 : -1;
    }
    *handle = reinterpret_cast<intptr_t>(h);
    return 1;
}

void close_handle(intptr_t handle) {
    if (handle >= 0) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

int handle_is_file(intptr_t handle, const std::string& file) {
    HANDLE h = reinterpret_cast<HANDLE>(handle);
    if (handle <= 0 || GetFileType(h) != FILE_TYPE_DISK) return 0;
    std::wstring buf(32768, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), 32768, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= 32768) return 0;
    buf.resize(n);
    std::optional<std::string> have = cc_detail::norm(w2u(buf));
    std::optional<std::string> dir = cc_detail::final_path(path_dir(file));
    if (!have || !dir) return 0;
    return fold(*have) == fold(path_join(*dir, path_base(file))) ? 1 : 0;
}

// Through the C runtime, which sets the process's environment as well: the
// runtime's copy is what env_get reads, the process's what children get.
void set_env(const char* name, const std::string& value) {
    _wputenv_s(u2w(name).c_str(), u2w(value).c_str());
}

bool fold_case() { return true; }

std::string fold(const std::string& path) {
    std::wstring w = u2w(path);
    if (!w.empty()) CharUpperBuffW(w.data(), static_cast<DWORD>(w.size()));
    return w2u(w);
}

}  // namespace lock_detail
