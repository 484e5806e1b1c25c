// Windows steps of the cache clearing: full and final paths, attributes, and
// removal with the system's error codes.
#include <windows.h>

#include <cwctype>

#include "cache.h"
#include "text.h"

namespace cc_detail {

// Supplies the Windows steps of the clearing: resolving paths, reading attributes and removing
// entries. Paths are widened with u2w for the system calls. norm and final_path both end in
// norm_w, so their results can be compared as text, and is_root relies on that backslash-only
// form. The removal functions return the system's error code, which retryable sorts for the
// caller's retry loop.
const char kSep = '\\';

namespace {

std::optional<std::wstring> norm_w(const std::wstring& in) {
    std::wstring buf(32768, L'\0');
    DWORD n = GetFullPathNameW(in.c_str(), 32768, buf.data(), nullptr);
    // When the buffer is too small the call returns the size it needs, so a value from 32768 on
    // means nothing usable was written.
    if (n == 0 || n >= 32768) return std::nullopt;
    buf.resize(n);
    // The UNC form is tested first because the shorter prefix matches it too. \\?\UNC\server\share
    // becomes \\server\share.
    if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0)
        buf = L"\\\\" + buf.substr(8);
    else if (buf.rfind(L"\\\\?\\", 0) == 0)
        buf = buf.substr(4);
    while (buf.size() > 3 && (buf.back() == L'\\' || buf.back() == L'/')) buf.pop_back();
    for (wchar_t& c : buf)
        if (c == L'/') c = L'\\';
    return buf;
}

}  // namespace

std::optional<std::string> norm(const std::string& path) {
    auto w = norm_w(u2w(path));
    if (!w) return std::nullopt;
    return w2u(*w);
}

std::optional<std::string> final_path(const std::string& path) {
    // Backup semantics are needed to open a folder at all. Without the open-reparse-point flag the
    // system follows links, which is the purpose here.
    HANDLE h = CreateFileW(u2w(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::wstring buf(32768, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), 32768, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(h);
    if (n == 0 || n >= 32768) return std::nullopt;
    buf.resize(n);
    auto w = norm_w(buf);
    if (!w) return std::nullopt;
    return w2u(*w);
}

static bool drive_prefix(const std::string& p) {
    return p.size() >= 2 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':';
}

bool is_full(const std::string& path) {
    return (drive_prefix(path) && path.size() >= 3 && (path[2] == '\\' || path[2] == '/')) ||
           path.rfind("\\\\", 0) == 0;
}

bool is_root(const std::string& p) {
    if (drive_prefix(p) && (p.size() == 2 || (p.size() == 3 && p[2] == '\\'))) return true;
    if (p.rfind("\\\\", 0) == 0) {
        int parts = 0;
        size_t i = 2;
        while (i < p.size()) {
            size_t j = p.find('\\', i);
            if (j == std::string::npos) j = p.size();
            // Empty parts are skipped. \\server\share has two parts and is a root;
            // \\server\share\cache has three and is not.
            if (j > i) parts++;
            i = j + 1;
        }
        return parts < 3;
    }
    return false;
}

entry stat_entry(const std::string& path) {
    entry e;
    WIN32_FILE_ATTRIBUTE_DATA d{};
    if (!GetFileAttributesExW(u2w(path).c_str(), GetFileExInfoStandard, &d)) return e;
    e.exists = true;
    e.is_dir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    e.is_link = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    e.read_only = (d.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (!e.is_dir) e.size = (int64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
    return e;
}

unsigned long remove_dir(const std::string& path) {
    return RemoveDirectoryW(u2w(path).c_str()) ? 0 : GetLastError();
}

unsigned long remove_file(const std::string& path) { return DeleteFileW(u2w(path).c_str()) ? 0 : GetLastError(); }

unsigned long remove_link(const std::string& path, bool is_dir) {
    // A link to a folder is itself a directory entry, so it takes RemoveDirectoryW, which leaves
    // the target alone.
    return is_dir ? remove_dir(path) : remove_file(path);
}

void clear_read_only(const std::string& path) {
    std::wstring w = u2w(path);
    DWORD a = GetFileAttributesW(w.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(w.c_str(), a & ~DWORD(FILE_ATTRIBUTE_READONLY));
}

bool retryable(unsigned long err) {
    return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION ||
           err == ERROR_DIR_NOT_EMPTY;
}

}  // namespace cc_detail
