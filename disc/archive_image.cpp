// Disc images inside ZIP and 7z archives, read with libarchive through our
// own file calls (UTF-8 paths on every OS). The listing reads headers only
// (ZIP's central directory, 7z's header; no data is decoded). A sheet is
// then read alone where that is cheap, so that its track files are known
// before anything is written; the extraction streams through the archive
// once, in its order (a 7z stores its files as one compressed stream), and
// ends after the last file it needs. Once extracted, the sheet is opened as
// the disc layer opens it, and every file it names must be one of those
// extracted with it.
#include "archive_image.h"
#include "archive_internal.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "cache.h"
#include "discimg_internal.h"
#include "fs.h"
#include "text.h"

namespace {

using namespace discarc_detail;
using discimg_detail::set_err;

constexpr size_t READ_CHUNK = size_t(1) << 20;
constexpr int64_t SHEET_MAX_BYTES = int64_t(1) << 20;  // a sheet of 99 tracks is a few kilobytes

// The kind of disc image a name stands for: "gdi", "cue", "chd" or null.
const char* image_kind(std::string_view name) {
    if (ends_with_ci(name, ".gdi")) return "gdi";
    if (ends_with_ci(name, ".cue")) return "cue";
    if (ends_with_ci(name, ".chd")) return "chd";
    return nullptr;
}

// A name component that Windows would not keep as written: a device (CON,
// NUL, COM1 ... with any extension) or one ending in a dot or a space, which
// the system drops (so "a.bin." would land on "a.bin").
bool windows_odd(std::string_view c) {
    if (c.empty()) return false;
    if (c.back() == '.' || c.back() == ' ') return c != "." && c != "..";
    std::string base(c.substr(0, c.find('.')));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& ch : base) ch = ascii_lower(ch);
    if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
    return base.size() == 4 && (base.rfind("com", 0) == 0 || base.rfind("lpt", 0) == 0) && base[3] >= '1' &&
           base[3] <= '9';
}

// The components of a name between its separators ('/' or '\'), empty ones
// included: "a//b/" gives "a", "", "b", "".
std::vector<std::string_view> name_parts(std::string_view name) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= name.size()) {
        size_t j = i;
        while (j < name.size() && !is_sep(name[j])) ++j;
        parts.push_back(name.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

// The comparison key of a relative name: separators '/' or '\', "." and
// empty components dropped, ".." taking one component back, ASCII lower
// case. Empty when the name is absolute, leaves its root, names a drive or a
// stream (':'), or is empty.
std::string name_key(std::string_view name) {
    if (name.empty() || is_sep(name[0])) return {};
    std::vector<std::string> parts;
    for (const std::string_view c : name_parts(name)) {
        if (c == "..") {
            if (parts.empty()) return {};
            parts.pop_back();
        } else if (!c.empty() && c != ".") {
            if (c.find(':') != std::string_view::npos || windows_odd(c)) return {};
            std::string low(c);
            for (char& ch : low) ch = ascii_lower(ch);
            parts.push_back(std::move(low));
        }
    }
    std::string key;
    for (const std::string& p : parts) {
        if (!key.empty()) key += '/';
        key += p;
    }
    return key;
}

// The folder part of a key ("" at the top).
std::string key_dir(const std::string& key) {
    size_t slash = key.rfind('/');
    return slash == std::string::npos ? std::string() : key.substr(0, slash);
}
// True when the key lies in the folder dir (a key_dir) or below it.
bool key_in_dir(const std::string& key, const std::string& dir) {
    return dir.empty() || (key.size() > dir.size() && key.compare(0, dir.size(), dir) == 0 && key[dir.size()] == '/');
}

std::string key_join(const std::string& dir, std::string_view name) {
    return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

// The track file names of a sheet, as written in it, in order, each once.
// The lines are cut as the sheet reader cuts them (at a line feed, or after
// 1199 bytes, the rest of a longer line being a line of its own). A GDI
// track line is "number lba type sector-size name offset"; a CUE names its
// files on FILE lines. Names are compared by their key.
std::vector<std::string> sheet_files(std::string_view text, bool cue) {
    constexpr size_t SHEET_LINE_MAX = discimg_detail::SHEET_LINE_BUF - 1;
    std::vector<std::string> names;
    std::unordered_set<std::string> keys;
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        const size_t end = nl != std::string_view::npos && nl - pos < SHEET_LINE_MAX ? nl + 1
                                                                               : std::min(text.size(), pos + SHEET_LINE_MAX);
        std::string line(text.substr(pos, end - pos));
        if (pos == 0 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        pos = end;
        for (char& c : line)
            if (c == '\r' || c == '\n' || c == '\v' || c == '\f') c = ' ';
        std::vector<std::string> tokens;
        char tok[discimg_detail::SHEET_LINE_BUF];
        for (const char* p = line.c_str(); (p = discimg_detail::cue_token(p, tok, sizeof tok)) != nullptr;)
            tokens.emplace_back(tok);
        if (tokens.empty()) continue;
        std::string name;
        if (cue) {
            if (tokens.size() >= 2 && ascii_ieq(tokens[0], "FILE")) name = tokens[1];
        } else if (first) {
            first = false;  // the track count
        } else if (tokens.size() >= 5) {
            name = tokens[4];
        }
        if (name.empty()) continue;
        const std::string key = name_key(name);
        if (!key.empty() && !keys.insert(key).second) continue;
        names.push_back(name);
    }
    return names;
}

// The files of a listing by key: each key's entries, in archive order
// (folders and a Mac's resource copies left out).
using name_index = std::unordered_map<std::string, std::vector<size_t>>;
name_index index_names(const std::vector<discarc_entry>& entries) {
    name_index names;
    names.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); i++)
        if (!entries[i].is_dir && !entries[i].ignored) names[entries[i].key].push_back(i);
    return names;
}

// Adds a declared size to a sum of them; false when it is negative or the
// sum would pass what any disc image and its files can be.
bool add_size(int64_t& sum, int64_t size) {
    constexpr int64_t MAX_TOTAL = int64_t(1) << 50;
    if (size < 0 || size > MAX_TOTAL - sum) return false;
    sum += size;
    return true;
}

// ---------------------------------------------------------------- reading

// The compression method named in libarchive's text for one it cannot
// decode ("BZ2 codec is unsupported", "Unknown codec ID: 30401",
// "Unsupported ZIP compression method (14: lzma)"); empty for any other text.
std::string unknown_method(std::string_view text) {
    auto after = [&](std::string_view lead) -> std::string {
        const size_t at = text.find(lead);
        return at == std::string_view::npos ? std::string() : std::string(text.substr(at + lead.size()));
    };
    if (const size_t at = text.find(" codec is unsupported"); at != std::string_view::npos && at > 0)
        return std::string(text.substr(0, at));
    if (std::string id = after("Unknown codec ID: "); !id.empty()) return "codec " + id;
    if (std::string m = after("Unsupported ZIP compression method ("); !m.empty()) {
        if (!m.empty() && m.back() == ')') m.pop_back();
        const size_t colon = m.find(": ");
        return colon == std::string::npos ? m : m.substr(colon + 2);
    }
    if (std::string m = after("Unsupported ZIP compression method "); !m.empty()) return m;
    return {};
}

// An archive read through a stream of ours: libarchive asks for blocks and
// seeks (ZIP reads its central directory at the end, 7z its header).
class reader {
public:
    explicit reader(const char* path) : path_(path) {}
    ~reader() {
        if (a_) archive_read_free(a_);
    }
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    // 0, or -1 with the player's text in err.
    int open(char* err, size_t err_size) {
        file_.reset(ufopen(path_, "rb"));
        buf_ = read_buffer_alloc(READ_CHUNK);
        if (!file_ || !buf_) {
            set_err(err, err_size, "The archive %s cannot be opened.", path_);
            return -1;
        }
        a_ = archive_read_new();
        if (!a_) abort();
        archive_read_support_format_zip_seekable(a_);
        archive_read_support_format_7zip(a_);
        archive_read_set_callback_data(a_, this);
        archive_read_set_read_callback(a_, &reader::read_cb);
        archive_read_set_seek_callback(a_, &reader::seek_cb);
        archive_read_set_skip_callback(a_, &reader::skip_cb);
        if (archive_read_open1(a_) != ARCHIVE_OK) {
            // A truncated ZIP loses its central directory, and a file of
            // another kind has neither form's signature: both end here. The
            // format-specific queries are not asked: after a failed choice
            // of format libarchive 3.6 leaves its format pointer past the
            // table of formats.
            if (io_failed_)
                read_error(err, err_size);
            else
                set_err(err, err_size,
                        "The archive %s cannot be read as a ZIP or 7z archive (%s): it is damaged or of another kind. "
                        "%s",
                        path_, error_text(), kAgain);
            return -1;
        }
        return 0;
    }

    archive* get() const { return a_; }
    const char* error_text() const {
        const char* s = a_ ? archive_error_string(a_) : nullptr;
        return s ? s : "unknown error";
    }

    // The text for a failed read: encrypted, unreadable, in a compression
    // method this build has no decoder for, or damaged.
    void failure(char* err, size_t err_size) const {
        const std::string method = unknown_method(error_text());
        if (a_ && archive_read_has_encrypted_entries(a_) > 0)
            encrypted(err, err_size);
        else if (io_failed_)
            read_error(err, err_size);
        else if (!method.empty())
            set_err(err, err_size,
                    "The archive %s uses a compression method GRIMHOLLOW cannot read (%s). Extract it with an "
                    "archiver and choose the .gdi, .cue or .chd file.",
                    path_, method.c_str());
        else
            set_err(err, err_size, "The archive %s is damaged (%s). %s", path_, error_text(), kAgain);
    }
    void read_error(char* err, size_t err_size) const {
        set_err(err, err_size, "The archive %s could not be read (a read error of the drive).", path_);
    }
    void encrypted(char* err, size_t err_size) const {
        set_err(err, err_size,
                "The archive %s is protected by a password. Extract it with its password, then choose the .gdi, "
                ".cue or .chd file inside.",
                path_);
    }

private:
    static la_ssize_t read_cb(archive*, void* self, const void** block) {
        auto* r = static_cast<reader*>(self);
        size_t n = fread(r->buf_.get(), 1, READ_CHUNK, r->file_.get());
        *block = r->buf_.get();
        if (n == 0 && ferror(r->file_.get())) {
            r->io_failed_ = true;
            return -1;
        }
        return la_ssize_t(n);
    }
    static la_int64_t seek_cb(archive*, void* self, la_int64_t offset, int whence) {
        auto* r = static_cast<reader*>(self);
        if (file_seek(r->file_.get(), offset, whence) != 0) return ARCHIVE_FATAL;
        return file_tell(r->file_.get());
    }
    static la_int64_t skip_cb(archive*, void* self, la_int64_t request) {
        auto* r = static_cast<reader*>(self);
        if (request <= 0 || file_seek(r->file_.get(), request, SEEK_CUR) != 0) return 0;
        return request;
    }

    utf8_names names_;  // first: it outlives every libarchive call below
    const char* path_;
    unique_file file_;
    read_buffer buf_;
    archive* a_ = nullptr;
    bool io_failed_ = false;
};

void unsafe_entry(const char* path, const discarc_entry& e, char* err, size_t err_size) {
    if (e.name.empty() && !e.is_link)
        set_err(err, err_size,
                "The archive %s holds an entry whose name cannot be read as text, so nothing was extracted. Extract "
                "the archive with another program and choose the .gdi, .cue or .chd file inside.",
                path);
    else if (e.is_link)
        set_err(err, err_size,
                "The archive %s holds a link or a special file (%s); links are not extracted, so nothing was. "
                "Make an archive of the disc image's files themselves, or choose the .gdi, .cue or .chd file.",
                path, e.name.c_str());
    else
        set_err(err, err_size,
                "The archive %s holds an entry whose name leads outside the folder it is extracted into or cannot "
                "be a file name (%s), so nothing was extracted. Make an archive of the disc image's files "
                "themselves, or choose the .gdi, .cue or .chd file.",
                path, e.name.c_str());
}

// ---------------------------------------------------------------- extracting

// Writes the current entry's data to target (and keeps it in text when
// given), checking it against its declared size.
int write_entry(reader& r, const discarc_entry& e, const std::string& target, std::string* text, extract_state& st) {
    if (mkdir_p(path_dir(target)) != 0) {
        set_err(st.err, st.err_size, "cannot create the folder of %s", target.c_str());
        return XR_WRITE;
    }
    unique_file out(ufopen(target, "wb"));
    if (!out) {
        set_err(st.err, st.err_size, "cannot write %s", target.c_str());
        return XR_WRITE;
    }
    setvbuf(out.get(), nullptr, _IONBF, 0);
    int64_t written = 0;
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int rc = archive_read_data_block(r.get(), &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        // A bad CRC comes as a warning at the end of the entry.
        if (rc != ARCHIVE_OK) {
            r.failure(st.err, st.err_size);
            return XR_BAD;
        }
        if (offset != written) {
            set_err(st.err, st.err_size, "The archive %s is damaged (%s has a gap in its data). %s", st.path,
                    e.name.c_str(), kAgain);
            return XR_BAD;
        }
        if (written + int64_t(size) > e.size) {
            set_err(st.err, st.err_size,
                    "The archive %s is damaged: %s holds more data than its size of %lld bytes says. %s", st.path,
                    e.name.c_str(), (long long)e.size, kAgain);
            return XR_BAD;
        }
        if (size && fwrite(block, 1, size, out.get()) != size) {
            set_err(st.err, st.err_size, "cannot write %s (is the drive full?)", target.c_str());
            return XR_WRITE;
        }
        if (text) text->append(static_cast<const char*>(block), size);
        written += int64_t(size);
        st.done += size;
        if (st.progress && st.progress(st.ctx, st.done, st.total)) {
            set_err(st.err, st.err_size, "the extraction was cancelled");
            return XR_WRITE;
        }
    }
    if (fclose(out.release()) != 0) {
        set_err(st.err, st.err_size, "cannot write %s (is the drive full?)", target.c_str());
        return XR_WRITE;
    }
    if (written != e.size) {
        set_err(st.err, st.err_size, "The archive %s is damaged: %s ends after %lld of its %lld bytes. %s", st.path,
                e.name.c_str(), (long long)written, (long long)e.size, kAgain);
        return XR_BAD;
    }
    return XR_OK;
}

// A track name of the sheet that may be written beside it: relative, and
// never climbing out of the sheet's folder.
bool track_name_ok(const std::string& name) {
    if (name.empty() || is_sep(name[0]) || name.find(':') != std::string::npos) return false;
    for (const std::string_view c : name_parts(name))
        if (c == ".." || windows_odd(c)) return false;
    return true;
}

// A Mac's resource copy beside a file ("._name") or in Finder's
// "__MACOSX" folder of an archive it made: never part of a disc image.
bool mac_resource(std::string_view name) {
    const std::vector<std::string_view> parts = name_parts(name);
    const auto first =
        std::find_if(parts.begin(), parts.end(), [](std::string_view c) { return !c.empty() && c != "."; });
    if (first != parts.end() && *first == "__MACOSX") return true;
    const std::string_view last = parts.back();
    return last.size() > 2 && last.compare(0, 2, "._") == 0;
}

// The track of each listing index the sheet names (empty otherwise).
std::vector<const std::string*> track_names(size_t count, const std::vector<std::pair<size_t, std::string>>& tracks) {
    std::vector<const std::string*> by_index(count, nullptr);
    for (const auto& [index, name] : tracks) by_index[index] = &name;
    return by_index;
}

// One pass through the archive in its order. With the sheet known, only its
// tracks are written, under their names below root, and the pass ends after
// the last of them; otherwise every file of the sheet's folder met before
// the sheet is written into pending under a name of its own, and moved to
// its name or removed once the sheet is read. tracks holds the sheet's
// tracks when it was read before, and gets them when it is read here.
int extract_all(reader& r, const std::vector<discarc_entry>& entries, const discarc_image& image,
                const std::string& root, const std::string& pending_dir, const std::string& image_path,
                extract_state& st, std::vector<std::pair<size_t, std::string>>& tracks) {
    const discarc_entry& img = entries[image.image_entry];
    const bool sheet = image.kind != "chd";
    bool known = !sheet || image.sheet_known;
    // Until the sheet is read, any file of its folder may be one of its tracks.
    std::vector<bool> beside(entries.size(), false);
    if (!known)
        for (const size_t i : sheet_folder_files(entries, image.image_entry)) beside[i] = true;
    std::vector<const std::string*> target = track_names(entries.size(), tracks);
    size_t left = tracks.size() + (image.sheet_known ? 0 : 1);
    std::map<size_t, std::string> pending;

    archive_entry* ae = nullptr;
    size_t index = 0;
    int rc = ARCHIVE_EOF;
    while (left > 0 && ((rc = archive_read_next_header(r.get(), &ae)) == ARCHIVE_OK || rc == ARCHIVE_WARN)) {
        if (index >= entries.size() || entry_name(ae) != entries[index].name) {
            set_err(st.err, st.err_size, "The archive %s is damaged (its listing changed while it was read). %s",
                    st.path, kAgain);
            return XR_BAD;
        }
        const discarc_entry& e = entries[index];
        const size_t at = index++;
        if (e.is_dir || e.ignored) continue;
        int w = XR_OK;
        if (at == image.image_entry) {
            if (image.sheet_known) continue;  // written already
            std::string text;
            w = write_entry(r, e, image_path, sheet ? &text : nullptr, st);
            left--;
            if (w == XR_OK && sheet) {
                if (resolve_sheet(st.path, entries, at, text, tracks, st.err, st.err_size) != 0) return XR_BAD;
                known = true;
                target = track_names(entries.size(), tracks);
                left = tracks.size();
                for (const auto& [i, name] : tracks)
                    if (pending.count(i)) left--;
                w = settle_pending(root, pending, tracks, st.err, st.err_size);
            }
        } else if (known) {
            if (target[at]) {
                w = write_entry(r, e, path_join(root, *target[at]), nullptr, st);
                left--;
            }
        } else if (beside[at]) {
            const std::string tmp = path_join(pending_dir, std::to_string(at));
            w = write_entry(r, e, tmp, nullptr, st);
            pending.emplace(at, tmp);
        }
        if (w != XR_OK) return w;
    }
    if (left > 0 && rc != ARCHIVE_EOF) {
        r.failure(st.err, st.err_size);
        return XR_BAD;
    }
    if (left > 0) {
        const std::string* missing = &img.name;
        for (const auto& [i, name] : tracks)
            if (!path_exists(path_join(root, name))) missing = &name;
        set_err(st.err, st.err_size, "The archive %s is damaged (%s could not be read). %s", st.path,
                missing->c_str(), kAgain);
        return XR_BAD;
    }
    rm_rf(pending_dir);
    return XR_OK;
}

// The sheet of a ZIP read alone (its entry is found through the central
// directory, nothing else is decoded); false when it cannot be.
bool read_zip_file(const char* path, const std::vector<discarc_entry>& entries, size_t entry, std::string& out) {
    reader r(path);
    char err[512];
    if (r.open(err, sizeof err) != 0) return false;
    archive_entry* ae = nullptr;
    for (size_t index = 0; index <= entry; index++) {
        const int rc = archive_read_next_header(r.get(), &ae);
        if ((rc != ARCHIVE_OK && rc != ARCHIVE_WARN) || entry_name(ae) != entries[index].name) return false;
    }
    out.clear();
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(r.get(), &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK || offset != la_int64_t(out.size()) || out.size() + size > size_t(entries[entry].size))
            return false;
        out.append(static_cast<const char*>(block), size);
    }
    return int64_t(out.size()) == entries[entry].size;
}

bool is_7z(const char* path) {
    unique_file f(ufopen(path, "rb"));
    char sig[6] = {};
    return f && fread(sig, 1, sizeof sig, f.get()) == sizeof sig && memcmp(sig, "7z\xBC\xAF\x27\x1C", 6) == 0;
}

// Every file the opened sheet names must be one of the track files
// extracted with it: judged by the file slots of the image the disc layer
// makes of it, through their final paths, so that no reading of the sheet
// but the layer's own decides what is read.
int confine(const char* path, const std::string& root, const std::string& image_path,
            const std::vector<std::pair<size_t, std::string>>& tracks, char* err, size_t err_size) {
    char open_err[1200] = "";
    discimg_ptr img(discimg_open(image_path.c_str(), open_err, sizeof open_err));
    if (!img) return XR_OK;  // the caller's own opening gives the reader's text
    std::set<std::string> allowed;
    for (const auto& [index, name] : tracks)
        if (auto fp = cc_detail::final_path(path_join(root, name))) allowed.insert(*fp);
    for (int i = 0; i < discimg_file_count(img.get()); i++) {
        const std::string slot = discimg_file_path(img.get(), i);
        const auto fp = cc_detail::final_path(slot);
        if (fp && allowed.count(*fp)) continue;
        std::string shown = slot.size() > root.size() && slot.compare(0, root.size(), root) == 0
                                ? slot.substr(root.size() + 1)
                                : slot;
        set_err(err, err_size,
                "%s in the archive %s names a track file that is not one of the archive's files beside it (%s), so "
                "nothing was used. Extract the archive and choose the .gdi, .cue or .chd file inside.",
                path_base(image_path).c_str(), path, shown.c_str());
        return XR_BAD;
    }
    return XR_OK;
}

}  // namespace

namespace discarc_detail {

std::vector<size_t> sheet_folder_files(const std::vector<discarc_entry>& entries, size_t sheet) {
    const std::string dir = key_dir(entries[sheet].key);
    std::vector<size_t> files;
    for (size_t i = 0; i < entries.size(); i++) {
        const discarc_entry& e = entries[i];
        if (i != sheet && !e.is_dir && !e.ignored && key_in_dir(e.key, dir)) files.push_back(i);
    }
    return files;
}

int resolve_sheet(const char* path, const std::vector<discarc_entry>& entries, size_t sheet, const std::string& text,
                  std::vector<std::pair<size_t, std::string>>& tracks, char* err, size_t err_size) {
    const name_index names = index_names(entries);
    const discarc_entry& se = entries[sheet];
    const std::string sheet_name = path_base(se.name);
    const std::string dir = key_dir(se.key);
    tracks.clear();
    for (const std::string& name : sheet_files(text, ends_with_ci(se.name, ".cue"))) {
        const std::string key = name_key(key_join(dir, name));
        if (!track_name_ok(name) || key.empty()) {
            set_err(err, err_size,
                    "%s in the archive %s names the track file %s outside its own folder or by a name that cannot "
                    "be a file name. Extract the archive and choose the .gdi, .cue or .chd file inside.",
                    sheet_name.c_str(), path, name.c_str());
            return -1;
        }
        if (key == se.key) {
            set_err(err, err_size,
                    "%s in the archive %s names itself as a track file, so the disc image it describes is not whole. "
                    "Make a new copy of the disc image, or choose the .gdi, .cue or .chd file of another copy.",
                    sheet_name.c_str(), path);
            return -1;
        }
        const auto it = names.find(key);
        if (it == names.end()) {
            set_err(err, err_size,
                    "The archive %s holds %s but not the track file %s that it names. Put the track files into the "
                    "archive beside it, or choose the .gdi, .cue or .chd file itself.",
                    path, sheet_name.c_str(), name.c_str());
            return -1;
        }
        if (it->second.size() > 1) {
            set_err(err, err_size,
                    "The archive %s holds both %s and %s, names that differ only in letter case, and %s names one of "
                    "them as a track file; Windows cannot keep both. Extract the archive, keep the right one, and "
                    "choose the .gdi, .cue or .chd file.",
                    path, entries[it->second[0]].name.c_str(), entries[it->second[1]].name.c_str(),
                    sheet_name.c_str());
            return -1;
        }
        tracks.emplace_back(it->second[0], name);
    }
    return 0;
}

int settle_pending(const std::string& root, std::map<size_t, std::string>& pending,
                   const std::vector<std::pair<size_t, std::string>>& tracks, char* err, size_t err_size) {
    std::map<size_t, const std::string*> named;
    for (const auto& [index, name] : tracks) named.emplace(index, &name);
    for (const auto& [index, tmp] : pending) {
        const auto it = named.find(index);
        if (it == named.end()) {
            delete_u(tmp);
            continue;
        }
        const std::string target = path_join(root, *it->second);
        if (mkdir_p(path_dir(target)) != 0 || move_replace(tmp, target, 0) != 0) {
            set_err(err, err_size, "cannot write %s", target.c_str());
            return XR_WRITE;
        }
    }
    pending.clear();
    return XR_OK;
}

}  // namespace discarc_detail

int discarc_list(const char* path, std::vector<discarc_entry>& out, char* err, size_t err_size) {
    out.clear();
    reader r(path);
    if (r.open(err, err_size) != 0) return -1;
    archive_entry* ae = nullptr;
    int rc;
    while ((rc = archive_read_next_header(r.get(), &ae)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
        discarc_entry e;
        e.name = entry_name(ae);
        e.key = name_key(e.name);
        const auto type = archive_entry_filetype(ae);
        e.is_dir = type == AE_IFDIR;
        e.is_link = (type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(ae) != nullptr ||
                    archive_entry_symlink(ae) != nullptr || archive_entry_hardlink_w(ae) != nullptr ||
                    archive_entry_symlink_w(ae) != nullptr;
        e.size = archive_entry_size_is_set(ae) ? archive_entry_size(ae) : -1;
        e.encrypted = archive_entry_is_encrypted(ae) != 0;
        // A Mac's resource copies are never extracted, so nothing about
        // them can do harm.
        e.ignored = mac_resource(e.name);
        if (!e.ignored && (e.key.empty() || e.is_link)) {
            unsafe_entry(path, e, err, err_size);
            return -1;
        }
        if (!e.ignored && e.encrypted) {
            r.encrypted(err, err_size);
            return -1;
        }
        out.push_back(std::move(e));
    }
    if (rc != ARCHIVE_EOF) {
        r.failure(err, err_size);
        return -1;
    }
    return 0;
}

int discarc_find_image(const char* path, const std::vector<discarc_entry>& entries, discarc_image& out, char* err,
                       size_t err_size) {
    out = discarc_image{};
    const discarc_entry* found = nullptr;
    for (size_t i = 0; i < entries.size(); i++) {
        const discarc_entry& e = entries[i];
        const char* kind = e.is_dir || e.ignored ? nullptr : image_kind(e.name);
        if (!kind) continue;
        if (found) {
            set_err(err, err_size,
                    "The archive %s holds more than one disc image (%s and %s). Extract it and choose the .gdi, .cue "
                    "or .chd file of your Duskmire disc.",
                    path, found->name.c_str(), e.name.c_str());
            return -1;
        }
        found = &e;
        out.kind = kind;
        out.image_entry = i;
        out.image_name = path_base(e.name);  // as stored: only its case differs from the key's
        if (out.image_name.empty() || out.image_name == "." || out.image_name == "..")
            out.image_name = path_base(e.key);
    }
    if (!found) {
        set_err(err, err_size,
                "The archive %s holds no disc image: it needs a .gdi or .cue file with its track files, or a .chd "
                "file.",
                path);
        return -1;
    }
    auto no_size = [&](const discarc_entry& e) {
        set_err(err, err_size, "The archive %s is damaged (%s has no size). %s", path, e.name.c_str(), kAgain);
        return -1;
    };
    auto untrue = [&](const discarc_entry& e) {
        set_err(err, err_size,
                "The archive %s is damaged: the sizes it declares for its files cannot be true (%s says %lld bytes). "
                "%s",
                path, e.name.c_str(), (long long)e.size, kAgain);
        return -1;
    };
    if (found->size < 0) return no_size(*found);
    if (out.kind != "chd" && found->size > SHEET_MAX_BYTES) {
        set_err(err, err_size, "%s in the archive %s is too large for a track sheet (%lld bytes). %s",
                found->name.c_str(), path, (long long)found->size, kAgain);
        return -1;
    }
    int64_t total = 0;
    if (!add_size(total, found->size)) return untrue(*found);
    if (out.kind == "chd") {
        out.bytes_at_most = total;
        return 0;
    }
    // A sheet read now says which files are its tracks; one that cannot be
    // read cheaply is read during the extraction, and until then every file
    // of its folder may be one of them.
    constexpr uint64_t EARLY_DECODE = uint64_t(8) << 20;
    out.sheet_known = is_7z(path) ? read_7z_file(path, entries, out.image_entry, EARLY_DECODE, out.sheet_text)
                                  : read_zip_file(path, entries, out.image_entry, out.sheet_text);
    std::vector<size_t> files;
    if (out.sheet_known) {
        if (resolve_sheet(path, entries, out.image_entry, out.sheet_text, out.tracks, err, err_size) != 0) return -1;
        for (const auto& [index, name] : out.tracks) files.push_back(index);
    } else {
        files = sheet_folder_files(entries, out.image_entry);
    }
    for (const size_t i : files) {
        const discarc_entry& e = entries[i];
        if (e.size < 0) return no_size(e);
        if (!add_size(total, e.size)) return untrue(e);
    }
    out.bytes_at_most = total;
    return 0;
}

int discarc_extract(const char* path, const std::vector<discarc_entry>& entries, const discarc_image& image,
                    const char* folder, discarc_progress progress, void* ctx, std::string& image_path, char* err,
                    size_t err_size, const discarc_workers* workers) {
    if (image.image_entry >= entries.size()) {
        set_err(err, err_size, "no disc image was chosen in %s", path);
        return -1;
    }
    reader r(path);
    if (r.open(err, err_size) != 0) return -1;
    const std::string root = path_join(folder, DISCARC_IMAGE_DIR);
    const std::string pending = path_join(folder, DISCARC_PENDING_DIR);
    if (mkdir_p(root) != 0) {
        set_err(err, err_size, "cannot create %s", folder);
        return XR_WRITE;
    }
    image_path = path_join(root, image.image_name);
    extract_state st{path, progress, ctx, 0, uint64_t(image.bytes_at_most), err, err_size};
    // The sheet's tracks: known already, or once the extraction reads it.
    std::vector<std::pair<size_t, std::string>> tracks = image.tracks;
    int rc = XR_OK;
    if (image.sheet_known) {
        if (write_all(image_path, image.sheet_text) != 0) {
            set_err(err, err_size, "cannot write %s", image_path.c_str());
            rc = XR_WRITE;
        }
        st.done = image.sheet_text.size();
    }
    const uint64_t start = st.done;
    if (rc == XR_OK) {
        rc = XR_PLAIN;
        if (workers && workers->jobs > 1) {
            rc = extract_7z_parallel(entries, image, root, pending, *workers, st, image_path, tracks);
            if (rc == XR_PLAIN) st.done = start;
        }
        if (rc == XR_PLAIN) rc = extract_all(r, entries, image, root, pending, image_path, st, tracks);
    }
    if (rc == XR_OK && image.kind != "chd") rc = confine(path, root, image_path, tracks, err, err_size);
    if (rc != XR_OK) {
        rm_rf(folder);
        image_path.clear();
    }
    return rc;
}
