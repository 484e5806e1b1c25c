// POSIX backend of the path and file operations: paths are used as bytes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "fs.h"

namespace {

// 1970-01-01 as a Windows file time (100 ns units since 1601-01-01).
constexpr int64_t kUnixEpochFiletime = 116444736000000000LL;

}  // namespace

std::string path_abs(const std::string& path) {
    if (path.empty()) return path;
    std::string full;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return path;
        full = cwd;
        full += '/';
    }
    full += path;
    // Lexical resolution like the Windows full-path call: no link is read.
    std::vector<std::string_view> parts;
    std::string_view s(full);
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find('/', i);
        if (j == std::string_view::npos) j = s.size();
        std::string_view c = s.substr(i, j - i);
        if (c == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!c.empty() && c != ".") {
            parts.push_back(c);
        }
        i = j + 1;
    }
    std::string out;
    for (auto c : parts) {
        out += '/';
        out.append(c);
    }
    if (out.empty()) return "/";
    if (full.back() == '/') out += '/';
    return out;
}

std::string exe_path() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string exe_dir() {
    const std::string p = exe_path();
    return p.empty() ? "." : path_dir(p);
}

void file_set_sparse(FILE*) {}

int path_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? 1 : 0;
}

int path_is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int path_is_link(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? 1 : 0;
}

int make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0777) == 0) return 0;
    if (errno == EEXIST) return 1;
    fs_note_system_error();
    return -1;
}

int rm_rf(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0;  // nothing there
    if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0 ? 0 : -1;  // file or link
    // A folder without write permission would keep its entries; give it back
    // (the counterpart of clearing the read-only attribute).
    if ((st.st_mode & S_IRWXU) != S_IRWXU) chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
    int result = 0;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            if (rm_rf(path_join(path, e->d_name)) != 0) result = -1;
        }
        closedir(d);
    }
    if (rmdir(path.c_str()) != 0) return -1;
    return result;
}

FILE* ufopen(const std::string& path, const char* mode) {
    FILE* f = fopen(path.c_str(), mode);
    if (!f) {
        fs_note_system_error();
        return nullptr;
    }
    // A folder opens here but not on Windows; refuse it the same way.
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f);
        errno = EISDIR;
        return nullptr;
    }
    return f;
}

int64_t file_size_u(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
}

int64_t file_mtime_u(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 10000000LL + st.st_mtim.tv_nsec / 100 + kUnixEpochFiletime;
}

int file_seek(FILE* f, int64_t off, int whence) { return fseeko(f, static_cast<off_t>(off), whence); }

int64_t file_tell(FILE* f) { return static_cast<int64_t>(ftello(f)); }

// POSIX has no sharing violations: a file held open by another process can
// always be renamed over. Only the codes that mean "busy or locked" are retried.
static bool held_errno(int e) { return e == EBUSY || e == ETXTBSY || e == EACCES; }

// Records the code of a failure and classifies it for the retry loops.
static int failed_once(int e) {
    fs_set_last_error(e);
    return held_errno(e) ? 1 : -1;
}

int move_once(const std::string& src, const std::string& dst) {
    if (rename(src.c_str(), dst.c_str()) == 0) return 0;
    return failed_once(errno);
}

// A copy that fails after the target was opened removes the target: it
// holds the start of the source at most.
int copy_once(const std::string& src, const std::string& dst) {
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return failed_once(errno);
    struct stat st;
    const bool stat_ok = fstat(in, &st) == 0;
    if (!stat_ok || S_ISDIR(st.st_mode)) {
        int e = stat_ok ? EISDIR : errno;
        close(in);
        fs_set_last_error(e);
        return -1;
    }
    int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        int e = errno;
        close(in);
        return failed_once(e);
    }
    std::vector<char> buf(1 << 16);
    int err = 0;
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(out, buf.data() + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                err = w < 0 ? errno : ENOSPC;
                break;
            }
            off += w;
        }
        if (err) break;
    }
    close(in);
    if (close(out) != 0 && !err) err = errno;
    if (err) {
        unlink(dst.c_str());
        fs_set_last_error(err);
        return -1;
    }
    // Keep the last-write time, as the Windows copy does.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    utimensat(AT_FDCWD, dst.c_str(), times, 0);
    return 0;
}

void delete_u(const std::string& path) { unlink(path.c_str()); }

namespace {
// fsync; a file that cannot be synchronised at all (EINVAL: a special file,
// or a file system without it) has nothing to push.
int sync_fd(int fd) {
    if (fsync(fd) == 0) return 0;
    return errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP ? 0 : -1;
}
}  // namespace

int file_sync(FILE* f) {
    if (fflush(f) != 0) return -1;
    return sync_fd(fileno(f));
}

int path_sync(const std::string& path) {
    // Read-only is enough for fsync here, for files and folders alike.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int r = sync_fd(fd);
    close(fd);
    return r;
}

int list_dir(const std::string& path, std::vector<dir_entry>& out) {
    DIR* d = opendir(path.c_str());
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        dir_entry de;
        de.name = e->d_name;
        std::string full = path_join(path, de.name);
        struct stat st;
        if (lstat(full.c_str(), &st) == 0) {
            de.is_link = S_ISLNK(st.st_mode);
            de.is_dir = S_ISDIR(st.st_mode);
            if (de.is_link) {
                struct stat target;
                de.is_dir = stat(full.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
            }
            de.read_only = (st.st_mode & 0222) == 0;
            if (S_ISREG(st.st_mode)) de.size = static_cast<int64_t>(st.st_size);
        }
        out.push_back(std::move(de));
    }
    closedir(d);
    return 0;
}

namespace {
// The device of the path or of its nearest existing parent; -1 when none.
long long device_of(std::string p) {
    struct stat st;
    while (!p.empty()) {
        if (stat(p.c_str(), &st) == 0) return static_cast<long long>(st.st_dev);
        std::string up = path_dir(p);
        if (up.empty() && p[0] == '/' && p != "/") up = "/";
        if (up == p) break;
        p = up;
    }
    return -1;
}
}  // namespace

bool disk_same_u(const std::string& a, const std::string& b) {
    const long long da = device_of(a);
    return da >= 0 && da == device_of(b);
}

void fs_note_system_error() { fs_set_last_error(errno); }

void fs_note_stream_error() { fs_set_last_error(errno ? errno : EIO); }

fs_cause fs_cause_of(long code) {
    if (code == ENOSPC || code == EDQUOT) return fs_cause::disk_full;
    if (held_errno(static_cast<int>(code)) || code == EPERM) return fs_cause::in_use;
    return fs_cause::other;
}

long fs_disk_full_code() { return ENOSPC; }

bool fs_code_is_denied(long code) { return code == EACCES || code == EPERM; }

std::string fs_system_text(long code) {
    return std::string(strerror(static_cast<int>(code))) + " (error " + std::to_string(code) + ")";
}

void sleep_ms(unsigned ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::optional<std::string> env_get(const char* name) {
    const char* v = getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}
