// Applying a staged release over an install (--apply-update, run from
// <install>\update\staging): wait for the game, back up the game's key files,
// rebuild the game with the new release's setup (--update), swap the
// release's top-level entries into the install, check that the installed
// program calls its build ready, and roll everything back when a step fails.
// Writes update\result.txt and game\logs\update.log; shows a small progress
// window unless --headless.
#include <windows.h>
#include <commctrl.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fs.h"
#include "installer.h"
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
    double offset = 0, scale = 0;
};
update_state U;

// The journal of an update under way, update\backup\unfinished: written once
// the key files are backed up, it lists every swapped name ("old <name>"
// when the install's entry was moved aside into backup\root, "new <name>"
// when the install had none) and is removed once the update has installed or
// has been rolled back completely. A run killed in between leaves it, and
// the next run uses it to put the previous version back before it clears
// the backup.
constexpr const char* k_journal_head = "GRIMHOLLOW update under way; the next update puts the previous version back first";
std::string g_journal;           // the journal's text while this run keeps one
bool g_journal_on = false;
bool g_rollback_incomplete = false;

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
    return MoveFileExW(u2w(from).c_str(), u2w(to).c_str(), 0) != 0;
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

void journal_write() {
    if (write_atomic(journal_path(), g_journal) != 0) ulog("warning: could not write update\\backup\\unfinished");
}

void journal_start() {
    g_journal = std::string(k_journal_head) + "\n";
    g_journal_on = true;
    g_rollback_incomplete = false;
    journal_write();
}

void journal_add(bool old_entry, const std::string& name) {
    if (!g_journal_on) return;
    g_journal += (old_entry ? "old " : "new ") + name + "\n";
    journal_write();
}

// Called when this run has installed or rolled back: the journal goes,
// unless part of the rollback failed (the next run then tries again).
void journal_end() {
    if (!g_journal_on) return;
    g_journal_on = false;
    if (!g_rollback_incomplete) delete_u(journal_path());
}

// ---------------------------------------------------------------------------
// Rollback

void restore_game() {
    for (const char* rel : k_game_files) {
        std::string saved = path_join(backup_game(), rel);
        if (!path_exists(saved)) continue;
        std::string live = path_join(U.game, rel);
        char a[65] = {}, b[65] = {};
        if (sha256_file(saved, a) == 0 && sha256_file(live, b) == 0 && strcmp(a, b) == 0) continue;
        std::string part = live + ".restore";
        mkdir_p(path_dir(live));
        if (copy_file_u(saved, part) == 0 && move_durable(part, live, 40) == 0) {
            ulog("restored game\\%s", rel);
        } else {
            delete_u(part);
            g_rollback_incomplete = true;
            ulog("warning: could not restore game\\%s", rel);
        }
    }
}

void unswap_root() {
    for (int i = U.entry_count - 1; i >= 0; i--) {
        const std::string& name = U.entries[i];
        std::string live = path_join(U.root, name);
        std::string staged = path_join(U.staging, name);
        std::string old = path_join(backup_root(), name);
        if (path_exists(live) && (path_exists(staged) || !move_plain(live, staged))) rm_rf(live);
        if (path_exists(old)) {
            if (move_plain(old, live)) {
                ulog("put back %s", name.c_str());
            } else {
                g_rollback_incomplete = true;
                ulog("warning: could not put back %s", name.c_str());
            }
        } else if (path_exists(live)) {
            g_rollback_incomplete = true;
            ulog("warning: could not take out %s (new in that release)", name.c_str());
        } else {
            ulog("took out %s (new in that release)", name.c_str());
        }
    }
    for (int i = 0; i < U.entry_count; i++) U.entries[i].clear();
    U.entry_count = 0;
}

// Puts back what a killed run left: the entries its journal names, whatever
// still waits in backup\root, and the game's key files. 0 when nothing was
// left or all of it is back; -1 when something could not be put back (the
// backup must then stay).
int undo_unfinished() {
    auto text = read_all(journal_path());
    if (!text) return 0;
    ulog("an earlier update did not finish: putting the previous version back first");
    std::vector<std::string> old_names, new_names;
    size_t pos = 0;
    while (pos < text->size()) {
        size_t nl = text->find('\n', pos);
        if (nl == std::string::npos) nl = text->size();
        std::string line = text->substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line == k_journal_head) continue;
        const bool old_line = line.compare(0, 4, "old ") == 0, new_line = line.compare(0, 4, "new ") == 0;
        std::string name = line.size() > 4 ? line.substr(4) : "";
        // Only the staged release's own top-level entries: never a path, the
        // game folder or anything else of the player's.
        if ((!old_line && !new_line) || !inst_is_release_name(U.staging.c_str(), name.c_str())) {
            ulog("note: ignored a line of update\\backup\\unfinished that names no top-level entry of this release: %s",
                 line.c_str());
            continue;
        }
        (old_line ? old_names : new_names).push_back(name);
    }
    auto listed = [](const std::vector<std::string>& list, const std::string& name) {
        for (const std::string& n : list)
            if (inst_path_eq(n.c_str(), name.c_str())) return true;
        return false;
    };
    bool ok = true;
    for (auto it = new_names.rbegin(); it != new_names.rend(); ++it) {
        std::string live = path_join(U.root, *it);
        if (!path_exists(live) || listed(old_names, *it)) continue;
        rm_rf(live);
        if (path_exists(live)) {
            ok = false;
            ulog("warning: could not take out %s (new in that release)", it->c_str());
        } else {
            ulog("took out %s (new in that release)", it->c_str());
        }
    }
    std::vector<dir_entry> saved;
    list_dir(backup_root(), saved);
    for (const dir_entry& e : saved) {
        std::string live = path_join(U.root, e.name);
        if (path_exists(live)) {
            // An install entry of that name is the new release's only when
            // the journal says the old one was moved aside.
            if (!listed(old_names, e.name)) {
                ok = false;
                ulog("warning: could not put back %s", e.name.c_str());
                continue;
            }
            rm_rf(live);
        }
        if (move_plain(path_join(backup_root(), e.name), live)) {
            ulog("put back %s", e.name.c_str());
        } else {
            ok = false;
            ulog("warning: could not put back %s", e.name.c_str());
        }
    }
    g_rollback_incomplete = false;
    restore_game();
    if (g_rollback_incomplete) ok = false;
    g_rollback_incomplete = false;
    if (!ok) return -1;
    delete_u(journal_path());
    return 0;
}

// True when update\backup, or its root or game folder, is a link.
bool backup_has_link() {
    for (const char* rel : {"update\\backup\\root", "update\\backup\\game"})
        if (!inst_link_below(U.root, rel).empty()) return true;
    return false;
}

// ---------------------------------------------------------------------------
// The steps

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
    for (const dir_entry& e : listing) {
        const std::string& name = e.name;
        if (!inst_is_release_name(U.staging.c_str(), name.c_str())) continue;
        if (U.entry_count == k_max_entries) {
            ufail("the release has too many top-level entries");
            return -1;
        }
        std::string live = path_join(U.root, name);
        std::string staged = path_join(U.staging, name);
        bool had = path_exists(live) != 0;
        if (had && !move_plain(live, path_join(backup_root(), name))) {
            ufail("cannot move %s aside (is a file of it open?)", name.c_str());
            return -1;
        }
        // Recorded before the new entry goes in, so that a rollback (or the
        // next run, through the journal) knows to take it out again.
        U.entries[U.entry_count++] = name;
        journal_add(had, name);
        // GRIMHOLLOW.exe is the running program: copied, the rest moved.
        BOOL ok = ascii_ieq(name, "GRIMHOLLOW.exe") ? CopyFileW(u2w(staged).c_str(), u2w(live).c_str(), TRUE)
                                                    : MoveFileExW(u2w(staged).c_str(), u2w(live).c_str(), 0);
        if (!ok) {
            unsigned long err = GetLastError();
            ufail("cannot put the new %s in place (error %lu)", name.c_str(), err);
            return -1;
        }
    }
    ulog("release files swapped in (%d entries; the old ones in update\\backup\\root)", U.entry_count);
    return 0;
}

// The newly installed program's own readiness answer: its exit code, 1 when
// it did not end in time, -1 when it could not be started.
int check_installed() {
    strbuf cmd;
    arg_add(&cmd, path_join(U.root, "GRIMHOLLOW.exe").c_str());
    arg_add(&cmd, "--check");
    child_proc check;
    if (child_start(&check, cmd.c_str(), U.root.c_str(), nullptr, nullptr, CHILD_ENV_KEEP, nullptr, 1) != 0) return -1;
    pump(&check, apply_line);
    int code = 1;
    if (child_wait(&check, 120000, &code) != 0) {
        child_kill(&check);
        code = 1;
    }
    return code;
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
    // What a link in the backup points at is never read, moved or cleared:
    // the link itself goes with the old backup below.
    if (backup_has_link())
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
    for (const char* rel : k_game_files) {
        std::string live = path_join(U.game, rel);
        if (!path_exists(live)) continue;
        std::string saved = path_join(backup_game(), rel);
        // On the device before the journal says the backup exists.
        if (mkdir_p(path_dir(saved)) != 0 || copy_file_durable(live, saved) != 0) {
            ufail("cannot back up game\\%s", rel);
            return -1;
        }
    }
    // From here on the game folder changes: a killed run is undone by the
    // next one.
    journal_start();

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

    apply_progress(0.92, "Installing the new release's files");
    if (swap_root() != 0) {
        unswap_root();
        restore_game();
        return -1;
    }
    apply_progress(0.96, "Checking the installed version");
    int check = check_installed();
    if (check != 0) {
        ufail("the installed version does not start (GRIMHOLLOW.exe --check: %d)", check);
        unswap_root();
        restore_game();
        return -1;
    }
    for (int i = 0; i < U.entry_count; i++) inst_manifest_add(U.root, U.entries[i].c_str());
    if (inst_reg_refresh(U.root.c_str(), S.version.c_str()) == 1) ulog("Installed apps: GRIMHOLLOW %s", S.version.c_str());
    return 0;
}

int run_steps() {
    int rc = apply_steps();
    journal_end();
    return rc;
}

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

}  // namespace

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
    std::string expected_staging = path_join(path_join(U.root, "update"), "staging");
    // A link at update or update\staging would put the staged release
    // outside the install: that is not a staging folder of this install.
    if (!inst_path_eq(expected_staging.c_str(), U.staging.c_str()) || !path_exists(path_join(U.game, "build.json")) ||
        !path_exists(S.setup_exe) || S.version.empty() || !inst_link_below(U.root, "update\\staging").empty()) {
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
    std::string logs = path_join(U.game, "logs");
    mkdir_p(logs);
    U.log.reset(ufopen(path_join(logs, "update.log"), "ab"));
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
