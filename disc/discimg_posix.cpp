// POSIX side of the image layer: paths are bytes, so UTF-8 opens as it is.
#include "discimg_internal.h"

#include <time.h>

FILE* discimg_fopen(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    return fopen(path, mode);
}

namespace discimg_detail {

int64_t ticks_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace discimg_detail
