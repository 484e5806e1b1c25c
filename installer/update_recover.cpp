// The journal of an update under way and its rollback: keeping the journal
// while the update's steps change the install, putting back what a stopped
// or failed update changed (the top-level entries from update\backup\root,
// the game's key files from update\backup\game, each backup checked before
// it replaces a file), and the programs and links that stand in the way.
// Works through the caller's upd_context; the steps are update.cpp's.
//
// The journal, update\backup\unfinished: written once the key files are
// backed up, it names every top-level entry before the swap changes it
// ("old <name>" when the install has an entry of that name, which goes to
// backup\root, "new <name>" when it has none) and is removed once the
// update has installed, flushed to the device, or has been rolled back
// completely. A run killed in between leaves it; the next run, or the next
// start of the installed program, puts the previous version back from it
// first. The journal's format and checks are update_journal.cpp's.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fs.h"
#include "installer.h"
#include "json.h"
#include "sha256.h"
#include "text.h"
#include "update_internal.h"

std::string upd_context::backup_root() const { return path_join(backup, "root"); }
std::string upd_context::backup_game() const { return path_join(backup, "game"); }
std::string upd_context::journal_path() const { return path_join(backup, "unfinished"); }

namespace {

void rlog(const upd_context& c, const char* fmt, ...) GRIM_PRINTF(2, 3);
void rlog(const upd_context& c, const char* fmt, ...) {
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vfmt_cut(text, sizeof text, fmt, ap);
    va_end(ap);
    if (c.write_log) c.write_log(text);
}

std::string own_program() {
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    return n > 0 && n < 32768 ? w2u(buf) : std::string();
}

int journal_write(const upd_context& c) {
    if (write_atomic(c.journal_path(), upd_journal_text(c.journal)) == 0) return 0;
    rlog(c, "warning: could not write update\\backup\\unfinished");
    return -1;
}

// "<name>.<pid>.in-use": a program file that a recovering start of the
// installed program moved out of its way (see put_back_file).
bool in_use_name(const std::string& name) {
    constexpr std::string_view tail = ".in-use";
    if (name.size() <= tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return false;
    size_t end = name.size() - tail.size(), dot = name.rfind('.', end - 1);
    if (dot == std::string::npos || dot == 0 || dot + 1 == end) return false;
    for (size_t i = dot + 1; i < end; i++)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

}  // namespace

bool upd_move_plain(const std::string& from, const std::string& to) {
    return MoveFileExW(u2w(from).c_str(), u2w(to).c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

// Windows refuses to move a file over a read-only one: the file about to be
// replaced (its copy is in the backup, or it is the copy being undone)
// loses the attribute first. What arrives keeps its own attributes.
void upd_allow_replace(const std::string& file) {
    std::wstring w = u2w(file);
    DWORD a = GetFileAttributesW(w.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY) && (a & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(w.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
}

// ---------------------------------------------------------------------------
// Journal of an update under way

// The release's names (the only ones the entry lines may carry) and the
// sums of the game's key files, backed up just before.
int upd_journal_start(upd_context& c, std::vector<upd_sum> game_sums) {
    c.journal = upd_journal{};
    for (const std::string& n : inst_names(inst_release_names(c.staging.c_str())))
        if (upd_top_name_ok(n)) {
            c.journal.release.push_back(n);
            if (path_exists(path_join(c.root, n))) c.journal.present.push_back(n);
        }
    c.journal.sums = std::move(game_sums);
    c.journal_on = true;
    c.rollback_incomplete = false;
    return journal_write(c);
}

int upd_journal_add(upd_context& c, bool old_entry, const std::string& name) {
    if (!c.journal_on) return 0;
    c.journal.entries.push_back({old_entry, name});
    return journal_write(c);
}

int upd_journal_add_sum(upd_context& c, const upd_sum& sum) {
    if (!c.journal_on) return 0;
    c.journal.sums.push_back(sum);
    return journal_write(c);
}

// Called when this run has installed or rolled back: the journal goes,
// unless part of the rollback failed (the next run then tries again).
void upd_journal_end(upd_context& c) {
    if (!c.journal_on) return;
    c.journal_on = false;
    if (!c.rollback_incomplete) delete_u(c.journal_path());
}

// ---------------------------------------------------------------------------
// Programs that hold a file of the install

std::vector<inst_holder> inst_holders_of(const std::string& path) {
    std::vector<inst_holder> found;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) {
        if (pe.th32ProcessID == GetCurrentProcessId() || pe.th32ProcessID == 0) continue;
        HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.th32ProcessID);
        if (!h) continue;
        wchar_t image[32768];
        DWORD n = 32768;
        if (QueryFullProcessImageNameW(h, 0, image, &n)) {
            std::string img = w2u(image);
            if (inst_path_eq(img.c_str(), path.c_str()) || inst_path_under(img.c_str(), path.c_str()))
                found.push_back({pe.th32ProcessID, img});
        }
        CloseHandle(h);
    }
    CloseHandle(snap);
    return found;
}

// Waits, as for the game, up to 120 seconds for each program that runs from
// `path`, saying which one; true when none is left.
bool upd_wait_for_holders(const upd_context& c, const std::string& path, const std::string& name) {
    for (const inst_holder& h : inst_holders_of(path)) {
        rlog(c, "waiting for %s (pid %lu) to close: it holds %s", path_base(h.image).c_str(), h.pid, name.c_str());
        if (c.show_progress) c.show_progress(0.03, "Waiting for a program of the install to close");
        if (HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, h.pid)) {
            DWORD w = WaitForSingleObject(p, 120000);
            CloseHandle(p);
            if (w != WAIT_OBJECT_0) {
                rlog(c, "warning: %s (pid %lu) did not close", path_base(h.image).c_str(), h.pid);
                return false;
            }
        }
    }
    return true;
}

// Removes the in-use files of update\ that no program runs from any more.
void upd_remove_in_use_files(const std::string& root) {
    if (!inst_link_below(root, "update").empty()) return;
    const std::string folder = path_join(root, "update");
    std::vector<dir_entry> list;
    if (list_dir(folder, list) != 0) return;
    for (const dir_entry& e : list) {
        if (e.is_dir || e.is_link || !in_use_name(e.name)) continue;
        const std::string file = path_join(folder, e.name);
        if (inst_link_kind(file) != 0) continue;   // never removed through a link
        if (inst_holders_of(file).empty()) delete_u(file);
    }
}

// ---------------------------------------------------------------------------
// Rollback

namespace {

// Whether the backup `saved` (rel below update\backup) may replace the live
// file: only a backup that is still what was recorded when it was made. A
// damaged one, or one without a record while the live file is there, stays
// where it is and the live file is kept, with a word in the log.
bool backup_usable(const upd_context& c, const std::string& rel, const std::string& saved, const std::string& live) {
    switch (upd_backup_check(c.journal, rel, saved)) {
    case 1:
        return true;
    case 0:
        rlog(c, "warning: the backup update\\backup\\%s is damaged (not the size and SHA-256 recorded when it was made): "
                "the current file stays",
             rel.c_str());
        return false;
    default:
        // A journal of an earlier version records no backups: they were
        // whole when it was written (each one is copied, then moved into
        // its name), as they were always trusted. A journal of this
        // version records each before it can be needed.
        if (!path_exists(live) || (c.journal.release.empty() && c.journal.sums.empty())) return true;
        rlog(c, "note: the backup update\\backup\\%s was not recorded when it was made, so it cannot be checked: the "
                "current file stays",
             rel.c_str());
        return false;
    }
}

bool same_file(const std::string& a, const std::string& b) {
    char ha[65] = {}, hb[65] = {};
    return sha256_file(a, ha) == 0 && sha256_file(b, hb) == 0 && strcmp(ha, hb) == 0;
}

// The swapped-in entry `live` leaves the install: back into the staging
// folder when that lacks it (so that the same staging can be applied
// again), else removed. True when it is gone.
bool take_back(const upd_context& c, const std::string& live, const std::string& name) {
    std::string staged = path_join(c.staging, name);
    bool staging_ok = path_is_dir(c.staging) && inst_link_below(c.root, "update\\staging").empty();
    for (int attempt = 0; attempt < 2 && path_exists(live); attempt++) {
        if (attempt > 0 && !upd_wait_for_holders(c, live, name)) break;
        if (!staging_ok || path_exists(staged) || !upd_move_plain(live, staged)) rm_rf(live);
    }
    return !path_exists(live);
}

// The old file saved in backup\root replaces the live one in one move, so
// the name always holds a whole file. The running program's own file
// cannot be replaced, only renamed: it goes to update\ first.
bool put_back_file(upd_context& c, const std::string& saved, const std::string& live, const std::string& name) {
    if (path_exists(live) && same_file(saved, live)) {
        delete_u(saved);
        return true;
    }
    std::string self = own_program();
    if (!self.empty() && inst_path_eq(self.c_str(), live.c_str())) {
        std::string aside = path_join(path_join(c.root, "update"), xprintf("%s.%lu.in-use", name.c_str(),
                                                                         GetCurrentProcessId()));
        if (!upd_move_plain(live, aside)) return false;
        c.own_file_put_back = true;
    }
    upd_allow_replace(live);
    if (move_replace(saved, live, 4) == 0) return true;
    return upd_wait_for_holders(c, live, name) && move_replace(saved, live, 8) == 0;
}

// The records that a run stopped after its last steps may have changed: the
// install manifest forgets the names that left with the rollback, and the
// Installed-apps entry shows the version that is back.
void restore_records(const upd_context& c) {
    if (path_exists(path_join(c.root, ".grimhollow-install"))) inst_write_manifest(c.root, c.root);
    auto text = read_all(path_join(path_join(c.root, "setup"), "expected.json"));
    json_doc m = text ? json_parse(text->c_str()) : nullptr;
    if (const char* v = m ? json_str(m.get(), "version") : nullptr) inst_reg_refresh(c.root.c_str(), v);
}

// The first link anywhere below `folder` (not followed), by what the system
// marks and by final paths (Wine shows a Unix link as a plain file or
// folder), as `rel` and the path below it; empty when there is none.
std::string link_inside(const std::string& folder, const std::string& rel) {
    std::vector<dir_entry> list;
    list_dir(folder, list);
    for (const dir_entry& e : list) {
        const std::string path = path_join(folder, e.name), sub = rel + "\\" + e.name;
        if (e.is_link || inst_link_kind(path) != 0) return sub;
        if (e.is_dir) {
            std::string deeper = link_inside(path, sub);
            if (!deeper.empty()) return deeper;
        }
    }
    return {};
}

}  // namespace

void upd_restore_game(upd_context& c) {
    for (const char* rel : upd_game_files) {
        std::string saved = path_join(c.backup_game(), rel);
        if (!path_exists(saved)) continue;
        std::string live = path_join(c.game, rel);
        if (same_file(saved, live)) continue;
        if (!backup_usable(c, std::string("game\\") + rel, saved, live)) continue;
        std::string part = live + ".restore";
        mkdir_p(path_dir(live));
        upd_allow_replace(live);
        if (copy_file_u(saved, part) == 0 && move_durable(part, live, 40) == 0) {
            rlog(c, "restored game\\%s", rel);
        } else {
            delete_u(part);
            c.rollback_incomplete = true;
            rlog(c, "warning: could not restore game\\%s", rel);
        }
    }
}

// Undoes one swapped entry: `had` when the install had an entry of that
// name before (it waits in backup\root, unless it was never moved or
// copied aside, or is back already). Safe to repeat after a stop at any
// point. False when something could not be put back.
bool upd_undo_entry(upd_context& c, bool had, const std::string& name) {
    std::string live = path_join(c.root, name);
    std::string saved = path_join(c.backup_root(), name);
    delete_u(live + ".new");   // a copy that was on its way in
    if (!had) {
        if (take_back(c, live, name)) {
            rlog(c, "took out %s (new in that release)", name.c_str());
            return true;
        }
        rlog(c, "warning: could not take out %s (new in that release)", name.c_str());
        return false;
    }
    delete_u(saved + ".part");
    if (!path_exists(saved)) return true;   // the install's own entry never left
    bool back;
    const bool file = !path_is_dir(saved) && !path_is_dir(live);
    if (file && !backup_usable(c, "root\\" + name, saved, live)) return true;   // said so; the current one stays
    if (file)
        back = put_back_file(c, saved, live, name);
    else
        back = (!path_exists(live) || take_back(c, live, name)) && upd_move_plain(saved, live);
    if (back) {
        rlog(c, "put back %s", name.c_str());
        return true;
    }
    rlog(c, "warning: could not put back %s", name.c_str());
    return false;
}

// Puts back what a killed run left: the entries its journal names (last
// first), whatever else still waits in backup\root, and the game's key
// files. 0 when nothing was left or all of it is back; -1 when something
// could not be put back (the backup must then stay).
int upd_undo_unfinished(upd_context& c) {
    auto text = read_all(c.journal_path());
    if (!text) return 0;
    rlog(c, "an earlier update did not finish: putting the previous version back first");
    std::vector<std::string> bad;
    upd_journal j;
    if (upd_journal_parse(*text, inst_names(inst_release_names(c.staging.c_str())), inst_manifest_names(c.root), &j,
                          &bad) > 0) {
        // Lines no update of this install writes are never applied; the
        // journal as it was is set aside beside it for a report.
        for (const std::string& line : bad)
            rlog(c, "note: ignored a line of update\\backup\\unfinished that names no top-level release entry: %s",
                 line.c_str());
        if (write_atomic(c.journal_path() + ".set-aside", *text) == 0)
            rlog(c, "note: that journal is kept as update\\backup\\unfinished.set-aside");
    }
    c.journal = j;
    bool ok = true;
    for (auto it = j.entries.rbegin(); it != j.entries.rend(); ++it)
        if (!upd_undo_entry(c, it->had, it->name)) ok = false;
    // Entries in backup\root that the journal does not name (an updater
    // that moved them aside before writing the line): back where nothing
    // stands in their place.
    std::vector<dir_entry> saved;
    list_dir(c.backup_root(), saved);
    for (const dir_entry& e : saved) {
        bool listed = false;
        for (const upd_entry& n : j.entries) listed = listed || (n.had && inst_path_eq(n.name.c_str(), e.name.c_str()));
        if (listed || !upd_top_name_ok(e.name)) continue;
        std::string live = path_join(c.root, e.name);
        if (!path_exists(live) && upd_move_plain(path_join(c.backup_root(), e.name), live)) {
            rlog(c, "put back %s", e.name.c_str());
        } else if (!path_exists(live)) {
            ok = false;
            rlog(c, "warning: could not put back %s", e.name.c_str());
        }
    }
    c.rollback_incomplete = false;
    upd_restore_game(c);
    if (c.rollback_incomplete) ok = false;
    c.rollback_incomplete = false;
    if (!ok) return -1;
    restore_records(c);
    delete_u(c.journal_path());
    return 0;
}

// The first link among update\backup and its root and game folders, as a
// path relative to the install; empty when there is none.
std::string upd_backup_link(const upd_context& c) {
    for (const char* rel : {"update\\backup\\root", "update\\backup\\game"}) {
        std::string link = inst_link_below(c.root, rel);
        if (!link.empty()) return link;
    }
    // Below a real update\backup too: nothing of it is moved, read or
    // removed through a link.
    if (!inst_link_below(c.root, "update\\backup").empty() || !path_is_dir(c.backup)) return {};
    return link_inside(c.backup, "update\\backup");
}
