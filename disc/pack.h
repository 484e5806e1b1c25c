// The game data pack (duskmire.ghd): every sector of every track of a disc
// image stored raw (2352 bytes each) behind a 4096-byte header, with a CRC-32
// per chunk of 16 sectors and a SHA-256 of all sector data. The built game
// reads the same file, so the on-disk layout below is fixed to the byte.
//
//   0      header (4096 bytes, little-endian fields at the offsets below)
//   4096   checksum table: chunk_count uint32 CRC-32 values
//   ...    zero padding up to data_offset (a multiple of 4096)
//   data_offset  sector data, data_bytes = 2352 * sector_count
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "sha256.h"

struct discimg;

inline constexpr uint32_t DISCDATA_HEADER_SIZE = 4096;
inline constexpr uint32_t DISCDATA_VERSION = 1;
inline constexpr uint32_t DISCDATA_CHUNK_SECTORS = 16;
inline constexpr uint32_t DISCDATA_SECTOR_BYTES = 2352;
inline constexpr uint32_t DISCDATA_CHUNK_BYTES = DISCDATA_CHUNK_SECTORS * DISCDATA_SECTOR_BYTES;  // 37632
inline constexpr uint32_t DISCDATA_MAX_TRACKS = 99;
inline constexpr uint32_t DISCDATA_BATCH_SECTORS = 128;  // sectors per read/write call
inline constexpr char DISCDATA_MAGIC[8] = {'G', 'R', 'H', 'L', 'D', 'A', 'T', 'A'};

// Byte offsets of the header fields in the file.
enum : uint32_t {
    DISCDATA_OFF_MAGIC = 0,
    DISCDATA_OFF_VERSION = 8,
    DISCDATA_OFF_HEADER_SIZE = 12,
    DISCDATA_OFF_TRACK_COUNT = 16,
    DISCDATA_OFF_CHUNK_SECTORS = 20,
    DISCDATA_OFF_DATA_OFFSET = 24,
    DISCDATA_OFF_DATA_BYTES = 32,
    DISCDATA_OFF_SECTOR_COUNT = 40,
    DISCDATA_OFF_TABLE_OFFSET = 48,
    DISCDATA_OFF_CHUNK_COUNT = 56,
    DISCDATA_OFF_TABLE_CRC = 60,
    DISCDATA_OFF_DATA_SHA256 = 64,
    DISCDATA_OFF_SOURCE_KIND = 96,
    DISCDATA_OFF_HEADER_CRC = 104,
    DISCDATA_OFF_TRACKS = 128,
    DISCDATA_TRACK_ENTRY = 32,
    // within a track entry
    DISCDATA_TOFF_NUMBER = 0,
    DISCDATA_TOFF_FAD = 4,
    DISCDATA_TOFF_SECTORS = 8,
    DISCDATA_TOFF_IS_DATA = 12,
    DISCDATA_TOFF_SECTOR_SIZE = 16,
    DISCDATA_TOFF_FIRST = 24,
};

struct discdata_track {
    uint32_t number = 0;       // 1..99
    uint32_t fad = 0;          // FAD of the track's first sector
    uint32_t sectors = 0;
    uint32_t is_data = 0;      // 1 data, 0 audio
    uint32_t sector_size = 0;  // bytes per sector in the source image: 2048, 2336 or 2352
    uint64_t first = 0;        // index of the track's first sector in the sector data
};

// The header as held in memory (a fixed-size record; the CRC table is kept apart).
struct discdata_header {
    uint32_t version = 0;
    uint32_t track_count = 0;
    uint32_t chunk_sectors = 0;
    uint32_t chunk_count = 0;
    uint64_t data_offset = 0;
    uint64_t data_bytes = 0;
    uint64_t sector_count = 0;
    uint64_t table_offset = 0;
    uint8_t data_sha256[32] = {};
    char source_kind[8] = {};  // NUL-terminated
    discdata_track tracks[DISCDATA_MAX_TRACKS] = {};
};

// progress(ctx, done_bytes, total_bytes): nonzero cancels. May be null.
using discdata_progress = int (*)(void* ctx, uint64_t done_bytes, uint64_t total_bytes);

// 1 when the file exists and begins with "GRHLDATA", else 0.
int discdata_is(const char* path);

// Reads and checks the header (and the checksum table). The header is cleared
// and *crc_table emptied first; on success crc_table (when given) receives the
// chunk_count CRC values. 0, or -1 with one text in err (cut to err_size).
int discdata_read_header(const char* path, discdata_header* header, std::vector<uint32_t>* crc_table,
                         char* err, size_t err_size);

// Offset of the sector data for a pack of this many chunks.
uint64_t discdata_data_offset_for(uint32_t chunk_count);
// Size in bytes of the pack that discdata_write would write for this image.
uint64_t discdata_size_for(const discimg* img);

// Writes the pack of an open image to path. sha_hex (when given, 65 bytes)
// receives the SHA-256 of the sector data. 0, -1 failure, -2 cancelled; on
// failure and cancellation the partial file is deleted.
int discdata_write(discimg* img, const char* path, discdata_progress progress, void* ctx, char* sha_hex,
                   char* err, size_t err_size);

// Reads the whole pack and checks every chunk CRC and the SHA-256. sha_hex
// (when given) receives the computed digest, also on a mismatch. 0, -1 or -2.
int discdata_verify(const char* path, discdata_progress progress, void* ctx, char* sha_hex, char* err,
                    size_t err_size);

// Builds the 4096-byte header (including header_crc) from a header record
// and the checksum table's CRC.
void discdata_encode(const discdata_header* header, uint32_t table_crc, uint8_t out[DISCDATA_HEADER_SIZE]);

// CRC-32 of zlib and PNG, continued from a running value (start from 0).
uint32_t discdata_crc32(uint32_t crc, const void* data, size_t len);

// SHA-256 of the sector data (the system's hashing service underneath).
struct discdata_sha {
    sha256_ctx ctx;
};
int discdata_sha_init(discdata_sha* s);  // 0 or -1
void discdata_sha_update(discdata_sha* s, const void* data, size_t len);
// The digest as 32 bytes and as 64 lower-case hex digits (either may be null).
void discdata_sha_final(discdata_sha* s, uint8_t digest[32], char hex[65]);

// Commits a written file to the disk (per OS: fsync / _commit). 0 or -1.
int discdata_commit(FILE* f);
