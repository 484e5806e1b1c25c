/*
 * Builds a complete version 5 CHD image in memory from a list of hunks. write_chd lays down the
 * header and the metadata chain, compresses the hunks into a side buffer, encodes their map, and
 * appends data and map in the order the options ask for. Offsets known only later are patched into
 * bytes already written. The result also carries the places of metadata, hunks and map, and
 * options can produce damaged files, such as a wrong CRC or a looping chain.
 */
#include "chd_writer.h"

#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <stdexcept>

namespace chdw {

// The first character lands in the top byte: "zlib" gives 0x7A6C6962. The string needs at least
// four characters.
uint32_t tag(const char* s) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint8_t(s[3]);
}

// Polynomial 0x1021, start value 0xFFFF, highest bit first, no final inversion; empty input
// returns 0xFFFF.
uint16_t crc16(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= uint16_t(p[i] << 8);
        for (int k = 0; k < 8; k++) crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Overwrites in place or grows the buffer as needed, so passing b.size() as the position appends.
// 2448 in three bytes becomes 00 09 90.
void put_be(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes) {
    if (b.size() < at + bytes) b.resize(at + bytes);
    for (int i = 0; i < bytes; i++) b[at + i] = uint8_t(v >> (8 * (bytes - 1 - i)));
}

namespace {

std::vector<uint8_t> deflate_raw(const uint8_t* p, size_t n) {
    z_stream z{};
    // Negative window bits give a bare deflate stream, without zlib's header and checksum.
    if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    // With room for the worst case, one deflate call can finish the stream.
    std::vector<uint8_t> out(deflateBound(&z, n));
    z.next_in = const_cast<Bytef*>(p);
    z.avail_in = uInt(n);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::vector<uint8_t> zstd(const uint8_t* p, size_t n) {
    std::vector<uint8_t> out(ZSTD_compressBound(n));
    size_t r = ZSTD_compress(out.data(), out.size(), p, n, 9);
    if (ZSTD_isError(r)) throw std::runtime_error("zstd");
    out.resize(r);
    return out;
}

// Packs values highest bit first and starts a new byte at every eighth bit: put(1, 4) then put(4,
// 4) yields 0x14. Unused low bits of the last byte stay 0.
class BitWriter {
public:
    void put(uint64_t v, int bits) {
        for (int i = bits - 1; i >= 0; i--) {
            if (n_ % 8 == 0) bytes.push_back(0);
            if ((v >> i) & 1) bytes.back() |= uint8_t(0x80 >> (n_ % 8));
            n_++;
        }
    }
    std::vector<uint8_t> bytes;

private:
    uint64_t n_ = 0;
};

}  // namespace

// The plain codecs compress the hunk whole. The CD codecs split every 2448-byte frame into 2352
// sector bytes and 96 subcode bytes and compress the two streams separately. The result is the
// flag bits, the sector stream's length, that stream, then the subcode, which needs no length
// because it takes the rest.
std::vector<uint8_t> compress_hunk(uint32_t t, uint32_t hunk_bytes, const Hunk& h) {
    if (t == tag("zlib")) return deflate_raw(h.data.data(), h.data.size());
    if (t == tag("zstd")) return zstd(h.data.data(), h.data.size());
    const bool cdzs = t == tag("cdzs");
    if (!cdzs && t != tag("cdzl")) throw std::runtime_error("writer: codec not supported");
    const uint32_t frames = hunk_bytes / 2448;
    std::vector<uint8_t> base, sub, flags((frames + 7) / 8);
    for (uint32_t i = 0; i < frames; i++) {
        const uint8_t* f = h.data.data() + size_t(i) * 2448;
        std::vector<uint8_t> sector(f, f + 2352);
        // The list may be shorter than the frame count. A set flag tells the reader to rebuild the
        // sync bytes and the error correction, which are zeroed here: the first 12 bytes and the
        // last 276.
        if (i < h.strip_ecc.size() && h.strip_ecc[i]) {
            flags[i / 8] |= uint8_t(1 << (i % 8));
            memset(sector.data(), 0, 12);
            memset(sector.data() + 0x81C, 0, 0x930 - 0x81C);
        }
        base.insert(base.end(), sector.begin(), sector.end());
        sub.insert(sub.end(), f + 2352, f + 2448);
    }
    auto cb = cdzs ? zstd(base.data(), base.size()) : deflate_raw(base.data(), base.size());
    auto cs = cdzs ? zstd(sub.data(), sub.size()) : deflate_raw(sub.data(), sub.size());
    std::vector<uint8_t> out = flags;
    // The length field's width follows the hunk size: 8 frames make 19584 bytes and need two
    // bytes.
    const int len_bytes = hunk_bytes < 65536 ? 2 : 3;
    put_be(out, out.size(), cb.size(), len_bytes);
    out.insert(out.end(), cb.begin(), cb.end());
    out.insert(out.end(), cs.begin(), cs.end());
    return out;
}

Written write_chd(const Options& opt, const std::vector<Hunk>& hunks) {
    Written w;
    auto& b = w.bytes;
    b.assign(124, 0);
    memcpy(b.data(), "MComprHD", 8);
    put_be(b, 8, 124, 4);
    put_be(b, 12, 5, 4);
    for (int i = 0; i < 4; i++) put_be(b, 16 + 4 * i, opt.compression[i], 4);
    // A logical size of 0 stands for the full length of all hunks.
    put_be(b, 32, opt.logical_bytes ? opt.logical_bytes : uint64_t(hunks.size()) * opt.hunk_bytes, 8);
    put_be(b, 56, opt.hunk_bytes, 4);
    put_be(b, 60, opt.unit_bytes, 4);

    // Metadata chain.
    for (size_t i = 0; i < opt.meta.size(); i++) {
        const Meta& m = opt.meta[i];
        uint64_t at = b.size();
        w.meta_offset.push_back(at);
        put_be(b, at, m.tag, 4);
        put_be(b, at + 4, m.flags, 1);
        // The stored length includes the terminating NUL added below.
        put_be(b, at + 5, m.text.size() + 1, 3);
        // The next entry's offset is not known yet; the loop below fills it in, and the last entry
        // keeps 0 as the end of the chain.
        put_be(b, at + 8, 0, 8);
        b.insert(b.end(), m.text.begin(), m.text.end());
        b.push_back(0);
    }
    for (size_t i = 0; i + 1 < w.meta_offset.size(); i++) put_be(b, w.meta_offset[i] + 8, w.meta_offset[i + 1], 8);
    // Points the last entry back into the chain, so following it never reaches an end. The index
    // must name an existing entry.
    if (opt.meta_loop_to >= 0 && !w.meta_offset.empty())
        put_be(b, w.meta_offset.back() + 8, w.meta_offset[opt.meta_loop_to], 8);
    if (!w.meta_offset.empty()) put_be(b, 48, w.meta_offset[0], 8);

    // Hunk data (in its own buffer until the map's place is known), then
    // the map's expanded entries.
    struct Entry { uint8_t type; uint32_t length; uint64_t offset; uint16_t crc; };
    std::vector<Entry> entries;
    std::vector<uint8_t> data;
    std::vector<uint64_t> rel;  // offsets within data
    for (const Hunk& h : hunks) {
        Entry e{};
        if (h.kind == Hunk::self) {
            // A self reference stores no data; ref goes into the map as it is, and UINT64_MAX
            // marks that there is no place in the file.
            e = {5, 0, h.ref, 0};
            rel.push_back(UINT64_MAX);
        } else {
            if (h.data.size() != opt.hunk_bytes) throw std::runtime_error("writer: hunk size");
            // The CRC is taken over the uncompressed bytes; flipping its lowest bit guarantees a
            // mismatch.
            uint16_t crc = uint16_t(crc16(h.data.data(), h.data.size()) ^ (h.bad_crc ? 1 : 0));
            std::vector<uint8_t> stored =
                h.kind == Hunk::none ? h.data : compress_hunk(opt.compression[h.slot], opt.hunk_bytes, h);
            // The codec slot doubles as the map type, so it must be 0 to 3: 4 means uncompressed
            // and 5 a self reference.
            e = {uint8_t(h.kind == Hunk::none ? 4 : h.slot), uint32_t(stored.size()), data.size(), crc};
            rel.push_back(data.size());
            data.insert(data.end(), stored.begin(), stored.end());
        }
        entries.push_back(e);
    }

    // Compressed map: every symbol gets a 4-bit code (stored as one run of
    // sixteen 4s), so symbol s is the code s.
    BitWriter bw;
    // In this run coding 1 is the escape, followed by the repeated value 4 and the count less
    // three.
    bw.put(1, 4);
    bw.put(4, 4);
    bw.put(16 - 3, 4);
    // All types come first, then the per-hunk fields in a second pass, as a reader decodes them.
    for (const Entry& e : entries) bw.put(e.type, 4);
    const int length_bits = 24, self_bits = 24;
    for (const Entry& e : entries) {
        if (e.type <= 3) {
            bw.put(e.length, length_bits);
            bw.put(e.crc, 16);
        } else if (e.type == 4) {
            // No length here, since an uncompressed hunk always fills hunk_bytes.
            bw.put(e.crc, 16);
        } else {
            bw.put(e.offset, self_bits);
        }
    }
    const uint64_t map_size = 16 + bw.bytes.size();
    // The packed map holds no data offsets, so its size is already final. With 124 bytes written
    // and 20 bytes of map bits, data behind the map starts at 160.
    const uint64_t first = opt.map_before_data ? b.size() + map_size : b.size();
    std::vector<uint8_t> raw;
    for (Entry& e : entries) {
        // Stored hunks move from buffer offsets to file offsets; a self reference must stay
        // unshifted.
        if (e.type != 5) e.offset += first;
        uint32_t len = e.type == 4 ? opt.hunk_bytes : e.length;
        // These 12-byte expanded entries never reach the file; only their CRC does, so a reader
        // can check its decoded map.
        put_be(raw, raw.size(), e.type, 1);
        put_be(raw, raw.size(), len, 3);
        put_be(raw, raw.size(), e.offset, 6);
        put_be(raw, raw.size(), e.crc, 2);
    }
    for (uint64_t r : rel) w.hunk_offset.push_back(r == UINT64_MAX ? 0 : first + r);
    std::vector<uint8_t> map;
    put_be(map, 0, bw.bytes.size(), 4);
    // Readers find each stored hunk by adding up lengths from this offset.
    put_be(map, 4, first, 6);
    put_be(map, 10, crc16(raw.data(), raw.size()), 2);
    put_be(map, 12, length_bits, 1);
    put_be(map, 13, self_bits, 1);
    put_be(map, 14, 0, 1);
    put_be(map, 15, 0, 1);
    map.insert(map.end(), bw.bytes.begin(), bw.bytes.end());
    if (opt.map_before_data) {
        w.map_offset = b.size();
        b.insert(b.end(), map.begin(), map.end());
        b.insert(b.end(), data.begin(), data.end());
    } else {
        b.insert(b.end(), data.begin(), data.end());
        w.map_offset = b.size();
        b.insert(b.end(), map.begin(), map.end());
    }
    // Patched last, because the map's place depends on the chosen order.
    put_be(b, 40, w.map_offset, 8);
    return w;
}

}  // namespace chdw
