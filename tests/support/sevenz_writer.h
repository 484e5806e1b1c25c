// A small 7z writer for tests: the data of all files in one LZMA2 folder,
// cut into blocks that are each encoded on their own (as an archiver working
// on several cores stores them, every block starting with a dictionary
// reset), files, empty files and folders, and a header stored plain or
// LZMA- or LZMA2-coded. libarchive and 7-Zip read what it writes.
//
// An archive is made in two steps: make_plan() encodes the data and fills in
// everything the header will say, then archive() writes exactly that. A test
// may change any field of the plan in between to make a lying archive (sizes
// that do not add up, counts that are too large, an unknown coder).
#pragma once
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <lzma.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs.h"

namespace sztest {

struct entry {
    std::string name;  // UTF-8, '/'-separated
    std::string data;  // a file's content; empty: an empty file
    bool dir = false;
};
inline entry file(std::string name, std::string data) { return {std::move(name), std::move(data), false}; }
inline entry folder(std::string name) { return {std::move(name), {}, true}; }

enum class coding { plain, lzma, lzma2 };

struct options {
    size_t block_size = size_t(64) << 10;  // unpacked bytes of each independent block
    uint32_t dict_size = uint32_t(64) << 10;
    uint32_t preset = 1;
    bool folder_crc = false;  // the CRC of the folder's whole output too
    bool attributes = true;   // without: a folder is known by having no data alone
    coding header = coding::plain;
};

// ---- byte writers

inline void put_le32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out += char(v >> (8 * i));
}
inline void put_le64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; i++) out += char(v >> (8 * i));
}
// The header's variable-length number: k leading one bits in the first byte
// say that k little-endian bytes follow; the first byte's other bits hold
// the value's top.
inline void put_number(std::string& out, uint64_t v) {
    int k = 0;
    while (k < 8 && v >> (7 * (k + 1)) != 0) k++;
    uint8_t first = uint8_t(0xFF00u >> k);
    if (k < 8) first = uint8_t(first | (v >> (8 * k)));
    out += char(first);
    for (int i = 0; i < k; i++) out += char(v >> (8 * i));
}
// Bits, the first in the top bit of the first byte.
inline std::string bits(const std::vector<bool>& v) {
    std::string out((v.size() + 7) / 8, '\0');
    for (size_t i = 0; i < v.size(); i++)
        if (v[i]) out[i / 8] = char(uint8_t(out[i / 8]) | (0x80 >> (i % 8)));
    return out;
}
// One property of the files: id, size, data.
inline void put_property(std::string& out, uint8_t id, const std::string& data) {
    out += char(id);
    put_number(out, data.size());
    out += data;
}
// UTF-8 to UTF-16LE with its terminating zero unit.
inline std::string utf16z(const std::string& s) {
    std::string out;
    auto unit = [&out](uint32_t u) {
        out += char(u & 0xFF);
        out += char(u >> 8);
    };
    for (size_t i = 0; i < s.size();) {
        const uint8_t c = uint8_t(s[i]);
        const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        for (int k = 1; k < n && i + size_t(k) < s.size(); k++) cp = cp << 6 | (uint8_t(s[i + size_t(k)]) & 0x3F);
        i += size_t(n);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 | cp >> 10);
            unit(0xDC00 | (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    unit(0);
    return out;
}
inline uint32_t crc32_of(std::string_view s) { return uint32_t(libdeflate_crc32(0, s.data(), s.size())); }

// ---- LZMA coding

// The smallest LZMA2 dictionary property whose size holds dict bytes.
inline uint8_t lzma2_dict_prop(uint32_t dict) {
    for (uint8_t p = 0; p < 40; p++)
        if ((uint64_t(2 | (p & 1)) << (p / 2 + 11)) >= dict) return p;
    return 40;
}

// One raw LZMA or LZMA2 encoding of data (LZMA2 ends with its end marker).
// props gets the coder's properties as a 7z header stores them.
inline std::string lzma_encode(std::string_view data, bool lzma2, uint32_t dict, uint32_t preset,
                               std::string* props = nullptr) {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, preset)) ADD_FAILURE() << "no LZMA preset " << preset;
    opt.dict_size = dict;
    lzma_filter filters[2] = {{lzma2 ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    size_t pos = 0;
    const lzma_ret ret = lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                                data.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
    EXPECT_EQ(ret, LZMA_OK) << "LZMA encoding";
    out.resize(pos);
    if (props) {
        uint32_t size = 0;
        EXPECT_EQ(lzma_properties_size(&size, &filters[0]), LZMA_OK);
        props->assign(size, '\0');
        EXPECT_EQ(lzma_properties_encode(&filters[0], reinterpret_cast<uint8_t*>(props->data())), LZMA_OK);
    }
    return out;
}

// The packed stream of a folder: the data cut into blocks of block_size
// bytes, each encoded by an encoder of its own (so each begins with a
// dictionary reset), joined with one end marker.
struct lzma2_stream {
    std::string bytes;
    std::vector<uint64_t> block_pack;    // where each block begins in bytes
    std::vector<uint64_t> block_unpack;  // and in the data
};
inline lzma2_stream lzma2_blocks(std::string_view data, size_t block_size, uint32_t dict, uint32_t preset) {
    lzma2_stream s;
    for (size_t at = 0; at < data.size(); at += block_size) {
        std::string one = lzma_encode(data.substr(at, block_size), true, dict, preset);
        if (one.empty() || one.back() != '\0') ADD_FAILURE() << "LZMA2 stream without its end marker";
        one.pop_back();
        s.block_pack.push_back(s.bytes.size());
        s.block_unpack.push_back(at);
        s.bytes += one;
    }
    s.bytes += '\0';
    return s;
}

// ---- the header

// Everything the header says. make_plan() fills it in from the entries; the
// header is written from these fields alone.
struct plan {
    lzma2_stream packed;
    uint64_t pack_pos = 0;
    std::optional<uint64_t> pack_size;  // else packed.bytes.size()
    uint64_t num_folders = 1;           // folder records written: one
    char folders_external = 0;          // nonzero: "the folders are in another stream"
    std::string coder_id = "\x21";      // LZMA2
    std::string coder_props;            // its dictionary byte
    uint64_t unpack_size = 0;
    std::optional<uint32_t> folder_crc;
    std::optional<uint64_t> num_substreams;  // else sizes.size()
    std::vector<uint64_t> sizes;             // each file with data, in order
    std::vector<uint32_t> crcs;
    std::optional<uint64_t> num_files;  // else entries.size()
    std::vector<entry> entries;
    std::vector<uint32_t> attributes;  // per entry; none: no attributes stored
    std::string before_streams;        // raw bytes right after the header's first byte
};

// Attributes as 7-Zip stores them: the Windows bits and, above 0x8000, the
// POSIX mode.
inline uint32_t attributes_of(const entry& e) {
    return e.dir ? 0x10u | 0x8000u | (040755u << 16) : 0x20u | 0x8000u | (0100644u << 16);
}

inline bool has_data(const entry& e) { return !e.dir && !e.data.empty(); }

inline plan make_plan(const std::vector<entry>& entries, const options& o) {
    plan p;
    std::string all;
    for (const entry& e : entries) {
        if (has_data(e)) {
            all += e.data;
            p.sizes.push_back(e.data.size());
            p.crcs.push_back(crc32_of(e.data));
        }
        p.attributes.push_back(attributes_of(e));
    }
    p.entries = entries;
    p.packed = lzma2_blocks(all, o.block_size, o.dict_size, o.preset);
    p.coder_props = std::string(1, char(lzma2_dict_prop(o.dict_size)));
    p.unpack_size = all.size();
    if (o.folder_crc) p.folder_crc = crc32_of(all);
    if (!o.attributes) p.attributes.clear();
    return p;
}

inline std::string plain_header(const plan& p) {
    std::string h = "\x01" + p.before_streams;
    if (!p.sizes.empty() || p.unpack_size != 0) {
        h += '\x04';  // main streams
        h += '\x06';  // pack info
        put_number(h, p.pack_pos);
        put_number(h, 1);
        h += '\x09';
        put_number(h, p.pack_size.value_or(p.packed.bytes.size()));
        h += '\0';
        h += '\x07';  // unpack info
        h += '\x0B';
        put_number(h, p.num_folders);
        h += p.folders_external;
        put_number(h, 1);  // one coder: id size, with properties
        h += char(p.coder_id.size() | 0x20);
        h += p.coder_id;
        put_number(h, p.coder_props.size());
        h += p.coder_props;
        h += '\x0C';
        put_number(h, p.unpack_size);
        if (p.folder_crc) {
            h += "\x0A\x01";
            put_le32(h, *p.folder_crc);
        }
        h += '\0';
        h += '\x08';  // substreams
        const uint64_t n = p.num_substreams.value_or(p.sizes.size());
        h += '\x0D';
        put_number(h, n);
        if (p.sizes.size() > 1) {
            h += '\x09';
            for (size_t i = 0; i + 1 < p.sizes.size(); i++) put_number(h, p.sizes[i]);
        }
        // With one substream and the folder's CRC, that CRC is the file's.
        if (!(p.sizes.size() == 1 && p.folder_crc) && !p.crcs.empty()) {
            h += "\x0A\x01";
            for (uint32_t c : p.crcs) put_le32(h, c);
        }
        h += '\0';
        h += '\0';
    }
    h += '\x05';  // files
    put_number(h, p.num_files.value_or(p.entries.size()));
    std::vector<bool> empty_stream, empty_file;
    for (const entry& e : p.entries) {
        empty_stream.push_back(!has_data(e));
        if (!has_data(e)) empty_file.push_back(!e.dir);
    }
    if (!empty_file.empty()) {
        put_property(h, 0x0E, bits(empty_stream));
        bool any = false;
        for (bool b : empty_file) any = any || b;
        if (any) put_property(h, 0x0F, bits(empty_file));
    }
    std::string names = std::string(1, '\0');
    for (const entry& e : p.entries) names += utf16z(e.name);
    put_property(h, 0x11, names);
    std::string times = "\x01";  // all defined, not external
    times += '\0';
    for (size_t i = 0; i < p.entries.size(); i++) put_le64(times, 133444736000000000ull);  // 2023-11-14
    put_property(h, 0x14, times);
    if (!p.attributes.empty()) {
        std::string attrs = "\x01";
        attrs += '\0';
        for (uint32_t a : p.attributes) put_le32(attrs, a);
        put_property(h, 0x15, attrs);
    }
    put_property(h, 0x19, std::string(3, '\0'));  // padding, as 7-Zip aligns its fields
    h += '\0';
    h += '\0';
    return h;
}

// The signature header, then body, then the header that follows it.
inline std::string join(const std::string& body, const std::string& header) {
    std::string start;
    put_le64(start, body.size());
    put_le64(start, header.size());
    put_le32(start, crc32_of(header));
    std::string out("7z\xBC\xAF\x27\x1C\x00\x04", 8);
    put_le32(out, crc32_of(start));
    return out + start + body + header;
}

// The header LZMA- or LZMA2-coded after the packed data, and the short
// plain header that says so.
inline std::string coded_header(const std::string& header, bool lzma2, uint64_t pack_pos, std::string& packed) {
    std::string props;
    packed = lzma_encode(header, lzma2, uint32_t(1) << 16, 6, &props);
    const std::string id = lzma2 ? std::string("\x21") : std::string("\x03\x01\x01");
    std::string h = "\x17\x06";
    put_number(h, pack_pos);
    put_number(h, 1);
    h += '\x09';
    put_number(h, packed.size());
    h += '\0';
    h += "\x07\x0B";
    put_number(h, 1);
    h += '\0';
    put_number(h, 1);
    h += char(id.size() | 0x20);
    h += id;
    put_number(h, props.size());
    h += props;
    h += '\x0C';
    put_number(h, header.size());
    h += "\x0A\x01";
    put_le32(h, crc32_of(header));
    h += '\0';
    h += '\0';
    return h;
}

inline std::string archive(const plan& p, coding c = coding::plain) {
    const bool data = !p.sizes.empty() || p.unpack_size != 0;
    std::string body = data ? p.packed.bytes : std::string();
    const std::string header = plain_header(p);
    if (c == coding::plain) return join(body, header);
    std::string packed;
    const std::string h = coded_header(header, c == coding::lzma2, body.size(), packed);
    return join(body + packed, h);
}

inline std::string archive(const std::vector<entry>& entries, const options& o = {}) {
    return archive(make_plan(entries, o), o.header);
}

inline bool write(const std::string& path, const std::vector<entry>& entries, const options& o = {}) {
    const std::string bytes = archive(entries, o);
    const bool ok = write_all(path, bytes) == 0;
    EXPECT_TRUE(ok) << "cannot write " << path;
    return ok;
}

}  // namespace sztest
