// Copying a release into an install, the install manifest that records the
// release's top-level entries there, an install's size, and the removal of
// an install that leaves other people's files and, on request, the user's
// saves and settings alone.
#include <windows.h>

#include <cstdarg>

#include "directions.h"
#include "fs.h"
#include "installer.h"
#include "text.h"

namespace {

constexpr const char* k_manifest = ".grimhollow-install";
constexpr const char* k_manifest_header =
    "# GRIMHOLLOW: the package's top-level files in this folder (the uninstall removes these)\n";

bool cancelled(const std::atomic<int>* cancel) { return cancel && cancel->load() != 0; }

bool ieq(const std::string& a, const char* b) {
    std::wstring wa = u2w(a), wb = u2w(b);
    return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()),
                                TRUE) == CSTR_EQUAL;
}

// The names of a names text (each ended by "\n").
std::vector<std::string> split_names(std::string_view names) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < names.size()) {
        size_t end = names.find('\n', start);
        if (end == std::string_view::npos) end = names.size();
        if (end > start) out.emplace_back(names.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
    for (const std::string& n : names)
        if (ieq(n, name.c_str())) return true;
    return false;
}

std::vector<std::string> manifest_names(const std::string& install) {
    strbuf names;
    names_read(path_join(install, k_manifest), &names);
    return split_names(names.view());
}

// A failed copy: the system's reason, and no partial or empty copy left
// behind (CopyFileW leaves one on a full disk). A question about a running
// program only where the system says the file is in use.
void copy_failed(const std::string& from, const std::string& to, inst_log_fn cb, uint64_t user) {
    const unsigned long err = GetLastError();
    const std::string name = path_base(from);
    delete_u(to);
    // A file of the release that security software will not let be read.
    if (std::string blocked = blocked_text(from, static_cast<long>(err)); !blocked.empty()) {
        logf_(cb, user, "error: %s", blocked.c_str());
        return;
    }
    switch (fs_cause_of(static_cast<long>(err))) {
    case fs_cause::disk_full:
        logf_(cb, user, "error: cannot copy %s to %s: the disk is full (error %lu). Free some space on that drive, then try again.",
              name.c_str(), path_dir(to).c_str(), err);
        break;
    case fs_cause::in_use:
        if (std::string hint = protected_write_hint(to, static_cast<long>(err)); !hint.empty())
            logf_(cb, user, "error: cannot copy %s to %s: access is denied (error %lu). %s", name.c_str(),
                  path_dir(to).c_str(), err, hint.c_str());
        else
            logf_(cb, user, "error: cannot copy %s (error %lu; is it open?)", name.c_str(), err);
        break;
    default:
        logf_(cb, user, "error: cannot copy %s (error %lu)", name.c_str(), err);
        break;
    }
}

}  // namespace

void logf_(inst_log_fn cb, uint64_t user, const char* fmt, ...) {
    if (!cb) return;
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    vfmt_cut(line, sizeof line, fmt, ap);
    va_end(ap);
    cb(user, line);
}

int copy_tree(const std::string& src, const std::string& dst, const std::atomic<int>* cancel, inst_log_fn cb,
              uint64_t user) {
    if (mkdir_p(dst) != 0) {
        logf_(cb, user, "error: cannot create %s", dst.c_str());
        return -1;
    }
    std::vector<dir_entry> entries;
    list_dir(src, entries);  // a source that cannot be listed counts as empty
    for (const dir_entry& e : entries) {
        if (cancelled(cancel)) return -2;
        if (e.is_link) continue;
        std::string from = path_join(src, e.name), to = path_join(dst, e.name);
        if (e.is_dir) {
            int rc = copy_tree(from, to, cancel, cb, user);
            if (rc != 0) return rc;
        } else if (copy_file_u(from, to) != 0) {
            copy_failed(from, to, cb, user);
            return -1;
        }
    }
    return 0;
}

int inst_copy_package(const std::string& release, const std::string& target, const std::atomic<int>* cancel,
                      inst_log_fn cb, uint64_t user) {
    if (mkdir_p(target) != 0) {
        const std::string hint = protected_write_hint(target, fs_last_error());
        logf_(cb, user, "error: cannot create the folder %s%s%s", target.c_str(), hint.empty() ? "" : ". ", hint.c_str());
        return -1;
    }
    std::vector<std::string> names = split_names(inst_release_names(release.c_str()));
    std::vector<dir_entry> entries;
    if (list_dir(release, entries) != 0) return -1;
    for (const dir_entry& e : entries) {
        if (!e.is_link && listed(names, e.name)) {
            std::string from = path_join(release, e.name), to = path_join(target, e.name);
            if (e.is_dir) {
                // Replaced whole: files of an older release must not linger.
                rm_rf(to);
                int rc = copy_tree(from, to, cancel, cb, user);
                if (rc != 0) return rc;
            } else if (copy_file_u(from, to) != 0) {
                copy_failed(from, to, cb, user);
                return -1;
            }
            logf_(cb, user, "copied %s", e.name.c_str());
        }
        if (cancelled(cancel)) return -2;
    }
    return 0;
}

int inst_write_manifest(const std::string& install, const std::string& release) {
    std::string release_names = inst_release_names(release.c_str());
    std::string install_names = inst_release_names(install.c_str());
    std::vector<std::string> of_release = split_names(release_names);
    std::vector<std::string> of_install = split_names(install_names);

    // Names of the old manifest that still belong to a release stay, in
    // their order; names no release uses any more are forgotten.
    std::vector<std::string> names;
    for (const std::string& n : manifest_names(install))
        if (listed(of_release, n) || listed(of_install, n)) names.push_back(n);
    for (const std::string& n : of_release)
        if (!listed(names, n) && path_exists(path_join(install, n))) names.push_back(n);

    std::string text = k_manifest_header;
    for (const std::string& n : names) text += n + "\n";
    return write_atomic(path_join(install, k_manifest), text) == 0 ? 0 : -1;
}

void inst_manifest_add(const std::string& install, const char* name) {
    if (!name || !*name) return;
    std::string file = path_join(install, k_manifest);
    auto text = read_all(file);
    if (!text) return;
    if (!inst_is_release_name(install.c_str(), name) || listed(manifest_names(install), name)) return;
    if (!text->empty() && text->back() != '\n') *text += '\n';
    *text += name;
    *text += '\n';
    write_atomic(file, *text);
}

int64_t inst_dir_size(const std::string& folder) {
    std::vector<dir_entry> entries;
    if (list_dir(folder, entries) != 0) return 0;
    int64_t total = 0;
    for (const dir_entry& e : entries) {
        if (e.is_link) continue;
        total += e.is_dir ? inst_dir_size(path_join(folder, e.name)) : e.size;
    }
    return total;
}

void remove_sel(const std::string& install, const std::string& rel, int keep_user_data, inst_log_fn cb,
                uint64_t user, inst_remove_counts* counts) {
    if (keep_user_data && inst_is_user_data(rel.c_str())) {
        counts->kept++;
        return;
    }
    std::string path = path_join(install, rel);
    std::wstring w = u2w(path);
    DWORD a = GetFileAttributesW(w.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return;

    if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
        // The link itself goes, never what it points at.
        BOOL ok = (a & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str());
        if (ok) {
            counts->removed++;
        } else {
            counts->failed++;
            logf_(cb, user, "could not remove %s", rel.c_str());
        }
        return;
    }

    if (a & FILE_ATTRIBUTE_DIRECTORY) {
        std::vector<dir_entry> entries;
        list_dir(path, entries);
        for (const dir_entry& e : entries) remove_sel(install, rel + "\\" + e.name, keep_user_data, cb, user, counts);
        if (RemoveDirectoryW(w.c_str())) {
            counts->removed++;
        } else if (GetLastError() != ERROR_DIR_NOT_EMPTY) {
            counts->failed++;
            logf_(cb, user, "could not remove the folder %s", rel.c_str());
        }
        // Not empty: kept user data (or a failure already counted) is inside.
        return;
    }

    SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_NORMAL);
    // A file held by another program: 9 attempts over about 2 seconds.
    bool ok = DeleteFileW(w.c_str()) != 0;
    DWORD err = ok ? 0 : GetLastError();
    for (int retry = 0; !ok && retry < 8; retry++) {
        Sleep(250);
        ok = DeleteFileW(w.c_str()) != 0;
        if (!ok) err = GetLastError();
    }
    if (ok) {
        counts->removed++;
    } else {
        counts->failed++;
        logf_(cb, user, "could not remove %s (error %lu; is it open?)", rel.c_str(), static_cast<unsigned long>(err));
    }
}

int inst_remove_files(const std::string& install, int keep_user_data, inst_log_fn cb, uint64_t user,
                      inst_remove_counts* out) {
    inst_remove_counts c;
    std::vector<std::string> in_manifest = manifest_names(install);
    std::vector<std::string> release_names = split_names(inst_release_names(install.c_str()));

    std::vector<dir_entry> entries;
    if (list_dir(install, entries) != 0 && path_exists(install)) {
        // Nothing can be removed from a folder that cannot be read: that is
        // a failure, not an empty install.
        c.failed++;
        logf_(cb, user, "could not remove the folder %s", install.c_str());
    }

    // The three entries that let the uninstall run again wait until the
    // rest is gone: the setup folder, the program and the manifest.
    std::string setup, program, manifest;
    for (const dir_entry& e : entries) {
        bool ours = inst_is_package_name(e.name.c_str()) || (listed(in_manifest, e.name) && listed(release_names, e.name));
        if (!ours) {
            c.left++;
            logf_(cb, user, "left %s (not GRIMHOLLOW's)", e.name.c_str());
        } else if (ieq(e.name, "setup")) {
            setup = e.name;
        } else if (ieq(e.name, "GRIMHOLLOW.exe")) {
            program = e.name;
        } else if (ieq(e.name, k_manifest)) {
            manifest = e.name;
        } else {
            remove_sel(install, e.name, keep_user_data, cb, user, &c);
        }
    }
    for (const std::string* last : {&setup, &program, &manifest})
        if (!last->empty() && c.failed == 0) remove_sel(install, *last, keep_user_data, cb, user, &c);
    if (!program.empty() && c.failed > 0 && path_exists(path_join(install, program)))
        logf_(cb, user, "kept GRIMHOLLOW.exe, so the uninstall can run again");

    c.folder_removed = RemoveDirectoryW(u2w(install).c_str()) ? 1 : 0;
    if (out) *out = c;
    return c.failed > 0 ? -1 : 0;
}
