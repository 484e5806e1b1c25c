// Path composition and the file operations built on the per-OS primitives
// of fs_win32.cpp / fs_posix.cpp.
#include "fs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "text.h"

namespace {
constexpr std::align_val_t kReadAlign{64};
}

void read_buffer_free::operator()(uint8_t* p) const noexcept { ::operator delete[](p, kReadAlign); }

read_buffer read_buffer_alloc(size_t n) {
    return read_buffer(static_cast<uint8_t*>(::operator new[](n ? n : 1, kReadAlign, std::nothrow)));
}

std::string path_join(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    std::string s;
    s.reserve(dir.size() + 1 + name.size());
    s.append(dir);
    if (!is_sep(dir.back())) s.push_back(PATH_SEP);
    s.append(name);
    return s;
}

std::string path_dir(std::string_view path) {
    size_t i = path.find_last_of("\\/");
    if (i == std::string_view::npos) return {};
    return std::string(path.substr(0, i));
}

std::string path_base(std::string_view path) {
    size_t i = path.find_last_of("\\/");
    if (i == std::string_view::npos) return std::string(path);
    return std::string(path.substr(i + 1));
}

bool path_within(std::string_view path, std::string_view folder) {
    if (folder.empty() || path.size() < folder.size() || !ascii_ieq(path.substr(0, folder.size()), folder)) return false;
    return path.size() == folder.size() || is_sep(path[folder.size()]) || is_sep(folder.back());
}

std::string path_unquote(std::string_view text) {
    auto trim = [](std::string_view t) {
        while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        return t;
    };
    std::string_view t = trim(text);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    return std::string(t);
}

namespace {
// "X:" alone: never created, never recursed above.
bool bare_drive(const std::string& p) { return p.size() == 2 && p[1] == ':'; }
}  // namespace

int mkdir_p(const std::string& path) {
    if (path.empty() || path_is_dir(path)) return 0;
    std::string parent = path_dir(path);
    if (!parent.empty() && parent != path && !bare_drive(parent)) mkdir_p(parent);
    int r = make_dir(path);
    if (r == 1) {
        // Something stands there already: only a folder (perhaps made by
        // another process meanwhile) counts as success, a file does not.
        return path_is_dir(path) ? 0 : -1;
    }
    return r;
}

std::optional<std::string> read_all(const std::string& path) {
    unique_file f(ufopen(path, "rb"));
    if (!f) return std::nullopt;
    if (file_seek(f.get(), 0, SEEK_END) != 0) return std::nullopt;
    int64_t size = file_tell(f.get());
    if (size < 0 || file_seek(f.get(), 0, SEEK_SET) != 0) return std::nullopt;
    if (static_cast<uint64_t>(size) >= SIZE_MAX) return std::nullopt;
    std::string data;
    try {
        data.resize(static_cast<size_t>(size));  // std::string keeps a NUL after the data
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
    if (size > 0 && fread(data.data(), 1, data.size(), f.get()) != data.size()) return std::nullopt;
    return data;
}

namespace {
// Writes the bytes to an open stream, pushes them out (to the device when
// durable), and closes it; the cause of the first failure is recorded.
bool write_stream(FILE* f, const std::string& path, const void* bytes, size_t n, bool durable) {
    errno = 0;
    bool ok = fwrite(bytes, 1, n, f) == n && (durable ? file_sync(f) : fflush(f)) == 0;
    if (!ok) fs_note_write_error(path);
    if (fclose(f) != 0 && ok) {
        fs_note_write_error(path);
        ok = false;
    }
    return ok;
}
}  // namespace

// A file that could not be written completely is removed: a truncated file
// under the final name would pass for a whole one.
int write_all(const std::string& path, const void* bytes, size_t n) {
    FILE* f = ufopen(path, "wb");
    if (!f) return -1;
    if (write_stream(f, path, bytes, n, false)) return 0;
    delete_u(path);
    return -1;
}

int write_all(const std::string& path, std::string_view bytes) { return write_all(path, bytes.data(), bytes.size()); }

int (*fs_folder_sync)(const std::string& folder) = path_sync;
namespace {
// The waits as test runs of the programs set them (see fs.h): read once.
struct retry_setting {
    unsigned longest = 0xFFFFFFFFu;
    std::string log;
};
const retry_setting& retry_settings() {
    static const retry_setting s = [] {
        retry_setting r;
        if (auto v = env_nonempty(FS_RETRY_WAIT_ENV))
            if (auto ms = whole_number(v->c_str()); ms && *ms < r.longest) r.longest = static_cast<unsigned>(*ms);
        r.log = env_nonempty(FS_RETRY_LOG_ENV).value_or("");
        return r;
    }();
    return s;
}
}  // namespace

void fs_retry_wait_default(unsigned ms) {
    const retry_setting& s = retry_settings();
    if (!s.log.empty()) {
        if (FILE* f = ufopen(s.log, "ab")) {
            fprintf(f, "%u\n", ms);
            fclose(f);
        }
    }
    sleep_ms(ms < s.longest ? ms : s.longest);
}

void (*fs_retry_wait)(unsigned ms) = fs_retry_wait_default;

namespace {
// The folder whose entry names path: "." for a bare name, the root for a
// name directly under it.
std::string holder(const std::string& path) {
    std::string dir = path_dir(path);
    if (!dir.empty()) return dir;
    if (!path.empty() && is_sep(path[0])) return path.substr(0, 1);
    return ".";
}

void (*g_warning_sink)(const char*) = nullptr;

// After a completed move or copy onto path: its folder's names pushed to the
// device. A failure there leaves the file in place, so it is a warning, and
// the operation is done (0).
int folder_synced(const std::string& path) {
    std::string folder = holder(path);
    if (fs_folder_sync(folder) != 0 && g_warning_sink) {
        std::string text = "the folder " + folder + " could not be flushed to the device (" + path_base(path) +
                           " is in place)";
        g_warning_sink(text.c_str());
    }
    return 0;
}
}  // namespace

void fs_set_warning_sink(void (*sink)(const char* text)) { g_warning_sink = sink; }

int write_atomic(const std::string& path, const void* bytes, size_t n) {
    std::string tmp = path + ".tmp";
    FILE* f = ufopen(tmp, "wb");
    // On the device before the move: a rename that survives a power cut
    // must not put an empty or zero-filled file under the name.
    bool ok = f != nullptr && write_stream(f, tmp, bytes, n, true);
    if (ok && move_replace(tmp, path, 20) == 0) return folder_synced(path);
    delete_u(tmp);
    return -1;
}

int write_atomic(const std::string& path, std::string_view bytes) { return write_atomic(path, bytes.data(), bytes.size()); }

int move_replace(const std::string& src, const std::string& dst, int retries) {
    if (retries < 0) return -1;
    for (int i = 0; i <= retries; i++) {
        int r = move_once(src, dst);
        if (r == 0) return 0;
        if (r < 0) return -1;
        // Held by another process: wait 250 ms more per attempt, at most 2250 ms.
        fs_retry_wait(250u + 250u * static_cast<unsigned>(i < 8 ? i : 8));
    }
    return -1;
}

int copy_file_u(const std::string& src, const std::string& dst) {
    for (int i = 0; i < 20; i++) {
        int r = copy_once(src, dst);
        if (r == 0) return 0;
        if (r < 0) return -1;
        fs_retry_wait(250);
    }
    return -1;
}

int move_durable(const std::string& src, const std::string& dst, int retries) {
    if (path_sync(src) != 0 || move_replace(src, dst, retries) != 0) return -1;
    return folder_synced(dst);
}

int copy_file_durable(const std::string& src, const std::string& dst) {
    if (copy_file_u(src, dst) != 0 || path_sync(dst) != 0) return -1;
    return folder_synced(dst);
}

namespace {
thread_local long g_fs_error = 0;
}  // namespace

long fs_last_error() { return g_fs_error; }

void fs_set_last_error(long code) { g_fs_error = code; }

std::string fs_reason(long code) {
    switch (fs_cause_of(code)) {
    case fs_cause::disk_full:
        return "the disk is full (free some space on that drive and try again)";
    case fs_cause::in_use:
        return fs_code_is_denied(code) ? "access is denied (another program may have the file open)"
                                       : "another program has the file open";
    case fs_cause::other:
        break;
    }
    return fs_system_text(code);
}

void fs_note_write_error(const std::string& path) {
    fs_note_stream_error();
    constexpr int64_t kAlmostNothing = 1 << 20;
    if (fs_cause_of(g_fs_error) == fs_cause::disk_full) return;
    const int64_t free_bytes = disk_free_u(holder(path));
    if (free_bytes >= 0 && free_bytes < kAlmostNothing) g_fs_error = fs_disk_full_code();
}

std::string fs_last_reason() { return g_fs_error ? fs_reason(g_fs_error) : "the reason is not known"; }

std::optional<std::string> env_nonempty(const char* name) {
    auto v = env_get(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}
