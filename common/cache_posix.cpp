// POSIX steps of the cache clearing: a full path begins with '/', the only
// root is "/" itself, links are symbolic links, error codes are errno values.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "cache.h"
#include "fs.h"

namespace cc_detail {

const char kSep = '/';

std::optional<std::string> norm(const std::string& path) {
    if (path.empty()) return std::nullopt;
    // path_abs resolves "." and ".." lexically (links untouched), as the
    // Windows full-path call does; it fails only by returning its input.
    std::string out = path_abs(path);
    if (out.empty() || out[0] != '/') return std::nullopt;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (out.size() >= 32768) return std::nullopt;
    return out;
}

std::optional<std::string> final_path(const std::string& path) {
    char* r = realpath(path.c_str(), nullptr);
    if (!r) return std::nullopt;
    std::string s = r;
    free(r);
    return norm(s);
}

bool is_full(const std::string& path) { return !path.empty() && path[0] == '/'; }

bool is_root(const std::string& path) { return path == "/"; }

entry stat_entry(const std::string& path) {
    entry e;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return e;
    e.exists = true;
    e.is_link = S_ISLNK(st.st_mode);
    e.is_dir = S_ISDIR(st.st_mode);
    if (e.is_link) {
        struct stat t {};
        e.is_dir = stat(path.c_str(), &t) == 0 && S_ISDIR(t.st_mode);
    }
    e.read_only = (st.st_mode & 0222) == 0;
    if (S_ISREG(st.st_mode)) e.size = int64_t(st.st_size);
    return e;
}

unsigned long remove_dir(const std::string& path) { return rmdir(path.c_str()) == 0 ? 0 : (unsigned long)errno; }
unsigned long remove_file(const std::string& path) { return unlink(path.c_str()) == 0 ? 0 : (unsigned long)errno; }
// A symbolic link is removed as a file, whatever it points at.
unsigned long remove_link(const std::string& path, bool) { return remove_file(path); }

void clear_read_only(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

bool retryable(unsigned long err) {
    return err == EACCES || err == EPERM || err == EBUSY || err == ENOTEMPTY || err == EEXIST;
}

}  // namespace cc_detail
