// Environment reads of the name set: POSIX has a single byte form.
#include <cstdlib>
#include <cstring>

#include "redact.h"

void bugrep_env_forms(const char* var, char narrow[1024], char utf8[1024]) {
    narrow[0] = utf8[0] = 0;
    const char* v = getenv(var);
    size_t n = v ? strlen(v) : 0;
    if (n < 1 || n > 1023) return;
    memcpy(narrow, v, n + 1);
    memcpy(utf8, v, n + 1);
}
