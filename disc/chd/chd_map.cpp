// The hunk map of a version 5 CHD: the uncompressed form (4 bytes per hunk)
// and the compressed form (a Huffman-coded type per hunk, then lengths,
// CRCs and references in hunk order).
#include "chd_internal.h"

#include <array>
#include <cassert>
#include <cstring>

namespace chd_detail {
namespace {

uint64_t be(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 8) | p[i];
    return v;
}

// Most significant bit first. Reading past the end gives zero bits (a
// lookahead may pass the last byte), but a map that uses those bits is
// damaged: past_end() tells.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint64_t pos() const { return pos_; }
    void seek(uint64_t pos) { pos_ = pos; }
    bool past_end() const { return pos_ > uint64_t(size_) * 8; }
    uint32_t read(int bits) {
        uint32_t v = 0;
        for (int i = 0; i < bits; i++) v = (v << 1) | bit(pos_ + i);
        pos_ += bits;
        return v;
    }
    // The next 8 bits without consuming them.
    uint32_t peek8() const {
        uint32_t v = 0;
        for (int i = 0; i < 8; i++) v = (v << 1) | bit(pos_ + i);
        return v;
    }
    void skip(int bits) { pos_ += bits; }

private:
    uint32_t bit(uint64_t at) const {
        uint64_t byte = at >> 3;
        if (byte >= size_) return 0;
        return (data_[byte] >> (7 - (at & 7))) & 1;
    }
    const uint8_t* data_;
    size_t size_;
    uint64_t pos_ = 0;
};

// The map's code: 16 symbols, at most 8 bits. Canonical codes are assigned
// from the longest length down, in symbol order within one length.
class MapHuffman {
public:
    bool import(BitReader& br) {
        std::array<uint8_t, 16> len{};
        size_t n = 0;
        while (n < len.size()) {
            uint32_t v = br.read(4);
            if (v != 1) {
                len[n++] = uint8_t(v);
                continue;
            }
            v = br.read(4);
            if (v == 1) {
                len[n++] = 1;
                continue;
            }
            uint32_t count = br.read(4) + 3;
            if (n + count > len.size()) return false;
            while (count--) len[n++] = uint8_t(v);
        }
        for (uint8_t l : len)
            if (l > 8) return false;

        uint32_t count[9] = {};
        for (uint8_t l : len) count[l]++;
        uint32_t start[9] = {};
        uint32_t cur = 0;
        for (int l = 8; l >= 1; l--) {
            start[l] = cur;
            if (cur + count[l] > (1u << l)) return false;
            cur = (cur + count[l]) >> 1;
        }
        table_.fill(0);
        for (int sym = 0; sym < 16; sym++) {
            int l = len[sym];
            if (l == 0) continue;
            uint32_t code = start[l]++;
            uint32_t first = code << (8 - l), last = (code + 1) << (8 - l);
            for (uint32_t i = first; i < last; i++) {
                if (table_[i]) return false;  // overlapping codes
                table_[i] = uint16_t((sym << 4) | l);
            }
        }
        return true;
    }
    // A symbol, or -1 for a bit pattern no code starts with.
    int decode(BitReader& br) const {
        uint16_t e = table_[br.peek8()];
        if (!e) return -1;
        br.skip(e & 15);
        return e >> 4;
    }

private:
    std::array<uint16_t, 256> table_{};  // symbol << 4 | length; 0 = no code
};

enum MapSymbol {
    SYM_RLE_SMALL = 7,
    SYM_RLE_LARGE = 8,
    SYM_SELF_0 = 9,
    SYM_SELF_1 = 10,
    SYM_PARENT_SELF = 11,
    SYM_PARENT_0 = 12,
    SYM_PARENT_1 = 13,
};

chd_error check_entry(const MapEntry& e, uint32_t hunk, uint64_t file_size, uint32_t hunk_bytes) {
    switch (e.type) {
    case HUNK_SELF:
        // Only earlier hunks: a reference to itself or further on never ends.
        return e.offset < hunk ? CHDERR_NONE : CHDERR_INVALID_DATA;
    case HUNK_PARENT:
        return CHDERR_REQUIRES_PARENT;
    case HUNK_ZERO:
        return CHDERR_NONE;
    default: {
        // Writers store a hunk as is when compressing does not pay, so a
        // compressed hunk far beyond the hunk size is damage.
        if (e.type != HUNK_NONE && e.length > uint64_t(hunk_bytes) * 2 + 1024) return CHDERR_INVALID_DATA;
        uint64_t len = e.type == HUNK_NONE ? hunk_bytes : e.length;
        if (e.offset > file_size || len > file_size - e.offset) return CHDERR_INVALID_DATA;
        return CHDERR_NONE;
    }
    }
}

chd_error read_uncompressed_map(const Source& f, uint64_t file_size, const chd_header& h, std::vector<MapEntry>& map) {
    uint64_t bytes = uint64_t(h.hunk_count) * 4;
    if (h.map_offset > file_size || bytes > file_size - h.map_offset) return CHDERR_INVALID_DATA;
    std::vector<uint8_t> raw(bytes);
    if (!read_source(f, h.map_offset, raw.data(), raw.size())) return CHDERR_READ_ERROR;
    map.assign(h.hunk_count, MapEntry{});
    for (uint32_t i = 0; i < h.hunk_count; i++) {
        uint64_t v = be(&raw[size_t(i) * 4], 4);
        MapEntry& e = map[i];
        if (v == 0) {
            e.type = HUNK_ZERO;
        } else {
            e.type = HUNK_NONE;
            e.offset = v * h.hunk_bytes;
            e.length = h.hunk_bytes;
        }
        if (chd_error err = check_entry(e, i, file_size, h.hunk_bytes)) return err;
    }
    return CHDERR_NONE;
}

// The fixed head of a compressed map.
struct MapHead {
    uint64_t map_bytes = 0;    // of the coded map after the head
    uint64_t offset = 0;       // file offset of the first stored hunk
    uint16_t crc = 0;          // CRC-16 of the expanded entries
    int length_bits = 0, self_bits = 0, parent_bits = 0;
};

// The types of the hunks come as runs: a symbol, or a run of the last type
// (which starts as codec slot 0). Each pass over the map reads them afresh.
class TypeRuns {
public:
    TypeRuns(const MapHuffman& huff, BitReader& bits, uint32_t hunks) : huff_(huff), bits_(bits), hunks_(hunks) {}
    // The type and length of the run at hunk `at` (a run past the last hunk
    // stops there); false for a bit pattern that is no code.
    bool next(uint32_t at, uint8_t* type, uint32_t* run) {
        const int sym = huff_.decode(bits_);
        if (sym < 0) return false;
        uint64_t n = 1;
        if (sym == SYM_RLE_SMALL || sym == SYM_RLE_LARGE) {
            const int a = huff_.decode(bits_);
            if (a < 0) return false;
            if (sym == SYM_RLE_SMALL) {
                n = 1 + 2 + a;
            } else {
                const int b = huff_.decode(bits_);
                if (b < 0) return false;
                n = 1 + 2 + 16 + (uint32_t(a) << 4) + b;
            }
        } else {
            last_ = uint8_t(sym);
        }
        *type = last_;
        *run = uint32_t(n < hunks_ - at ? n : hunks_ - at);
        return true;
    }

private:
    const MapHuffman& huff_;
    BitReader& bits_;
    const uint32_t hunks_;
    uint8_t last_ = 0;
};

// Pass 1, before anything is allocated per hunk: every type must be stored,
// and so must the bits that pass 2 reads for it. A map that ends before its
// entries is damaged, however many hunks the header promises. Leaves `br`
// where the entries begin.
chd_error check_map_types(const MapHuffman& huff, BitReader& br, uint64_t bit_count, const MapHead& m,
                          uint64_t file_size, const chd_header& h) {
    TypeRuns runs(huff, br, h.hunk_count);
    uint64_t entry_bits = 0, stored_hunks = 0;
    for (uint32_t i = 0; i < h.hunk_count;) {
        uint8_t type = 0;
        uint32_t run = 0;
        if (!runs.next(i, &type, &run) || br.past_end()) return CHDERR_INVALID_DATA;
        uint64_t per = 0;
        switch (type) {
        case 0: case 1: case 2: case 3: per = uint64_t(m.length_bits) + 16; break;
        case HUNK_NONE: per = 16; stored_hunks += run; break;
        case HUNK_SELF: per = uint64_t(m.self_bits); break;
        case HUNK_PARENT: per = uint64_t(m.parent_bits); break;
        case SYM_SELF_0: case SYM_SELF_1: case SYM_PARENT_SELF: case SYM_PARENT_0: case SYM_PARENT_1: break;
        default: return CHDERR_INVALID_DATA;
        }
        entry_bits += per * run;
        i += run;
    }
    if (entry_bits > bit_count - br.pos()) return CHDERR_INVALID_DATA;
    // Hunks stored as they are take their full size in the file.
    if (stored_hunks > file_size / h.hunk_bytes) return CHDERR_INVALID_DATA;
    return CHDERR_NONE;
}

// Pass 2: the types again (from `types`), with the lengths, CRCs and
// references that follow them in hunk order (from `entries`); the CRC over
// the expanded 12-byte entries guards the whole map.
chd_error expand_map_entries(const MapHuffman& huff, BitReader& types, BitReader& entries, const MapHead& m,
                             const chd_header& h, std::vector<MapEntry>& map) {
    map.assign(h.hunk_count, MapEntry{});
    TypeRuns runs(huff, types, h.hunk_count);
    uint64_t offset = m.offset, last_self = 0, last_parent = 0;
    uint16_t crc = 0xFFFF;
    const uint64_t units_per_hunk = h.unit_bytes ? h.hunk_bytes / h.unit_bytes : 0;
    uint8_t type = 0;
    for (uint32_t i = 0, run = 0; i < h.hunk_count; i++, run--) {
        if (run == 0 && !runs.next(i, &type, &run)) return CHDERR_INVALID_DATA;
        MapEntry& e = map[i];
        switch (type) {
        case 0: case 1: case 2: case 3:
        case HUNK_NONE:
            e.type = type;
            e.length = type == HUNK_NONE ? h.hunk_bytes : entries.read(m.length_bits);
            e.offset = offset;
            offset += e.length;
            e.crc = uint16_t(entries.read(16));
            e.has_crc = true;
            break;
        case HUNK_SELF:
            e.type = HUNK_SELF;
            e.offset = last_self = entries.read(m.self_bits);
            break;
        case HUNK_PARENT:
            e.type = HUNK_PARENT;
            e.offset = last_parent = entries.read(m.parent_bits);
            break;
        case SYM_SELF_1:
            last_self++;
            [[fallthrough]];
        case SYM_SELF_0:
            e.type = HUNK_SELF;
            e.offset = last_self;
            break;
        case SYM_PARENT_SELF:
            e.type = HUNK_PARENT;
            e.offset = last_parent = h.unit_bytes ? uint64_t(i) * h.hunk_bytes / h.unit_bytes : 0;
            break;
        case SYM_PARENT_1:
            last_parent += units_per_hunk;
            [[fallthrough]];
        case SYM_PARENT_0:
            e.type = HUNK_PARENT;
            e.offset = last_parent;
            break;
        default:
            return CHDERR_INVALID_DATA;
        }
        uint8_t raw[12];
        raw[0] = e.type;
        for (int k = 0; k < 3; k++) raw[1 + k] = uint8_t(e.length >> (16 - 8 * k));
        for (int k = 0; k < 6; k++) raw[4 + k] = uint8_t(e.offset >> (40 - 8 * k));
        raw[10] = uint8_t(e.crc >> 8);
        raw[11] = uint8_t(e.crc);
        crc = crc16(raw, sizeof raw, crc);
    }
    // Pass 1 checked that the entries' bits are all there.
    assert(!entries.past_end());
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION  // lets the fuzzer past the CRC
    if (crc != m.crc) return CHDERR_INVALID_DATA;
#else
    (void)crc;
#endif
    return CHDERR_NONE;
}

}  // namespace

chd_error read_map_v5(const Source& f, uint64_t file_size, const chd_header& h, std::vector<MapEntry>& map) {
    if (h.compression[0] == 0) return read_uncompressed_map(f, file_size, h, map);

    uint8_t mh[16];
    if (h.map_offset > file_size || file_size - h.map_offset < sizeof mh) return CHDERR_INVALID_DATA;
    if (!read_source(f, h.map_offset, mh, sizeof mh)) return CHDERR_READ_ERROR;
    MapHead m;
    m.map_bytes = be(mh, 4);
    m.offset = be(mh + 4, 6);
    m.crc = uint16_t(be(mh + 10, 2));
    m.length_bits = mh[12];
    m.self_bits = mh[13];
    m.parent_bits = mh[14];
    if (m.length_bits > 32 || m.self_bits > 32 || m.parent_bits > 32) return CHDERR_INVALID_DATA;
    if (m.map_bytes > file_size - h.map_offset - sizeof mh) return CHDERR_INVALID_DATA;

    std::vector<uint8_t> bits(m.map_bytes);
    if (!bits.empty() && !read_source(f, h.map_offset + sizeof mh, bits.data(), bits.size())) return CHDERR_READ_ERROR;
    BitReader br(bits.data(), bits.size());
    MapHuffman huff;
    if (!huff.import(br) || br.past_end()) return CHDERR_INVALID_DATA;
    BitReader types = br;  // where the types begin, for pass 2
    if (chd_error e = check_map_types(huff, br, uint64_t(bits.size()) * 8, m, file_size, h)) return e;
    if (chd_error e = expand_map_entries(huff, types, br, m, h, map)) return e;
    for (uint32_t i = 0; i < h.hunk_count; i++)
        if (chd_error err = check_entry(map[i], i, file_size, h.hunk_bytes)) return err;
    return CHDERR_NONE;
}

}  // namespace chd_detail
