// CHD (compressed hunks of data) reader, version 5, for CD and GD-ROM images.
// The project's own implementation on top of zlib, liblzma, libzstd and
// libFLAC. Reads through a stream that the caller opened and keeps owning.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

enum chd_error : int {
    CHDERR_NONE = 0,
    CHDERR_NO_INTERFACE,        // null argument
    CHDERR_OUT_OF_MEMORY,
    CHDERR_READ_ERROR,          // the stream could not be read at the wanted place
    CHDERR_INVALID_FILE,        // not a CHD (no signature)
    CHDERR_UNSUPPORTED_VERSION, // version other than 5
    CHDERR_REQUIRES_PARENT,     // a difference file of a parent CHD
    CHDERR_UNFINISHED,          // map offset 0: the writer never finished
    CHDERR_INVALID_DATA,        // header or map damaged
    CHDERR_UNSUPPORTED_CODEC,
    CHDERR_DECOMPRESSION_ERROR, // a hunk that does not decode to its size
    CHDERR_CHECKSUM,            // a hunk whose CRC does not match: damaged data
    CHDERR_HUNK_OUT_OF_RANGE,
    CHDERR_METADATA_NOT_FOUND,
};

struct chd_header {
    uint32_t length = 0;        // header bytes
    uint32_t version = 0;
    uint32_t compression[4] = {0, 0, 0, 0};  // codec FourCCs, 0 = none
    uint64_t logical_bytes = 0;
    uint64_t map_offset = 0;
    uint64_t meta_offset = 0;
    uint32_t hunk_bytes = 0;
    uint32_t unit_bytes = 0;
    uint32_t hunk_count = 0;
    uint8_t raw_sha1[20] = {};
    uint8_t sha1[20] = {};
    uint8_t parent_sha1[20] = {};
};

struct chd_file;  // opaque

// Opens a CHD from an open binary stream (positioned anywhere). The stream
// stays the caller's; close the CHD before the stream, and leave the stream
// alone meanwhile (the reader reads it at offsets of its own, and leaves its
// position undefined: seek before reading the stream yourself). Reads the
// header, the whole map and the metadata chain once, and refuses a file that
// needs a parent, an unfinished one, and any damaged or inconsistent header,
// map or chain (every offset and length is checked against the file size).
// Uses chd_default_workers() decode-ahead workers.
chd_error chd_open_file(FILE* stream, chd_file** out);
// The same with a given number of decode-ahead workers: threads that decode
// the next hunks while the caller reads hunks in ascending order. 0 decodes
// every hunk on the caller's thread. Fewer are used when the hunks are so
// large that the workers' buffers would pass their memory budget, and none
// for a stream that is not a file. Either way a handle is used by one thread
// at a time, and every read gives the same bytes and the same error.
chd_error chd_open_file_workers(FILE* stream, unsigned workers, chd_file** out);
// GRIMHOLLOW_CHD_THREADS when it holds a count (decimal digits; 0 turns the
// workers off; at most 64), else the processors this process may use minus
// one, at most 16.
unsigned chd_default_workers();
// The decode-ahead workers an open CHD uses.
unsigned chd_workers(const chd_file* chd);
const chd_header* chd_get_header(const chd_file* chd);
// The index-th metadata entry with the tag; copies at most out_max bytes
// (not NUL-terminated) and reports the entry's full length, tag and flags.
chd_error chd_get_metadata(chd_file* chd, uint32_t tag, uint32_t index, void* out, uint32_t out_max,
                           uint32_t* out_len, uint32_t* out_tag, uint8_t* out_flags);
// Decodes hunk `hunk` into dst (hunk_bytes), checking its CRC: a mismatch
// is CHDERR_CHECKSUM. A failed read leaves the handle usable.
chd_error chd_read(chd_file* chd, uint32_t hunk, void* dst);
const char* chd_error_string(chd_error err);
// Stops and joins the decode-ahead workers, then frees the handle.
void chd_close(chd_file* chd);

constexpr uint32_t chd_tag(char a, char b, char c, char d) {
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) | uint8_t(d);
}
