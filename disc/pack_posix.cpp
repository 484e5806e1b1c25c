// Commit of a written pack to the disk (POSIX).
#include "pack.h"

#include <unistd.h>

int discdata_commit(FILE* f) {
    if (fflush(f) != 0) return -1;
    return fsync(fileno(f)) == 0 ? 0 : -1;
}
