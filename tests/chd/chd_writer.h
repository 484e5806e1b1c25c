// A minimal CHD version 5 writer for the reader's tests: the cases chdman
// cannot make (cdzs, damaged or hostile files). Layout: header, metadata,
// hunk data, compressed map.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace chdw {

struct Hunk {
    enum Kind { codec, none, self } kind = codec;
    int slot = 0;               // codec slot (kind codec)
    uint32_t ref = 0;           // referenced hunk (kind self)
    std::vector<uint8_t> data;  // decoded bytes (codec, none)
    // CD codecs: frames whose sync and P/Q ECC are left out (one per frame).
    std::vector<bool> strip_ecc;
    bool bad_crc = false;       // store a wrong CRC-16
};

struct Meta {
    uint32_t tag;
    uint8_t flags = 1;
    std::string text;  // stored with a terminating NUL
};

struct Options {
    uint32_t hunk_bytes = 2448 * 8;
    uint32_t unit_bytes = 2448;
    uint32_t compression[4] = {0, 0, 0, 0};  // FourCCs; slot 0 must be set
    uint64_t logical_bytes = 0;              // 0: hunks x hunk_bytes
    std::vector<Meta> meta;
    int meta_loop_to = -1;  // last entry's next points back to this entry
    bool map_before_data = false;  // map right after the metadata
};

struct Written {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> hunk_offset;  // where each stored hunk begins (0 for references)
    std::vector<uint64_t> meta_offset;
    uint64_t map_offset = 0;
};

Written write_chd(const Options& opt, const std::vector<Hunk>& hunks);

// Compresses one hunk with a codec tag, as the reader expects it.
std::vector<uint8_t> compress_hunk(uint32_t tag, uint32_t hunk_bytes, const Hunk& h);

uint16_t crc16(const uint8_t* p, size_t n);
void put_be(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes);
uint32_t tag(const char* s);

}  // namespace chdw
