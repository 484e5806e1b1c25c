// Shared between the image layer's own sources (discimg.cpp, sheet.cpp,
// chd_image.cpp and the per-OS files); not for callers of the layer.
#pragma once
#include "discimg.h"

#include <cstdarg>
#include <string_view>

namespace discimg_detail {

// Size of a file in bytes (seek to end, tell); -1 when it cannot be opened.
int64_t file_size(const char* path);
// Slot for dir + name (plain concatenation), reusing a slot of the same path;
// -1 when all slots are taken.
int add_file(discimg* img, std::string_view dir, std::string_view name);

// Kind openers: 0, or -1 with one text in err.
int open_gdi(discimg* img, const char* path, char* err, size_t err_size);
int open_cue(discimg* img, const char* path, char* err, size_t err_size);
int open_chd(discimg* img, const char* path, char* err, size_t err_size);

// Formats into the caller's error buffer, cut to fit; nothing when err is
// null or err_size is 0.
void set_err(char* err, size_t err_size, const char* fmt, ...)
#if defined(__MINGW32__)
    __attribute__((format(gnu_printf, 3, 4)))
#elif defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// The sheet readers take a line of at most SHEET_LINE_BUF - 1 bytes at a
// time (fgets); the rest of a longer line is read as a line of its own.
inline constexpr size_t SHEET_LINE_BUF = 1200;

// Next sheet token of text into dst[cap] (quoted tokens lose their quotes);
// pointer past it, or null when only spaces and tabs remain.
const char* cue_token(const char* text, char* dst, size_t cap);

// One piece of a read: the next len bytes of the file go to buf.
struct read_part {
    uint8_t* buf;
    size_t len;
};
// Reads the parts back to back from byte pos of the slot's open file,
// seeking only when the slot's position is not pos already. Returns the bytes
// that arrived; when all did, next_pos is just after them and pos_valid is
// set, otherwise pos_valid is cleared (and the stream's error state too).
size_t read_parts(discimg_file& f, int64_t pos, const read_part* parts, size_t count);
// True when read_parts fills the parts straight from the file in one call
// (a vectored read); false when each part is a buffered read of its own, so
// that many small parts cost more than one read and a copy.
bool scatter_reads();

// Performance-counter ticks (per-OS).
int64_t ticks_now();
// The sheet's directory prefix: its path (cut to 1023 bytes) up to and
// including the last '/' or '\'; empty when there is neither.
std::string sheet_dir(const char* path);

}  // namespace discimg_detail
