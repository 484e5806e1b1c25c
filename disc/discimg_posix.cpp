// POSIX side of the image layer: paths are bytes, so UTF-8 opens as it is.
// Track files are read through the stream's descriptor with vectored reads;
// the stream itself only owns the descriptor and is never read, so its
// buffer stays empty and the descriptor's offset is the slot's position.
#include "discimg_internal.h"

#include <cerrno>
#include <climits>
#include <iterator>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

FILE* discimg_fopen(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    return fopen(path, mode);
}

namespace discimg_detail {

static_assert(sizeof(off_t) >= 8, "track files need 64-bit offsets");

size_t read_parts(discimg_file& f, int64_t pos, const read_part* parts, size_t count) {
    const int fd = fileno(f.handle.get());
    size_t want = 0;
    for (size_t i = 0; i < count; ++i) want += parts[i].len;
    if (!(f.pos_valid && f.next_pos == pos)) {
        if (pos < 0 || lseek(fd, off_t(pos), SEEK_SET) != off_t(pos)) {
            f.pos_valid = 0;
            return 0;
        }
    }
    size_t got = 0;
    size_t part = 0, done_in_part = 0;  // where the next byte goes
    while (got < want) {
        iovec iov[IOV_MAX < 1024 ? IOV_MAX : 1024];
        int n = 0;
        for (size_t i = part, skip = done_in_part; i < count && n < int(std::size(iov)); ++i, skip = 0) {
            if (parts[i].len == skip) continue;
            iov[n].iov_base = parts[i].buf + skip;
            iov[n].iov_len = parts[i].len - skip;
            ++n;
        }
        const ssize_t r = readv(fd, iov, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
        for (size_t left = size_t(r); left > 0;) {
            const size_t room = parts[part].len - done_in_part;
            if (left < room) {
                done_in_part += left;
                break;
            }
            left -= room;
            ++part;
            done_in_part = 0;
        }
    }
    if (got == want) {
        f.next_pos = pos + int64_t(want);
        f.pos_valid = 1;
    } else {
        f.pos_valid = 0;
    }
    return got;
}

bool scatter_reads() { return true; }

int64_t ticks_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace discimg_detail
