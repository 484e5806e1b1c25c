// CHD images: open the container, check it holds CD frames, and turn its
// track metadata (CHGD, CHT2 or CHTR) into the image's track table.
#include "discimg_internal.h"

#include "chd.h"

#include <cstring>
#include <string>

namespace discimg_detail {

namespace {

// Opens a CHD into a discimg in three steps: the library handle over the file's stream, the hunk
// geometry that sector reads divide by, then the track table. For the table, parse_meta turns each
// metadata text into a track_meta and TYPES supplies its sector format. Two running positions, one
// on the disc and one in the CHD's frames, place each track, so entries must be handled in index
// order.
struct track_type {
    const char* name;
    int is_data;
    int sector_size;
    int swap;
};
// Names must match exactly. Audio has swap 1, which makes raw reads exchange the bytes of each
// pair; for data, the sector size helps the reader find the user bytes.
constexpr track_type TYPES[] = {
    {"AUDIO", 0, 2352, 1},     {"MODE1_RAW", 1, 2352, 0}, {"MODE2_RAW", 1, 2352, 0},
    {"MODE1", 1, 2048, 0},     {"MODE2_FORM1", 1, 2048, 0}, {"MODE2", 1, 2336, 0},
    {"MODE2_FORM_MIX", 1, 2336, 0},
};

enum class layout { chgd, cht2, chtr };

struct meta_tag {
    uint32_t tag;
    layout kind;
};
constexpr meta_tag TAGS[] = {
    {chd_tag('C', 'H', 'G', 'D'), layout::chgd},
    {chd_tag('C', 'H', 'T', '2'), layout::cht2},
    {chd_tag('C', 'H', 'T', 'R'), layout::chtr},
};

struct track_meta {
    int track = 0, frames = 0, pad = 0, pregap = 0, postgap = 0;
    char type[32] = {}, subtype[32] = {}, pgtype[32] = {}, pgsub[32] = {};
};

// True only when sscanf fills every field of the layout; the %31s widths leave room for the NUL in
// the 32-byte arrays. Fields that a layout lacks keep their zeros.
bool parse_meta(layout kind, const char* text, track_meta& m) {
    switch (kind) {
    case layout::chgd:
        return sscanf(text,
                      "TRACK:%d TYPE:%31s SUBTYPE:%31s FRAMES:%d PAD:%d PREGAP:%d PGTYPE:%31s PGSUB:%31s "
                      "POSTGAP:%d",
                      &m.track, m.type, m.subtype, &m.frames, &m.pad, &m.pregap, m.pgtype, m.pgsub,
                      &m.postgap) == 9;
    case layout::cht2:
        return sscanf(text, "TRACK:%d TYPE:%31s SUBTYPE:%31s FRAMES:%d PREGAP:%d PGTYPE:%31s PGSUB:%31s POSTGAP:%d",
                      &m.track, m.type, m.subtype, &m.frames, &m.pregap, m.pgtype, m.pgsub, &m.postgap) == 8;
    case layout::chtr:
        return sscanf(text, "TRACK:%d TYPE:%31s SUBTYPE:%31s FRAMES:%d", &m.track, m.type, m.subtype,
                      &m.frames) == 4;
    }
    return false;
}

bool in_range(int v) { return v >= 0 && v <= 1000000; }

}  // namespace

int open_chd(discimg* img, const char* path, char* err, size_t err_size) {
    img->chd_path = path;
    img->chd_file.reset(discimg_fopen(path, "rb"));
    if (!img->chd_file) {
        set_err(err, err_size, "cannot open %s", path);
        return -1;
    }
    chd_file* handle = nullptr;
    chd_error e = chd_open_file(img->chd_file.get(), &handle);
    if (e != CHDERR_NONE) {
        if (handle) chd_close(handle);
        set_err(err, err_size, "%s: not a readable CHD (%s)", path, chd_error_string(e));
        return -1;
    }
    img->chd.reset(handle);
    const chd_header* hdr = chd_get_header(handle);
    const uint32_t hunk = hdr ? hdr->hunk_bytes : 0;
    // Sectors are found by dividing frame numbers by frames_per_hunk, so a hunk must hold a whole,
    // nonzero number of frames.
    if (hunk == 0 || hunk % DISCIMG_CHD_FRAME != 0) {
        set_err(err, err_size, "%s: not a CD/GD-ROM CHD (hunk size %u)", path, hunk);
        return -1;
    }
    img->hunk_bytes = hunk;
    img->frames_per_hunk = hunk / DISCIMG_CHD_FRAME;
    img->hunk_buf.assign(hunk, 0);
    // Matches no hunk, so the first read fills hunk_buf.
    img->cached_hunk = -1;

    for (const meta_tag& tag : TAGS) {
        if (img->track_count > 0) break;
        int64_t pos = 0;    // LBA where the next track's area begins
        int64_t frame = 0;  // CHD frame where the next track's data begins
        for (uint32_t index = 0; index < uint32_t(DISCIMG_MAX_TRACKS); ++index) {
            char raw[256];
            uint32_t len = 0, found_tag = 0;
            uint8_t flags = 0;
            if (chd_get_metadata(handle, tag.tag, index, raw, 255, &len, &found_tag, &flags) != CHDERR_NONE) break;
            // raw has one byte beyond the 255 asked for, so the terminator fits even when len
            // reports a longer text.
            raw[len < 255 ? len : 255] = 0;
            track_meta m;
            const bool parsed = parse_meta(tag.kind, raw, m);
            // These limits keep the later narrowing to 32 bits in range: pos is at most 4000000
            // here and a pregap adds at most 1000000.
            if (!parsed || m.track < 1 || m.track > 99 || !in_range(m.frames) || !in_range(m.pad) ||
                !in_range(m.pregap) || !in_range(m.postgap) || pos >= 4000001) {
                img->track_count = 0;
                set_err(err, err_size, "%s: bad track metadata: %s", path, raw);
                return -1;
            }
            const track_type* type = nullptr;
            for (const track_type& t : TYPES)
                if (strcmp(m.type, t.name) == 0) type = &t;
            if (!type) {
                img->track_count = 0;
                set_err(err, err_size, "%s: unsupported track type %s", path, m.type);
                return -1;
            }
            if (tag.kind == layout::chgd && m.track == 3 && pos <= DISCIMG_HD_LBA) pos = DISCIMG_HD_LBA;
            discimg_track& t = img->tracks[size_t(img->track_count++)];
            // A PGTYPE starting with V means the pregap is among the stored frames. With 300
            // frames, pregap 150, no postgap and both positions 0, V gives chd_frame 150, 150
            // sectors and a next pos of 300; without V it is chd_frame 0, 300 sectors and 450. The
            // fad is 300 either way.
            const bool stored_pregap = m.pgtype[0] == 'V';
            if (stored_pregap) {
                t.chd_frame = int32_t(frame + m.pregap);
                t.sectors = uint32_t(m.frames > m.pregap ? m.frames - m.pregap : 0);
            } else {
                t.chd_frame = int32_t(frame);
                t.sectors = uint32_t(m.frames);
            }
            t.fad = uint32_t(pos + m.pregap + 150);
            t.number = m.track;
            t.is_data = type->is_data;
            t.sector_size = type->sector_size;
            t.chd_swap = type->swap;
            t.stride = type->sector_size;
            pos += int64_t(m.frames) + m.postgap + (stored_pregap ? 0 : m.pregap);
            // Tracks are padded to a multiple of four frames in the CHD but not on the disc: 301
            // frames advance this position by 304.
            frame += (int64_t(m.frames) + 3) / 4 * 4;
        }
    }
    if (img->track_count == 0) {
        set_err(err, err_size, "%s: a CHD without CD or GD-ROM tracks", path);
        return -1;
    }
    return 0;
}

}  // namespace discimg_detail
