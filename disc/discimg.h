// Disc image layer: a GD-ROM image (GDI sheet, CUE sheet, CHD container or
// the installed game data pack) seen as tracks and sectors addressed by frame
// address (FAD = LBA + 150). Reads give 2048-byte user data (cooked) or
// 2352-byte raw sectors.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fs.h"

inline constexpr int DISCIMG_MAX_TRACKS = 99;
inline constexpr int DISCIMG_MAX_FILES = 99;
inline constexpr uint32_t DISCIMG_BATCH_SECTORS = 64;  // sectors per internal read batch
inline constexpr uint32_t DISCIMG_RAW_SECTOR = 2352;
inline constexpr uint32_t DISCIMG_USER_SECTOR = 2048;
inline constexpr uint32_t DISCIMG_CHD_FRAME = 2448;   // raw sector + 96 bytes of subcode
inline constexpr uint32_t DISCIMG_PACK_CHUNK_SECTORS = 16;
inline constexpr uint32_t DISCIMG_PACK_CHUNK_BYTES = DISCIMG_PACK_CHUNK_SECTORS * DISCIMG_RAW_SECTOR;  // 37632
inline constexpr uint32_t DISCIMG_HD_LBA = 45000;     // start of the GD-ROM high-density area
inline constexpr uint32_t DISCIMG_HD_FAD = DISCIMG_HD_LBA + 150;

// Result codes of discimg_read (discimg_last_error).
enum : int {
    DISCIMG_OK = 0,
    DISCIMG_ERR_RANGE = 1,    // no track covers the FAD, cooked read of audio, chunk beyond the table
    DISCIMG_ERR_IO = 2,       // open, seek or read failed, out of memory, CHD input error
    DISCIMG_ERR_DAMAGED = 3,  // pack chunk CRC mismatch, damaged or undecodable CHD data
};

struct discimg_track {
    int32_t number = 0;       // 1..99
    uint32_t fad = 0;         // FAD of the first addressable sector
    uint32_t sectors = 0;     // addressable sectors
    int32_t is_data = 0;      // 1 data, 0 audio
    int32_t sector_size = 0;  // bytes the source holds per sector: 2048, 2336 or 2352
    int32_t file_index = 0;   // file slot (file kinds)
    int64_t file_offset = 0;  // byte offset of the first sector in that file
    int32_t stride = 0;       // bytes between sectors in the file
    int64_t pack_first = 0;   // index of the first sector in the pack's sector data (data kind)
    int32_t chd_frame = 0;    // CHD frame of the first sector (chd kind)
    int32_t chd_swap = 0;     // 1: 16-bit samples stored byte-swapped (CHD audio)
};

struct discimg_file_closer {
    void operator()(FILE* f) const { if (f) fclose(f); }
};
using discimg_stream = std::unique_ptr<FILE, discimg_file_closer>;

struct discimg_file {
    std::string path;
    discimg_stream handle;    // opened on first use, kept open until close
    int64_t next_pos = 0;     // stream position just after the last successful read
    int32_t pos_valid = 0;    // next_pos is the stream's real position
};

struct chd_file;  // disc/chd/chd.h
struct discimg_chd_closer {
    void operator()(chd_file* c) const;
};

// Process-wide read timing in performance-counter ticks (QueryPerformanceCounter
// on Windows, nanoseconds of the monotonic clock elsewhere).
struct discimg_times {
    int64_t verify_read_ticks = 0;  // reads done for verification alone (none: a chunk is checked
                                    // from the read that serves it, counted in read_ticks)
    int64_t verify_crc_ticks = 0;   // computing their CRC
    int64_t read_ticks = 0;         // sector reads: file seek and read, or CHD decode and copy
    int64_t extract_ticks = 0;      // copying sectors out of read_buf
    uint32_t chunks_verified = 0;
    uint32_t reads = 0;             // read batches
};

// Treat as read-only outside the disc layer; use the accessors below.
struct discimg {
    const char* kind = "";            // "gdi", "cue", "chd" or "data"
    std::array<discimg_track, DISCIMG_MAX_TRACKS> tracks{};
    int32_t track_count = 0;
    std::array<discimg_file, DISCIMG_MAX_FILES> files{};
    int32_t file_count = 0;
    std::string chd_path;             // chd kind only
    discimg_stream chd_file;          // declared before chd: the handle closes first
    std::unique_ptr<::chd_file, discimg_chd_closer> chd;
    uint32_t hunk_bytes = 0;
    uint32_t frames_per_hunk = 0;
    std::vector<uint8_t> hunk_buf;    // the last hunk read
    int32_t cached_hunk = -1;
    read_buffer read_buf;             // raw bytes of the current batch (file kinds); only grows
    uint64_t read_buf_cap = 0;
    std::vector<uint32_t> pack_crc;   // per-chunk CRC-32 (data kind)
    std::vector<uint8_t> pack_verified;
    uint32_t pack_chunks = 0;
    uint64_t pack_data_offset = 0;
    uint64_t pack_sectors = 0;
    int32_t damaged_reported = 0;
    int32_t unreadable_reported = 0;
    int32_t last_error = 0;
};

// Opens an image; null with a text in err (cut to err_size) on failure.
discimg* discimg_open(const char* path, char* err, size_t err_size);
void discimg_close(discimg* img);
const char* discimg_kind(const discimg* img);
int discimg_track_count(const discimg* img);
const discimg_track* discimg_track_at(const discimg* img, int index);
// Index of the (last) track whose range holds fad; -1 when none.
int discimg_track_index(const discimg* img, uint32_t fad);
int discimg_file_count(const discimg* img);
const char* discimg_file_path(const discimg* img, int index);
// count sectors from fad into dst: 2048 bytes each (raw 0) or 2352 (raw 1).
// 0 or -1; the code is kept for discimg_last_error.
int discimg_read(discimg* img, uint32_t fad, uint32_t count, void* dst, int raw);
int discimg_last_error(const discimg* img);
// Copies the process-wide timing into out (when given) and resets it.
void discimg_times_take(discimg_times* out);
// Opens a UTF-8 path (wide on Windows when it has non-ASCII bytes).
FILE* discimg_fopen(const char* path, const char* mode);

// RAII owner for callers.
struct discimg_closer {
    void operator()(discimg* img) const { discimg_close(img); }
};
using discimg_ptr = std::unique_ptr<discimg, discimg_closer>;
