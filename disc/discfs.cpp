// Dreamcast disc file system: boot header fields and the ISO 9660 listing of
// the high-density area, file lookup and streaming.
#include "discfs.h"

#include "discimg.h"
#include "text.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Reads the boot header and the ISO 9660 tree in 2048-byte sectors addressed by FAD, which is LBA
// plus 150. disc_list_files finds the root directory in the volume descriptor, walker recurses
// from it into a flat vector, and the sorted entries serve disc_find and disc_stream. A listing is
// all or nothing: the caller's vector is filled only after the whole walk succeeds. disc_read_ip
// works on its own and need not come first.
constexpr uint32_t SECTOR = 2048;
constexpr uint32_t IP_FAD = DISCIMG_HD_FAD;       // boot header
constexpr uint32_t PVD_FAD = DISCIMG_HD_FAD + 16;  // primary volume descriptor

const char ERR_NO_HD[] =
    "This image has no GD-ROM high-density data track (LBA 45000): it is not a Dreamcast GD-ROM image.";
const char ERR_IP_READ[] = "The image could not be read at its first data sector.";
const char ERR_NOT_DC[] = "This is not a Dreamcast disc image (no SEGA SEGAKATANA header).";
const char ERR_NO_ISO[] = "The image has no readable ISO 9660 file system in its high-density area.";
const char ERR_WALK[] = "The image's file system could not be read (a damaged or incomplete image).";

void set_err(char* err, size_t err_size, const char* text) {
    if (err && err_size) copy_cut(err, err_size, text);
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One boot header field: copied, trailing spaces and NULs dropped, then any
// byte outside printable ASCII (NULs inside the text too) shown as '?'.
void take_field(char* dst, size_t cap, const uint8_t* sector, size_t off) {
    // cap counts the NUL, so the field is cap - 1 bytes wide: product[11] takes the 10 bytes at
    // 0x40..0x49, and version follows at 0x4A.
    const size_t n = cap - 1;
    memcpy(dst, sector + off, n);
    dst[n] = 0;
    size_t end = n;
    while (end > 0 && (dst[end - 1] == ' ' || dst[end - 1] == 0)) dst[--end] = 0;
    for (size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(dst[i]);
        if (c < 0x20 || c > 0x7E) dst[i] = '?';
    }
}

// One instance serves a whole listing: files, walked and dir_bytes build up across the recursion,
// so their limits apply to the tree and not to one directory.
struct walker {
    discimg* img;
    std::vector<disc_file>& files;
    std::vector<uint32_t> walked;  // extents already walked (loop check)
    uint64_t dir_bytes = 0;

    bool walk(uint32_t lba, uint32_t size, const std::string& prefix, int depth) {
        if (depth > DISC_MAX_DEPTH || size > DISC_MAX_DIR_BYTES) return false;
        dir_bytes += size;
        if (dir_bytes > DISC_MAX_TOTAL_DIR_BYTES) return false;
        if (std::find(walked.begin(), walked.end(), lba) != walked.end()) return false;
        if (walked.size() >= DISC_MAX_DIRS) return false;
        walked.push_back(lba);

        const uint32_t sectors = (size + SECTOR - 1) / SECTOR;
        const size_t cap = size_t(sectors) * SECTOR;
        // Kept while subdirectories are walked, because the loop goes on reading records from it.
        // A size of 0 allocates one byte and reads no sectors.
        std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[cap ? cap : 1]);
        if (!buf) return false;
        if (discimg_read(img, lba + 150, sectors, buf.get(), 0) != 0) return false;

        size_t off = 0;
        while (off < cap) {
            const uint8_t* r = buf.get() + off;
            const uint32_t len = r[0];
            if (len == 0) {  // records never cross a sector: go on with the next
                off = (off / SECTOR + 1) * SECTOR;
                continue;
            }
            // A record needs its 33 fixed bytes and at least one name byte, all inside the buffer.
            // Otherwise the scan of this directory ends and its earlier entries are kept, unlike a
            // false return, which fails the whole listing.
            if (len < 34 || off + len > cap) break;
            const uint32_t name_len = r[32];
            if (33 + name_len > len) return false;
            const uint32_t ext = le32(r + 2);
            const uint32_t data_len = le32(r + 10);
            const uint8_t flags = r[25];
            const char* id = reinterpret_cast<const char*>(r + 33);
            off += len;
            if (name_len == 1 && (id[0] == 0 || id[0] == 1)) continue;  // "." and ".."

            // Paths are NUL-terminated texts: a NUL ends the name like the ";" of the version.
            std::string_view name(id, name_len);
            // The explicit length 2 puts the NUL into the search set. "README.;1" becomes
            // "README." here and "README" once the final dot is dropped.
            name = name.substr(0, name.find_first_of(std::string_view(";\0", 2)));
            if (!name.empty() && name.back() == '.') name.remove_suffix(1);
            std::string path = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
            if (flags & 0x02) {
                if (!walk(ext, data_len, path, depth + 1)) return false;
            } else {
                if (files.size() >= DISC_MAX_FILES) return false;
                files.push_back(disc_file{std::move(path), ext + 150, data_len});
            }
        }
        return true;
    }
};

}  // namespace

int disc_read_ip(discimg* img, disc_ip* ip, char* err, size_t err_size) {
    if (ip) memset(ip, 0, sizeof *ip);
    const discimg_track* t = discimg_track_at(img, discimg_track_index(img, IP_FAD));
    // With no track at IP_FAD the index is -1 and t is null. The data track must begin exactly
    // there, not merely contain it.
    if (!t || t->fad != IP_FAD || !t->is_data) {
        set_err(err, err_size, ERR_NO_HD);
        return -1;
    }
    uint8_t s[SECTOR];
    if (discimg_read(img, IP_FAD, 1, s, 0) != 0) {
        set_err(err, err_size, ERR_IP_READ);
        return -1;
    }
    disc_ip local;
    disc_ip& r = ip ? *ip : local;
    take_field(r.hardware_id, sizeof r.hardware_id, s, 0x00);
    take_field(r.maker_id, sizeof r.maker_id, s, 0x10);
    take_field(r.product, sizeof r.product, s, 0x40);
    take_field(r.version, sizeof r.version, s, 0x4A);
    take_field(r.date, sizeof r.date, s, 0x50);
    take_field(r.area, sizeof r.area, s, 0x30);
    take_field(r.boot_file, sizeof r.boot_file, s, 0x60);
    take_field(r.title, sizeof r.title, s, 0x80);
    if (strcmp(r.hardware_id, "SEGA SEGAKATANA") != 0) {
        set_err(err, err_size, ERR_NOT_DC);
        return -1;
    }
    return 0;
}

// walk cuts names at a NUL, so strcmp sees each listed path whole. "A.BIN" sorts before "A/B"
// because '.' is below '/'.
int cmp_files(const disc_file& a, const disc_file& b) { return strcmp(a.path.c_str(), b.path.c_str()); }

int disc_list_files(discimg* img, std::vector<disc_file>* files, char* err, size_t err_size) {
    std::vector<disc_file> out;
    if (files) disc_free_files(files);
    uint8_t pvd[SECTOR];
    if (!img || discimg_read(img, PVD_FAD, 1, pvd, 0) != 0 || pvd[0] != 1 || memcmp(pvd + 1, "CD001", 5) != 0) {
        set_err(err, err_size, ERR_NO_ISO);
        return -1;
    }
    walker w{img, out, {}, 0};
    bool ok = true;
    try {
        w.walked.reserve(DISC_MAX_DIRS);  // never grows later
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    // The root's directory record sits at offset 156 of the descriptor, with its extent at 2 and
    // length at 10 as in the records that walk reads.
    if (!ok || !w.walk(le32(pvd + 156 + 2), le32(pvd + 156 + 10), "", 0)) {
        set_err(err, err_size, ERR_WALK);
        return -1;
    }
    // Equal paths keep their on-disc order.
    std::stable_sort(out.begin(), out.end(), [](const disc_file& a, const disc_file& b) { return cmp_files(a, b) < 0; });
    if (files) *files = std::move(out);
    return 0;
}

void disc_free_files(std::vector<disc_file>* files) {
    // Swapping with an empty vector also gives back the capacity, which clear() would keep.
    if (files) std::vector<disc_file>().swap(*files);
}

const disc_file* disc_find(const disc_file* files, size_t count, const char* name) {
    if (!files || !name) return nullptr;
    // The listing is sorted with case significant, so a search that ignores case goes through it
    // linearly.
    for (size_t i = 0; i < count; ++i)
        if (ascii_ieq(files[i].path, name)) return &files[i];
    return nullptr;
}

// The next read overwrites each piece, so fn must use or copy the data before it returns. A null
// file or one of size 0 succeeds without calling fn; a null fn just reads the sectors.
int disc_stream(discimg* img, const disc_file* file, disc_stream_fn fn, void* ctx) {
    // One process-wide buffer; the callback reads it directly.
    alignas(64) static uint8_t buf[DISC_STREAM_SECTORS * SECTOR];
    if (!file) return 0;
    uint32_t fad = file->fad;
    uint64_t left = file->size;
    while (left) {
        // A 600000-byte file needs 293 sectors: the first pass reads 256 and hands over 524288
        // bytes, the second reads 37 and hands over the remaining 75712, leaving out the padding
        // of the last sector.
        const uint32_t n = uint32_t(std::min<uint64_t>((left + SECTOR - 1) / SECTOR, DISC_STREAM_SECTORS));
        if (discimg_read(img, fad, n, buf, 0) != 0) return -1;
        const size_t bytes = size_t(std::min<uint64_t>(uint64_t(n) * SECTOR, left));
        if (fn && fn(ctx, buf, bytes) != 0) return -2;
        fad += n;
        left -= bytes;
    }
    return 0;
}
