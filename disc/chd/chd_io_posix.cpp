// Stream size and reads at an offset (POSIX). Reads go through the stream's
// descriptor with pread, so that each thread reads at its own position and
// the stream's own position and buffer are never used.
#include "chd_internal.h"

#include <cerrno>
#include <sys/types.h>
#include <unistd.h>

namespace chd_detail {

bool stream_size(FILE* f, uint64_t* size) {
    if (fseeko(f, 0, SEEK_END) != 0) return false;
    off_t end = ftello(f);
    if (end < 0) return false;
    *size = uint64_t(end);
    return true;
}

bool stream_has_file(FILE* f) { return fileno(f) >= 0; }

bool stream_read_at(FILE* f, uint64_t offset, void* dst, size_t n) {
    if (offset > uint64_t(INT64_MAX) || n > uint64_t(INT64_MAX) - offset) return false;
    const int fd = fileno(f);
    if (fd < 0) {
        // A stream without a file (a memory stream): the caller's thread
        // alone reads it (no workers are started for it).
        if (fseeko(f, off_t(offset), SEEK_SET) != 0) return false;
        if (fread(dst, 1, n, f) == n) return true;
        clearerr(f);
        return false;
    }
    auto* p = static_cast<uint8_t*>(dst);
    while (n > 0) {
        const ssize_t r = pread(fd, p, n, off_t(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;  // an error, or the end of the file
        p += r;
        n -= size_t(r);
        offset += uint64_t(r);
    }
    return true;
}

}  // namespace chd_detail
