// Disc images inside ZIP and 7z archives, read with libarchive through our
// own file calls (UTF-8 paths on every OS). The listing reads headers only
// (ZIP's central directory, 7z's header; no data is decoded); the extraction
// then streams through the archive once, in its order, since a 7z stores its
// files as one compressed stream.
#include "archive_image.h"
#include "archive_internal.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>

#include "discimg_internal.h"
#include "fs.h"
#include "text.h"

namespace {

using namespace discarc_detail;
using discimg_detail::set_err;

constexpr size_t READ_CHUNK = size_t(1) << 20;
constexpr int64_t SHEET_MAX_BYTES = int64_t(1) << 20;  // a sheet of 99 tracks is a few kilobytes

bool ends_with_ci(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && ascii_ieq(s.substr(s.size() - tail.size()), tail);
}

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

// The comparison key of a relative name: separators '/' or '\', "." and
// empty components dropped, ".." taking one component back, ASCII lower
// case. Empty when the name is absolute, leaves its root, names a drive or a
// stream (':'), or is empty.
std::string name_key(std::string_view name) {
    if (name.empty() || is_sep(name[0])) return {};
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= name.size()) {
        size_t j = i;
        while (j < name.size() && !is_sep(name[j])) ++j;
        std::string_view c = name.substr(i, j - i);
        if (c == "..") {
            if (parts.empty()) return {};
            parts.pop_back();
        } else if (!c.empty() && c != ".") {
            if (c.find(':') != std::string_view::npos || windows_odd(c)) return {};
            std::string low(c);
            for (char& ch : low) ch = ascii_lower(ch);
            parts.push_back(std::move(low));
        }
        i = j + 1;
    }
    std::string key;
    for (const std::string& p : parts) {
        if (!key.empty()) key += '/';
        key += p;
    }
    return key;
}

std::string key_join(const std::string& dir, std::string_view name) {
    return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

// The track file names of a sheet, as written in it, in order, each once.
// A GDI track line is "number lba type sector-size name offset"; a CUE names
// its files on FILE lines. Names are compared by their key.
std::vector<std::string> sheet_files(std::string_view text, bool cue) {
    std::vector<std::string> names;
    std::vector<std::string> keys;
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(pos, end - pos));
        pos = end + 1;
        for (char& c : line)
            if (c == '\r') c = ' ';
        std::vector<std::string> tokens;
        char tok[1200];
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
        std::string key = name_key(name);
        bool seen = false;
        for (const std::string& k : keys) seen = seen || (!key.empty() && k == key);
        if (seen) continue;
        keys.push_back(key);
        names.push_back(name);
    }
    return names;
}

// ---------------------------------------------------------------- reading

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

    // The text for a failed read: encrypted, unreadable or damaged.
    void failure(char* err, size_t err_size) const {
        if (a_ && archive_read_has_encrypted_entries(a_) > 0)
            encrypted(err, err_size);
        else if (io_failed_)
            read_error(err, err_size);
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
    size_t i = 0;
    while (i <= name.size()) {
        size_t j = i;
        while (j < name.size() && !is_sep(name[j])) ++j;
        if (name.compare(i, j - i, "..") == 0 || windows_odd(std::string_view(name).substr(i, j - i))) return false;
        i = j + 1;
    }
    return true;
}

int extract_all(reader& r, const std::vector<discarc_entry>& entries, const discarc_image& image,
                const std::string& folder, std::string& image_path, extract_state& st) {
    const discarc_entry& img = entries[image.image_entry];
    const bool sheet = image.kind != "chd";
    const std::string sheet_dir = key_dir(img.key);
    wanted_files wanted;
    std::map<size_t, std::string> pending;
    image_path = path_join(folder, image.image_name);

    archive_entry* ae = nullptr;
    size_t index = 0;
    int rc;
    while ((rc = archive_read_next_header(r.get(), &ae)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
        if (index >= entries.size() || entry_name(ae) != entries[index].name) {
            set_err(st.err, st.err_size, "The archive %s is damaged (its listing changed while it was read). %s",
                    st.path, kAgain);
            return XR_BAD;
        }
        const discarc_entry& e = entries[index];
        const size_t at = index++;
        if (e.is_dir) continue;
        int w = XR_OK;
        if (at == image.image_entry) {
            std::string text;
            w = write_entry(r, e, image_path, sheet ? &text : nullptr, st);
            if (w == XR_OK && sheet) {
                if (read_sheet(st.path, e.key, text, image.kind == "cue", entries, wanted, st.err, st.err_size) != 0)
                    return XR_BAD;
                w = settle_pending(folder, entries, pending, wanted, st.err, st.err_size);
            }
        } else if (sheet && wanted.known) {
            auto it = wanted.by_key.find(e.key);
            if (it != wanted.by_key.end() && !wanted.done[it->first]) {
                w = write_entry(r, e, path_join(folder, it->second), nullptr, st);
                wanted.done[it->first] = true;
            }
        } else if (sheet && key_in_dir(e.key, sheet_dir)) {
            // Before the sheet: a file of its folder may be one of its tracks.
            const std::string tmp = path_join(folder, PENDING_PREFIX + std::to_string(at));
            w = write_entry(r, e, tmp, nullptr, st);
            pending.emplace(at, tmp);
        }
        if (w != XR_OK) return w;
    }
    if (rc != ARCHIVE_EOF) {
        r.failure(st.err, st.err_size);
        return XR_BAD;
    }
    if (sheet) {
        for (const auto& [key, name] : wanted.by_key)
            if (!wanted.done[key]) {
                set_err(st.err, st.err_size, "The archive %s is damaged (%s could not be read). %s", st.path,
                        name.c_str(), kAgain);
                return XR_BAD;
            }
    }
    return XR_OK;
}

}  // namespace

namespace discarc_detail {

// The folder part of a key ("" at the top).
std::string key_dir(const std::string& key) {
    size_t slash = key.rfind('/');
    return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

int read_sheet(const char* path, const std::string& sheet_key, const std::string& text, bool cue,
               const std::vector<discarc_entry>& entries, wanted_files& w, char* err, size_t err_size) {
    const std::string dir = key_dir(sheet_key);
    for (const std::string& name : sheet_files(text, cue)) {
        const std::string key = name_key(key_join(dir, name));
        if (!track_name_ok(name) || key.empty()) {
            set_err(err, err_size,
                    "%s in the archive %s names the track file %s outside its own folder or by a name that cannot "
                    "be a file name. Extract the archive and choose the .gdi, .cue or .chd file inside.",
                    path_base(sheet_key).c_str(), path, name.c_str());
            return -1;
        }
        if (key == sheet_key) continue;
        bool present = false;
        for (const discarc_entry& e : entries) present = present || (!e.is_dir && e.key == key);
        if (!present) {
            set_err(err, err_size,
                    "The archive %s holds %s but not the track file %s that it names. Put the track files into the "
                    "archive beside it, or choose the .gdi, .cue or .chd file itself.",
                    path, path_base(sheet_key).c_str(), name.c_str());
            return -1;
        }
        w.by_key.emplace(key, name);
    }
    w.known = true;
    return 0;
}

// Entries written before the sheet was read, under a temporary name: moved
// to the sheet's name for them once it is known, or removed.
int settle_pending(const std::string& folder, const std::vector<discarc_entry>& entries,
                   std::map<size_t, std::string>& pending, wanted_files& w, char* err, size_t err_size) {
    for (const auto& [index, tmp] : pending) {
        auto it = w.by_key.find(entries[index].key);
        if (it == w.by_key.end() || w.done[it->first]) {
            delete_u(tmp);
            continue;
        }
        const std::string target = path_join(folder, it->second);
        if (mkdir_p(path_dir(target)) != 0 || move_replace(tmp, target, 0) != 0) {
            set_err(err, err_size, "cannot write %s", target.c_str());
            return XR_WRITE;
        }
        w.done[it->first] = true;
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
        if (e.key.empty() || e.is_link) {
            unsafe_entry(path, e, err, err_size);
            return -1;
        }
        if (e.encrypted) {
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
    const discarc_entry* found = nullptr;
    for (size_t i = 0; i < entries.size(); i++) {
        const discarc_entry& e = entries[i];
        const char* kind = e.is_dir ? nullptr : image_kind(e.name);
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
    if (found->size < 0) {
        set_err(err, err_size, "The archive %s is damaged (%s has no size). %s", path, found->name.c_str(), kAgain);
        return -1;
    }
    if (out.kind != "chd" && found->size > SHEET_MAX_BYTES) {
        set_err(err, err_size, "%s in the archive %s is too large for a track sheet (%lld bytes). %s",
                found->name.c_str(), path, (long long)found->size, kAgain);
        return -1;
    }
    // Every file of the sheet's folder may be one of its tracks.
    out.bytes_at_most = found->size;
    if (out.kind != "chd") {
        const std::string dir = key_dir(found->key);
        for (const discarc_entry& e : entries)
            if (&e != found && !e.is_dir && key_in_dir(e.key, dir)) {
                if (e.size < 0) {
                    set_err(err, err_size, "The archive %s is damaged (%s has no size). %s", path, e.name.c_str(),
                            kAgain);
                    return -1;
                }
                out.bytes_at_most += e.size;
            }
    }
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
    if (mkdir_p(folder) != 0) {
        set_err(err, err_size, "cannot create %s", folder);
        return XR_WRITE;
    }
    extract_state st{path, progress, ctx, 0, uint64_t(image.bytes_at_most), err, err_size};
    int rc = XR_PLAIN;
    if (workers && workers->jobs > 1) {
        rc = extract_7z_parallel(entries, image, folder, *workers, st, image_path);
        st.done = 0;
    }
    if (rc == XR_PLAIN) rc = extract_all(r, entries, image, folder, image_path, st);
    if (rc != XR_OK) {
        rm_rf(folder);
        image_path.clear();
    }
    return rc;
}
