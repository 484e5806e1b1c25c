// Stream size and reads at an offset (Windows). Reads go to the stream's
// file handle with ReadFile at an explicit offset (OVERLAPPED), so that each
// thread reads at its own position.
#include "chd_internal.h"

#include <windows.h>
#include <io.h>

namespace chd_detail {

Source stream_source(FILE* f) {
    const int fd = _fileno(f);
    const intptr_t h = fd < 0 ? -1 : _get_osfhandle(fd);
    // -1 (INVALID_HANDLE_VALUE) or -2 (a standard stream without a handle):
    // read through the stream.
    return Source{f, h < 0 ? -1 : h};
}

bool stream_size(FILE* f, uint64_t* size) {
    if (_fseeki64(f, 0, SEEK_END) != 0) return false;
    __int64 end = _ftelli64(f);
    if (end < 0) return false;
    *size = uint64_t(end);
    return true;
}

bool read_source(const Source& s, uint64_t offset, void* dst, size_t n) {
    if (offset > uint64_t(INT64_MAX) || n > uint64_t(INT64_MAX) - offset) return false;
    if (!s.has_file()) {
        if (_fseeki64(s.stream, static_cast<__int64>(offset), SEEK_SET) != 0) return false;
        if (fread(dst, 1, n, s.stream) == n) return true;
        clearerr(s.stream);
        return false;
    }
    const HANDLE h = reinterpret_cast<HANDLE>(s.file);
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
