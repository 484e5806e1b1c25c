// Commit of a written pack to the disk (Windows: the runtime's _commit,
// which flushes the file's buffers to the device).
#include "pack.h"

#include <io.h>

int discdata_commit(FILE* f) {
    if (fflush(f) != 0) return -1;
    return _commit(_fileno(f)) == 0 ? 0 : -1;
}
