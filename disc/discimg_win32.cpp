// Windows side of the image layer: UTF-8 paths with non-ASCII bytes are
// opened through the wide runtime call; track files are read through their
// buffered streams, one read per part.
#include "discimg_internal.h"

#include "fs.h"

#include <windows.h>

#include <cstring>

FILE* discimg_fopen(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    bool ascii = true;
    for (const char* p = path; *p; ++p)
        if ((unsigned char)*p >= 0x80) { ascii = false; break; }
    if (!ascii) {
        wchar_t wpath[1024];
        wchar_t wmode[32];
        if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wpath, 1024) > 0 &&
            MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, mode, -1, wmode, 32) > 0)
            return _wfopen(wpath, wmode);
    }
    return fopen(path, mode);
}

namespace discimg_detail {

size_t read_parts(discimg_file& f, int64_t pos, const read_part* parts, size_t count) {
    FILE* s = f.handle.get();
    size_t want = 0;
    for (size_t i = 0; i < count; ++i) want += parts[i].len;
    bool ok = true;
    if (!(f.pos_valid && f.next_pos == pos)) ok = pos >= 0 && file_seek(s, pos, SEEK_SET) == 0;
    size_t got = 0;
    for (size_t i = 0; ok && i < count; ++i) {
        const size_t n = fread(parts[i].buf, 1, parts[i].len, s);
        got += n;
        ok = n == parts[i].len;
    }
    if (ok) {
        f.next_pos = pos + int64_t(want);
        f.pos_valid = 1;
    } else {
        f.pos_valid = 0;
        clearerr(s);
    }
    return got;
}

// The runtime has no vectored file read, and ReadFileScatter wants unbuffered
// page-sized pieces.
bool scatter_reads() { return false; }

int64_t ticks_now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

}  // namespace discimg_detail
