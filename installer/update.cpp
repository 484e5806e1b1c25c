// Applying a staged release over an install (--apply-update, run from
// <install>\update\staging): wait for the game, back up the game's key files,
// rebuild the game with the new release's setup (--update), swap the
// release's top-level entries into the install, check that the installed
// program calls its build ready, and roll everything back when a step fails
// (the journal and the rollback are update_recover.cpp's). Writes
// update\result.txt and game\logs\update.log; shows a small progress window
// unless --headless.
#include <windows.h>
#include <commctrl.h>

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
#include "text.h"
#include "update_internal.h"

namespace {

constexpr int k_max_entries = 64;

// The folders (staging: this program's folder, <root>\update\staging) and
// the journal are the context the rollback works through.
struct update_state : upd_context {
    unique_file log;        // game\logs\update.log, appended
    int headless = 0;
    HWND window = nullptr, status = nullptr, bar = nullptr, note = nullptr;
    char error[1200] = {};
    unsigned long wait_pid = 0;
    int jobs = 0;
    int entry_count = 0;
    std::string entries[k_max_entries];   // swapped names, in swap order
    bool entry_had[k_max_entries] = {};   // the install had an entry of that name
    // The player's files in the release's folders of an install in place,
    // copied into the new release's folders once they are in.
    std::vector<std::string> players_files;
    double offset = 0, scale = 0;
};
update_state U;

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

// One line of the log whatever a name or a child's text holds.
void log_line(const char* text) {
    std::string line = redacted(one_line(text).c_str());
    if (U.log) {
        SYSTEMTIME t;
        GetLocalTime(&t);
        fprintf(U.log.get(), "%02d:%02d:%02d %s\n", t.wHour, t.wMinute, t.wSecond, line.c_str());
        fflush(U.log.get());
    }
    if (U.headless) hprintf("%s\n", line.c_str());
}

void ulog(const char* fmt, ...) GRIM_PRINTF(1, 2);
void ulog(const char* fmt, ...) {
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vfmt_cut(text, sizeof text, fmt, ap);
    va_end(ap);
    log_line(text);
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

// A fresh record for one run; the rollback's log lines and progress go
// where this run's go.
void reset_state() {
    U = update_state{};
    U.write_log = log_line;
    U.show_progress = apply_progress;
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

// This run's swapped entries leave again, last first.
void unswap_root() {
    for (int i = U.entry_count - 1; i >= 0; i--)
        if (!upd_undo_entry(U, U.entry_had[i], U.entries[i])) U.rollback_incomplete = true;
    for (int i = 0; i < U.entry_count; i++) U.entries[i].clear();
    U.entry_count = 0;
}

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
    if (upd_journal_add(U, had, name) != 0) {
        ufail("cannot write update\\backup\\unfinished");
        return -1;
    }
    U.entries[U.entry_count] = name;
    U.entry_had[U.entry_count++] = had;
    stop_after("journal", name);
    if (had) {
        upd_wait_for_holders(U, live, name);
        if (!(whole_moves ? upd_move_plain(live, path_join(U.backup_root(), name))
                          : copy_aside(live, path_join(U.backup_root(), name)))) {
            ufail("cannot move %s aside (is a file of it open?)", name.c_str());
            return -1;
        }
        // The copy's size and SHA-256, so that only this copy is ever put
        // back: it must be the live file's.
        upd_sum saved, now;
        if (!whole_moves &&
            (upd_sum_file(path_join(U.backup_root(), name), "root\\" + name, &saved) != 0 ||
             upd_sum_file(live, "root\\" + name, &now) != 0 || saved.size != now.size || saved.sha != now.sha ||
             upd_journal_add_sum(U, saved) != 0)) {
            ufail("cannot back up %s (the copy in update\\backup\\root is not the file)", name.c_str());
            return -1;
        }
        stop_after("aside", name);
    }
    bool ok;
    unsigned long err = 0;
    if (e.is_dir) {
        ok = upd_move_plain(staged, live);
        if (!ok) err = GetLastError();
    } else {
        std::string tmp = live + ".new";
        ok = copy_file_durable(staged, tmp) == 0;
        if (!ok) err = GetLastError();
        stop_after("copied", name);
        if (ok) upd_allow_replace(live);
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

// The release's own folder, installed in place, may hold the player's files
// among the release's. One that the new release would replace (its entry is
// a file, or it brings a file of that path) stops the update before
// anything changes, as an entry that was there before the install does; the
// others are kept (see keep_players_files). Links are not carried.
int check_players_files() {
    std::vector<dir_entry> listing;
    list_dir(U.staging, listing);
    const std::vector<std::string> before = inst_manifest_before(U.root);
    for (const dir_entry& e : listing) {
        if (!inst_is_release_name(U.staging.c_str(), e.name.c_str())) continue;
        std::vector<std::string> players = inst_players_files_in(U.root, e.name);
        for (const std::string& p : before)
            if (inst_path_eq(p.c_str(), e.name.c_str())) players = {e.name};
        const bool folders = e.is_dir && path_is_dir(path_join(U.root, e.name));
        for (const std::string& p : players) {
            if (!folders || ascii_ieq(p, e.name) || path_exists(path_join(U.staging, p))) {
                ufail("%s in the install folder is not GRIMHOLLOW's, and the new release has an entry of that name: "
                      "move it elsewhere, then update again",
                      p.c_str());
                return -1;
            }
            if (inst_link_kind(path_join(U.root, p)) == 0) U.players_files.push_back(p);
        }
    }
    return 0;
}

// The player's files of the old release's folders (now in backup\root),
// copied into the new release's folders. The originals stay in the backup
// until the next update, so that a rollback puts the old folders back whole.
int keep_players_files() {
    for (const std::string& p : U.players_files) {
        const std::string from = path_join(U.backup_root(), p), to = path_join(U.root, p);
        if (mkdir_p(path_dir(to)) != 0 || copy_file_durable(from, to) != 0) {
            ufail("cannot keep your %s in the new release's folder (error %lu)", p.c_str(),
                  static_cast<unsigned long>(GetLastError()));
            return -1;
        }
        ulog("kept %s (it is not the release's) in the new release's folder", p.c_str());
        stop_after("kept", p);
    }
    return 0;
}

int swap_root() {
    if (mkdir_p(U.backup_root()) != 0) {
        ufail("cannot create the backup folder");
        return -1;
    }
    std::vector<dir_entry> listing;
    if (list_dir(U.staging, listing) != 0 || listing.empty()) {
        ufail("the unpacked release is empty");
        return -1;
    }
    // (What is the player's among these names was checked before the
    // install changed: check_players_files.)
    for (const dir_entry& e : listing) {
        if (!inst_is_release_name(U.staging.c_str(), e.name.c_str())) continue;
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
    if (keep_players_files() != 0) return -1;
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
    std::string link = upd_backup_link(U);
    if (!link.empty() && !ascii_ieq(link, "update\\backup") && !ascii_ieq(link, "update")) {
        ufail("%s is a link; remove it, then try again (update\\backup keeps the previous files)", link.c_str());
        return -1;
    }
    if (!link.empty())
        ulog("note: update\\backup holds a link; what it points to is neither read nor changed");
    else if (upd_undo_unfinished(U) != 0) {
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
        upd_restore_game(U);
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
    if (clear_old_backup() != 0 || check_players_files() != 0) return -1;
    std::vector<upd_sum> sums;
    for (const char* rel : upd_game_files) {
        std::string live = path_join(U.game, rel);
        if (!path_exists(live)) continue;
        std::string saved = path_join(U.backup_game(), rel);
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
    if (upd_journal_start(U, std::move(sums)) != 0) {
        ufail("cannot write update\\backup\\unfinished");
        return -1;
    }
    stop_after("journal-started");
    if (run_new_setup() != 0) return -1;

    apply_progress(0.92, "Installing the new release's files");
    if (swap_root() != 0) {
        unswap_root();
        upd_restore_game(U);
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
        upd_restore_game(U);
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
    upd_journal_end(U);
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
    reset_state();
    U.root = root;
    U.game = path_join(U.root, "game");
    U.backup = path_join(path_join(U.root, "update"), "backup");
    U.staging = path_join(path_join(U.root, "update"), "staging");
    upd_remove_in_use_files(U.root);
    if (!path_exists(U.journal_path()) || !upd_backup_link(U).empty()) return 0;
    HANDLE mutex = update_mutex(U.root);
    if (mutex && WaitForSingleObject(mutex, 0) == WAIT_TIMEOUT) {
        CloseHandle(mutex);   // an update of this install is running: its journal is alive
        return 0;
    }
    fs_set_warning_sink(fs_warning_to_log);
    open_log();
    ulog("GRIMHOLLOW.exe: an update did not finish; the previous version goes back before anything else runs");
    int rc = upd_undo_unfinished(U);
    ulog(rc == 0 ? "the previous version is back" : "warning: the previous version could not be put back completely");
    U.log.reset();
    if (mutex) {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
    fs_set_warning_sink(nullptr);
    return rc != 0 ? -1 : U.own_file_put_back ? 1 : 0;
}

int apply_update_main(const update_options& o) {
    reset_state();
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
    if (here) upd_remove_in_use_files(U.root);
    // A run killed during the swap may have taken entries (the setup folder
    // among them) out of this staging folder: the previous version goes back
    // first, which gives them back.
    if (here && path_exists(U.journal_path()) && upd_backup_link(U).empty()) {
        open_log();
        if (upd_undo_unfinished(U) == 0) reread_version();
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