// 64-bit stream positioning (Windows C runtime).
#include "chd_internal.h"

namespace chd_detail {

bool stream_seek(FILE* f, uint64_t offset) {
    if (offset > uint64_t(INT64_MAX)) return false;
    return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET) == 0;
}

bool stream_size(FILE* f, uint64_t* size) {
    if (_fseeki64(f, 0, SEEK_END) != 0) return false;
    __int64 end = _ftelli64(f);
    if (end < 0) return false;
    *size = uint64_t(end);
    return true;
}

}  // namespace chd_detail
