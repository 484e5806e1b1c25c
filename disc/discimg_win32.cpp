// Windows side of the image layer: UTF-8 paths with non-ASCII bytes are
// opened through the wide runtime call.
#include "discimg_internal.h"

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

int64_t ticks_now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

}  // namespace discimg_detail
