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

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && ascii_ieq(s.substr(s.size() - suffix.size()), suffix);
}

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
    img->pack_verified.assign(std::max<uint32_t>(h.chunk_count, 1), 0);
    img->pack_chunk_buf.assign(DISCIMG_PACK_CHUNK_BYTES, 0);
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

// CRC check of the pack chunks that pack sectors [first, last] touch.
int verify_chunks(discimg* img, uint64_t first, uint64_t last) {
    discimg_file& slot = img->files[0];
    for (uint64_t j = first / DISCIMG_PACK_CHUNK_SECTORS; j <= last / DISCIMG_PACK_CHUNK_SECTORS; ++j) {
        if (j >= img->pack_chunks || j >= img->pack_crc.size()) return DISCIMG_ERR_RANGE;
        if (img->pack_verified[size_t(j)]) continue;
        if (!ensure_open(slot)) {
            if (img->unreadable_reported++ == 0)
                fprintf(stderr,
                        "[disc] %s cannot be opened for reading (it may have been moved, or its drive is not "
                        "connected)\n",
                        slot.path.c_str());
            return DISCIMG_ERR_IO;
        }
        const uint64_t s0 = DISCIMG_PACK_CHUNK_SECTORS * j;
        const uint64_t n = std::min<uint64_t>(DISCIMG_PACK_CHUNK_SECTORS, img->pack_sectors - s0);
        const size_t bytes = size_t(n) * DISCIMG_RAW_SECTOR;
        slot.pos_valid = 0;
        g_times.chunks_verified++;
        int64_t t0 = ticks_now();
        bool ok = file_seek(slot.handle.get(), int64_t(img->pack_data_offset + j * DISCIMG_PACK_CHUNK_BYTES),
                            SEEK_SET) == 0 &&
                  fread(img->pack_chunk_buf.data(), 1, bytes, slot.handle.get()) == bytes;
        int64_t t1 = ticks_now();
        g_times.verify_read_ticks += t1 - t0;
        if (!ok) {
            if (img->unreadable_reported++ == 0)
                fprintf(stderr,
                        "[disc] %s could not be read at sectors %llu-%llu (a read error, not a checksum: the "
                        "drive may be busy, disconnected or failing)\n",
                        slot.path.c_str(), (unsigned long long)s0, (unsigned long long)(s0 + n - 1));
            slot.pos_valid = 0;
            clearerr(slot.handle.get());
            return DISCIMG_ERR_IO;
        }
        uint32_t crc = discdata_crc32(0, img->pack_chunk_buf.data(), bytes);
        g_times.verify_crc_ticks += ticks_now() - t1;
        if (crc != img->pack_crc[size_t(j)]) {
            if (img->damaged_reported++ == 0)
                fprintf(stderr,
                        "[disc] %s is damaged: sectors %llu-%llu fail their checksum. Run setup again with your "
                        "disc image (GRIMHOLLOW.exe --setup) to repair the game data.\n",
                        slot.path.c_str(), (unsigned long long)s0, (unsigned long long)(s0 + n - 1));
            return DISCIMG_ERR_DAMAGED;
        }
        img->pack_verified[size_t(j)] = 1;
    }
    return DISCIMG_OK;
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

// One batch of m sectors from a track file (GDI, CUE and pack).
int read_file_batch(discimg* img, const discimg_track& t, uint32_t rel, uint32_t m, uint8_t* dst, int raw) {
    const size_t stride = size_t(t.stride);
    const size_t want = stride * m;
    const size_t out = raw ? DISCIMG_RAW_SECTOR : DISCIMG_USER_SECTOR;
    // When the stored sectors are exactly what the caller asked for, they are
    // read straight into dst: no second pass over the bytes.
    const bool direct = stride == out && size_t(t.sector_size) == out;
    if (!direct && img->read_buf_cap < want) {
        try {
            img->read_buf.resize(want);
        } catch (const std::bad_alloc&) {
            return DISCIMG_ERR_IO;
        }
        img->read_buf_cap = want;
    }
    if (img->kind == KIND_DATA) {
        const uint64_t first = uint64_t(t.pack_first) + rel;
        int code = verify_chunks(img, first, first + m - 1);
        if (code != DISCIMG_OK) return code;
    }
    if (t.file_index < 0 || t.file_index >= img->file_count) return DISCIMG_ERR_IO;
    discimg_file& f = img->files[size_t(t.file_index)];
    const int64_t t0 = ticks_now();
    if (!ensure_open(f)) return DISCIMG_ERR_IO;
    const int64_t pos = t.file_offset + int64_t(stride) * rel;
    bool ok = true;
    if (!(f.pos_valid && f.next_pos == pos)) ok = pos >= 0 && file_seek(f.handle.get(), pos, SEEK_SET) == 0;
    ok = ok && fread(direct ? dst : img->read_buf.data(), 1, want, f.handle.get()) == want;
    g_times.reads++;
    const int64_t t1 = ticks_now();
    g_times.read_ticks += t1 - t0;
    if (!ok) {
        f.pos_valid = 0;
        clearerr(f.handle.get());
        return DISCIMG_ERR_IO;
    }
    f.next_pos = pos + int64_t(want);
    f.pos_valid = 1;
    if (direct) return DISCIMG_OK;
    for (uint32_t k = 0; k < m; ++k)
        put_sector(dst + size_t(k) * out, img->read_buf.data() + size_t(k) * stride, t.sector_size, raw);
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
