// What the plain extraction (archive_image.cpp) and the extraction of a 7z
// by several threads (archive_7z_unpack.cpp) share.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "archive_image.h"

struct archive_entry;

namespace discarc_detail {

// Held while an archive is read with libarchive: its entry names come out in
// UTF-8 (archive_names_*.cpp say how on each system).
class utf8_names {
public:
    utf8_names();
    ~utf8_names();
    utf8_names(const utf8_names&) = delete;
    utf8_names& operator=(const utf8_names&) = delete;

private:
    void* loc_ = nullptr;
    void* before_ = nullptr;
};

// The name libarchive gives an entry, in UTF-8; empty when it has none it
// can give.
std::string entry_name(archive_entry* e);

inline constexpr const char* kAgain =
    "Make a new copy of the archive, or extract it with another program and choose the .gdi, .cue or .chd "
    "file inside.";

struct extract_state {
    const char* path;
    discarc_progress progress;
    void* ctx;
    uint64_t done = 0;
    uint64_t total = 0;
    char* err;
    size_t err_size;
};

// XR_PLAIN: the faster way does not apply (or failed); extract the plain way.
enum : int { XR_OK = 0, XR_BAD = -1, XR_WRITE = -2, XR_PLAIN = -3 };

// The files that a sheet not read yet (listing index sheet) may name as its
// tracks: every file of its folder or below it but the sheet itself, in
// listing order (a Mac's resource copies left out).
std::vector<size_t> sheet_folder_files(const std::vector<discarc_entry>& entries, size_t sheet);

// The track files of the sheet (listing index sheet) whose text is given:
// each must be one file of the listing, beside the sheet or below it, not
// the sheet itself, and without a twin whose name differs only in letter
// case. tracks gets each one's index and the name the sheet gives it, in the
// sheet's order. 0, or -1 with the player's text.
int resolve_sheet(const char* path, const std::vector<discarc_entry>& entries, size_t sheet, const std::string& text,
                  std::vector<std::pair<size_t, std::string>>& tracks, char* err, size_t err_size);

// Entries written before their sheet was read, under a temporary name
// (index in the listing -> file): each one the sheet names is moved to the
// name it gives it under root, the others are removed.
int settle_pending(const std::string& root, std::map<size_t, std::string>& pending,
                   const std::vector<std::pair<size_t, std::string>>& tracks, char* err, size_t err_size);

// The bytes of a 7z's file read alone, by decoding from the start of the
// independent LZMA2 block that holds its start, when that is at most
// max_decode bytes of output; false when the archive is no such 7z, or the
// file lies further into its block.
bool read_7z_file(const char* path, const std::vector<discarc_entry>& entries, size_t entry, uint64_t max_decode,
                  std::string& out);

// The image's files extracted by several threads, each decoding blocks of
// a 7z's LZMA2 stream: XR_OK, XR_BAD or XR_WRITE as the plain way, or
// XR_PLAIN (with the image folder as it was before) when the archive is not
// of that kind or anything in it did not check out; the plain way then gives
// the player's text. root is the image's folder, pending the temporaries'.
// tracks holds the sheet's tracks when it was read before, and gets them
// when it is read here (it stays as it was with XR_PLAIN).
int extract_7z_parallel(const std::vector<discarc_entry>& entries, const discarc_image& image,
                        const std::string& root, const std::string& pending, const discarc_workers& workers,
                        extract_state& st, const std::string& image_path,
                        std::vector<std::pair<size_t, std::string>>& tracks);

}  // namespace discarc_detail
