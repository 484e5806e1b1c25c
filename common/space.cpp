// The space a setup run needs on its two drives, and the check against the
// free space there.
#include "space.h"

#include "cache.h"
#include "fs.h"
#include "text.h"

space_needs space_needed(const space_inputs& in) {
    space_needs n;
    n.install_bytes = in.release_bytes + in.pack_bytes + SPACE_GAME_FILES;
    n.cache_bytes = SPACE_BUILD_FILES + in.extract_bytes;
    if (!in.compiler_cached) n.cache_bytes += SPACE_COMPILER_UNPACKED + (in.archive_cached ? 0 : SPACE_COMPILER_ARCHIVE);
    return n;
}

namespace {
std::string size_of(int64_t bytes) {
    char buf[64];
    cc_format_size(bytes, buf, sizeof buf);
    return buf;
}

// A negative figure means the free space is unknown and never counts as short; free space exactly
// equal to the need is enough.
bool short_of(int64_t free_bytes, int64_t need) { return free_bytes >= 0 && free_bytes < need; }
}  // namespace

space_check space_check_for(const std::string& install_dir, const std::string& cache_dir, const space_needs& needs) {
    space_check c;
    c.install_free = disk_free_u(install_dir);
    c.cache_free = disk_free_u(cache_dir);
    c.same_drive = disk_same_u(install_dir, cache_dir);
    // On a shared drive the two needs must be added: with 150 MB free, needs of 70 MB and 100 MB
    // each fit alone, but their sum of 170 MB does not.
    if (c.same_drive) {
        const int64_t need = needs.install_bytes + needs.cache_bytes;
        if (short_of(c.install_free, need))
            c.text = xprintf("The install needs %s on the drive of %s (the game %s and the build cache %s) and %s is free "
                             "there. Free some space or choose a folder on another drive.",
                             size_of(need).c_str(), install_dir.c_str(), size_of(needs.install_bytes).c_str(),
                             size_of(needs.cache_bytes).c_str(), size_of(c.install_free).c_str());
    } else {
        std::string parts;
        if (short_of(c.install_free, needs.install_bytes))
            parts = xprintf("%s on the drive of %s (%s is free)", size_of(needs.install_bytes).c_str(),
                            install_dir.c_str(), size_of(c.install_free).c_str());
        // Both drives are tested even when the first is short, so one message names both; " and "
        // is added only if the install part is already there.
        if (short_of(c.cache_free, needs.cache_bytes))
            parts += xprintf("%s%s on the drive of the build cache %s (%s is free)", parts.empty() ? "" : " and ",
                             size_of(needs.cache_bytes).c_str(), cache_dir.c_str(), size_of(c.cache_free).c_str());
        if (!parts.empty())
            c.text = "The install needs " + parts + ". Free some space or choose a folder on another drive.";
    }
    // The text decides the result, so fits is false exactly when there is a message to show.
    c.fits = c.text.empty();
    return c;
}
