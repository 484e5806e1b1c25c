// Disc images inside ZIP and 7z archives: list an archive, find the one disc
// image it holds (a .gdi or .cue sheet with the track files it names, or a
// .chd, at any folder depth), and extract exactly those files into a folder
// of their own. Everything an archive says about itself is outside input: a
// name that would leave the folder, a link, an encrypted or damaged entry and
// an entry that holds more than its size says are refused, and a failed
// extraction leaves nothing behind.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text.h"

// One entry of an archive's listing.
struct discarc_entry {
    std::string name;          // as stored, in UTF-8
    std::string key;           // '/'-separated, "." and ".." resolved, ASCII lower case; empty when unsafe
    int64_t size = -1;         // declared size; -1 when the archive does not say
    bool is_dir = false;
    bool is_link = false;      // a symbolic or hard link, or anything but a file or folder
    bool encrypted = false;
    bool ignored = false;      // a Mac's resource copy (__MACOSX/..., ._name): never an image, never extracted
};

// The disc image found in a listing and the files that make it up.
struct discarc_image {
    std::string kind;                  // "gdi", "cue" or "chd"
    size_t image_entry = 0;            // index of the sheet or the CHD in the listing
    std::string image_name;            // the file name it is extracted under (its last component)
    int64_t bytes_at_most = 0;         // declared bytes of every file that may be extracted
    // A sheet read before the extraction (a ZIP's always, a 7z's when its
    // bytes lie near the start of an independent block): its text, and the
    // track files it names (listing index and the name the sheet gives each).
    // bytes_at_most then counts the sheet and those files alone; otherwise
    // every file of the sheet's folder, any of which may be a track.
    bool sheet_known = false;
    std::string sheet_text;
    std::vector<std::pair<size_t, std::string>> tracks;
};

// The folders inside an extraction folder: the image's files, and the
// temporaries of files met before their sheet, which no entry's name can
// reach.
inline constexpr const char* DISCARC_IMAGE_DIR = "image";
inline constexpr const char* DISCARC_PENDING_DIR = "pending";

// Progress of an extraction: bytes written so far and the total expected.
// Nonzero cancels. May be null.
using discarc_progress = int (*)(void* ctx, uint64_t done_bytes, uint64_t total_bytes);

// How a 7z whose data lies in independent LZMA2 blocks (as a 7z made on
// several cores has it) may be extracted: by up to jobs threads at once, each
// decoding some of the blocks. log, when given, takes one line on how it went.
struct discarc_workers {
    int jobs = 1;
    void (*log)(const char* line) = nullptr;
};

// True for a name ending in ".zip" or ".7z" (any case): the archives read
// here. Inline, with the refusal below, for the installer too, which reads
// no archive itself.
inline bool discarc_is_archive(std::string_view path) { return ends_with_ci(path, ".zip") || ends_with_ci(path, ".7z"); }

// The one-line refusal of --disc-in-place for an archive (both programs).
inline std::string discarc_in_place_refusal(const std::string& archive) {
    return "--disc-in-place is not possible with an archive (" + archive +
           "): the game cannot read a disc image inside one. Leave out --disc-in-place to install the game data "
           "from it, or extract the archive and choose the .gdi, .cue or .chd file inside.";
}

// The entries of the archive, in archive order, without reading their data.
// 0, or -1 with a text for the player in err (a damaged or encrypted archive,
// an unsafe name or a link).
int discarc_list(const char* path, std::vector<discarc_entry>& out, char* err, size_t err_size);

// The one disc image of a listing: 0, or -1 with a text (no image, more
// than one, a sheet whose track files are not there, declared sizes that
// cannot be true). A sheet that can be read cheaply is read here.
int discarc_find_image(const char* path, const std::vector<discarc_entry>& entries, discarc_image& out,
                       char* err, size_t err_size);

// Extracts the image's files into folder, which must not exist yet (it is
// created): the sheet or CHD and the track files the sheet names, under the
// names it gives them, in folder/image. The sheet is then opened as the disc
// layer opens it, and every file it names must be one of those extracted. On
// success image_path is the extracted sheet or CHD and 0 is returned; on any
// failure the folder is removed and a text put in err: -1 when the archive
// is at fault (the player's to mend), -2 when the folder could not be
// written. With workers (jobs of 2 or more), a 7z in independent blocks is
// decoded by several threads; whatever does not suit that way, and any
// failure on it, takes the plain way in one pass, so that the results and
// texts are the same.
int discarc_extract(const char* path, const std::vector<discarc_entry>& entries, const discarc_image& image,
                    const char* folder, discarc_progress progress, void* ctx, std::string& image_path,
                    char* err, size_t err_size, const discarc_workers* workers = nullptr);
