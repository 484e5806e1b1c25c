// GDI and CUE track sheets: parse the sheet, size the track files, and place
// every track on the disc (FAD) and in its file (byte offset).
#include "discimg_internal.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace discimg_detail {

namespace {

constexpr size_t NAME_MAX_BYTES = 1023;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool valid_sector_size(long long s) { return s == 2048 || s == 2352 || s == 2336; }

// Strips white space at both ends in place.
char* trim(char* s) {
    while (is_ws(*s)) ++s;
    // Measured after the leading skip, so text of nothing but white space gives length 0 and the
    // result is an empty string. The result points into the caller's buffer.
    size_t n = strlen(s);
    while (n > 0 && is_ws(s[n - 1])) s[--n] = 0;
    return s;
}

// Changes ASCII letters alone, so the result doesn't depend on the locale.
void upper(char* s) {
    for (; *s; ++s)
        if (*s >= 'a' && *s <= 'z') *s = char(*s - 'a' + 'A');
}

// The runtime's atoi, kept within int instead of overflowing.
int atoi_clamped(const char* s) {
    // strtoll gives 0 for text without a leading number, which open_gdi then refuses as a track
    // count. It also saturates at the 64-bit limits, so a very long digit string still ends up
    // clamped below.
    long long v = strtoll(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return int(v);
}

// ---------------------------------------------------------------- GDI

// One GDI track line; false when the line is bad.
struct gdi_line {
    long long number = 0, lba = 0, type = 0, sector_size = 0;  // 64-bit on every OS
    std::string name;
    long long offset = 0;
};

// Splits a line into number, LBA, type, sector size, file name and byte offset: "1 45000 4 2048
// hd.iso 0" gives 1, 45000, 4, 2048, "hd.iso", 0. Only the form is judged here; open_gdi checks
// the ranges before it uses any value.
bool parse_gdi_line(const char* s, gdi_line& out) {
    const char* p = s;
    long long* nums[4] = {&out.number, &out.lba, &out.type, &out.sector_size};
    for (long long* n : nums) {
        char* end = nullptr;
        *n = strtoll(p, &end, 10);
        // strtoll leaves end at the start when it finds no digits, so a missing or non-numeric
        // field makes the line bad.
        if (end == p) return false;
        p = end;
    }
    while (is_blank(*p)) ++p;
    // Quotes let a name contain spaces; without them the name ends at the first white space.
    if (*p == '"') {
        const char* close = strchr(p + 1, '"');
        if (!close) return false;
        size_t len = size_t(close - (p + 1));
        if (len == 0 || len > NAME_MAX_BYTES) return false;
        out.name.assign(p + 1, len);
        p = close + 1;
    } else {
        size_t len = 0;
        while (p[len] && !is_ws(p[len])) ++len;
        if (len == 0) return false;
        // An unquoted name that is too long is cut, where a quoted one is refused. p still moves
        // past the full name, so the offset is read from the right place.
        out.name.assign(p, std::min(len, NAME_MAX_BYTES));
        p += len;
    }
    char* end = nullptr;
    long long off = strtoll(p, &end, 10);
    // The offset may be left out and then counts as 0.
    out.offset = end == p ? 0 : off;
    return true;
}

// ---------------------------------------------------------------- CUE

struct cue_mode {
    const char* name;
    int is_data;
    int sector_size;
};
// The mode word is upper-cased before it is compared with these names, so entries must be in upper
// case. A mode not listed here makes open_cue fail.
constexpr cue_mode CUE_MODES[] = {
    {"AUDIO", 0, 2352},      {"MODE1/2352", 1, 2352}, {"MODE1/2048", 1, 2048},
    {"MODE2/2336", 1, 2336}, {"MODE2/2352", 1, 2352},
};

// A track as the sheet gives it, before placement. Index times are frames from the start of the
// track's file, and since 0 is a valid time, -1 marks an index that was not given.
struct cue_track {
    int number = 0;
    int is_data = 0;
    int sector_size = 0;
    int file = -1;
    int64_t index0 = -1;  // -1: unset
    int64_t index1 = -1;
    int64_t pregap = 0;
    int64_t postgap = 0;
    bool high_density = false;
};

// A decimal number token (leading sign allowed, trailing text ignored).
bool parse_number(const char* tok, long& out) {
    char* end = nullptr;
    // Out-of-range text saturates in strtol; for track numbers the 1..99 check in open_cue then
    // refuses it.
    out = strtol(tok, &end, 10);
    return end != tok;
}

// "m:s:f" at 75 frames a second; seconds 0..59, frames 0..74. Values that
// do not fit a signed 32-bit frame count are refused like other bad times.
bool parse_time(const char* tok, int64_t& frames) {
    unsigned m = 0, s = 0, f = 0;
    if (sscanf(tok, "%u:%u:%u", &m, &s, &f) != 3) return false;
    if (s > 59 || f > 74) return false;
    // For example 10:02:15 is (10 * 60 + 2) * 75 + 15 = 45165 frames. The sum is made in 64 bits
    // so that a large minute count reaches the limit check without wrapping.
    int64_t v = (int64_t(m) * 60 + s) * 75 + f;
    if (v > INT32_MAX) return false;
    frames = v;
    return true;
}

}  // namespace

// Copies the next token to dst and returns the position just after it, so calls chain by passing
// each result to the next. Null means no token was left, and dst is then empty; a quoted empty
// string is still a token. Spaces and tabs separate tokens, and an unclosed quote runs to the end
// of the text.
const char* cue_token(const char* text, char* dst, size_t cap) {
    if (cap) dst[0] = 0;
    const char* p = text;
    while (is_blank(*p)) ++p;
    if (!*p) return nullptr;
    size_t n = 0;
    auto put = [&](char c) {
        // Keeps one byte for the terminator. Characters that don't fit are dropped but still
        // consumed, so the next token starts in the right place.
        if (n + 1 < cap) dst[n++] = c;
    };
    if (*p == '"') {
        ++p;
        while (*p && *p != '"') put(*p++);
        if (*p == '"') ++p;
    } else {
        while (*p && !is_blank(*p)) put(*p++);
    }
    if (cap) dst[n] = 0;
    return p;
}

int open_gdi(discimg* img, const char* path, char* err, size_t err_size) {
    discimg_stream f(discimg_fopen(path, "rb"));
    if (!f) {
        set_err(err, err_size, "cannot open %s", path);
        return -1;
    }
    const std::string dir = sheet_dir(path);
    char buf[SHEET_LINE_BUF];
    int count = -1;
    bool have_count = false;
    int found = 0;
    while (fgets(buf, sizeof buf, f.get())) {
        char* s = trim(buf);
        if (!*s) continue;
        if (!have_count) {
            count = atoi_clamped(s);
            have_count = true;
            if (count <= 0) break;
            continue;
        }
        gdi_line l;
        int slot = -1;
        // A negative byte offset would put the track's first sector in front
        // of its file: a bad line, not a phantom sector found much later.
        if (parse_gdi_line(s, l) && valid_sector_size(l.sector_size) && l.number >= 1 && l.number <= 99 &&
            l.lba >= 0 && uint64_t(l.lba) + 150 <= UINT32_MAX && l.offset >= 0)
            slot = add_file(img, dir, l.name);
        if (slot < 0) {
            set_err(err, err_size, "bad track line in %s: %s", path, s);
            return -1;
        }
        const std::string& file = img->files[size_t(slot)].path;
        const int64_t size = file_size(file.c_str());
        if (size < 0) {
            set_err(err, err_size, "cannot open track %lld file %s", l.number, file.c_str());
            return -1;
        }
        int64_t sectors = size > l.offset ? (size - l.offset) / l.sector_size : 0;
        if (uint64_t(l.lba) + 150 + uint64_t(sectors) > UINT32_MAX) {
            set_err(err, err_size, "bad track line in %s: %s", path, s);
            return -1;
        }
        discimg_track& t = img->tracks[size_t(img->track_count++)];
        t.number = int32_t(l.number);
        t.fad = uint32_t(l.lba + 150);
        t.is_data = l.type == 4 ? 1 : 0;
        t.sector_size = int32_t(l.sector_size);
        t.stride = t.sector_size;
        t.file_index = slot;
        t.file_offset = l.offset;
        t.sectors = uint32_t(sectors);
        ++found;
        if (found >= count || found >= DISCIMG_MAX_TRACKS) break;
    }
    f.reset();
    if (count <= 0 || found != count) {
        set_err(err, err_size, "%s: expected %d tracks, found %d", path, count, found);
        return -1;
    }
    return 0;
}

int open_cue(discimg* img, const char* path, char* err, size_t err_size) {
    discimg_stream f(discimg_fopen(path, "rb"));
    if (!f) {
        set_err(err, err_size, "cannot open %s", path);
        return -1;
    }
    const std::string dir = sheet_dir(path);
    std::vector<cue_track> tracks;
    tracks.reserve(DISCIMG_MAX_TRACKS);
    int cur_file = -1;
    bool pending_hd = false;
    char buf[SHEET_LINE_BUF];
    char tok[1024];
    char word[32];
    int line_no = 0;
    while (fgets(buf, sizeof buf, f.get())) {
        ++line_no;
        size_t n = strlen(buf);
        while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n')) buf[--n] = 0;
        const char* line = buf;
        if (line_no == 1 && memcmp(line, "\xEF\xBB\xBF", 3) == 0) line += 3;
        auto bad_line = [&] {
            set_err(err, err_size, "%s: cannot read line %d: %s", path, line_no, line);
            return -1;
        };
        char cmd[1024];
        const char* p = cue_token(line, cmd, sizeof cmd);
        if (!p) continue;
        upper(cmd);
        if (strcmp(cmd, "REM") == 0) {
            if (strstr(p, "HIGH-DENSITY AREA")) pending_hd = true;
        } else if (strcmp(cmd, "FILE") == 0) {
            p = cue_token(p, tok, sizeof tok);
            if (!p) return bad_line();
            int slot = add_file(img, dir, tok);
            if (slot < 0) return bad_line();
            cur_file = slot;
            if (cue_token(p, word, sizeof word)) {
                upper(word);
                if (strcmp(word, "BINARY") != 0 && strcmp(word, "MOTOROLA") != 0) {
                    set_err(err, err_size, "%s: unsupported file type %s (BINARY only)", path, word);
                    return -1;
                }
            }
        } else if (strcmp(cmd, "TRACK") == 0) {
            if (cur_file < 0 || tracks.size() >= size_t(DISCIMG_MAX_TRACKS)) return bad_line();
            long number = 0;
            p = cue_token(p, tok, sizeof tok);
            if (!p || !parse_number(tok, number)) return bad_line();
            if (!cue_token(p, word, sizeof word)) word[0] = 0;
            upper(word);
            const cue_mode* mode = nullptr;
            for (const cue_mode& m : CUE_MODES)
                if (strcmp(word, m.name) == 0) mode = &m;
            if (!mode) {
                set_err(err, err_size, "%s: unsupported track mode %s", path, word);
                return -1;
            }
            if (number < 1 || number > 99) return bad_line();
            cue_track t;
            t.number = int(number);
            t.is_data = mode->is_data;
            t.sector_size = mode->sector_size;
            t.file = cur_file;
            t.high_density = pending_hd;
            pending_hd = false;
            tracks.push_back(t);
        } else if (strcmp(cmd, "INDEX") == 0) {
            if (tracks.empty()) return bad_line();
            long index = 0;
            int64_t at = 0;
            p = cue_token(p, tok, sizeof tok);
            if (!p || !parse_number(tok, index)) return bad_line();
            if (!cue_token(p, tok, sizeof tok) || !parse_time(tok, at)) return bad_line();
            if (index == 1) tracks.back().index1 = at;
            else if (index == 0) tracks.back().index0 = at;
        } else if (strcmp(cmd, "PREGAP") == 0 || strcmp(cmd, "POSTGAP") == 0) {
            if (tracks.empty()) return bad_line();
            int64_t len = 0;
            if (!cue_token(p, tok, sizeof tok) || !parse_time(tok, len)) return bad_line();
            (cmd[1] == 'R' ? tracks.back().pregap : tracks.back().postgap) = len;
        }
    }
    f.reset();
    if (tracks.empty()) {
        set_err(err, err_size, "%s: no tracks", path);
        return -1;
    }

    // Placement: files lie end to end; PREGAP and POSTGAP add unstored frames.
    std::vector<int64_t> sizes(size_t(DISCIMG_MAX_FILES), -1);
    auto size_of = [&](const cue_track& t) -> int64_t {
        int64_t& s = sizes[size_t(t.file)];
        if (s < 0) s = file_size(img->files[size_t(t.file)].path.c_str());
        if (s < 0) {
            set_err(err, err_size, "cannot open track %d file %s", t.number, img->files[size_t(t.file)].path.c_str());
        }
        return s;
    };
    int64_t base = tracks[0].high_density ? DISCIMG_HD_LBA : 0;
    int64_t gap = 0;
    for (size_t i = 0; i < tracks.size(); ++i) {
        const cue_track& t = tracks[i];
        int64_t size = 0;
        if (i == 0 && (size = size_of(t)) < 0) return -1;
        if (t.index1 < 0) {
            set_err(err, err_size, "%s: track %d has no INDEX 01", path, t.number);
            return -1;
        }
        if (i > 0 && t.file != tracks[i - 1].file) {
            base += sizes[size_t(tracks[i - 1].file)] / tracks[i - 1].sector_size;
            gap = 0;
        }
        if (t.high_density) {
            if (base > DISCIMG_HD_LBA) {
                set_err(err, err_size, "%s: the single-density area runs past LBA 45000", path);
                return -1;
            }
            base = DISCIMG_HD_LBA;
        }
        if (i > 0 && (size = size_of(t)) < 0) return -1;
        gap += t.pregap;
        int64_t end = size / t.sector_size;
        const bool has_next = i + 1 < tracks.size();
        if (has_next && tracks[i + 1].file == t.file) {
            const cue_track& nx = tracks[i + 1];
            if (nx.sector_size != t.sector_size) {
                set_err(err, err_size, "%s: tracks %d and %d share a file with different sector sizes", path,
                        t.number, nx.number);
                return -1;
            }
            end = nx.index0 >= 0 ? nx.index0 : std::max<int64_t>(nx.index1, 0);
        }
        const int64_t fad = base + t.index1 + gap + 150;
        const int64_t sectors = std::max<int64_t>(end - t.index1, 0);
        if (fad + sectors > int64_t(UINT32_MAX)) {
            set_err(err, err_size, "%s: track %d lies beyond the last addressable sector", path, t.number);
            return -1;
        }
        discimg_track& d = img->tracks[size_t(img->track_count++)];
        d.number = t.number;
        d.fad = uint32_t(fad);
        d.sectors = uint32_t(sectors);
        d.is_data = t.is_data;
        d.sector_size = t.sector_size;
        d.file_index = t.file;
        d.file_offset = t.index1 * t.sector_size;
        d.stride = t.sector_size;
        gap += t.postgap;
        if (has_next && tracks[i + 1].file != t.file) base += gap;
    }
    return 0;
}

}  // namespace discimg_detail
