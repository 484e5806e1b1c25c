// Applying a staged release over an install (--apply-update, run from
// <install>\update\staging): wait for the game, back up the game's key files,
// rebuild the game with the new release's setup (--update), swap the
// release's top-level entries into the install, check that the installed
// program calls its build ready, and roll everything back when a step fails.
// Writes update\result.txt and game\logs\update.log; shows a small progress
// window unless --headless.
#include <windows.h>
#include <commctrl.h>
#include <tlhelp32.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "directions.h"
#include "fs.h"
#include "installer.h"
#include "lock.h"
#include "json.h"
#include "redact.h"
#include "sha256.h"
#include "text.h"

namespace {

// The game's key files, relative to the game folder, backed up before the
// new setup runs and restored when the update does not install.
constexpr const char* k_game_files[] = {"duskmire.exe", "build.json", "data\\disc_image.txt",
                                        "data\\files\\1ST_READ.BIN"};

constexpr int k_max_entries = 64;

struct update_state {
    std::string root;       // the install folder
    std::string game;       // <root>\game
    std::string staging;    // this program's folder, <root>\update\staging
    std::string backup;     // <root>\update\backup
    unique_file log;        // game\logs\update.log, appended
    int headless = 0;
    HWND window = nullptr, status = nullptr, bar = nullptr, note = nullptr;
    char error[1200] = {};
    unsigned long wait_pid = 0;
    int jobs = 0;
    int entry_count = 0;
    std::string entries[k_max_entries];   // swapped names, in swap order
    bool entry_had[k_max_entries] = {};   // the install had an entry of that name
    double offset = 0, scale = 0;
};
update_state U;

// The journal of an update under way, update\backup\unfinished: written once
// the key files are backed up, it names every top-level entry before the
// swap changes it ("old <name>" when the install has an entry of that name,
// which goes to backup\root, "new <name>" when it has none) and is removed
// once the update has installed, flushed to the device, or has been rolled
// back completely. A run killed in between leaves it; the next run, or the
// next start of the installed program, puts the previous version back from
// it first.
// The journal's format and checks are update_journal.cpp's.
upd_journal g_journal;           // the journal while this run keeps one, or the one being applied
bool g_journal_on = false;
bool g_rollback_incomplete = false;
bool g_own_file_put_back = false;   // the running program's own file was replaced by the rollback

const bugrep_names& names() {
    static bugrep_names n;
    static bool have = false;
    if (!have) {
        bugrep_names_from_env(&n);
        have = true;
    }
    return n;
}

std::string redacted(const char* text) { return bugrep_redact(text, names()); }

std::string backup_root() { return path_join(U.backup, "root"); }
std::string backup_game() { return path_join(U.backup, "game"); }
std::string journal_path() { return path_join(U.backup, "unfinished"); }

bool move_plain(const std::string& from, const std::string& to) {
    return MoveFileExW(u2w(from).c_str(), u2w(to).c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

// Windows refuses to move a file over a read-only one: the file about to be
// replaced (its copy is in the backup, or it is the copy being undone)
// loses the attribute first. What arrives keeps its own attributes.
void allow_replace(const std::string& file) {
    std::wstring w = u2w(file);
    DWORD a = GetFileAttributesW(w.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY) && (a & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(w.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
}

std::string own_program() {
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    return n > 0 && n < 32768 ? w2u(buf) : std::string();
}

// Test runs name a step in GRIMHOLLOW_TEST_UPDATE_STOP ("<step>" or
// "<step> <entry>"): the process ends itself right after that step, as a
// kill or a power cut would end it, without any of its clean-up.
void stop_after(const char* step, const std::string& name = {}) {
    static const std::string wanted = env_get("GRIMHOLLOW_TEST_UPDATE_STOP").value_or("");
    if (wanted.empty()) return;
    if (ascii_ieq(wanted, name.empty() ? std::string(step) : std::string(step) + " " + name))
        TerminateProcess(GetCurrentProcess(), 9);
}

// ---------------------------------------------------------------------------
// Log, failure text and progress

void ulog(const char* fmt, ...) GRIM_PRINTF(1, 2);
void ulog(const char* fmt, ...) {
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vfmt_cut(text, sizeof text, fmt, ap);
    va_end(ap);
    // One line of the log whatever a name or a child's text holds.
    std::string line = redacted(one_line(text).c_str());
    if (U.log) {
        SYSTEMTIME t;
        GetLocalTime(&t);
        fprintf(U.log.get(), "%02d:%02d:%02d %s\n", t.wHour, t.wMinute, t.wSecond, line.c_str());
        fflush(U.log.get());
    }
    if (U.headless) hprintf("%s\n", line.c_str());
}

void ufail(const char* fmt, ...) GRIM_PRINTF(1, 2);
void ufail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfmt_cut(U.error, sizeof U.error, fmt, ap);
    va_end(ap);
    // The reason is the second line of result.txt: it stays one line.
    copy_cut(U.error, sizeof U.error, one_line(U.error));
    ulog("error: %s", U.error);
}

void post_to_window(const std::string& line) {
    char* copy = new char[line.size() + 1];
    memcpy(copy, line.c_str(), line.size() + 1);
    if (!U.window || !PostMessageW(U.window, MSG_LINE, 0, reinterpret_cast<LPARAM>(copy))) delete[] copy;
}

void apply_progress(double value, const char* text) {
    if (U.headless)
        hprintf("[%3d%%] %s\n", static_cast<int>(value * 100 + 0.5), text);
    else
        post_to_window(xprintf("progress %.3f %s", value, one_line(text).c_str()));
}

// One line of a child's output (the new setup, or the installed program's
// --check): into the log, and its progress onto this run's bar.
void apply_line(const char* line) {
    const char* text = line;
    double value = parse_line(line, &text);
    if (U.log) {
        fprintf(U.log.get(), "  setup: %s\n", redacted(one_line(line).c_str()).c_str());
        fflush(U.log.get());
    }
    if (value >= 0)
        apply_progress(value * U.scale + U.offset, text);
    else if (U.headless)
        hprintf("%s\n", line);
}

// ---------------------------------------------------------------------------
// Journal of an update under way

int journal_write() {
    if (write_atomic(journal_path(), upd_journal_text(g_journal)) == 0) return 0;
    ulog("warning: could not write update\\backup\\unfinished");
    return -1;
}

std::vector<std::string> name_list(const std::string& names) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (size_t nl; (nl = names.find('\n', pos)) != std::string::npos; pos = nl + 1)
        out.push_back(names.substr(pos, nl - pos));
    return out;
}

// The release's names (the only ones the entry lines may carry) and the
// sums of the game's key files, backed up just before.
int journal_start(std::vector<upd_sum> game_sums) {
    g_journal = upd_journal{};
    for (const std::string& n : name_list(inst_release_names(U.staging.c_str())))
        if (upd_top_name_ok(n)) {
            g_journal.release.push_back(n);
            if (path_exists(path_join(U.root, n))) g_journal.present.push_back(n);
        }
    g_journal.sums = std::move(game_sums);
    g_journal_on = true;
    g_rollback_incomplete = false;
    return journal_write();
}

int journal_add(bool old_entry, const std::string& name) {
    if (!g_journal_on) return 0;
    g_journal.entries.push_back({old_entry, name});
    return journal_write();
}

int journal_add_sum(const upd_sum& sum) {
    if (!g_journal_on) return 0;
    g_journal.sums.push_back(sum);
    return journal_write();
}

// Called when this run has installed or rolled back: the journal goes,
// unless part of the rollback failed (the next run then tries again).
void journal_end() {
    if (!g_journal_on) return;
    g_journal_on = false;
    if (!g_rollback_incomplete) delete_u(journal_path());
}

// ---------------------------------------------------------------------------
// Programs that hold a file of the install

}  // namespace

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

namespace {

// Waits, as for the game, up to 120 seconds for each program that runs from
// `path`, saying which one; true when none is left.
bool wait_for_holders(const std::string& path, const std::string& name) {
    for (const inst_holder& h : inst_holders_of(path)) {
        ulog("waiting for %s (pid %lu) to close: it holds %s", path_base(h.image).c_str(), h.pid, name.c_str());
        apply_progress(0.03, "Waiting for a program of the install to close");
        if (HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, h.pid)) {
            DWORD w = WaitForSingleObject(p, 120000);
            CloseHandle(p);
            if (w != WAIT_OBJECT_0) {
                ulog("warning: %s (pid %lu) did not close", path_base(h.image).c_str(), h.pid);
                return false;
            }
        }
    }
    return true;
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

// Removes the in-use files of update\ that no program runs from any more.
void remove_in_use_files(const std::string& root) {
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

// Whether the backup `saved` (rel below update\backup) may replace the live
// file: only a backup that is still what was recorded when it was made. A
// damaged one, or one without a record while the live file is there, stays
// where it is and the live file is kept, with a word in the log.
bool backup_usable(const std::string& rel, const std::string& saved, const std::string& live) {
    switch (upd_backup_check(g_journal, rel, saved)) {
    case 1:
        return true;
    case 0:
        ulog("warning: the backup update\\backup\\%s is damaged (not the size and SHA-256 recorded when it was made): "
             "the current file stays",
             rel.c_str());
        return false;
    default:
        // A journal of an earlier version records no backups: they were
        // whole when it was written (each one is copied, then moved into
        // its name), as they were always trusted. A journal of this
        // version records each before it can be needed.
        if (!path_exists(live) || (g_journal.release.empty() && g_journal.sums.empty())) return true;
        ulog("note: the backup update\\backup\\%s was not recorded when it was made, so it cannot be checked: the "
             "current file stays",
             rel.c_str());
        return false;
    }
}

void restore_game() {
    for (const char* rel : k_game_files) {
        std::string saved = path_join(backup_game(), rel);
        if (!path_exists(saved)) continue;
        std::string live = path_join(U.game, rel);
        char a[65] = {}, b[65] = {};
        if (sha256_file(saved, a) == 0 && sha256_file(live, b) == 0 && strcmp(a, b) == 0) continue;
        if (!backup_usable(std::string("game\\") + rel, saved, live)) continue;
        std::string part = live + ".restore";
        mkdir_p(path_dir(live));
        allow_replace(live);
        if (copy_file_u(saved, part) == 0 && move_durable(part, live, 40) == 0) {
            ulog("restored game\\%s", rel);
        } else {
            delete_u(part);
            g_rollback_incomplete = true;
            ulog("warning: could not restore game\\%s", rel);
        }
    }
}

bool same_file(const std::string& a, const std::string& b) {
    char ha[65] = {}, hb[65] = {};
    return sha256_file(a, ha) == 0 && sha256_file(b, hb) == 0 && strcmp(ha, hb) == 0;
}

// The swapped-in entry `live` leaves the install: back into the staging
// folder when that lacks it (so that the same staging can be applied
// again), else removed. True when it is gone.
bool take_back(const std::string& live, const std::string& name) {
    std::string staged = path_join(U.staging, name);
    bool staging_ok = path_is_dir(U.staging) && inst_link_below(U.root, "update\\staging").empty();
    for (int attempt = 0; attempt < 2 && path_exists(live); attempt++) {
        if (attempt > 0 && !wait_for_holders(live, name)) break;
        if (!staging_ok || path_exists(staged) || !move_plain(live, staged)) rm_rf(live);
    }
    return !path_exists(live);
}

// The old file saved in backup\root replaces the live one in one move, so
// the name always holds a whole file. The running program's own file
// cannot be replaced, only renamed: it goes to update\ first.
bool put_back_file(const std::string& saved, const std::string& live, const std::string& name) {
    if (path_exists(live) && same_file(saved, live)) {
        delete_u(saved);
        return true;
    }
    std::string self = own_program();
    if (!self.empty() && inst_path_eq(self.c_str(), live.c_str())) {
        std::string aside = path_join(path_join(U.root, "update"), xprintf("%s.%lu.in-use", name.c_str(),
                                                                         GetCurrentProcessId()));
        if (!move_plain(live, aside)) return false;
        g_own_file_put_back = true;
    }
    allow_replace(live);
    if (move_replace(saved, live, 4) == 0) return true;
    return wait_for_holders(live, name) && move_replace(saved, live, 8) == 0;
}

// Undoes one swapped entry: `had` when the install had an entry of that
// name before (it waits in backup\root, unless it was never moved or
// copied aside, or is back already). Safe to repeat after a stop at any
// point. False when something could not be put back.
bool undo_entry(bool had, const std::string& name) {
    std::string live = path_join(U.root, name);
    std::string saved = path_join(backup_root(), name);
    delete_u(live + ".new");   // a copy that was on its way in
    if (!had) {
        if (take_back(live, name)) {
            ulog("took out %s (new in that release)", name.c_str());
            return true;
        }
        ulog("warning: could not take out %s (new in that release)", name.c_str());
        return false;
    }
    delete_u(saved + ".part");
    if (!path_exists(saved)) return true;   // the install's own entry never left
    bool back;
    const bool file = !path_is_dir(saved) && !path_is_dir(live);
    if (file && !backup_usable("root\\" + name, saved, live)) return true;   // said so; the current one stays
    if (file)
        back = put_back_file(saved, live, name);
    else
        back = (!path_exists(live) || take_back(live, name)) && move_plain(saved, live);
    if (back) {
        ulog("put back %s", name.c_str());
        return true;
    }
    ulog("warning: could not put back %s", name.c_str());
    return false;
}

void unswap_root() {
    for (int i = U.entry_count - 1; i >= 0; i--)
        if (!undo_entry(U.entry_had[i], U.entries[i])) g_rollback_incomplete = true;
    for (int i = 0; i < U.entry_count; i++) U.entries[i].clear();
    U.entry_count = 0;
}

// The records that a run stopped after its last steps may have changed: the
// install manifest forgets the names that left with the rollback, and the
// Installed-apps entry shows the version that is back.
void restore_records() {
    if (path_exists(path_join(U.root, ".grimhollow-install"))) inst_write_manifest(U.root, U.root);
    auto text = read_all(path_join(path_join(U.root, "setup"), "expected.json"));
    json_doc m = text ? json_parse(text->c_str()) : nullptr;
    if (const char* v = m ? json_str(m.get(), "version") : nullptr) inst_reg_refresh(U.root.c_str(), v);
}

// Puts back what a killed run left: the entries its journal names (last
// first), whatever else still waits in backup\root, and the game's key
// files. 0 when nothing was left or all of it is back; -1 when something
// could not be put back (the backup must then stay).
int undo_unfinished() {
    auto text = read_all(journal_path());
    if (!text) return 0;
    ulog("an earlier update did not finish: putting the previous version back first");
    strbuf had;
    names_read(path_join(U.root, ".grimhollow-install"), &had);
    std::vector<std::string> bad;
    upd_journal j;
    if (upd_journal_parse(*text, name_list(inst_release_names(U.staging.c_str())), name_list(had.c_str()), &j, &bad) >
        0) {
        // Lines no update of this install writes are never applied; the
        // journal as it was is set aside beside it for a report.
        for (const std::string& line : bad)
            ulog("note: ignored a line of update\\backup\\unfinished that names no top-level release entry: %s",
                 line.c_str());
        if (write_atomic(journal_path() + ".set-aside", *text) == 0)
            ulog("note: that journal is kept as update\\backup\\unfinished.set-aside");
    }
    g_journal = j;
    std::vector<std::pair<bool, std::string>> lines;
    for (const upd_entry& e : j.entries) lines.emplace_back(e.had, e.name);
    bool ok = true;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (!undo_entry(it->first, it->second)) ok = false;
    // Entries in backup\root that the journal does not name (an updater
    // that moved them aside before writing the line): back where nothing
    // stands in their place.
    std::vector<dir_entry> saved;
    list_dir(backup_root(), saved);
    for (const dir_entry& e : saved) {
        bool listed = false;
        for (const auto& [old_line, n] : lines) listed = listed || (old_line && inst_path_eq(n.c_str(), e.name.c_str()));
        if (listed || !upd_top_name_ok(e.name)) continue;
        std::string live = path_join(U.root, e.name);
        if (!path_exists(live) && move_plain(path_join(backup_root(), e.name), live)) {
            ulog("put back %s", e.name.c_str());
        } else if (!path_exists(live)) {
            ok = false;
            ulog("warning: could not put back %s", e.name.c_str());
        }
    }
    g_rollback_incomplete = false;
    restore_game();
    if (g_rollback_incomplete) ok = false;
    g_rollback_incomplete = false;
    if (!ok) return -1;
    restore_records();
    delete_u(journal_path());
    return 0;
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

// The first link among update\backup and its root and game folders, as a
// path relative to the install; empty when there is none.
std::string backup_link() {
    for (const char* rel : {"update\\backup\\root", "update\\backup\\game"}) {
        std::string link = inst_link_below(U.root, rel);
        if (!link.empty()) return link;
    }
    // Below a real update\backup too: nothing of it is moved, read or
    // removed through a link.
    if (!inst_link_below(U.root, "update\\backup").empty() || !path_is_dir(U.backup)) return {};
    return link_inside(U.backup, "update\\backup");
}

// One mutex per install, held while an update of it runs: the installed
// program leaves a journal alone while its update is alive, and a killed
// update releases it.
HANDLE update_mutex(const std::string& root) {
    std::string norm = lock_key(root);   // every spelling of the folder
    uint64_t h = 1469598103934665603ull;
    for (char c : norm) {
        h ^= static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        h *= 1099511628211ull;
    }
    return CreateMutexW(nullptr, FALSE, u2w(xprintf("Local\\GRIMHOLLOW-update-%016llx",
                                                  static_cast<unsigned long long>(h))).c_str());
}

// ---------------------------------------------------------------------------
// The steps

// The old file as a whole copy in backup\root (through "<name>.part").
bool copy_aside(const std::string& live, const std::string& saved) {
    std::string part = saved + ".part";
    if (copy_file_durable(live, part) == 0 && move_durable(part, saved, 20) == 0) return true;
    delete_u(part);
    return false;
}

// One top-level entry of the staged release into the install. Named in the
// journal first. A folder is moved whole (aside, then in); a file arrives as
// a whole copy under "<name>.new" beside it and replaces the old one in one
// move, after the old one was copied to backup\root: the name never holds a
// partial file and never goes missing.
int swap_entry(const dir_entry& e) {
    const std::string& name = e.name;
    if (U.entry_count == k_max_entries) {
        ufail("the release has too many top-level entries");
        return -1;
    }
    std::string live = path_join(U.root, name);
    std::string staged = path_join(U.staging, name);
    const bool had = path_exists(live) != 0;
    const bool whole_moves = e.is_dir || path_is_dir(live);
    if (journal_add(had, name) != 0) {
        ufail("cannot write update\\backup\\unfinished");
        return -1;
    }
    U.entries[U.entry_count] = name;
    U.entry_had[U.entry_count++] = had;
    stop_after("journal", name);
    if (had) {
        wait_for_holders(live, name);
        if (!(whole_moves ? move_plain(live, path_join(backup_root(), name))
                          : copy_aside(live, path_join(backup_root(), name)))) {
            ufail("cannot move %s aside (is a file of it open?)", name.c_str());
            return -1;
        }
        // The copy's size and SHA-256, so that only this copy is ever put
        // back: it must be the live file's.
        upd_sum saved, now;
        if (!whole_moves &&
            (upd_sum_file(path_join(backup_root(), name), "root\\" + name, &saved) != 0 ||
             upd_sum_file(live, "root\\" + name, &now) != 0 || saved.size != now.size || saved.sha != now.sha ||
             journal_add_sum(saved) != 0)) {
            ufail("cannot back up %s (the copy in update\\backup\\root is not the file)", name.c_str());
            return -1;
        }
        stop_after("aside", name);
    }
    bool ok;
    unsigned long err = 0;
    if (e.is_dir) {
        ok = move_plain(staged, live);
        if (!ok) err = GetLastError();
    } else {
        std::string tmp = live + ".new";
        ok = copy_file_durable(staged, tmp) == 0;
        if (!ok) err = GetLastError();
        stop_after("copied", name);
        if (ok) allow_replace(live);
        if (ok && move_durable(tmp, live, 20) != 0) {
            ok = false;
            err = GetLastError();
        }
        if (!ok) delete_u(tmp);
    }
    if (!ok) {
        ufail("cannot put the new %s in place (error %lu)", name.c_str(), err);
        return -1;
    }
    stop_after("placed", name);
    return 0;
}

int swap_root() {
    if (mkdir_p(backup_root()) != 0) {
        ufail("cannot create the backup folder");
        return -1;
    }
    std::vector<dir_entry> listing;
    if (list_dir(U.staging, listing) != 0 || listing.empty()) {
        ufail("the unpacked release is empty");
        return -1;
    }
    const std::vector<std::string> players = inst_manifest_before(U.root);
    for (const dir_entry& e : listing) {
        if (!inst_is_release_name(U.staging.c_str(), e.name.c_str())) continue;
        for (const std::string& p : players)
            if (inst_path_eq(p.c_str(), e.name.c_str())) {
                ufail("%s in the install folder is not GRIMHOLLOW's, and the new release has an entry of that name: "
                      "move it elsewhere, then update again",
                      e.name.c_str());
                return -1;
            }
        if (!upd_top_name_ok(e.name)) {
            ufail("the release has a top-level entry that Windows cannot use (%s)", e.name.c_str());
            return -1;
        }
        if (swap_entry(e) != 0) return -1;
    }
    // Only a release that is whole in the install counts as installed.
    for (int i = 0; i < U.entry_count; i++) {
        if (!path_exists(path_join(U.root, U.entries[i]))) {
            ufail("the new %s is missing from the install after the swap", U.entries[i].c_str());
            return -1;
        }
    }
    ulog("release files swapped in (%d entries; the old ones in update\\backup\\root)", U.entry_count);
    return 0;
}

// Pushes every file below path (links are not followed) to the device;
// false when any could not be.
bool flush_tree(const std::string& path) {
    if (path_is_link(path)) return true;
    if (!path_is_dir(path)) return path_sync(path) == 0;
    bool ok = true;
    std::vector<dir_entry> list;
    list_dir(path, list);
    for (const dir_entry& e : list) ok = flush_tree(path_join(path, e.name)) && ok;
    return path_sync(path) == 0 && ok;
}

// The swapped-in entries on the device before the journal goes: after a
// power cut the install is then the new release whole, or the journal is
// still there to put the old one back.
void flush_swapped() {
    for (int i = 0; i < U.entry_count; i++)
        if (!flush_tree(path_join(U.root, U.entries[i])))
            ulog("warning: could not flush %s to the device", U.entries[i].c_str());
}

// The newly installed program's own readiness answer: its exit code, 1 when
// it did not end in time, -1 when it could not be started.
int check_installed() {
    strbuf cmd;
    arg_add(&cmd, path_join(U.root, "GRIMHOLLOW.exe").c_str());
    arg_add(&cmd, "--check");
    child_proc check;
    if (child_start(&check, cmd.c_str(), U.root.c_str(), nullptr, nullptr, CHILD_ENV_KEEP, nullptr, 1) != 0) return -1;
    stop_after("check-started");
    pump(&check, apply_line);
    int code = 1;
    if (child_wait(&check, 120000, &code) != 0) {
        child_kill(&check);
        code = 1;
    }
    return code;
}

// Step 2's clearing of the old backup, after what a killed run left was put
// back. A link at update\backup itself is removed as a link (what it points
// to is not this install's); a link inside a real update\backup may hide the
// previous version's files, so the update stops there.
int clear_old_backup() {
    std::string link = backup_link();
    if (!link.empty() && !ascii_ieq(link, "update\\backup") && !ascii_ieq(link, "update")) {
        ufail("%s is a link; remove it, then try again (update\\backup keeps the previous files)", link.c_str());
        return -1;
    }
    if (!link.empty())
        ulog("note: update\\backup holds a link; what it points to is neither read nor changed");
    else if (undo_unfinished() != 0) {
        ufail("an earlier update did not finish and could not be undone (update\\backup keeps the previous files)");
        return -1;
    }
    rm_rf(U.backup);
    if (path_exists(U.backup)) {
        ufail("cannot clear the old backup in update\\backup");
        return -1;
    }
    stop_after("backup-cleared");
    return 0;
}

int run_new_setup() {
    strbuf cmd;
    arg_add(&cmd, S.setup_exe.c_str());
    for (const char* a : {"--update", "--out"}) arg_add(&cmd, a);
    arg_add(&cmd, U.game.c_str());
    arg_add(&cmd, "--cache");
    arg_add(&cmd, S.cache_dir.c_str());
    add_toolchain_jobs(&cmd, S.toolchain, U.jobs);
    ulog("running the new release's setup (--update)");
    U.offset = 0.05;
    U.scale = 0.85;
    S.last_error[0] = '\0';
    if (child_start(&S.child, cmd.c_str(), S.root_dir.c_str(), nullptr, nullptr, CHILD_ENV_KEEP, nullptr, 1) != 0) {
        ufail("the new release's setup could not be started");
        return -1;
    }
    stop_after("setup-started");
    pump(&S.child, apply_line);
    int code = 1;
    if (child_wait(&S.child, CHILD_INFINITE, &code) != 0) code = 1;
    child_close(&S.child);
    ulog("setup exit code %lu", static_cast<unsigned long>(code));
    if (code != 0) {
        restore_game();
        ufail("the new version could not be built: %s", S.last_error[0] ? S.last_error : "see game\\logs\\setup.log");
        return -1;
    }
    stop_after("setup-done");
    return 0;
}

int apply_steps() {
    if (U.wait_pid) {
        apply_progress(0.01, "Waiting for the game to close");
        if (HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, U.wait_pid)) {
            DWORD w = WaitForSingleObject(h, 120000);
            CloseHandle(h);
            if (w != WAIT_OBJECT_0) {
                ufail("the game did not close; close it and try again");
                return -1;
            }
        }
        ulog("the game (pid %lu) has closed", U.wait_pid);
    }

    apply_progress(0.03, "Backing up the installed version");
    if (clear_old_backup() != 0) return -1;
    std::vector<upd_sum> sums;
    for (const char* rel : k_game_files) {
        std::string live = path_join(U.game, rel);
        if (!path_exists(live)) continue;
        std::string saved = path_join(backup_game(), rel);
        // On the device before the journal says the backup exists, and
        // recorded by its size and SHA-256, checked against the live file.
        upd_sum copy, now;
        if (mkdir_p(path_dir(saved)) != 0 || copy_file_durable(live, saved) != 0 ||
            upd_sum_file(saved, std::string("game\\") + rel, &copy) != 0 ||
            upd_sum_file(live, copy.rel, &now) != 0 || copy.size != now.size || copy.sha != now.sha) {
            ufail("cannot back up game\\%s", rel);
            return -1;
        }
        sums.push_back(copy);
    }
    stop_after("game-backed-up");
    // From here on the install changes: a killed run is undone by the next
    // one, or by the next start of the installed program.
    if (journal_start(std::move(sums)) != 0) {
        ufail("cannot write update\\backup\\unfinished");
        return -1;
    }
    stop_after("journal-started");
    if (run_new_setup() != 0) return -1;

    apply_progress(0.92, "Installing the new release's files");
    if (swap_root() != 0) {
        unswap_root();
        restore_game();
        return -1;
    }
    stop_after("swapped");
    apply_progress(0.96, "Checking the installed version");
    int check = check_installed();
    if (check != 0) {
        const std::string blocked =
            check == -1 ? blocked_text(path_join(U.root, "GRIMHOLLOW.exe"), static_cast<long>(child_start_code())) : "";
        if (!blocked.empty())
            ufail("%s", blocked.c_str());
        else
            ufail("the installed version does not start (GRIMHOLLOW.exe --check: %d)", check);
        unswap_root();
        restore_game();
        return -1;
    }
    stop_after("checked");
    flush_swapped();
    stop_after("flushed");
    for (int i = 0; i < U.entry_count; i++) inst_manifest_add(U.root, U.entries[i].c_str());
    if (inst_reg_refresh(U.root.c_str(), S.version.c_str()) == 1) ulog("Installed apps: GRIMHOLLOW %s", S.version.c_str());
    stop_after("registered");
    return 0;
}

int run_steps() {
    int rc = apply_steps();
    journal_end();
    if (rc == 0) stop_after("journal-removed");
    return rc;
}

void fs_warning_to_log(const char* text) { ulog("warning: %s", text); }

// ---------------------------------------------------------------------------
// Progress window

constexpr int k_client_w = 500, k_client_h = 96;
constexpr DWORD k_window_style = WS_CAPTION | WS_MINIMIZEBOX;

int scaled(int v) { return MulDiv(v, S.dpi, 96); }

void place_children() {
    struct spot {
        HWND c;
        int x, y, w, h;
    } spots[] = {{U.note, 16, 12, 468, 20}, {U.status, 16, 38, 468, 20}, {U.bar, 16, 64, 468, 16}};
    for (const spot& s : spots) {
        if (!s.c) continue;
        SetWindowPos(s.c, nullptr, scaled(s.x), scaled(s.y), scaled(s.w), scaled(s.h), SWP_NOZORDER | SWP_NOACTIVATE);
        SendMessageW(s.c, WM_SETFONT, reinterpret_cast<WPARAM>(S.theme.body_font), TRUE);
    }
}

DWORD WINAPI apply_thread(void*) {
    int rc = run_steps();
    PostMessageW(U.window, MSG_APPLY_DONE, rc == 0 ? 1 : 0, 0);
    return 0;
}

LRESULT CALLBACK apply_wndproc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_ERASEBKGND: {
        RECT r;
        GetClientRect(w, &r);
        FillRect(reinterpret_cast<HDC>(wp), &r, S.theme.bg_brush);
        return 1;
    }
    case WM_CTLCOLORSTATIC: {
        HDC dc = reinterpret_cast<HDC>(wp);
        SetTextColor(dc, S.theme.colors[UI_TEXT]);
        SetBkColor(dc, S.theme.colors[UI_BG]);
        return reinterpret_cast<LRESULT>(S.theme.bg_brush);
    }
    case WM_DPICHANGED: {
        S.dpi = HIWORD(wp);
        make_theme();
        if (const RECT* r = reinterpret_cast<const RECT*>(lp))
            SetWindowPos(w, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
        place_children();
        InvalidateRect(w, nullptr, TRUE);
        return 0;
    }
    case WM_SETTINGCHANGE:
    case WM_SYSCOLORCHANGE:
        // High contrast switched, or its colours changed: the same colours
        // as the installer window's.
        if (ui_follow_system_colours(msg, wp)) {
            ui_window_dark(w, S.theme.dark);
            place_children();
            RedrawWindow(w, nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE | RDW_ALLCHILDREN);
        }
        break;
    case WM_CLOSE:
        return 0;   // the update cannot be closed halfway
    case MSG_LINE: {
        char* line = reinterpret_cast<char*>(lp);
        const char* text = line;
        double value = parse_line(line, &text);
        if (value >= 0) {
            SendMessageW(U.bar, PBM_SETPOS, static_cast<WPARAM>(value * 1000), 0);
            SetWindowTextW(U.status, u2w(text).c_str());
        }
        delete[] line;
        return 0;
    }
    case MSG_APPLY_DONE:
        PostQuitMessage(wp ? 0 : 1);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

// Runs the steps on a worker thread behind the progress window: 0 when the
// update installed.
int run_window_mode() {
    INITCOMMONCONTROLSEX icc{};
    icc.dwSize = sizeof icc;
    icc.dwICC = ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS;
    InitCommonControlsEx(&icc);
    S.dark = ui_system_dark();
    ui_app_dark(S.dark);

    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = apply_wndproc;
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hIcon = LoadIconW(inst, MAKEINTRESOURCEW(1));
    wc.lpszClassName = L"GrimhollowUpdate";
    RegisterClassExW(&wc);

    std::wstring title = u2w(xprintf("Updating GRIMHOLLOW to %s", S.version.c_str()));
    if (title.size() > 127) title.resize(127);
    U.window = CreateWindowExW(0, L"GrimhollowUpdate", title.c_str(), k_window_style, CW_USEDEFAULT, CW_USEDEFAULT, 500,
                               140, nullptr, nullptr, inst, nullptr);
    if (!U.window) {
        // No window can be shown: the update still runs, on this thread.
        return run_steps();
    }
    S.dpi = ui_dpi_for(U.window);
    make_theme();
    ui_window_dark(U.window, S.theme.dark);
    RECT r{0, 0, scaled(k_client_w), scaled(k_client_h)};
    AdjustWindowRectEx(&r, k_window_style, FALSE, 0);
    SetWindowPos(U.window, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

    auto child = [&](const wchar_t* cls, DWORD style, const char* text) {
        return CreateWindowExW(0, cls, u2w(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, U.window, nullptr,
                               inst, nullptr);
    };
    U.note = child(L"STATIC", SS_NOPREFIX,
                   "Your saves and settings are kept. If anything fails, this version stays installed.");
    U.status = child(L"STATIC", SS_NOPREFIX | SS_LEFTNOWORDWRAP, "Starting");
    U.bar = child(PROGRESS_CLASSW, 0, "");
    SendMessageW(U.bar, PBM_SETRANGE32, 0, 1000);
    place_children();

    ShowWindow(U.window, SW_SHOW);
    UpdateWindow(U.window);
    int result = 1;
    HANDLE worker = CreateThread(nullptr, 0, apply_thread, nullptr, 0, nullptr);
    if (!worker) {
        result = run_steps();
    } else {
        MSG m;
        int quit = 1;
        for (;;) {
            BOOL got = GetMessageW(&m, nullptr, 0, 0);
            if (got == -1) break;
            if (got == 0) {
                quit = static_cast<int>(m.wParam);
                break;
            }
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
        WaitForSingleObject(worker, INFINITE);
        CloseHandle(worker);
        result = quit == 0 ? 0 : -1;
    }
    DestroyWindow(U.window);
    U.window = nullptr;
    ui_theme_free(&S.theme);
    return result;
}

int message_box(const std::string& text, UINT icon) {
    return MessageBoxW(nullptr, u2w(text).c_str(), L"GRIMHOLLOW", MB_OK | icon);
}

void open_log() {
    std::string logs = path_join(U.game, "logs");
    mkdir_p(logs);
    U.log.reset(ufopen(path_join(logs, "update.log"), "ab"));
}

// The staged release's version, read again once its setup folder is back.
void reread_version() {
    if (!S.version.empty()) return;
    auto text = read_all(path_join(path_join(U.staging, "setup"), "expected.json"));
    json_doc m = text ? json_parse(text->c_str()) : nullptr;
    if (const char* v = m ? json_str(m.get(), "version") : nullptr) S.version = v;
}

}  // namespace

int update_recover_at_start(const std::string& root) {
    U = update_state{};
    U.root = root;
    U.game = path_join(U.root, "game");
    U.backup = path_join(path_join(U.root, "update"), "backup");
    U.staging = path_join(path_join(U.root, "update"), "staging");
    remove_in_use_files(U.root);
    if (!path_exists(journal_path()) || !backup_link().empty()) return 0;
    HANDLE mutex = update_mutex(U.root);
    if (mutex && WaitForSingleObject(mutex, 0) == WAIT_TIMEOUT) {
        CloseHandle(mutex);   // an update of this install is running: its journal is alive
        return 0;
    }
    fs_set_warning_sink(fs_warning_to_log);
    open_log();
    ulog("GRIMHOLLOW.exe: an update did not finish; the previous version goes back before anything else runs");
    g_own_file_put_back = false;
    int rc = undo_unfinished();
    ulog(rc == 0 ? "the previous version is back" : "warning: the previous version could not be put back completely");
    U.log.reset();
    if (mutex) {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
    fs_set_warning_sink(nullptr);
    return rc != 0 ? -1 : g_own_file_put_back ? 1 : 0;
}

int apply_update_main(const update_options& o) {
    U = update_state{};
    U.jobs = o.jobs;
    U.headless = o.headless;
    U.wait_pid = o.wait_pid;
    if (o.root.empty()) {
        if (U.headless) hprintf("--apply-update needs --root <install folder>\n");
        return 2;
    }
    U.root = o.root;
    U.game = path_join(U.root, "game");
    U.backup = path_join(path_join(U.root, "update"), "backup");
    U.staging = S.root_dir;
    // The install's run lock: handed down by the installer that started this
    // updater (its inherited handle keeps it held should the installer end
    // first); a direct start waits for another run of the install.
    run_lock lock;
    if (inst_lock_for_mode(U.root, &lock, U.headless) != 0) return 1;
    fs_set_warning_sink(fs_warning_to_log);
    std::string expected_staging = path_join(path_join(U.root, "update"), "staging");
    // A link at update or update\staging would put the staged release
    // outside the install: that is not a staging folder of this install.
    const bool here = inst_path_eq(expected_staging.c_str(), U.staging.c_str()) &&
                      path_exists(path_join(U.game, "build.json")) &&
                      inst_link_below(U.root, "update\\staging").empty();
    HANDLE mutex = here ? update_mutex(U.root) : nullptr;
    if (mutex && WaitForSingleObject(mutex, 0) == WAIT_TIMEOUT) {
        if (U.headless) hprintf("--apply-update: another update of this install is under way\n");
        else message_box("Another update of this GRIMHOLLOW install is under way.", MB_ICONERROR);
        return 2;
    }
    if (here) remove_in_use_files(U.root);
    // A run killed during the swap may have taken entries (the setup folder
    // among them) out of this staging folder: the previous version goes back
    // first, which gives them back.
    if (here && path_exists(journal_path()) && backup_link().empty()) {
        open_log();
        if (undo_unfinished() == 0) reread_version();
    }
    if (!here || !path_exists(S.setup_exe) || S.version.empty()) {
        if (U.headless)
            hprintf("--apply-update: this is not an unpacked release in <install>\\update\\staging\n");
        else
            message_box("This update cannot be applied from here.", MB_ICONERROR);
        return 2;
    }
    if (S.toolchain.empty()) {
        std::string shipped = path_join(path_join(U.root, "setup"), "toolchain.zip");
        if (path_exists(shipped) && !path_is_dir(shipped)) S.toolchain = shipped;
    }
    if (!U.log) open_log();
    ulog("GRIMHOLLOW.exe --apply-update: installing GRIMHOLLOW %s", S.version.c_str());

    int rc = U.headless ? run_steps() : run_window_mode();
    bool ok = rc == 0;

    const std::string version = one_line(S.version);
    std::string result = ok ? xprintf("ok %s\n", version.c_str()) : xprintf("failed %s\n%s\n", version.c_str(), U.error);
    std::string result_file = path_join(path_join(U.root, "update"), "result.txt");
    if (write_atomic(result_file, redacted(result.c_str())) != 0) ulog("warning: could not write update\\result.txt");
    if (ok)
        ulog("updated to GRIMHOLLOW %s", S.version.c_str());
    else
        ulog("the update did not install (%s); the previous version stays", U.error);
    if (!U.headless && !ok)
        message_box(xprintf("The update to GRIMHOLLOW %s did not install:\n\n%s\n\nThe previous version is still "
                            "installed and starts now (game\\logs\\update.log has the details).",
                            S.version.c_str(), U.error),
                    MB_ICONWARNING);
    U.log.reset();
    S.game_dir = U.game;
    if (mutex) {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }

    if (!o.no_launch && launch_game() != 0) {
        if (U.headless) hprintf("the game could not be started\n");
        return 1;
    }
    if (U.headless) {
        if (ok)
            hprintf("update ok %s\n", S.version.c_str());
        else
            hprintf("update failed: %s\n", U.error);
    }
    return ok ? 0 : 1;
}
