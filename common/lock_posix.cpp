// POSIX steps of the run locks: lock files in a private folder of the
// temporary folder, held by flock on a descriptor that children inherit.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "fs.h"
#include "lock.h"
#include "text.h"

namespace lock_detail {

std::string lock_dir() {
    const char* tmp = getenv("TMPDIR");
    std::string dir = path_join(tmp && *tmp ? tmp : "/tmp", xprintf("grimhollow-locks-%lu", static_cast<unsigned long>(getuid())));
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    // Only a real folder of this user, never a link someone else placed.
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return {};
    return dir;
}

int open_locked(const std::string& file, intptr_t* handle, long* code) {
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *code = errno;
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(fd);
        *code = e;
        return e == EWOULDBLOCK || e == EINTR ? 0 : -1;
    }
    *handle = fd;
    return 1;
}

void close_handle(intptr_t handle) {
    if (handle >= 0) close(static_cast<int>(handle));
}

int handle_is_file(intptr_t handle, const std::string& file) {
    struct stat a {}, b {};
    if (handle < 0 || handle > 1 << 20 || fstat(static_cast<int>(handle), &a) != 0) return 0;
    if (stat(file.c_str(), &b) != 0) return 0;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? 1 : 0;
}

void set_env(const char* name, const std::string& value) {
    if (value.empty())
        unsetenv(name);
    else
        setenv(name, value.c_str(), 1);
}

bool fold_case() { return false; }

std::string fold(const std::string& path) { return path; }

}  // namespace lock_detail
