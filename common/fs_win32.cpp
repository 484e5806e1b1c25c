// Windows backend of the path and file operations: UTF-8 paths converted to
// UTF-16 for each wide call.
#include <windows.h>
#include <io.h>
#include <winioctl.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "fs.h"
#include "text.h"

namespace {

constexpr DWORD kLongPath = 32768;  // longest path Windows returns, in UTF-16 units

DWORD attrs(const std::string& path) { return GetFileAttributesW(u2w(path).c_str()); }

}  // namespace

std::string path_abs(const std::string& path) {
    // One buffer of the longest possible path (64 KiB) on the stack.
    wchar_t buf[kLongPath];
    DWORD n = GetFullPathNameW(u2w(path).c_str(), kLongPath, buf, nullptr);
    if (n == 0 || n >= kLongPath) return path;
    return w2u(buf);
}

std::string exe_path() {
    wchar_t buf[kLongPath];
    DWORD n = GetModuleFileNameW(nullptr, buf, kLongPath);
    if (n == 0 || n >= kLongPath) return {};
    return w2u(std::wstring(buf, n));
}

std::string exe_dir() {
    const std::string p = exe_path();
    return p.empty() ? "." : path_dir(p);
}

void file_set_sparse(FILE* f) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    if (h == INVALID_HANDLE_VALUE) return;
    fflush(f);
    DWORD got = 0;
    DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &got, nullptr);
}

int path_exists(const std::string& path) { return attrs(path) != INVALID_FILE_ATTRIBUTES ? 1 : 0; }

int path_is_dir(const std::string& path) {
    DWORD a = attrs(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
}

int path_is_link(const std::string& path) {
    DWORD a = attrs(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) ? 1 : 0;
}

int make_dir(const std::string& path) {
    if (CreateDirectoryW(u2w(path).c_str(), nullptr)) return 0;
    if (GetLastError() == ERROR_ALREADY_EXISTS) return 1;
    fs_note_system_error();
    return -1;
}

int rm_rf(const std::string& path) {
    std::wstring w = u2w(path);
    DWORD a = GetFileAttributesW(w.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return 0;  // nothing there
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
        // A link or junction: remove the link itself, never what it points at.
        BOOL ok = (a & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str());
        return ok ? 0 : -1;
    }
    if (a & FILE_ATTRIBUTE_DIRECTORY) {
        int result = 0;
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW(u2w(path_join(path, "*")).c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                const wchar_t* n = fd.cFileName;
                if (n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0))) continue;
                std::string child = path_join(path, w2u(n));
                if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                    std::wstring cw = u2w(child);
                    if (!RemoveDirectoryW(cw.c_str()) && !DeleteFileW(cw.c_str())) result = -1;
                } else if (rm_rf(child) != 0) {
                    result = -1;
                }
            } while (FindNextFileW(h, &fd));
            FindClose(h);
        }
        if (!RemoveDirectoryW(w.c_str())) return -1;
        return result;
    }
    SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_NORMAL);  // clears read-only, hidden, system
    return DeleteFileW(w.c_str()) ? 0 : -1;
}

FILE* ufopen(const std::string& path, const char* mode) {
    errno = 0;
    FILE* f = _wfopen(u2w(path).c_str(), u2w(mode).c_str());
    if (!f) fs_note_stream_error();
    return f;
}

namespace {
bool attr_data(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA* d) {
    return GetFileAttributesExW(u2w(path).c_str(), GetFileExInfoStandard, d) != 0;
}
}  // namespace

int64_t file_size_u(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!attr_data(path, &d)) return -1;
    return static_cast<int64_t>((static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
}

int64_t file_mtime_u(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!attr_data(path, &d)) return -1;
    return static_cast<int64_t>((static_cast<uint64_t>(d.ftLastWriteTime.dwHighDateTime) << 32) |
                                d.ftLastWriteTime.dwLowDateTime);
}

int file_seek(FILE* f, int64_t off, int whence) { return _fseeki64(f, off, whence); }

int64_t file_tell(FILE* f) { return _ftelli64(f); }

namespace {
bool held_code(DWORD e) { return e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION; }

// Records the code of a failure and classifies it for the retry loops.
int failed_once(DWORD e) {
    fs_set_last_error(static_cast<long>(e));
    return held_code(e) ? 1 : -1;
}
}  // namespace

int move_once(const std::string& src, const std::string& dst) {
    if (MoveFileExW(u2w(src).c_str(), u2w(dst).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    return failed_once(GetLastError());
}

// A copy that fails while writing removes what it wrote: the system's copy
// may leave a truncated target behind (Wine leaves an empty one on a full
// disk). A target that was there before is kept when the failure came before
// any writing (the source missing, a file held open).
int copy_once(const std::string& src, const std::string& dst) {
    const std::wstring wdst = u2w(dst);
    const bool existed = GetFileAttributesW(wdst.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (CopyFileW(u2w(src).c_str(), wdst.c_str(), FALSE)) return 0;
    const DWORD e = GetLastError();
    const bool before_writing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || held_code(e);
    if (!existed || !before_writing) {
        SetFileAttributesW(wdst.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(wdst.c_str());
    }
    fs_set_last_error(static_cast<long>(e));
    SetLastError(e);  // callers that read the system's code see the copy's, not the clean-up's
    return (e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED) ? 1 : -1;  // a lock is not retried here
}

int file_sync(FILE* f) {
    if (fflush(f) != 0) return -1;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    return h != INVALID_HANDLE_VALUE && FlushFileBuffers(h) ? 0 : -1;
}

namespace {
// FlushFileBuffers needs write access; the file is opened as it is (no
// truncation) and shared with everyone.
HANDLE open_for_flush(const std::wstring& w) {
    return CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}
}  // namespace

int path_sync(const std::string& path) {
    std::wstring w = u2w(path);
    DWORD a = GetFileAttributesW(w.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return -1;
    // A folder's names need no flush: NTFS journals them, and every move
    // here is written through.
    if (a & FILE_ATTRIBUTE_DIRECTORY) return 0;
    HANDLE h = open_for_flush(w);
    if (h == INVALID_HANDLE_VALUE && (a & FILE_ATTRIBUTE_READONLY)) {
        // A read-only file (CopyFileW keeps the attribute) cannot be opened
        // for writing: the attribute is lifted for the open and put back.
        if (!SetFileAttributesW(w.c_str(), a & ~FILE_ATTRIBUTE_READONLY)) return -1;
        h = open_for_flush(w);
        SetFileAttributesW(w.c_str(), a);
    }
    if (h == INVALID_HANDLE_VALUE) return -1;
    BOOL ok = FlushFileBuffers(h);
    CloseHandle(h);
    return ok ? 0 : -1;
}

void delete_u(const std::string& path) {
    std::wstring w = u2w(path);
    SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(w.c_str());
}

int list_dir(const std::string& path, std::vector<dir_entry>& out) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileExW(u2w(path_join(path, "*")).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) return -1;
    do {
        const wchar_t* n = fd.cFileName;
        if (n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0))) continue;
        dir_entry e;
        e.name = w2u(n);
        e.is_dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        e.is_link = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        e.read_only = (fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
        if (!e.is_dir) e.size = static_cast<int64_t>((static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow);
        out.push_back(std::move(e));
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return 0;
}

namespace {
// The volume's root ("C:\\", or the folder a volume is mounted on) of the
// path or of its nearest existing parent; empty when none.
std::wstring volume_of(std::string p) {
    while (!p.empty()) {
        if (GetFileAttributesW(u2w(p).c_str()) != INVALID_FILE_ATTRIBUTES) {
            std::vector<wchar_t> buf(kLongPath);
            if (GetVolumePathNameW(u2w(p).c_str(), buf.data(), kLongPath)) return buf.data();
            return {};
        }
        std::string up = path_dir(p);
        if (up == p) break;
        p = up;
    }
    return {};
}
}  // namespace

bool disk_same_u(const std::string& a, const std::string& b) {
    const std::wstring va = volume_of(a);
    return !va.empty() && CompareStringOrdinal(va.c_str(), -1, volume_of(b).c_str(), -1, TRUE) == CSTR_EQUAL;
}

void fs_note_system_error() { fs_set_last_error(static_cast<long>(GetLastError())); }

// The runtime maps the system's code to errno; the two codes that decide a
// message are taken from errno, anything else from the system's own code.
void fs_note_stream_error() {
    const int e = errno;
    const DWORD sys = GetLastError();
    long code = sys ? static_cast<long>(sys) : static_cast<long>(ERROR_WRITE_FAULT);
    if (e == ENOSPC) code = ERROR_DISK_FULL;
    if (e == EACCES && !held_code(sys)) code = ERROR_ACCESS_DENIED;
    fs_set_last_error(code);
}

fs_cause fs_cause_of(long code) {
    if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) return fs_cause::disk_full;
    if (code > 0 && held_code(static_cast<DWORD>(code))) return fs_cause::in_use;
    return fs_cause::other;
}

long fs_disk_full_code() { return ERROR_DISK_FULL; }

bool fs_code_is_denied(long code) { return code == ERROR_ACCESS_DENIED; }

std::string fs_system_text(long code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text = n && buf ? w2u(buf) : std::string();
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty()) text = "system error";
    return text + " (error " + std::to_string(code) + ")";
}

void sleep_ms(unsigned ms) { Sleep(ms); }

double now_s() {
    static const double inv_freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return 1.0 / static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) * inv_freq;
}

std::optional<std::string> env_get(const char* name) {
    const wchar_t* v = _wgetenv(u2w(name).c_str());
    if (!v) return std::nullopt;
    return w2u(v);
}
