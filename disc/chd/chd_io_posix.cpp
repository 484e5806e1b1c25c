// 64-bit stream positioning (POSIX).
#include "chd_internal.h"

#include <sys/types.h>

namespace chd_detail {

bool stream_seek(FILE* f, uint64_t offset) {
    if (offset > uint64_t(INT64_MAX)) return false;
    return fseeko(f, off_t(offset), SEEK_SET) == 0;
}

bool stream_size(FILE* f, uint64_t* size) {
    if (fseeko(f, 0, SEEK_END) != 0) return false;
    off_t end = ftello(f);
    if (end < 0) return false;
    *size = uint64_t(end);
    return true;
}

}  // namespace chd_detail
