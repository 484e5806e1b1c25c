// CHD container: header, metadata chain and hunk reading.
#include "chd_internal.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <unordered_set>

#include "fs.h"

using namespace chd_detail;

namespace {

// The last field parsed, the parent SHA-1, starts at byte 104 and takes 20 bytes, so the header
// ends at 124.
constexpr uint32_t kV5HeaderBytes = 124;

// Big-endian integer of n bytes, n at most 8: the bytes 00 00 00 7C give 124.
uint64_t be(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 8) | p[i];
    return v;
}

// The first test keeps the subtraction in the second from wrapping, and comparing n with what
// remains avoids off + n, which could overflow for an offset taken from a damaged file.
bool read_at(const chd_file& chd, uint64_t off, void* dst, size_t n) {
    if (off > chd.file_size || n > chd.file_size - off) return false;
    return read_source(chd.source, off, dst, n);
}

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

// raw must hold all kV5HeaderBytes. The fields are stored before they are checked, so h is only
// meaningful when CHDERR_NONE comes back.
chd_error parse_header_v5(const uint8_t* raw, uint64_t file_size, chd_header& h) {
    h.length = uint32_t(be(raw + 8, 4));
    h.version = uint32_t(be(raw + 12, 4));
    if (h.length < kV5HeaderBytes) return CHDERR_INVALID_DATA;
    for (int i = 0; i < 4; i++) h.compression[i] = uint32_t(be(raw + 16 + 4 * i, 4));
    h.logical_bytes = be(raw + 32, 8);
    h.map_offset = be(raw + 40, 8);
    h.meta_offset = be(raw + 48, 8);
    h.hunk_bytes = uint32_t(be(raw + 56, 4));
    h.unit_bytes = uint32_t(be(raw + 60, 4));
    memcpy(h.raw_sha1, raw + 64, 20);
    memcpy(h.sha1, raw + 84, 20);
    memcpy(h.parent_sha1, raw + 104, 20);

    if (!all_zero(h.parent_sha1, 20)) return CHDERR_REQUIRES_PARENT;
    if (h.hunk_bytes == 0 || h.hunk_bytes > kMaxHunkBytes) return CHDERR_INVALID_DATA;
    // Rounds up without adding to logical_bytes, which could overflow: 10000 bytes in hunks of
    // 4096 give 2 + 1 = 3. The zero check on hunk_bytes has to come before this division.
    uint64_t hunks = h.logical_bytes / h.hunk_bytes + (h.logical_bytes % h.hunk_bytes ? 1 : 0);
    // Compared while still 64 bits wide, since the cast below would drop the upper bits of a huge
    // count.
    if (hunks > kMaxHunks) return CHDERR_INVALID_DATA;
    h.hunk_count = uint32_t(hunks);
    // Tested before the range check, which would report a zero offset as damage instead of as an
    // unfinished file.
    if (h.map_offset == 0) return CHDERR_UNFINISHED;
    if (h.map_offset < kV5HeaderBytes || h.map_offset >= file_size) return CHDERR_INVALID_DATA;
    return CHDERR_NONE;
}

// Walks the metadata chain once; a chain that leaves the file, loops or
// grows beyond any real CHD's is damage.
chd_error read_metadata_chain(chd_file* chd) {
    // An offset of zero ends the chain, so a file without metadata leaves the list empty and is no
    // error.
    uint64_t off = chd->header.meta_offset;
    std::unordered_set<uint64_t> seen;
    while (off != 0) {
        if (chd->metadata.size() >= kMaxMetadataEntries) return CHDERR_INVALID_DATA;
        uint8_t raw[16];
        if (off > chd->file_size || chd->file_size - off < sizeof raw) return CHDERR_INVALID_DATA;
        if (!read_at(*chd, off, raw, sizeof raw)) return CHDERR_READ_ERROR;
        // An entry starts with 16 bytes: tag (4), flags (1), length (3) and the offset of the next
        // entry (8). Its data follows directly and is not read here; chd_get_metadata fetches it
        // on request.
        chd_file::MetaEntry e{off, uint32_t(be(raw, 4)), uint32_t(be(raw + 5, 3)), raw[4]};
        // Cannot wrap, because the check above found at least 16 bytes left after off.
        if (e.length > chd->file_size - off - sizeof raw) return CHDERR_INVALID_DATA;
        if (!seen.insert(off).second) return CHDERR_INVALID_DATA;
        chd->metadata.push_back(e);
        off = be(raw + 8, 8);
    }
    return CHDERR_NONE;
}

// The steps build on each other: read_at needs the source and the file size, the map needs the
// header, and the decoders are chosen from the map. On an error chd stays partly filled, and the
// caller discards it.
chd_error open_chd(FILE* stream, unsigned workers, chd_file* chd) {
    chd->source = stream_source(stream);
    if (!stream_size(stream, &chd->file_size)) return CHDERR_READ_ERROR;
    uint8_t raw[kV5HeaderBytes] = {};
    // A file shorter than the header is read as far as it goes, so that a wrong signature or
    // version is reported as such. With a valid signature and 60 bytes, version 4 gives
    // CHDERR_UNSUPPORTED_VERSION and version 5 CHDERR_INVALID_DATA.
    size_t have = chd->file_size < sizeof raw ? size_t(chd->file_size) : sizeof raw;
    if (have < 16 || !read_at(*chd, 0, raw, have)) return have < 16 ? CHDERR_INVALID_FILE : CHDERR_READ_ERROR;
    if (memcmp(raw, "MComprHD", 8) != 0) return CHDERR_INVALID_FILE;
    uint32_t version = uint32_t(be(raw + 12, 4));
    if (version != 5) return CHDERR_UNSUPPORTED_VERSION;
    if (have < kV5HeaderBytes) return CHDERR_INVALID_DATA;
    if (chd_error e = parse_header_v5(raw, chd->file_size, chd->header)) return e;

    if (chd_error e = read_map_v5(chd->source, chd->file_size, chd->header, chd->map)) return e;
    if (chd_error e = make_decoders(*chd, chd->state)) return e;
    if (chd_error e = read_metadata_chain(chd)) return e;
    // Only a file is read at offsets by several threads at once.
    chd->workers = chd->source.has_file() ? plan_workers(workers, chd->header.hunk_bytes) : 0;
    // With no workers ahead stays null, and chd_read then decodes on the calling thread.
    if (chd->workers) chd->ahead = make_read_ahead(*chd, chd->workers);
    return CHDERR_NONE;
}

// Decodes one stored hunk (not a reference) into dst and checks its CRC.
chd_error decode_stored(const chd_file& chd, DecodeState& st, const MapEntry& e, uint8_t* dst) {
    const uint32_t n = chd.header.hunk_bytes;
    switch (e.type) {
    case HUNK_ZERO:
        memset(dst, 0, n);
        return CHDERR_NONE;
    case HUNK_NONE:
        // Stored uncompressed, so a full hunk is read straight into dst and e.length is not
        // consulted.
        if (!read_at(chd, e.offset, dst, n)) return CHDERR_READ_ERROR;
        break;
    // Types 0 to 3 are indexes into the header's four compression slots, and the codecs are kept
    // under the same index.
    case 0: case 1: case 2: case 3: {
        HunkCodec* codec = st.codecs[e.type].get();
        if (!codec) return CHDERR_UNSUPPORTED_CODEC;
        // Grows but never shrinks, so the buffer is reused from hunk to hunk.
        if (st.compressed.size() < e.length) st.compressed.resize(e.length);
        if (!read_at(chd, e.offset, st.compressed.data(), e.length)) return CHDERR_READ_ERROR;
        if (chd_error err = codec->decode(st.compressed.data(), e.length, dst)) return err;
        break;
    }
    default:
        return CHDERR_INVALID_DATA;
    }
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION  // lets the fuzzer past the CRC
    // The CRC covers the decoded bytes, so it catches a bad raw read as well as a codec's wrong
    // output. Zero hunks have returned before this point.
    if (e.has_crc && crc16(dst, n) != e.crc) return CHDERR_CHECKSUM;
#endif
    return CHDERR_NONE;
}

// The setting's count: decimal digits only, capped; -1 when unset or not a count.
int workers_setting() {
    const char* v = getenv("GRIMHOLLOW_CHD_THREADS");
    if (!v || !*v) return -1;
    unsigned n = 0;
    for (const char* p = v; *p; p++) {
        if (*p < '0' || *p > '9') return -1;
        n = n * 10 + unsigned(*p - '0');
        // Capping after each digit keeps n from overflowing on a long number, while the loop goes
        // on so that a later non-digit still makes the whole setting invalid.
        if (n > kMaxWorkers) n = kMaxWorkers;
    }
    return int(n);
}

}  // namespace

namespace chd_detail {

// Creates codecs just for the slots that the map uses. A header that names an unsupported codec
// therefore still opens if no hunk is stored with it.
chd_error make_decoders(const chd_file& chd, DecodeState& st) {
    for (const MapEntry& m : chd.map) {
        if (m.type > 3 || st.codecs[m.type]) continue;
        st.codecs[m.type] = make_codec(chd.header.compression[m.type], chd.header.hunk_bytes);
        if (!st.codecs[m.type]) return CHDERR_UNSUPPORTED_CODEC;
    }
    st.compressed.reserve(chd.header.hunk_bytes);
    return CHDERR_NONE;
}

// hunk must be inside the map; chd_read checks that for its callers. If hunk 9 refers to 7 and 7
// to 3, target ends as 3, and that hunk is decoded in place of 9.
chd_error decode_hunk(const chd_file& chd, DecodeState& st, uint32_t hunk, uint8_t* dst) {
    // A self reference names an earlier hunk (checked at open), so the chain
    // ends. Runs of references usually name one hunk: keep it decoded.
    uint32_t target = hunk;
    while (chd.map[target].type == HUNK_SELF) target = uint32_t(chd.map[target].offset);
    // A hunk with data of its own bypasses the reference cache and leaves it as it was.
    if (target == hunk) return decode_stored(chd, st, chd.map[hunk], dst);
    const size_t n = chd.header.hunk_bytes;
    if (st.ref_cache_hunk == int64_t(target)) {
        memcpy(dst, st.ref_cache.data(), n);
        return CHDERR_NONE;
    }
    // A failed decode returns before the cache is touched, so the hunk it held before can still be
    // served.
    if (chd_error e = decode_stored(chd, st, chd.map[target], dst)) return e;
    st.ref_cache.assign(dst, dst + n);
    st.ref_cache_hunk = target;
    return CHDERR_NONE;
}

// Turns exceptions into error codes, since one leaving a noexcept function would end the program.
// Containers throw length_error when asked for an impossible size, which is reported like
// exhausted memory.
chd_error decode_caught(const chd_file& chd, DecodeState& st, uint32_t hunk, uint8_t* dst) noexcept {
    try {
        return chd.decoding.decode(chd, st, hunk, dst);
    } catch (const std::bad_alloc&) {
        return CHDERR_OUT_OF_MEMORY;
    } catch (const std::length_error&) {
        return CHDERR_OUT_OF_MEMORY;
    } catch (...) {
        return CHDERR_DECOMPRESSION_ERROR;
    }
}

// Eight bytes at a time: t[k][b] is the CRC change of byte b followed by k
// zero bytes.
uint16_t crc16(const uint8_t* data, size_t n, uint16_t crc) {
    struct Tables { uint16_t t[8][256]; };
    // Built on the first call; C++ makes the initialisation of a local static safe when several
    // threads arrive together.
    static const Tables tab = [] {
        Tables x{};
        for (int i = 0; i < 256; i++) {
            uint16_t c = uint16_t(i << 8);
            // One bit per step, highest first, with polynomial 0x1021. For i = 1 the set bit
            // reaches the top after seven shifts, and the eighth leaves 0x1021 in the table.
            for (int k = 0; k < 8; k++) c = uint16_t((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
            x.t[0][i] = c;
        }
        for (int k = 1; k < 8; k++)
            for (int i = 0; i < 256; i++) {
                uint16_t p = x.t[k - 1][i];
                // Pushes one more zero byte through the CRC of the row before.
                x.t[k][i] = uint16_t((p << 8) ^ x.t[0][p >> 8]);
            }
        return x;
    }();
    const auto& t = tab.t;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint8_t* p = data + i;
        // The running CRC only overlaps the first two bytes, its high half with p[0] and its low
        // half with p[1]. Seven bytes follow p[0], hence t[7], and none follow p[7], hence t[0].
        crc = uint16_t(t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xFF)] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^
                       t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    }
    // Takes the last 0 to 7 bytes singly, with the same result as the wide step.
    for (; i < n; i++) crc = uint16_t((crc << 8) ^ t[0][(crc >> 8) ^ data[i]]);
    return crc;
}

}  // namespace chd_detail

// The environment setting wins, including an explicit 0. Otherwise it is one less than the
// processor count, at most 16: 8 processors give 7, 64 give 16, and a single one gives 0.
unsigned chd_default_workers() {
    const int set = workers_setting();
    if (set >= 0) return unsigned(set);
    const unsigned cpus = unsigned(cpu_count());
    return cpus > 17 ? 16 : cpus - 1;
}

chd_error chd_open_file(FILE* stream, chd_file** out) { return chd_open_file_workers(stream, chd_default_workers(), out); }

// On any failure past the first check *out is null. The unique_ptr owns the object until release,
// so an early return or an exception frees it.
chd_error chd_open_file_workers(FILE* stream, unsigned workers, chd_file** out) {
    if (!out) return CHDERR_NO_INTERFACE;
    *out = nullptr;
    if (!stream) return CHDERR_NO_INTERFACE;
    try {
        auto chd = std::make_unique<chd_file>();
        if (chd_error e = open_chd(stream, workers, chd.get())) return e;
        *out = chd.release();
        return CHDERR_NONE;
    } catch (const std::bad_alloc&) {
        return CHDERR_OUT_OF_MEMORY;
    } catch (const std::length_error&) {
        return CHDERR_OUT_OF_MEMORY;
    }
}

const chd_header* chd_get_header(const chd_file* chd) { return chd ? &chd->header : nullptr; }

chd_error chd_get_metadata(chd_file* chd, uint32_t tag, uint32_t index, void* out, uint32_t out_max,
                           uint32_t* out_len, uint32_t* out_tag, uint8_t* out_flags) {
    if (!chd || (!out && out_max)) return CHDERR_NO_INTERFACE;
    for (const auto& e : chd->metadata) {
        // index counts only entries with this tag, because the decrement is skipped when the tag
        // differs. With tags A, B, A and index 1 for A, the first A lowers it to 0, B is passed
        // over and the third entry matches.
        if (e.tag != tag || index-- != 0) continue;
        uint32_t n = e.length < out_max ? e.length : out_max;
        if (n && !read_at(*chd, e.offset + 16, out, n)) return CHDERR_READ_ERROR;
        // Reports the full length even when the copy was cut: a 100-byte entry with out_max 32
        // copies 32 bytes and reports 100. A null out with out_max 0 thus asks for the length
        // alone.
        if (out_len) *out_len = e.length;
        if (out_tag) *out_tag = e.tag;
        if (out_flags) *out_flags = e.flags;
        return CHDERR_NONE;
    }
    return CHDERR_METADATA_NOT_FOUND;
}

// dst must have room for hunk_bytes. Decoding reuses the buffers in chd->state without a lock
// here, so calls on one chd_file must not overlap.
chd_error chd_read(chd_file* chd, uint32_t hunk, void* dst) {
    if (!chd || !dst) return CHDERR_NO_INTERFACE;
    if (hunk >= chd->map.size()) return CHDERR_HUNK_OUT_OF_RANGE;
    auto* out = static_cast<uint8_t*>(dst);
    if (chd->ahead) return read_ahead(*chd->ahead, chd->state, hunk, out);
    return decode_caught(*chd, chd->state, hunk, out);
}

const char* chd_error_string(chd_error err) {
    // There is no default case; a value outside the enumeration falls through to the text at the
    // end.
    switch (err) {
    case CHDERR_NONE: return "no error";
    case CHDERR_NO_INTERFACE: return "invalid argument";
    case CHDERR_OUT_OF_MEMORY: return "out of memory";
    case CHDERR_READ_ERROR: return "read error";
    case CHDERR_INVALID_FILE: return "not a CHD file";
    case CHDERR_UNSUPPORTED_VERSION: return "unsupported CHD version (only version 5 is read)";
    case CHDERR_REQUIRES_PARENT: return "needs a parent CHD (a difference file), which is not supported";
    case CHDERR_UNFINISHED: return "unfinished CHD (its writer did not complete it)";
    case CHDERR_INVALID_DATA: return "invalid or damaged CHD header, map or metadata";
    case CHDERR_UNSUPPORTED_CODEC: return "unsupported compression codec";
    case CHDERR_DECOMPRESSION_ERROR: return "damaged data (a hunk does not decompress)";
    case CHDERR_CHECKSUM: return "damaged data (a hunk fails its checksum)";
    case CHDERR_HUNK_OUT_OF_RANGE: return "hunk number out of range";
    case CHDERR_METADATA_NOT_FOUND: return "metadata not found";
    }
    return "unknown error";
}

// 0 stands for a null chd as well as for one opened without read-ahead.
unsigned chd_workers(const chd_file* chd) { return chd ? chd->workers : 0; }

void chd_close(chd_file* chd) {
    if (!chd) return;
    chd->ahead.reset();  // joins the workers before anything they read goes
    delete chd;
}
