// How much free space a setup run needs, on the drive of the install folder
// and on the drive of the build cache, so that an install can be refused up
// front instead of failing on a full disk half-way. The figures are those of
// the pinned release: the compiler archive is about 86 MB, the unpacked
// compiler with the build's files makes the build cache about 435 MB.
#pragma once
#include <cstdint>
#include <string>

inline constexpr int64_t SPACE_COMPILER_ARCHIVE = 86000000;    // the downloaded compiler (zip)
inline constexpr int64_t SPACE_COMPILER_UNPACKED = 250000000;  // the compiler unpacked beside it
inline constexpr int64_t SPACE_BUILD_FILES = 100000000;        // disc copies, translated code, objects, boot check
// The game's own files in the game folder: the built game twice (the new
// copy is written beside the old one before it replaces it), the boot
// program, the record, the settings and the logs.
inline constexpr int64_t SPACE_GAME_FILES = 64000000;

struct space_inputs {
    int64_t release_bytes = 0;     // release files still to be copied into the install folder
    int64_t pack_bytes = 0;        // the game data pack to write (0: the image stays in place, or it is there)
    bool compiler_cached = false;  // the pinned compiler is unpacked in the build cache already
    bool archive_cached = false;   // its archive is in the build cache already (or given from elsewhere)
    int64_t extract_bytes = 0;     // a disc image extracted from a .zip or .7z into the build cache
};

struct space_needs {
    int64_t install_bytes = 0;  // on the install folder's drive
    int64_t cache_bytes = 0;    // on the build cache's drive
};

space_needs space_needed(const space_inputs& in);

// The answer of a check against the drives' free space.
struct space_check {
    bool fits = true;
    bool same_drive = false;  // both folders lie on one drive; its need is the sum
    int64_t install_free = -1, cache_free = -1;  // -1: unknown (counts as enough)
    std::string text;         // empty when it fits, else one sentence naming both figures of each short drive
};
// Compares the needs with the free space of the drives that hold the two
// folders (or their nearest existing parents).
space_check space_check_for(const std::string& install_dir, const std::string& cache_dir, const space_needs& needs);
