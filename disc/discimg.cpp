// Disc image model: opening by kind, track and file tables, sector reads in
// batches, and the per-chunk CRC check of the game data pack.
#include "discimg_internal.h"

#include "chd.h"
#include "fs.h"
#include "text.h"
#include "pack.h"

#include <algorithm>
#include <cstring>
#include <new>

using namespace discimg_detail;

namespace {

const char KIND_GDI[] = "gdi";
const char KIND_CUE[] = "cue";
const char KIND_CHD[] = "chd";
const char KIND_DATA[] = "data";

discimg_times g_times;

bool is_chd_kind(const discimg* img) { return img->chd != nullptr || img->kind == KIND_CHD; }

// Where the 2048 bytes of user data start within a stored sector.
size_t user_offset(int32_t sector_size, const uint8_t* sector) {
    switch (sector_size) {
    case 2048: return 0;
    case 2336: return 8;
    default: return sector[15] == 2 ? 24 : 16;
    }
}

// One stored sector (sector_size bytes at src) into the caller's buffer.
void put_sector(uint8_t* dst, const uint8_t* src, int32_t sector_size, int raw) {
    if (raw) {
        memcpy(dst, src, size_t(sector_size));
        memset(dst + sector_size, 0, DISCIMG_RAW_SECTOR - size_t(sector_size));
    } else {
        memcpy(dst, src + user_offset(sector_size, src), DISCIMG_USER_SECTOR);
    }
}

int chd_code(chd_error e) {
    switch (e) {
    case CHDERR_OUT_OF_MEMORY:
    case CHDERR_INVALID_FILE:
    case CHDERR_READ_ERROR:
        return DISCIMG_ERR_IO;
    default:
        return DISCIMG_ERR_DAMAGED;
    }
}

int open_data(discimg* img, const char* path, char* err, size_t err_size) {
    discdata_header h{};
    std::vector<uint32_t> crc;
    if (discdata_read_header(path, &h, &crc, err, err_size) != 0) return -1;
    if (add_file(img, "", path) != 0) return -1;
    img->pack_crc = std::move(crc);
    img->pack_chunks = h.chunk_count;
    img->pack_data_offset = h.data_offset;
    img->pack_sectors = h.sector_count;
    // A chunk is checked from the read that serves its sectors (read_buf
    // and the caller's buffer).
    img->pack_verified.assign(std::max<uint32_t>(h.chunk_count, 1), 0);
    for (uint32_t i = 0; i < h.track_count && i < uint32_t(DISCIMG_MAX_TRACKS); ++i) {
        const auto& e = h.tracks[i];
        discimg_track& t = img->tracks[size_t(img->track_count++)];
        t.number = int32_t(e.number);
        t.fad = e.fad;
        t.sectors = e.sectors;
        t.is_data = int32_t(e.is_data);
        t.sector_size = int32_t(e.sector_size);
        t.file_index = 0;
        t.stride = int32_t(DISCIMG_RAW_SECTOR);
        t.pack_first = int64_t(e.first);
        t.file_offset = int64_t(h.data_offset + e.first * DISCIMG_RAW_SECTOR);
    }
    return 0;
}

// Opens a file slot's stream when it is not open yet.
bool ensure_open(discimg_file& f) {
    if (f.handle) return true;
    f.handle.reset(discimg_fopen(f.path.c_str(), "rb"));
    f.pos_valid = 0;
    return f.handle != nullptr;
}

// One batch of m sectors from a CHD, starting rel sectors into track t.
int read_chd_batch(discimg* img, const discimg_track& t, uint32_t rel, uint32_t m, uint8_t* dst, int raw) {
    g_times.reads++;
    const int64_t t0 = ticks_now();
    const size_t out = raw ? DISCIMG_RAW_SECTOR : DISCIMG_USER_SECTOR;
    int code = DISCIMG_OK;
    for (uint32_t k = 0; k < m; ++k) {
        const uint64_t frame = uint64_t(rel) + k + uint64_t(uint32_t(t.chd_frame));
        const uint64_t hunk = frame / img->frames_per_hunk;
        if (hunk > UINT32_MAX) { code = DISCIMG_ERR_DAMAGED; break; }
        if (int64_t(hunk) != img->cached_hunk) {
            chd_error e = chd_read(img->chd.get(), uint32_t(hunk), img->hunk_buf.data());
            if (e != CHDERR_NONE) {
                img->cached_hunk = -1;
                code = chd_code(e);
                break;
            }
            img->cached_hunk = int32_t(hunk);
        }
        const uint8_t* src = img->hunk_buf.data() + size_t(frame % img->frames_per_hunk) * DISCIMG_CHD_FRAME;
        uint8_t* d = dst + size_t(k) * out;
        if (raw && t.chd_swap) {
            for (size_t i = 0; i < DISCIMG_RAW_SECTOR; i += 2) {
                d[i] = src[i + 1];
                d[i + 1] = src[i];
            }
        } else {
            put_sector(d, src, t.sector_size, raw);
        }
    }
    g_times.read_ticks += ticks_now() - t0;
    return code;
}

// Where the stored bytes of a batch go. Of each asked-for sector, the bytes
// [take_from, take_from + take_len) of its stride go straight to its place in
// dst; everything else goes to read_buf in file order: the rest of each
// stride, and whole sectors read only to complete a pack chunk for its CRC.
struct batch_layout {
    size_t stride = 0;
    size_t take_from = 0;
    size_t take_len = 0;
    size_t kept() const { return stride - take_len; }  // bytes per asked-for sector in read_buf
};

batch_layout layout_for(const discimg_track& t, int raw) {
    batch_layout l;
    l.stride = size_t(t.stride);
    const size_t size = size_t(t.sector_size);
    const size_t out = raw ? DISCIMG_RAW_SECTOR : DISCIMG_USER_SECTOR;
    if (l.stride == out && size == out) {  // stored exactly as asked for
        l.take_len = out;
        return l;
    }
    if (!scatter_reads() || l.stride < size || (size != 2048 && size != 2336 && size != 2352)) return l;
    if (raw) {
        l.take_len = size;  // the zero fill up to 2352 follows the read
    } else {
        // A 2352-byte sector is taken as mode 1; a mode 2 sector is moved into
        // place after the read, once its mode byte is known.
        l.take_from = size == 2048 ? 0 : size == 2336 ? 8 : 16;
        l.take_len = DISCIMG_USER_SECTOR;
    }
    return l;
}

// Adds a part, merged into the previous one when it continues it in memory.
void add_part(read_part* parts, size_t& n, uint8_t* buf, size_t len) {
    if (len == 0) return;
    if (n > 0 && parts[n - 1].buf + parts[n - 1].len == buf) {
        parts[n - 1].len += len;
        return;
    }
    parts[n++] = {buf, len};
}

// CRC-32 of the bytes [from, from + len) of what the parts received.
uint32_t crc_of_parts(const read_part* parts, size_t n, size_t from, size_t len) {
    uint32_t crc = 0;
    size_t at = 0;  // offset of part i in the read
    for (size_t i = 0; i < n && len > 0; at += parts[i].len, ++i) {
        if (from >= at + parts[i].len) continue;
        const size_t skip = from > at ? from - at : 0;
        const size_t take = std::min(parts[i].len - skip, len);
        crc = discdata_crc32(crc, parts[i].buf + skip, take);
        from += take;
        len -= take;
    }
    return crc;
}

// One batch of m sectors from a track file (GDI, CUE and pack). For the pack,
// the pack chunks that the batch touches and that have not passed their CRC
// yet are read whole in the same read, and checked before any sector is
// handed out.
int read_file_batch(discimg* img, const discimg_track& t, uint32_t rel, uint32_t m, uint8_t* dst, int raw) {
    const batch_layout l = layout_for(t, raw);
    const size_t out = raw ? DISCIMG_RAW_SECTOR : DISCIMG_USER_SECTOR;

    // Pack chunks to check: [check_lo, check_hi] holds every unchecked chunk
    // of the batch that lies before the first chunk beyond the table, if any.
    bool check = false, beyond = false;
    uint64_t check_lo = 0, check_hi = 0;
    size_t head = 0, tail = 0;  // sectors read before and after the batch to complete them
    if (img->kind == KIND_DATA) {
        const uint64_t first = uint64_t(t.pack_first) + rel;
        const uint64_t last = first + m - 1;
        for (uint64_t j = first / DISCIMG_PACK_CHUNK_SECTORS; j <= last / DISCIMG_PACK_CHUNK_SECTORS; ++j) {
            if (j >= img->pack_chunks || j >= img->pack_crc.size()) {
                beyond = true;
                break;
            }
            if (img->pack_verified[size_t(j)]) continue;
            if (!check) check_lo = j;
            check_hi = j;
            check = true;
        }
        if (beyond && !check) return DISCIMG_ERR_RANGE;
        if (check) {
            const uint64_t lo = check_lo * DISCIMG_PACK_CHUNK_SECTORS;
            const uint64_t hi = std::min<uint64_t>((check_hi + 1) * DISCIMG_PACK_CHUNK_SECTORS, img->pack_sectors);
            head = size_t(first > lo ? first - lo : 0);
            tail = size_t(hi > last + 1 ? hi - (last + 1) : 0);
        }
    }

    const size_t kept = (head + tail) * l.stride + size_t(m) * l.kept();
    if (img->read_buf_cap < kept) {
        // Its bytes only live for one batch: nothing to carry over.
        img->read_buf = read_buffer_alloc(kept);
        img->read_buf_cap = img->read_buf ? kept : 0;
        if (!img->read_buf) return DISCIMG_ERR_IO;
    }
    uint8_t* const keep = img->read_buf.get();
    uint8_t* const kept_batch = keep + head * l.stride;  // the asked-for sectors' kept bytes
    read_part parts[3 * DISCIMG_BATCH_SECTORS + 2];
    size_t n = 0;
    add_part(parts, n, keep, head * l.stride);
    for (uint32_t k = 0; k < m; ++k) {
        uint8_t* kk = kept_batch + size_t(k) * l.kept();
        add_part(parts, n, kk, l.take_from);
        add_part(parts, n, dst + size_t(k) * out, l.take_len);
        add_part(parts, n, kk + l.take_from, l.stride - l.take_from - l.take_len);
    }
    add_part(parts, n, kept_batch + size_t(m) * l.kept(), tail * l.stride);

    if (t.file_index < 0 || t.file_index >= img->file_count) return DISCIMG_ERR_IO;
    discimg_file& f = img->files[size_t(t.file_index)];
    const int64_t t0 = ticks_now();
    if (!ensure_open(f)) {
        if (check && img->unreadable_reported++ == 0)
            fprintf(stderr,
                    "[disc] %s cannot be opened for reading (it may have been moved, or its drive is not "
                    "connected)\n",
                    f.path.c_str());
        return DISCIMG_ERR_IO;
    }
    const int64_t pos = t.file_offset + int64_t(l.stride) * (int64_t(rel) - int64_t(head));
    const size_t want = (head + tail + m) * l.stride;
    const size_t got = read_parts(f, pos, parts, n);
    g_times.reads++;
    int64_t t1 = ticks_now();
    g_times.read_ticks += t1 - t0;

    if (check) {
        const uint64_t span_lo = uint64_t(t.pack_first) + rel - head;  // pack sector at the read's start
        for (uint64_t j = check_lo; j <= check_hi; ++j) {
            if (img->pack_verified[size_t(j)]) continue;
            const uint64_t s0 = DISCIMG_PACK_CHUNK_SECTORS * j;
            const uint64_t cn = std::min<uint64_t>(DISCIMG_PACK_CHUNK_SECTORS, img->pack_sectors - s0);
            const size_t from = size_t(s0 - span_lo) * l.stride;
            const size_t bytes = size_t(cn) * l.stride;
            g_times.chunks_verified++;
            if (got < from + bytes) {
                if (img->unreadable_reported++ == 0)
                    fprintf(stderr,
                            "[disc] %s could not be read at sectors %llu-%llu (a read error, not a checksum: the "
                            "drive may be busy, disconnected or failing)\n",
                            f.path.c_str(), (unsigned long long)s0, (unsigned long long)(s0 + cn - 1));
                return DISCIMG_ERR_IO;
            }
            const uint32_t crc = crc_of_parts(parts, n, from, bytes);
            const int64_t t2 = ticks_now();
            g_times.verify_crc_ticks += t2 - t1;
            t1 = t2;
            if (crc != img->pack_crc[size_t(j)]) {
                if (img->damaged_reported++ == 0)
                    fprintf(stderr,
                            "[disc] %s is damaged: sectors %llu-%llu fail their checksum. Run setup again with "
                            "your disc image (GRIMHOLLOW.exe --setup) to repair the game data.\n",
                            f.path.c_str(), (unsigned long long)s0, (unsigned long long)(s0 + cn - 1));
                return DISCIMG_ERR_DAMAGED;
            }
            img->pack_verified[size_t(j)] = 1;
        }
        if (beyond) return DISCIMG_ERR_RANGE;
    }
    if (got < want) return DISCIMG_ERR_IO;

    // Finish the sectors that the read could not put in place by itself.
    if (l.take_len == out) {
        if (l.take_from == 16 && t.sector_size == 2352) {
            for (uint32_t k = 0; k < m; ++k) {
                const uint8_t* kk = kept_batch + size_t(k) * l.kept();  // bytes 0..15, then 2064..2351
                if (kk[15] != 2) continue;
                uint8_t* d = dst + size_t(k) * out;  // holds bytes 16..2063; mode 2 wants 24..2071
                memmove(d, d + 8, DISCIMG_USER_SECTOR - 8);
                memcpy(d + DISCIMG_USER_SECTOR - 8, kk + 16, 8);
            }
        }
    } else if (l.take_len > 0) {
        for (uint32_t k = 0; k < m; ++k)  // raw: the stored bytes are in place, the zero fill follows
            memset(dst + size_t(k) * out + l.take_len, 0, out - l.take_len);
    } else {
        for (uint32_t k = 0; k < m; ++k)
            put_sector(dst + size_t(k) * out, kept_batch + size_t(k) * l.stride, t.sector_size, raw);
    }
    g_times.extract_ticks += ticks_now() - t1;
    return DISCIMG_OK;
}

}  // namespace

void discimg_chd_closer::operator()(chd_file* c) const {
    if (c) chd_close(c);
}

namespace discimg_detail {

void set_err(char* err, size_t err_size, const char* fmt, ...) {
    if (!err || err_size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, err_size, fmt, ap);
    va_end(ap);
}

int64_t file_size(const char* path) {
    discimg_stream f(discimg_fopen(path, "rb"));
    if (!f) return -1;
    if (file_seek(f.get(), 0, SEEK_END) != 0) return -1;
    return file_tell(f.get());
}

int add_file(discimg* img, std::string_view dir, std::string_view name) {
    std::string path;
    path.reserve(dir.size() + name.size());
    path.append(dir).append(name);
    for (int i = 0; i < img->file_count; ++i)
        if (img->files[size_t(i)].path == path) return i;
    if (img->file_count >= DISCIMG_MAX_FILES) return -1;
    discimg_file& f = img->files[size_t(img->file_count)];
    f.path = std::move(path);
    f.handle.reset();
    f.next_pos = 0;
    f.pos_valid = 0;
    return img->file_count++;
}

std::string sheet_dir(const char* path) {
    std::string_view p(path);
    if (p.size() > 1023) p = p.substr(0, 1023);
    size_t cut = p.find_last_of("/\\");
    return cut == std::string_view::npos ? std::string() : std::string(p.substr(0, cut + 1));
}

}  // namespace discimg_detail

discimg* discimg_open(const char* path, char* err, size_t err_size) {
    if (err && err_size) err[0] = 0;
    if (!path || !*path) {
        set_err(err, err_size, "no disc image given");
        return nullptr;
    }
    discimg_ptr img(new (std::nothrow) discimg());
    if (!img) return nullptr;
    const std::string_view name(path);
    bool data = false, chd_sig = false;
    if (!ends_with_ci(name, ".chd")) {
        discimg_stream f(discimg_fopen(path, "rb"));
        if (!f) {
            set_err(err, err_size, "cannot open %s", path);
            return nullptr;
        }
        char sig[8];
        if (fread(sig, 1, 8, f.get()) == 8) {
            data = memcmp(sig, "GRHLDATA", 8) == 0;
            chd_sig = memcmp(sig, "MComprHD", 8) == 0;
        }
    }
    int (*opener)(discimg*, const char*, char*, size_t) = nullptr;
    if (data || ends_with_ci(name, ".ghd")) {
        img->kind = KIND_DATA;
        opener = open_data;
    } else if (chd_sig || ends_with_ci(name, ".chd")) {
        img->kind = KIND_CHD;
        opener = open_chd;
    } else if (ends_with_ci(name, ".cue")) {
        img->kind = KIND_CUE;
        opener = open_cue;
    } else if (ends_with_ci(name, ".gdi")) {
        img->kind = KIND_GDI;
        opener = open_gdi;
    } else {
        set_err(err, err_size, "%s: not a .gdi, .cue or .chd disc image", path);
        return nullptr;
    }
    try {
        if (opener(img.get(), path, err, err_size) != 0) return nullptr;
    } catch (const std::bad_alloc&) {
        if (err && err_size) err[0] = 0;  // allocation failures carry no text
        return nullptr;
    }
    return img.release();
}

void discimg_close(discimg* img) {
    if (!img) return;
    for (auto& f : img->files) f.handle.reset();
    img->chd.reset();       // the handle reads through the stream: close it first
    img->chd_file.reset();
    delete img;
}

const char* discimg_kind(const discimg* img) { return img ? img->kind : ""; }

int discimg_track_count(const discimg* img) { return img ? img->track_count : 0; }

const discimg_track* discimg_track_at(const discimg* img, int index) {
    if (!img || index < 0 || index >= img->track_count) return nullptr;
    return &img->tracks[size_t(index)];
}

int discimg_track_index(const discimg* img, uint32_t fad) {
    if (!img) return -1;
    int found = -1;
    for (int i = 0; i < img->track_count; ++i) {
        const discimg_track& t = img->tracks[size_t(i)];
        if (fad >= t.fad && uint64_t(fad) < uint64_t(t.fad) + t.sectors) found = i;
    }
    return found;
}

int discimg_file_count(const discimg* img) {
    if (!img) return 0;
    return is_chd_kind(img) ? 1 : img->file_count;
}

const char* discimg_file_path(const discimg* img, int index) {
    if (!img || index < 0) return nullptr;
    if (is_chd_kind(img)) return index == 0 ? img->chd_path.c_str() : nullptr;
    if (index >= img->file_count) return nullptr;
    return img->files[size_t(index)].path.c_str();
}

int discimg_read(discimg* img, uint32_t fad, uint32_t count, void* dst, int raw) {
    if (!img) return -1;
    uint8_t* out = static_cast<uint8_t*>(dst);
    const size_t out_size = raw ? DISCIMG_RAW_SECTOR : DISCIMG_USER_SECTOR;
    uint64_t cur = fad;
    while (count > 0) {
        int ti = cur > UINT32_MAX ? -1 : discimg_track_index(img, uint32_t(cur));
        if (ti < 0) {
            img->last_error = DISCIMG_ERR_RANGE;
            return -1;
        }
        const discimg_track& t = img->tracks[size_t(ti)];
        if (!raw && !t.is_data) {
            img->last_error = DISCIMG_ERR_RANGE;
            return -1;
        }
        const uint32_t rel = uint32_t(cur - t.fad);
        const uint32_t m = std::min({count, t.sectors - rel, DISCIMG_BATCH_SECTORS});
        const int code = img->chd ? read_chd_batch(img, t, rel, m, out, raw)
                                  : read_file_batch(img, t, rel, m, out, raw);
        if (code != DISCIMG_OK) {
            img->last_error = code;
            return -1;
        }
        out += size_t(m) * out_size;
        cur += m;
        count -= m;
    }
    img->last_error = DISCIMG_OK;
    return 0;
}

int discimg_last_error(const discimg* img) { return img ? img->last_error : DISCIMG_ERR_RANGE; }

void discimg_times_take(discimg_times* out) {
    if (out) *out = g_times;
    g_times = discimg_times{};
}
