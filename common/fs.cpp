// Path composition and the file operations built on the per-OS primitives
// of fs_win32.cpp / fs_posix.cpp.
#include "fs.h"

#include <cstdlib>
#include <new>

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

int write_all(const std::string& path, const void* bytes, size_t n) {
    FILE* f = ufopen(path, "wb");
    if (!f) return -1;
    bool ok = fwrite(bytes, 1, n, f) == n;
    ok = fflush(f) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    return ok ? 0 : -1;
}

int write_all(const std::string& path, std::string_view bytes) { return write_all(path, bytes.data(), bytes.size()); }

int (*fs_folder_sync)(const std::string& folder) = path_sync;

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
    bool ok = f != nullptr;
    if (f) {
        ok = fwrite(bytes, 1, n, f) == n;
        // On the device before the move: a rename that survives a power cut
        // must not put an empty or zero-filled file under the name.
        ok = file_sync(f) == 0 && ok;
        ok = fclose(f) == 0 && ok;
    }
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
        sleep_ms(250u + 250u * static_cast<unsigned>(i < 8 ? i : 8));
    }
    return -1;
}

int copy_file_u(const std::string& src, const std::string& dst) {
    for (int i = 0; i < 20; i++) {
        int r = copy_once(src, dst);
        if (r == 0) return 0;
        if (r < 0) return -1;
        sleep_ms(250);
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

std::optional<std::string> env_nonempty(const char* name) {
    auto v = env_get(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}
