// Stream size and reads at an offset (POSIX). Reads go to the stream's
// descriptor with pread, so that each thread reads at its own position.
#include "chd_internal.h"

#include <cerrno>
#include <sys/types.h>
#include <unistd.h>

namespace chd_detail {

Source stream_source(FILE* f) { return Source{f, fileno(f)}; }

bool stream_size(FILE* f, uint64_t* size) {
    if (fseeko(f, 0, SEEK_END) != 0) return false;
    off_t end = ftello(f);
    if (end < 0) return false;
    *size = uint64_t(end);
    return true;
}

bool read_source(const Source& s, uint64_t offset, void* dst, size_t n) {
    if (offset > uint64_t(INT64_MAX) || n > uint64_t(INT64_MAX) - offset) return false;
    if (!s.has_file()) {
        if (fseeko(s.stream, off_t(offset), SEEK_SET) != 0) return false;
        if (fread(dst, 1, n, s.stream) == n) return true;
        clearerr(s.stream);
        return false;
    }
    auto* p = static_cast<uint8_t*>(dst);
    while (n > 0) {
        const ssize_t r = pread(int(s.file), p, n, off_t(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;  // an error, or the end of the file
        p += r;
        n -= size_t(r);
        offset += uint64_t(r);
    }
    return true;
}

}  // namespace chd_detail
