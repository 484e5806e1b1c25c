// The Dreamcast disc file system: the boot header (IP.BIN) at the start of
// the GD-ROM high-density area (LBA 45000) and the ISO 9660 tree that starts
// there too. All sector access is cooked reads through discimg_read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct discimg;

// Boot header fields, trimmed of trailing spaces and NULs; bytes outside
// 0x20..0x7E are shown as '?'.
struct disc_ip {
    char hardware_id[17];  // "SEGA SEGAKATANA" on a Dreamcast disc
    char maker_id[17];
    char product[11];
    char version[7];
    char date[9];          // YYYYMMDD
    char area[9];
    char boot_file[17];
    char title[129];
};

// One file of the listing: path with "/" between components, no leading
// separator and no ";1" version; fad = extent LBA + 150; size in bytes.
struct disc_file {
    std::string path;
    uint32_t fad = 0;
    uint32_t size = 0;
};

// Limits of a listing (they also stop loops in a damaged tree).
inline constexpr int DISC_MAX_DEPTH = 16;
inline constexpr uint32_t DISC_MAX_DIR_BYTES = 4194304;
inline constexpr uint64_t DISC_MAX_TOTAL_DIR_BYTES = 33554432;
inline constexpr size_t DISC_MAX_DIRS = 512;
inline constexpr size_t DISC_MAX_FILES = 200000;
inline constexpr uint32_t DISC_STREAM_SECTORS = 256;  // 512 KiB per disc_stream piece

// Fills ip from the boot header. 0, or -1 with a text in err (cut to
// err_size). The fields are filled even when the hardware id is wrong.
int disc_read_ip(discimg* img, disc_ip* ip, char* err, size_t err_size);

// Lists every file of the ISO 9660 tree, sorted by path (cmp_files). On
// failure files is left empty and -1 returned with a text in err.
int disc_list_files(discimg* img, std::vector<disc_file>* files, char* err, size_t err_size);
void disc_free_files(std::vector<disc_file>* files);

// First entry whose path equals name ignoring ASCII case, or null.
const disc_file* disc_find(const disc_file* files, size_t count, const char* name);
inline const disc_file* disc_find(const std::vector<disc_file>& files, const char* name) {
    return disc_find(files.data(), files.size(), name);
}

// Sort order of a listing: byte-wise comparison of the paths (<0, 0, >0).
int cmp_files(const disc_file& a, const disc_file& b);

// Receives consecutive pieces of a file; nonzero stops the stream.
using disc_stream_fn = int (*)(void* ctx, const uint8_t* data, size_t len);
// Streams a file's bytes to fn in pieces of up to 512 KiB (one process-wide
// buffer: one stream at a time). 0, -1 a sector cannot be read, -2 stopped.
int disc_stream(discimg* img, const disc_file* file, disc_stream_fn fn, void* ctx);
