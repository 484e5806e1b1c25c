// Stream size and reads at an offset (Windows). Reads go to the stream's
// file handle with ReadFile at an explicit offset (OVERLAPPED), so that each
// thread reads at its own position; the stream's buffer is never used.
#include "chd_internal.h"

#include <windows.h>
#include <io.h>

namespace chd_detail {

namespace {

HANDLE file_of(FILE* f) {
    const int fd = _fileno(f);
    return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

}  // namespace

bool stream_size(FILE* f, uint64_t* size) {
    if (_fseeki64(f, 0, SEEK_END) != 0) return false;
    __int64 end = _ftelli64(f);
    if (end < 0) return false;
    *size = uint64_t(end);
    return true;
}

bool stream_has_file(FILE* f) { return file_of(f) != INVALID_HANDLE_VALUE; }

bool stream_read_at(FILE* f, uint64_t offset, void* dst, size_t n) {
    if (offset > uint64_t(INT64_MAX) || n > uint64_t(INT64_MAX) - offset) return false;
    const HANDLE h = file_of(f);
    if (h == INVALID_HANDLE_VALUE) {
        if (_fseeki64(f, static_cast<__int64>(offset), SEEK_SET) != 0) return false;
        if (fread(dst, 1, n, f) == n) return true;
        clearerr(f);
        return false;
    }
    auto* p = static_cast<uint8_t*>(dst);
    while (n > 0) {
        OVERLAPPED at{};
        at.Offset = DWORD(offset);
        at.OffsetHigh = DWORD(offset >> 32);
        const DWORD want = n > (1u << 30) ? DWORD(1u << 30) : DWORD(n);
        DWORD got = 0;
        if (!ReadFile(h, p, want, &got, &at) || got == 0) return false;  // an error, or the end of the file
        p += got;
        n -= got;
        offset += got;
    }
    return true;
}

}  // namespace chd_detail
