// Where the data of a 7z archive lies: each folder's packed stream, how it is
// coded, and which file covers which bytes of the folder's unpacked stream,
// read from the archive's own header (an LZMA-coded header is decoded). An
// LZMA2 folder is further cut into its independent blocks, the runs of chunks
// that begin with a dictionary reset, which can be decoded apart from one
// another and so by several threads at once.
//
// Everything here is outside input: every count, size and offset is checked
// against what the archive can hold, and anything this reader does not know
// makes it answer -1, after which the caller reads the archive the plain way.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One folder (a solid block of the archive).
struct discarc_7z_folder {
    uint64_t pack_offset = 0;   // absolute offset of its packed stream in the archive file
    uint64_t pack_size = 0;
    uint64_t unpack_size = 0;   // size of the folder's final output
    bool lzma2_only = false;    // exactly one coder, LZMA2, one packed stream, no other coder
    uint32_t lzma2_dict = 0;    // dictionary size of its LZMA2 property byte (when lzma2_only)
    bool has_crc = false;       // a CRC-32 of the whole unpacked stream is stored
    uint32_t crc = 0;
};

// One file of the archive, in the header's order (libarchive lists the same
// order).
struct discarc_7z_file {
    std::string name;           // UTF-8, as stored (from UTF-16LE)
    bool is_dir = false;
    bool has_stream = false;    // false: an empty file or a folder
    uint32_t folder = 0;        // folder index, when has_stream
    uint64_t offset = 0;        // offset in that folder's unpacked stream
    uint64_t size = 0;
    bool has_crc = false;
    uint32_t crc = 0;
};

struct discarc_7z_layout {
    std::vector<discarc_7z_folder> folders;
    std::vector<discarc_7z_file> files;
};

// One independent block of an LZMA2 folder: it begins with a chunk that
// resets the dictionary, and its first LZMA chunk sets new properties (the
// block's first chunk itself, or the first one after an uncompressed chunk
// that reset the dictionary), so that a decoder can start there.
struct discarc_7z_block {
    uint64_t pack_offset = 0;    // absolute offset in the archive file
    uint64_t pack_size = 0;      // up to the next block, or to the end marker
    uint64_t unpack_offset = 0;  // in the folder's unpacked stream
    uint64_t unpack_size = 0;
};

// The layout of the archive at path: 0, or -1 when it is not a 7z archive
// this reader understands (damage, an encrypted header, an unknown property,
// sizes that do not add up).
int discarc_7z_read_layout(const char* path, discarc_7z_layout& out);
// The same from the bytes of a whole archive in memory (the fuzz target).
int discarc_7z_parse_layout(const uint8_t* data, size_t size, discarc_7z_layout& out);

// The independent blocks of an lzma2_only folder of the archive at path,
// read from the chunk headers alone: 0, or -1 when the chunks do not add up
// (a chunk past the packed stream, a first chunk without a dictionary reset,
// unpacked sizes whose sum is not unpack_size, no end marker).
int discarc_7z_blocks(const char* path, const discarc_7z_folder& folder, std::vector<discarc_7z_block>& out);
// The same with the whole archive file in memory (the fuzz target).
int discarc_7z_parse_blocks(const uint8_t* data, size_t size, const discarc_7z_folder& folder,
                            std::vector<discarc_7z_block>& out);
