// Reads where a 7z archive keeps its data: the signature header, the header
// it points to (decoded first when it is stored LZMA- or LZMA2-coded), and
// from that the folders, their packed streams and the files inside them; and
// walks the chunk headers of an LZMA2 stream to find its independent blocks.
//
// The header is read front to back by a cursor that refuses any read past
// its end; every fault inside the parser unwinds as bad_input to the public
// functions, which answer -1. Counts are checked against the bytes left
// before anything is sized by them, so a lying count cannot ask for memory
// the header could never fill.
#include "archive_7z_layout.h"

#include <libdeflate.h>
#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "fs.h"

namespace {

// Headers (stored or decoded) larger than this are refused: a real header
// for a few thousand files is a few hundred KiB.
constexpr uint64_t kMaxHeader = uint64_t(64) << 20;
constexpr uint64_t kSignatureSize = 32;
constexpr uint8_t kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
// Coders in a folder, and streams of all its coders together: far above any
// real method chain (a filter, a compressor and an encryption stage).
constexpr uint64_t kMaxCoders = 64;
constexpr uint64_t kMaxFolderStreams = 64;
// Blocks of one folder kept at once (16 bytes x 2 each while walking): a
// stream cut into more independent pieces than this is read the plain way.
constexpr size_t kMaxBlocks = size_t(1) << 20;

// Property ids of the header.
enum : uint8_t {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnpackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    kCRC = 0x0A,
    kFolder = 0x0B,
    kCodersUnpackSize = 0x0C,
    kNumUnpackStream = 0x0D,
    kEmptyStream = 0x0E,
    kEmptyFile = 0x0F,
    kName = 0x11,
    kAttributes = 0x15,
    kEncodedHeader = 0x17,
};

constexpr std::string_view kIdLzma("\x03\x01\x01", 3);
constexpr std::string_view kIdLzma2("\x21", 1);
constexpr std::string_view kIdAes("\x06\xF1\x07\x01", 4);
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrUnixMode = 0x8000;  // the high 16 bits hold a POSIX mode

struct bad_input {};
[[noreturn]] void fail() { throw bad_input{}; }

uint64_t add(uint64_t a, uint64_t b) {
    if (a > UINT64_MAX - b) fail();
    return a + b;
}

uint32_t crc32_of(const uint8_t* p, size_t n) { return uint32_t(libdeflate_crc32(0, p, n)); }

uint32_t get_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t get_le64(const uint8_t* p) { return uint64_t(get_le32(p)) | uint64_t(get_le32(p + 4)) << 32; }

// The fields of a header in order; any read past its end is a fault.
class cursor {
public:
    cursor(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
    size_t left() const { return size_t(end_ - p_); }
    uint8_t byte() {
        if (p_ == end_) fail();
        return *p_++;
    }
    const uint8_t* take(uint64_t n) {
        if (n > left()) fail();
        const uint8_t* at = p_;
        p_ += n;
        return at;
    }
    uint32_t u32() { return get_le32(take(4)); }
    // The header's variable-length number: the leading one bits of the first
    // byte count the little-endian bytes that follow; its remaining low bits
    // are the value's top.
    uint64_t number() {
        const uint8_t first = byte();
        uint64_t v = 0;
        for (int i = 0; i < 8; i++) {
            const unsigned mask = 0x80u >> i;
            if ((first & mask) == 0) return v | (uint64_t(first & (mask - 1)) << (8 * i));
            v |= uint64_t(byte()) << (8 * i);
        }
        return v;
    }
    // A count of items that each take at least `each` bytes of what follows.
    uint64_t count(uint64_t each) {
        const uint64_t n = number();
        if (n > left() / each) fail();
        return n;
    }
    void expect(uint8_t id) {
        if (byte() != id) fail();
    }
    // n bits, the first in the top bit of the first byte.
    std::vector<bool> bits(uint64_t n) {
        if (n > uint64_t(left()) * 8) fail();
        const uint8_t* b = take((n + 7) / 8);
        std::vector<bool> v(static_cast<size_t>(n));
        for (size_t i = 0; i < v.size(); i++) v[i] = (b[i / 8] >> (7 - i % 8)) & 1;
        return v;
    }
    // "All defined" byte, else a bit per item; the defined ones then follow
    // as 32-bit values.
    std::vector<bool> defined(uint64_t n) {
        const uint8_t all = byte();
        if (all != 0) {
            if (n > left()) fail();  // each defined item follows with 4 bytes
            return std::vector<bool>(size_t(n), true);
        }
        return bits(n);
    }
    // n CRCs, those not stored marked in `has`.
    void digests(uint64_t n, std::vector<bool>& has, std::vector<uint32_t>& crc) {
        has = defined(n);
        crc.assign(has.size(), 0);
        for (size_t i = 0; i < has.size(); i++)
            if (has[i]) crc[i] = u32();
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

struct coder {
    std::string id;
    std::string props;
    uint64_t in = 1, out = 1;  // streams: packed side, unpacked side
};

struct folder_info {
    std::vector<coder> coders;
    uint64_t in_total = 0, out_total = 0;
    uint64_t packed = 0;                 // packed streams it reads
    uint64_t final_out = 0;              // the out stream no other coder reads
    std::vector<uint64_t> unpack_sizes;  // per out stream
    bool has_crc = false;
    uint32_t crc = 0;
    uint64_t unpack_size() const { return unpack_sizes[size_t(final_out)]; }
};

struct streams_info {
    uint64_t pack_pos = 0;
    std::vector<uint64_t> pack_sizes;
    std::vector<folder_info> folders;
    // Substreams, in folder order.
    std::vector<uint64_t> num_sub;  // per folder
    std::vector<uint64_t> sub_sizes;
    std::vector<bool> sub_has_crc;
    std::vector<uint32_t> sub_crc;
};

void read_pack_info(cursor& c, streams_info& s) {
    s.pack_pos = c.number();
    const uint64_t n = c.count(1);
    uint8_t id = c.byte();
    if (id == kSize) {
        for (uint64_t i = 0; i < n; i++) s.pack_sizes.push_back(c.number());
        id = c.byte();
    } else if (n != 0) {
        fail();
    }
    if (id == kCRC) {
        std::vector<bool> has;
        std::vector<uint32_t> crc;
        c.digests(n, has, crc);  // the packed streams' CRCs are not needed
        id = c.byte();
    }
    if (id != kEnd) fail();
}

folder_info read_folder(cursor& c) {
    folder_info f;
    const uint64_t n = c.number();
    if (n == 0 || n > kMaxCoders) fail();
    for (uint64_t i = 0; i < n; i++) {
        coder k;
        const uint8_t flags = c.byte();
        // 0x80: alternative methods (never written); 0x40: reserved.
        if (flags & 0xC0) fail();
        const unsigned id_size = flags & 0x0F;
        if (id_size > 8) fail();
        const uint8_t* id = c.take(id_size);
        k.id.assign(reinterpret_cast<const char*>(id), id_size);
        if (flags & 0x10) {
            k.in = c.number();
            k.out = c.number();
            if (k.in > kMaxFolderStreams || k.out > kMaxFolderStreams) fail();
        }
        if (flags & 0x20) {
            const uint64_t size = c.number();
            const uint8_t* p = c.take(size);
            k.props.assign(reinterpret_cast<const char*>(p), size_t(size));
        }
        f.in_total += k.in;
        f.out_total += k.out;
        if (f.in_total > kMaxFolderStreams || f.out_total > kMaxFolderStreams) fail();
        f.coders.push_back(std::move(k));
    }
    if (f.out_total == 0) fail();
    // Every out stream but the last one feeds an in stream of another coder.
    const uint64_t binds = f.out_total - 1;
    if (f.in_total <= binds) fail();
    f.packed = f.in_total - binds;
    std::vector<bool> in_bound(size_t(f.in_total), false), out_bound(size_t(f.out_total), false);
    for (uint64_t i = 0; i < binds; i++) {
        const uint64_t in = c.number(), out = c.number();
        if (in >= f.in_total || out >= f.out_total || in_bound[size_t(in)] || out_bound[size_t(out)]) fail();
        in_bound[size_t(in)] = out_bound[size_t(out)] = true;
    }
    if (f.packed > 1) {
        for (uint64_t i = 0; i < f.packed; i++) {
            const uint64_t in = c.number();
            if (in >= f.in_total || in_bound[size_t(in)]) fail();
            in_bound[size_t(in)] = true;
        }
    }
    f.final_out = size_t(std::find(out_bound.begin(), out_bound.end(), false) - out_bound.begin());
    return f;
}

void read_unpack_info(cursor& c, streams_info& s) {
    c.expect(kFolder);
    // A folder takes at least a coder count, a coder's flags and an unpack size.
    const uint64_t n = c.count(3);
    if (c.byte() != 0) fail();  // folders kept in another stream
    for (uint64_t i = 0; i < n; i++) s.folders.push_back(read_folder(c));
    c.expect(kCodersUnpackSize);
    for (folder_info& f : s.folders)
        for (uint64_t i = 0; i < f.out_total; i++) f.unpack_sizes.push_back(c.number());
    uint8_t id = c.byte();
    if (id == kCRC) {
        std::vector<bool> has;
        std::vector<uint32_t> crc;
        c.digests(n, has, crc);
        for (size_t i = 0; i < s.folders.size(); i++) {
            s.folders[i].has_crc = has[i];
            s.folders[i].crc = crc[i];
        }
        id = c.byte();
    }
    if (id != kEnd) fail();
}

void read_substreams(cursor& c, streams_info& s) {
    s.num_sub.assign(s.folders.size(), 1);
    uint8_t id = c.byte();
    if (id == kNumUnpackStream) {
        uint64_t extra = 0;  // substreams past each folder's first: each needs its size stored
        for (uint64_t& n : s.num_sub) {
            n = c.number();
            if (n > 1) extra = add(extra, n - 1);
            if (extra > c.left()) fail();
        }
        id = c.byte();
    }
    const bool sizes = id == kSize;
    for (size_t i = 0; i < s.folders.size(); i++) {
        const uint64_t n = s.num_sub[i];
        if (n == 0) continue;
        if (n > 1 && !sizes) fail();
        uint64_t sum = 0;
        for (uint64_t j = 1; j < n; j++) {
            const uint64_t size = c.number();
            sum = add(sum, size);
            s.sub_sizes.push_back(size);
        }
        const uint64_t total = s.folders[i].unpack_size();
        if (sum > total) fail();
        s.sub_sizes.push_back(total - sum);
    }
    if (sizes) id = c.byte();
    // CRCs follow for every substream whose CRC the folder's own does not give.
    uint64_t unknown = 0;
    for (size_t i = 0; i < s.folders.size(); i++)
        if (!(s.num_sub[i] == 1 && s.folders[i].has_crc)) unknown += s.num_sub[i];
    std::vector<bool> has;
    std::vector<uint32_t> crc;
    if (id == kCRC) {
        c.digests(unknown, has, crc);
        id = c.byte();
    }
    size_t k = 0;
    for (size_t i = 0; i < s.folders.size(); i++) {
        const folder_info& f = s.folders[i];
        for (uint64_t j = 0; j < s.num_sub[i]; j++) {
            if (s.num_sub[i] == 1 && f.has_crc) {
                s.sub_has_crc.push_back(true);
                s.sub_crc.push_back(f.crc);
            } else {
                s.sub_has_crc.push_back(k < has.size() && has[k]);
                s.sub_crc.push_back(k < crc.size() ? crc[k] : 0);
                k++;
            }
        }
    }
    if (id != kEnd) fail();
}

void read_streams_info(cursor& c, streams_info& s) {
    uint8_t id = c.byte();
    if (id == kPackInfo) {
        read_pack_info(c, s);
        id = c.byte();
    }
    if (id == kUnpackInfo) {
        read_unpack_info(c, s);
        id = c.byte();
    }
    bool subs = false;
    if (id == kSubStreamsInfo) {
        read_substreams(c, s);
        subs = true;
        id = c.byte();
    }
    if (id != kEnd) fail();
    if (!subs) {
        // One substream per folder: the folder's whole output.
        s.num_sub.assign(s.folders.size(), 1);
        for (const folder_info& f : s.folders) {
            s.sub_sizes.push_back(f.unpack_size());
            s.sub_has_crc.push_back(f.has_crc);
            s.sub_crc.push_back(f.crc);
        }
    }
    // The folders read the packed streams in order, all of them.
    uint64_t packed = 0;
    for (const folder_info& f : s.folders) packed += f.packed;
    if (packed != s.pack_sizes.size()) fail();
}

// UTF-16LE names, each ended by a zero unit, to UTF-8.
void read_names(cursor& c, uint64_t n, std::vector<std::string>& names) {
    auto unit = [&c]() {
        const uint8_t* b = c.take(2);
        return uint32_t(b[0]) | uint32_t(b[1]) << 8;
    };
    for (uint64_t i = 0; i < n; i++) {
        std::string name;
        for (;;) {
            uint32_t cp = unit();
            if (cp == 0) break;
            if (cp >= 0xDC00 && cp < 0xE000) fail();  // a low surrogate alone
            if (cp >= 0xD800 && cp < 0xDC00) {
                const uint32_t lo = unit();
                if (lo < 0xDC00 || lo >= 0xE000) fail();
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            if (cp < 0x80) {
                name += char(cp);
            } else if (cp < 0x800) {
                name += char(0xC0 | cp >> 6);
                name += char(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                name += char(0xE0 | cp >> 12);
                name += char(0x80 | (cp >> 6 & 0x3F));
                name += char(0x80 | (cp & 0x3F));
            } else {
                name += char(0xF0 | cp >> 18);
                name += char(0x80 | (cp >> 12 & 0x3F));
                name += char(0x80 | (cp >> 6 & 0x3F));
                name += char(0x80 | (cp & 0x3F));
            }
        }
        names.push_back(std::move(name));
    }
    if (c.left() != 0) fail();
}

void read_files(cursor& c, const streams_info& s, discarc_7z_layout& out) {
    // Every file takes at least a byte of what follows (its name's end).
    const uint64_t n = c.count(1);
    std::vector<bool> empty_stream, empty_file;
    std::vector<std::string> names;
    std::vector<bool> attr_has;
    std::vector<uint32_t> attr;
    bool seen_empty_stream = false, seen_empty_file = false, seen_names = false, seen_attr = false;
    size_t empties = 0;
    for (;;) {
        const uint8_t type = c.byte();
        if (type == kEnd) break;
        const uint64_t size = c.number();
        cursor p(c.take(size), size_t(size));
        switch (type) {
            case kEmptyStream:
                if (seen_empty_stream) fail();
                seen_empty_stream = true;
                empty_stream = p.bits(n);
                empties = size_t(std::count(empty_stream.begin(), empty_stream.end(), true));
                break;
            case kEmptyFile:
                if (!seen_empty_stream || seen_empty_file) fail();
                seen_empty_file = true;
                empty_file = p.bits(empties);
                break;
            case kName:
                if (seen_names) fail();
                seen_names = true;
                if (p.byte() != 0) fail();  // names kept in another stream
                read_names(p, n, names);
                break;
            case kAttributes:
                if (seen_attr) fail();
                seen_attr = true;
                attr_has = p.defined(n);
                if (p.byte() != 0) fail();  // attributes kept in another stream
                attr.assign(attr_has.size(), 0);
                for (size_t i = 0; i < attr.size(); i++)
                    if (attr_has[i]) attr[i] = p.u32();
                break;
            default:
                break;  // times, start positions, padding and the like: not needed
        }
    }
    if (!seen_empty_stream) empty_stream.assign(size_t(n), false);
    if (!seen_empty_file) empty_file.assign(empties, false);

    std::vector<uint64_t> filled(s.folders.size(), 0);
    size_t folder = 0, sub_in_folder = 0, sub = 0, empty = 0;
    for (size_t i = 0; i < size_t(n); i++) {
        discarc_7z_file f;
        if (seen_names) f.name = std::move(names[i]);
        // The Windows folder bit, or a POSIX folder mode above the 0x8000 flag.
        const uint32_t a = seen_attr && attr_has[i] ? attr[i] : 0;
        const bool dir_attr = (a & kAttrDirectory) || ((a & kAttrUnixMode) && (a >> 16 & 0170000) == 0040000);
        f.has_stream = !empty_stream[i];
        if (f.has_stream) {
            if (dir_attr) fail();
            while (folder < s.folders.size() && sub_in_folder == s.num_sub[folder]) {
                folder++;
                sub_in_folder = 0;
            }
            if (folder == s.folders.size()) fail();  // more files with data than substreams
            f.folder = uint32_t(folder);
            f.offset = filled[folder];
            f.size = s.sub_sizes[sub];
            f.has_crc = s.sub_has_crc[sub];
            f.crc = s.sub_crc[sub];
            filled[folder] = add(filled[folder], f.size);
            sub++;
            sub_in_folder++;
        } else {
            f.is_dir = !empty_file[empty++] || dir_attr;
        }
        out.files.push_back(std::move(f));
    }
    if (sub != s.sub_sizes.size()) fail();  // substreams no file covers
    for (size_t i = 0; i < s.folders.size(); i++)
        if (filled[i] != s.folders[i].unpack_size()) fail();
}

// The dictionary size an LZMA2 property byte stands for.
uint32_t lzma2_dict_size(uint8_t p) {
    if (p > 40) fail();
    if (p == 40) return 0xFFFFFFFF;
    return uint32_t(2 | (p & 1)) << (p / 2 + 11);
}

// The folders of the archive's main streams, with their place in the file.
void make_folders(const streams_info& s, uint64_t file_size, discarc_7z_layout& out) {
    uint64_t at = add(kSignatureSize, s.pack_pos);
    size_t pack = 0;
    for (const folder_info& f : s.folders) {
        discarc_7z_folder o;
        o.pack_offset = at;
        for (uint64_t i = 0; i < f.packed; i++) o.pack_size = add(o.pack_size, s.pack_sizes[pack++]);
        at = add(at, o.pack_size);
        if (at > file_size) fail();
        o.unpack_size = f.unpack_size();
        o.has_crc = f.has_crc;
        o.crc = f.crc;
        for (const coder& k : f.coders)
            if (k.id == kIdAes) fail();  // encrypted data: nothing to read here
        if (f.coders.size() == 1 && f.coders[0].id == kIdLzma2 && f.in_total == 1 && f.out_total == 1) {
            if (f.coders[0].props.size() != 1) fail();
            o.lzma2_only = true;
            o.lzma2_dict = lzma2_dict_size(uint8_t(f.coders[0].props[0]));
        }
        out.folders.push_back(o);
    }
}

// The plain header, after its kHeader byte.
void read_header(cursor& c, uint64_t file_size, discarc_7z_layout& out) {
    streams_info s;
    uint8_t id = c.byte();
    if (id == kArchiveProperties) {
        for (;;) {
            if (c.byte() == 0) break;
            c.take(c.number());
        }
        id = c.byte();
    }
    if (id == kMainStreamsInfo) {
        read_streams_info(c, s);
        id = c.byte();
    }
    if (id == kFilesInfo) {
        make_folders(s, file_size, out);
        read_files(c, s, out);
        id = c.byte();
    } else if (!s.folders.empty()) {
        fail();  // data that no file holds
    }
    if (id != kEnd) fail();
}

// Where the archive's bytes come from: memory or a file.
class source {
public:
    virtual ~source() = default;
    // Exactly n bytes at off, or false.
    virtual bool read(uint64_t off, uint8_t* dst, size_t n) = 0;
    uint64_t size = 0;
};

class memory_source : public source {
public:
    memory_source(const uint8_t* data, size_t n) : data_(data) { size = n; }
    bool read(uint64_t off, uint8_t* dst, size_t n) override {
        if (off > size || n > size - off) return false;
        if (n) memcpy(dst, data_ + off, n);
        return true;
    }

private:
    const uint8_t* data_;
};

class file_source : public source {
public:
    explicit file_source(const char* path) : f_(ufopen(path, "rb")) {
        if (f_ && file_seek(f_.get(), 0, SEEK_END) == 0) {
            const int64_t end = file_tell(f_.get());
            if (end >= 0) {
                size = uint64_t(end);
                ok_ = true;
            }
        }
    }
    bool ok() const { return ok_; }
    bool read(uint64_t off, uint8_t* dst, size_t n) override {
        if (!ok_ || off > size || n > size - off) return false;
        if (file_seek(f_.get(), int64_t(off), SEEK_SET) != 0) return false;
        return fread(dst, 1, n, f_.get()) == n;
    }

private:
    unique_file f_;
    bool ok_ = false;
};

std::vector<uint8_t> read_range(source& src, uint64_t off, uint64_t n) {
    if (n > kMaxHeader) fail();
    std::vector<uint8_t> v(static_cast<size_t>(n));
    if (!src.read(off, v.data(), v.size())) fail();
    return v;
}

struct lzma_end_guard {
    void operator()(lzma_stream* s) const { lzma_end(s); }
};
struct c_free {
    void operator()(void* p) const { free(p); }
};

// Decodes the header's folder: one LZMA or LZMA2 coder over one packed stream.
std::vector<uint8_t> decode_header(source& src, const streams_info& s) {
    if (s.folders.size() != 1 || s.pack_sizes.size() != 1) fail();
    const folder_info& f = s.folders[0];
    if (f.coders.size() != 1 || f.in_total != 1 || f.out_total != 1 || !f.has_crc) fail();
    const coder& k = f.coders[0];
    lzma_filter filters[2] = {};
    if (k.id == kIdLzma)
        filters[0].id = LZMA_FILTER_LZMA1;
    else if (k.id == kIdLzma2)
        filters[0].id = LZMA_FILTER_LZMA2;
    else
        fail();  // encrypted, or a method not used for headers
    filters[1].id = LZMA_VLI_UNKNOWN;
    const uint64_t out_size = f.unpack_size();
    if (out_size == 0 || out_size > kMaxHeader) fail();
    const std::vector<uint8_t> packed = read_range(src, add(kSignatureSize, s.pack_pos), s.pack_sizes[0]);

    if (lzma_properties_decode(&filters[0], nullptr, reinterpret_cast<const uint8_t*>(k.props.data()),
                               k.props.size()) != LZMA_OK)
        fail();
    std::unique_ptr<void, c_free> options(filters[0].options);
    // A dictionary larger than the whole output is never reached; the
    // decoder would allocate it all the same.
    auto* opt = static_cast<lzma_options_lzma*>(filters[0].options);
    opt->dict_size = uint32_t(std::min<uint64_t>(opt->dict_size, std::max<uint64_t>(out_size, LZMA_DICT_SIZE_MIN)));

    lzma_stream zs = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&zs, filters) != LZMA_OK) fail();
    std::unique_ptr<lzma_stream, lzma_end_guard> guard(&zs);
    // The output grows as it comes, so that a size the packed stream does
    // not fill costs no more memory than the stream yields. The LZMA coder
    // stores no end of its own here: the output size ends it.
    std::vector<uint8_t> out;
    size_t done = 0;
    zs.next_in = packed.data();
    zs.avail_in = packed.size();
    while (done < out_size) {
        if (done == out.size())
            out.resize(size_t(std::min<uint64_t>(out_size, std::max<uint64_t>(out.size() * 2, uint64_t(1) << 20))));
        zs.next_out = out.data() + done;
        zs.avail_out = out.size() - done;
        const uint64_t before = zs.total_in + zs.total_out;
        const lzma_ret ret = lzma_code(&zs, LZMA_RUN);
        done = out.size() - zs.avail_out;
        if (ret == LZMA_STREAM_END) break;
        if (ret != LZMA_OK || zs.total_in + zs.total_out == before) fail();
    }
    if (done != out_size || crc32_of(out.data(), out.size()) != f.crc) fail();
    return out;
}

void parse_layout(source& src, discarc_7z_layout& out) {
    uint8_t sig[kSignatureSize];
    if (!src.read(0, sig, sizeof sig)) fail();
    if (memcmp(sig, kSignature, sizeof kSignature) != 0 || sig[6] != 0) fail();
    if (crc32_of(sig + 12, 20) != get_le32(sig + 8)) fail();
    const uint64_t next_offset = get_le64(sig + 12);
    const uint64_t next_size = get_le64(sig + 20);
    const uint32_t next_crc = get_le32(sig + 28);
    if (next_size == 0) return;  // an empty archive
    const uint64_t at = add(kSignatureSize, next_offset);
    if (at > src.size || next_size > src.size - at) fail();
    std::vector<uint8_t> header = read_range(src, at, next_size);
    if (crc32_of(header.data(), header.size()) != next_crc) fail();
    if (header[0] == kEncodedHeader) {
        cursor c(header.data() + 1, header.size() - 1);
        streams_info s;
        read_streams_info(c, s);
        header = decode_header(src, s);
    }
    cursor c(header.data(), header.size());
    c.expect(kHeader);
    read_header(c, src.size, out);
}

int layout_from(source& src, discarc_7z_layout& out) {
    out = {};
    try {
        discarc_7z_layout lay;
        parse_layout(src, lay);
        out = std::move(lay);
        return 0;
    } catch (...) {  // bad_input, or no memory for what the header holds
        return -1;
    }
}

// ---------------------------------------------------------------- blocks

struct block_start {
    uint64_t pack = 0;    // where its first chunk begins
    uint64_t unpack = 0;  // its first byte in the folder's output
};

void walk_blocks(source& src, const discarc_7z_folder& folder, std::vector<discarc_7z_block>& out) {
    if (!folder.lzma2_only) fail();
    const uint64_t end = add(folder.pack_offset, folder.pack_size);
    if (end > src.size) fail();
    std::vector<block_start> starts;
    // Uncompressed chunks with a dictionary reset, not yet known to start a
    // block: they do unless the next LZMA chunk after them keeps the old
    // properties (a decoder started there would have none).
    std::vector<block_start> pending;
    uint64_t pos = folder.pack_offset, total = 0, chunks_end = end;
    bool first = true;
    while (pos < end) {
        uint8_t h[6];
        const size_t have = size_t(std::min<uint64_t>(sizeof h, end - pos));
        if (!src.read(pos, h, have)) fail();
        const uint8_t c = h[0];
        if (c == 0x00) {
            if (end - pos != 1) fail();  // bytes after the end marker
            chunks_end = pos;
            break;
        }
        uint64_t unpacked, next;
        if (c == 0x01 || c == 0x02) {
            if (have < 3) fail();
            unpacked = (uint64_t(h[1]) << 8 | h[2]) + 1;
            next = pos + 3 + unpacked;
            if (c == 0x01)
                pending.push_back({pos, total});
            else if (first)
                fail();
        } else if (c >= 0x80) {
            const size_t head = c >= 0xC0 ? 6 : 5;
            if (have < head) fail();
            unpacked = (uint64_t(c & 0x1F) << 16 | uint64_t(h[1]) << 8 | h[2]) + 1;
            const uint64_t packed = (uint64_t(h[3]) << 8 | h[4]) + 1;
            next = pos + head + packed;
            if (c >= 0xC0) {
                // lc, lp and pb in one byte; LZMA2 allows lc + lp up to 4.
                const unsigned p = h[5];
                if (p >= 9 * 5 * 5 || p % 9 + p / 9 % 5 > 4) fail();
            }
            if (c >= 0xC0) {
                starts.insert(starts.end(), pending.begin(), pending.end());
            } else if (!pending.empty() && pending.front().pack == folder.pack_offset) {
                fail();  // the stream's first chunk is no place to start
            }
            pending.clear();
            if (c >= 0xE0)
                starts.push_back({pos, total});
            else if (first)
                fail();
        } else {
            fail();
        }
        if (next > end) fail();  // the chunk runs past the packed stream
        total = add(total, unpacked);
        if (total > folder.unpack_size) fail();
        if (starts.size() + pending.size() > kMaxBlocks) fail();
        pos = next;
        first = false;
    }
    starts.insert(starts.end(), pending.begin(), pending.end());
    if (total != folder.unpack_size) fail();
    for (size_t i = 0; i < starts.size(); i++) {
        discarc_7z_block b;
        b.pack_offset = starts[i].pack;
        b.unpack_offset = starts[i].unpack;
        const bool last = i + 1 == starts.size();
        b.pack_size = (last ? chunks_end : starts[i + 1].pack) - b.pack_offset;
        b.unpack_size = (last ? total : starts[i + 1].unpack) - b.unpack_offset;
        out.push_back(b);
    }
}

int blocks_from(source& src, const discarc_7z_folder& folder, std::vector<discarc_7z_block>& out) {
    out.clear();
    try {
        std::vector<discarc_7z_block> blocks;
        walk_blocks(src, folder, blocks);
        out = std::move(blocks);
        return 0;
    } catch (...) {
        return -1;
    }
}

}  // namespace

int discarc_7z_read_layout(const char* path, discarc_7z_layout& out) {
    out = {};
    try {
        file_source src(path);
        if (!src.ok()) return -1;
        return layout_from(src, out);
    } catch (...) {
        return -1;
    }
}

int discarc_7z_parse_layout(const uint8_t* data, size_t size, discarc_7z_layout& out) {
    memory_source src(data, size);
    return layout_from(src, out);
}

int discarc_7z_blocks(const char* path, const discarc_7z_folder& folder, std::vector<discarc_7z_block>& out) {
    out.clear();
    try {
        file_source src(path);
        if (!src.ok()) return -1;
        return blocks_from(src, folder, out);
    } catch (...) {
        return -1;
    }
}

int discarc_7z_parse_blocks(const uint8_t* data, size_t size, const discarc_7z_folder& folder,
                            std::vector<discarc_7z_block>& out) {
    memory_source src(data, size);
    return blocks_from(src, folder, out);
}
