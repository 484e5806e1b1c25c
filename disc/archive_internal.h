// What the plain extraction (archive_image.cpp) and the extraction of a 7z
// in several processes (archive_7z_unpack.cpp) share.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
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

inline constexpr const char* PENDING_PREFIX = ".pending-";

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

// What the extraction of a sheet image knows once it has read the sheet:
// the key of every track file it names and the name it gives it.
struct wanted_files {
    bool known = false;
    std::map<std::string, std::string> by_key;  // key -> name in the sheet
    std::map<std::string, bool> done;
};

// The folder part of a key ("" at the top).
std::string key_dir(const std::string& key);
// True when the key lies in the folder dir (a key_dir) or below it.
inline bool key_in_dir(const std::string& key, const std::string& dir) {
    return dir.empty() || (key.size() > dir.size() && key.compare(0, dir.size(), dir) == 0 && key[dir.size()] == '/');
}

// Reads the sheet's text: every track file it names must be in the listing,
// beside the sheet or below it. 0, or -1 with the player's text.
int read_sheet(const char* path, const std::string& sheet_key, const std::string& text, bool cue,
               const std::vector<discarc_entry>& entries, wanted_files& w, char* err, size_t err_size);

// Entries written before the sheet was read, under a temporary name (index
// in the listing -> file): moved to the sheet's name for them, or removed.
int settle_pending(const std::string& folder, const std::vector<discarc_entry>& entries,
                   std::map<size_t, std::string>& pending, wanted_files& w, char* err, size_t err_size);

// The image's files extracted by several processes, each decoding blocks
// of a 7z's LZMA2 stream: XR_OK, XR_BAD or XR_WRITE as the plain way, or
// XR_PLAIN (with the folder empty again) when the archive is not of that
// kind or anything in it did not check out; the plain way then gives the
// player's text.
int extract_7z_parallel(const std::vector<discarc_entry>& entries, const discarc_image& image,
                        const std::string& folder, const discarc_workers& workers, extract_state& st,
                        std::string& image_path);

}  // namespace discarc_detail
