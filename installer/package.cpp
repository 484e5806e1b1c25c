// Copying a release into an install, the install manifest that records the
// release's top-level entries there, an install's size, and the removal of
// an install that leaves other people's files and, on request, the user's
// saves and settings alone.
#include <windows.h>

#include <cstdarg>
#include <cstring>

#include "directions.h"
#include "fs.h"
#include "installer.h"
#include "text.h"

namespace {

constexpr const char* k_manifest = ".grimhollow-install";
// The manifest's first line. Manifests of earlier versions began with
// "# GRIMHOLLOW: the package's top-level files in this folder (the uninstall
// removes these)" and listed the release's names present when they were
// written, nothing more; they are still read (see manifest_read).
constexpr const char* k_manifest_header =
    "# GRIMHOLLOW install manifest 2: the top-level entries this install made or brought with the release "
    "(the uninstall removes only these)\n";
// An entry that was in the folder before the install and is not the
// release's: a comment line to older readers, so they skip it.
constexpr std::string_view k_before_mark = "#before ";
// The install is the release's own folder, unpacked there by the player: the
// release's folders may also hold the player's files, so the uninstall takes
// from them only what the release's file list names (a comment line to older
// readers too).
constexpr std::string_view k_in_place_mark = "#in-place";
// Every file a release brings, with its size and SHA-256, in its setup
// folder: "<sha256> <size> <path below the release, / or \\>" per line.
constexpr const char* k_release_files = "setup\\release-files.txt";
// The working folders at the top of an install: they are never copied from
// a release and never listed, and the uninstall removes inside them only
// what GRIMHOLLOW writes there (the folder itself too, unless it was there
// before the install).
constexpr const char* k_work_folders[] = {"game", "update", "cache"};

bool cancelled(const std::atomic<int>* cancel) { return cancel && cancel->load() != 0; }

bool listed(const std::vector<std::string>& names, const std::string& name) {
    for (const std::string& n : names)
        if (inst_name_eq(n, name.c_str())) return true;
    return false;
}


bool is_work_folder(const std::string& name) {
    for (const char* w : k_work_folders)
        if (inst_name_eq(name, w)) return true;
    return false;
}

// A top-level name as a manifest may carry it: one plain name.
bool plain_top_name(std::string_view n) {
    return !n.empty() && n != "." && n != ".." && n.find_first_of("\\/:") == std::string_view::npos;
}

// What an install manifest records. `made`: the entries the install made or
// brought with the release; `before`: entries that were in the folder
// before and are not the release's. A manifest of an earlier version lists
// the release names that were present when it was written and marks
// nothing: it is read as `made` holding exactly those names, so the
// uninstall removes what it lists and keeps every release-named entry it
// does not list (the conservative reading: such an entry may be the
// player's).
struct manifest_info {
    bool exists = false;
    bool current = false;   // written by this version
    bool in_place = false;  // the install is the release's own folder
    std::vector<std::string> made, before;
};

manifest_info manifest_read(const std::string& install) {
    manifest_info m;
    auto text = read_all(path_join(install, k_manifest));
    if (!text) return m;
    m.exists = true;
    std::string_view head(k_manifest_header);
    head.remove_suffix(1);
    m.current = text->compare(0, head.size(), head) == 0;
    m.made = inst_manifest_names(install);
    if (!m.current) return m;
    for_each_line(*text, [&](std::string_view line) {
        if (line == k_in_place_mark) m.in_place = true;
        if (line.compare(0, k_before_mark.size(), k_before_mark) != 0) return;
        line.remove_prefix(k_before_mark.size());
        if (plain_top_name(line)) m.before.emplace_back(line);
    });
    return m;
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
    std::vector<std::string> names = inst_names(inst_release_names(release.c_str()));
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
    std::vector<std::string> of_release = inst_names(inst_release_names(release.c_str()));
    std::vector<std::string> of_install = inst_names(inst_release_names(install.c_str()));
    const manifest_info old = manifest_read(install);

    // What was in the folder before the install: noted on the first write
    // (no manifest yet), kept while it is there. An in-place install's
    // release entries are the release's, so they are not marked.
    std::vector<std::string> before;
    if (old.exists) {
        for (const std::string& n : old.before)
            if (path_exists(path_join(install, n)) && !listed(before, n)) before.push_back(n);
    } else {
        std::vector<dir_entry> present;
        list_dir(install, present);
        for (const dir_entry& e : present)
            if (!inst_name_eq(e.name, k_manifest) && !listed(of_release, e.name)) before.push_back(e.name);
    }

    // Names of the old manifest that still belong to a release stay, in
    // their order; names no release uses any more are forgotten.
    std::vector<std::string> names;
    for (const std::string& n : old.made)
        if ((listed(of_release, n) || listed(of_install, n)) && !listed(before, n) && !listed(names, n))
            names.push_back(n);
    for (const std::string& n : of_release)
        if (!listed(names, n) && !listed(before, n) && path_exists(path_join(install, n))) names.push_back(n);

    // An install whose first record is written in the release's own folder
    // is an install in place, and stays one. (A copied install has its
    // record before the copy; its later rebuilds run in it as their release.)
    const bool in_place =
        old.exists ? old.in_place
                   : inst_path_eq(install.c_str(), release.c_str()) ||
                         inst_path_eq(inst_path_final(install.c_str()).c_str(), inst_path_final(release.c_str()).c_str());

    std::string text = k_manifest_header;
    for (const std::string& n : names) text += n + "\n";
    for (const std::string& n : before) text += std::string(k_before_mark) + n + "\n";
    if (in_place) text += std::string(k_in_place_mark) + "\n";
    return write_atomic(path_join(install, k_manifest), text) == 0 ? 0 : -1;
}

std::vector<std::string> inst_manifest_names(const std::string& install) {
    strbuf names;
    names_read(path_join(install, k_manifest), &names);
    return inst_names(names.view());
}

std::vector<std::string> inst_manifest_before(const std::string& install) { return manifest_read(install).before; }

void inst_manifest_add(const std::string& install, const char* name) {
    if (!name || !*name) return;
    std::string file = path_join(install, k_manifest);
    auto text = read_all(file);
    if (!text) return;
    if (!inst_is_release_name(install.c_str(), name) || listed(inst_manifest_names(install), name)) return;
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

namespace {

// Removes a file or an empty folder, never what a link leads to.
bool remove_link(const std::wstring& w, DWORD attrs) {
    return ((attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(w.c_str()) : DeleteFileW(w.c_str())) != 0;
}

// What may stand in a GRIMHOLLOW working folder: the names the setup writes
// into `game` (and the temporary names it writes them through), the
// updater's entries in `update`.
bool setup_game_name(const std::string& name) {
    for (const char* n : {"duskmire.exe", "build.json", "duskmire.ico", "data", "logs", ".disclaimer-accepted"})
        if (inst_name_eq(name, n)) return true;
    // "<name>.tmp", "<name>.part", "<name>.new", "<name>.restore" ...
    for (const char* n : {"duskmire.exe.", "build.json.", "duskmire.ini.", "duskmire.ico."})
        if (name.size() > strlen(n) && inst_name_eq(name.substr(0, strlen(n)), n)) return true;
    return false;
}

bool updater_name(const std::string& name) {
    for (const char* n : {"staging", "backup", "result.txt"})
        if (inst_name_eq(name, n)) return true;
    if (name.size() > 11 && inst_name_eq(name.substr(0, 11), "result.txt.")) return true;
    return name.size() > 7 && inst_name_eq(name.substr(name.size() - 7), ".in-use");
}

void keep_unsure(inst_remove_counts* c, const std::string& rel, const char* why, inst_log_fn cb, uint64_t user) {
    c->left++;
    c->unsure.push_back(rel);
    logf_(cb, user, "kept %s (%s)", rel.c_str(), why);
}

// The file list of the release an install in place was unpacked from: each
// file's path below the install (with "\\"), size and SHA-256. `exists` is
// false for a release that carries no list.
struct release_files {
    bool exists = false;
    std::vector<upd_sum> files;

    const upd_sum* find(const std::string& rel) const {
        for (const upd_sum& f : files)
            if (inst_name_eq(f.rel, rel.c_str())) return &f;
        return nullptr;
    }
    // Whether the release brought a file somewhere below `folder`.
    bool has_below(const std::string& folder) const {
        const std::string prefix = folder + "\\";
        for (const upd_sum& f : files)
            if (f.rel.size() > prefix.size() && inst_name_eq(f.rel.substr(0, prefix.size()), prefix.c_str())) return true;
        return false;
    }
};

// Lines that do not have the list's form are skipped: they name nothing
// that could be removed.
release_files release_files_read(const std::string& install) {
    release_files r;
    auto text = read_all(path_join(install, k_release_files));
    if (!text) return r;
    r.exists = true;
    for_each_line(*text, [&](std::string_view line) {
        if (line.empty() || line[0] == '#' || line.size() < 68 || !upd_is_sha256(line.substr(0, 64)) || line[64] != ' ')
            return;
        std::string sha(line.substr(0, 64));
        line.remove_prefix(65);
        const size_t sp = line.find(' ');
        if (sp == 0 || sp == std::string_view::npos || sp > 18) return;
        int64_t size = 0;
        for (char ch : line.substr(0, sp)) {
            if (ch < '0' || ch > '9') return;
            size = size * 10 + (ch - '0');
        }
        std::string rel(line.substr(sp + 1));
        if (rel.empty()) return;
        for (char& ch : rel)
            if (ch == '/') ch = '\\';
        r.files.push_back({std::move(rel), size, std::move(sha)});
    });
    return r;
}

// What a file below a release entry of an install in place is.
enum class part_kind {
    release,     // named by the release's list, size and SHA-256 as listed
    unlisted,    // not named: the player's
    changed,     // named, but not the release's copy any more
    link,        // no release brings one
};

// Walks an entry of an install in place, files and links first, each
// folder after what is inside it (`folder_done`), never through a link.
// The release's list itself is left out.
template <class OnFile, class OnFolder>
void walk_release_part(const std::string& install, const std::string& rel, const release_files& list,
                       const OnFile& on_file, const OnFolder& folder_done) {
    if (inst_name_eq(rel, k_release_files)) return;
    const std::string path = path_join(install, rel);
    if (inst_link_kind(path) != 0) {
        on_file(rel, part_kind::link);
        return;
    }
    if (path_is_dir(path)) {
        std::vector<dir_entry> entries;
        list_dir(path, entries);
        for (const dir_entry& e : entries) walk_release_part(install, rel + "\\" + e.name, list, on_file, folder_done);
        folder_done(rel);
        return;
    }
    const upd_sum* f = list.find(rel);
    if (!f) {
        on_file(rel, part_kind::unlisted);
        return;
    }
    upd_sum now;
    const bool same = upd_sum_file(path, rel, &now) == 0 && now.size == f->size && ascii_ieq(now.sha, f->sha);
    on_file(rel, same ? part_kind::release : part_kind::changed);
}

// One entry of the release in an install in place: only the files the
// release's list names, still whole and unchanged, go. The player's files
// among them (and a file of a release name that is not the release's copy)
// stay and are named; so does any link, which no release brings. A folder
// goes once it is empty, when the release brought files into it. The list
// itself goes last (see inst_remove_files), so that an uninstall stopped
// midway still knows what to take when it runs again.
void remove_release_part(const std::string& install, const std::string& rel, const release_files& list,
                         inst_log_fn cb, uint64_t user, inst_remove_counts* c) {
    walk_release_part(
        install, rel, list,
        [&](const std::string& r, part_kind kind) {
            if (kind == part_kind::release)
                remove_sel(install, r, 0, cb, user, c);
            else
                keep_unsure(c, r, kind == part_kind::changed ? "it is not the release's copy" : "the release did not bring it",
                            cb, user);
        },
        [&](const std::string& r) {
            if (list.has_below(r) && RemoveDirectoryW(u2w(path_join(install, r)).c_str())) c->removed++;
        });
}

// `game` or `update`: what GRIMHOLLOW wrote there goes (the user's data as
// remove_sel decides), everything else stays and is named. The folder
// itself goes when it is empty, unless it was there before the install.
void remove_work_folder(const std::string& install, const std::string& name, bool before, int keep_user_data,
                        inst_log_fn cb, uint64_t user, inst_remove_counts* c) {
    const std::string path = path_join(install, name);
    if (inst_link_kind(path) != 0) {
        remove_sel(install, name, keep_user_data, cb, user, c);
        return;
    }
    const bool game = inst_name_eq(name, "game");
    std::vector<dir_entry> entries;
    list_dir(path, entries);
    for (const dir_entry& e : entries) {
        const std::string rel = name + "\\" + e.name;
        if (game ? (setup_game_name(e.name) || inst_is_user_data(rel.c_str())) : updater_name(e.name))
            remove_sel(install, rel, keep_user_data, cb, user, c);
        else
            keep_unsure(c, rel, game ? "the setup did not write it" : "the updater did not write it", cb, user);
    }
    if (!before && RemoveDirectoryW(u2w(path).c_str())) c->removed++;
}

// The build cache beside the game folder: only the setup's own entries, by
// the cache's rules.
void remove_cache_folder(const std::string& install, bool before, inst_log_fn cb, uint64_t user,
                         inst_remove_counts* c) {
    const std::string path = path_join(install, "cache");
    if (before) {
        // A cache folder of the player's own: the setup's entries in it
        // cannot be told from the player's files with certainty.
        keep_unsure(c, "cache", "it was there before GRIMHOLLOW was installed", cb, user);
        return;
    }
    if (inst_link_kind(path) != 0) {
        remove_sel(install, "cache", 0, cb, user, c);
        return;
    }
    cc_stats st{};
    cc_clear(path.c_str(), toolchain_id_at(install).c_str(), 1, cb, user, &st);
    c->removed += static_cast<int32_t>(st.removed);
    c->failed += static_cast<int32_t>(st.failed);
    if (path_exists(path)) {
        c->left++;
        c->unsure.push_back("cache");
    }
}

}  // namespace

std::vector<std::string> inst_players_files_in(const std::string& install, const std::string& name) {
    std::vector<std::string> out;
    if (!manifest_read(install).in_place || !path_exists(path_join(install, name))) return out;
    // Without the release's list nothing there can be told from the player's.
    const release_files list = release_files_read(install);
    if (!list.exists) return out;
    walk_release_part(
        install, name, list,
        [&](const std::string& r, part_kind kind) {
            if (kind != part_kind::release) out.push_back(r);
        },
        [](const std::string&) {});
    return out;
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

    switch (inst_link_kind(path)) {
    case 1:
        // The link itself goes, never what it points at.
        if (remove_link(w, a)) {
            counts->removed++;
        } else {
            counts->failed++;
            logf_(cb, user, "could not remove %s", rel.c_str());
        }
        return;
    case 2:
        // A link the system shows as a plain file or folder (Wine's Unix
        // links): any removal through it would reach what it leads to.
        keep_unsure(counts, rel, "it leads outside the install; remove the link yourself", cb, user);
        return;
    default:
        break;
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
    const manifest_info m = manifest_read(install);
    std::vector<std::string> release_names = inst_names(inst_release_names(install.c_str()));

    std::vector<dir_entry> entries;
    if (list_dir(install, entries) != 0 && path_exists(install)) {
        // Nothing can be removed from a folder that cannot be read: that is
        // a failure, not an empty install.
        c.failed++;
        logf_(cb, user, "could not remove the folder %s", install.c_str());
    }

    // Only what the manifest records as the install's goes; in the
    // release's own folder (an install in place) only what the release's
    // file list names, and without a list nothing there can be told from the
    // player's. The three entries that let the uninstall run again wait
    // until the rest is gone: the setup folder, the program and the manifest.
    const release_files list = m.in_place ? release_files_read(install) : release_files{};
    auto remove_made = [&](const std::string& name) {
        if (!m.in_place)
            remove_sel(install, name, keep_user_data, cb, user, &c);
        else if (list.exists)
            remove_release_part(install, name, list, cb, user, &c);
        else
            keep_unsure(&c, name, "the release has no list of its files, so they cannot be told from yours", cb, user);
    };
    std::string setup, program, manifest;
    for (const dir_entry& e : entries) {
        const bool before = listed(m.before, e.name);
        if (inst_name_eq(e.name, k_manifest)) {
            manifest = e.name;
        } else if (inst_name_eq(e.name, "cache")) {
            remove_cache_folder(install, before, cb, user, &c);
        } else if (is_work_folder(e.name)) {
            remove_work_folder(install, e.name, before, keep_user_data, cb, user, &c);
        } else if (before) {
            c.left++;
            logf_(cb, user, "left %s (it was there before GRIMHOLLOW was installed)", e.name.c_str());
        } else if (!inst_is_package_name(e.name.c_str()) && !listed(release_names, e.name)) {
            c.left++;
            logf_(cb, user, "left %s (not GRIMHOLLOW's)", e.name.c_str());
        } else if (!listed(m.made, e.name)) {
            keep_unsure(&c, e.name, "the install record does not name it, so it may not be GRIMHOLLOW's", cb, user);
        } else if (inst_name_eq(e.name, "setup")) {
            setup = e.name;
        } else if (inst_name_eq(e.name, "GRIMHOLLOW.exe")) {
            program = e.name;
        } else {
            remove_made(e.name);
        }
    }
    for (const std::string* last : {&setup, &program}) {
        if (last->empty() || c.failed > 0) continue;
        if (last == &program && m.in_place && !list.exists)
            remove_sel(install, *last, 0, cb, user, &c);   // the program that made the install
        else
            remove_made(*last);
    }
    // The release's file list of an install in place, once what it names is
    // gone, and then its folder when nothing of the player's is left there.
    if (m.in_place && list.exists && c.failed == 0) {
        remove_sel(install, k_release_files, 0, cb, user, &c);
        if (!setup.empty() && RemoveDirectoryW(u2w(path_join(install, setup)).c_str())) c.removed++;
    }
    if (!manifest.empty() && c.failed == 0) remove_sel(install, manifest, 0, cb, user, &c);
    if (!program.empty() && c.failed > 0 && path_exists(path_join(install, program)))
        logf_(cb, user, "kept GRIMHOLLOW.exe, so the uninstall can run again");

    c.folder_removed = RemoveDirectoryW(u2w(install).c_str()) ? 1 : 0;
    if (out) *out = c;
    return c.failed > 0 ? -1 : 0;
}
