// The installer window's procedure and the wizard's actions: the tick boxes,
// the two pickers, Install, following the job through the worker's posted
// messages, the finish page with the optional freeing of the setup files,
// the uninstall action, and the close and cancel questions.
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
#include <objbase.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child.h"
#include "fs.h"
#include "com_ptr.h"
#include "installer.h"
#include "lock.h"
#include "text.h"

namespace {

// Shared by on_cancel and on_close, which show it instead of the stop question, or after a Yes,
// whenever S.applying_update is set.
constexpr const char* UPDATE_NOTICE =
    "The installed copy is being updated now. This cannot be stopped halfway; if anything fails, the previous "
    "version stays installed. Please wait until it has finished.";
constexpr const char* NO_DISC_TEXT = "Choose the disc image of your Duskmire disc first (.gdi, .cue or .chd).";

// Returns the id of the pressed button. MessageBoxW runs a message loop of its own, so the
// worker's posted messages are still handled while the box is open: callers must read the fields
// of S afresh afterwards.
int message(const char* text, UINT flags) {
    return MessageBoxW(S.hwnd, u2w(text).c_str(), L"GRIMHOLLOW", flags);
}

// Tests the control's own WS_VISIBLE bit, so the answer does not depend on whether the parent
// window is visible. Null counts as not shown.
bool shown(HWND c) { return c && (GetWindowLongPtrW(c, GWL_STYLE) & WS_VISIBLE) != 0; }

void set_notice(const char* text, int error) {
    S.folder_notice_error = error;
    set_text(S.folder_notice, text);
    InvalidateRect(S.folder_notice, nullptr, TRUE);
    // Its height follows its text, and a refusal may have its icon.
    if (S.page == PAGE_OPTIONS) {
        layout();
        InvalidateRect(S.hwnd, nullptr, TRUE);
    }
}

// The flag is raised before the kill, so that code that sees a child end can already tell a cancel
// from a failure. S.busy stays set; on_job_done clears it when the job reports its end.
void stop_children() {
    S.cancel.store(1);
    job_kill_all();
}

void on_next() {
    // on_command passes every notification code of ID_NEXT on to here, so the button's state is
    // checked before anything happens.
    if (!shown(S.next_button) || !IsWindowEnabled(S.next_button)) return;
    switch (S.page) {
    case PAGE_DISCLAIMER:
        S.disclaimer_accepted = 1;
        show_page(PAGE_OPTIONS);
        break;
    case PAGE_OPTIONS:
        // on_install changes the page itself, and only after its checks pass; a refusal leaves the
        // options page as it is.
        on_install();
        break;
    case PAGE_FINISH:
        finish_and_close();
        break;
    case PAGE_UNINSTALL: {
        // Asked before anything is removed; the return leaves the page open so that the user can
        // try again.
        if (game_running(UN.root)) {
            message("GRIMHOLLOW is running. Close the game first, then press Uninstall again.", MB_OK | MB_ICONINFORMATION);
            return;
        }
        // The box asks for deletion while the field says keep, hence the negation: an unticked box
        // gives keep_saves 1.
        UN.keep_saves = !is_ticked(S.delete_saves_box);
        UN.delete_cache = S.cache_size > 0 && is_ticked(S.delete_cache_box);
        HCURSOR old = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
        // Runs on the window's own thread, hence the wait cursor around it. The summary is built
        // afterwards, from what the run left behind.
        do_uninstall();
        SetCursor(old);
        set_text(S.summary_text, un_summary().c_str());
        show_page(PAGE_UNINSTALLED);
        break;
    }
    case PAGE_UNINSTALLED:
        DestroyWindow(S.hwnd);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// The stop questions. Stopping throws work away, so No (go on) is the
// default. The job may end while a question is open: its end waits until the
// answer is in, and then the page and, when the player chose to stop, a
// message say how it ended instead.

bool g_asking = false;
// The result of a job that ended while a question was open, until the
// answer is in.
std::optional<int> g_end_meanwhile;

void job_ended(int result, bool stop_was_asked);

// Asks `question` about the running job; true when the player chose to stop
// it. Freeing the setup files runs to its end and the update's hand-over is
// not stopped (a notice says so); a job that ended while the question was
// open is shown as it ended, and the window stays to show it.
bool player_stops(const char* question) {
    if (S.after_clear) return false;
    if (S.applying_update.load()) {
        message(UPDATE_NOTICE, MB_OK | MB_ICONINFORMATION);
        return false;
    }
    g_asking = true;
    const int answer = message(question, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    g_asking = false;
    if (g_end_meanwhile) {
        const int result = *g_end_meanwhile;
        g_end_meanwhile.reset();
        job_ended(result, answer == IDYES);
        return false;
    }
    if (answer != IDYES) return false;
    if (S.applying_update.load()) {
        message(UPDATE_NOTICE, MB_OK | MB_ICONINFORMATION);
        return false;
    }
    return true;
}

void on_cancel() {
    if (!S.busy) {
        DestroyWindow(S.hwnd);
        return;
    }
    if (!player_stops("Stop the setup?")) return;
    stop_children();
    set_status("Cancelled.");
}

void on_close(HWND w) {
    if (!S.busy) {
        DestroyWindow(w);
        return;
    }
    if (!player_stops("Stop the setup and close?")) return;
    stop_children();
    DestroyWindow(w);
}

// The disclaimer can be returned to only if it was part of this run, and the progress page can be
// left only once its job has ended.
void on_back() {
    if (S.page == PAGE_OPTIONS && S.show_disclaimer)
        show_page(PAGE_DISCLAIMER);
    else if (S.page == PAGE_PROGRESS && !S.busy)
        show_page(PAGE_OPTIONS);
}

void on_command(WPARAM wp, LPARAM lp) {
    const int id = LOWORD(wp);
    const int code = HIWORD(wp);
    HWND from = reinterpret_cast<HWND>(lp);
    // Enter: WM_USER, the identification query, is also the dialog
    // navigation's question for the default button (DM_GETDEFID), so its
    // answer names none and the navigation sends IDOK. It presses the
    // default button, or the push button that has the focus.
    if (id == IDOK && !from) {
        HWND b = default_button();
        if (b && shown(b) && IsWindowEnabled(b)) on_command(MAKEWPARAM(GetDlgCtrlID(b), BN_CLICKED), reinterpret_cast<LPARAM>(b));
        return;
    }
    // Esc: the dialog navigation sends IDCANCEL; it presses Cancel while
    // Cancel is there to press.
    if (id == IDCANCEL && !from) {
        if (shown(S.cancel_button) && IsWindowEnabled(S.cancel_button)) on_cancel();
        return;
    }
    if ((code == BN_CLICKED || code == BN_DOUBLECLICKED) && from && !is_push_button(from) &&
        (GetWindowLongPtrW(from, GWL_STYLE) & BS_TYPEMASK) == BS_OWNERDRAW) {
        on_click_check(from);
        return;
    }
    // An archive in the disc field cannot be kept in place.
    if (code == EN_CHANGE && id == ID_DISC_EDIT) {
        update_option_state();
        return;
    }
    if (id == ID_FOLDER_EDIT && code == EN_CHANGE && !S.folder_notice_error) {
        set_notice(inst_folder_notice(get_text(S.folder_edit)).c_str(), 0);
        return;
    }
    if (code != BN_CLICKED && id != ID_NEXT) return;
    switch (id) {
    case ID_REPORT:
        on_save_report();
        break;
    case ID_LOG_FOLDER:
        open_log_folder();
        break;
    case ID_BROWSE:
        on_browse();
        break;
    case ID_CHANGE:
        on_change_dir();
        break;
    case ID_NEXT:
        on_next();
        break;
    case ID_CANCEL:
        on_cancel();
        break;
    case ID_BACK:
        on_back();
        break;
    default:
        break;
    }
}

// The window's focus while it is inactive: given back when it is activated
// again, as a dialog box does.
HWND g_saved_focus = nullptr;

void on_activate(HWND w, WPARAM wp) {
    if (LOWORD(wp) == WA_INACTIVE) {
        HWND f = GetFocus();
        // Only a direct child of the window is remembered. Otherwise the earlier saved control is
        // kept.
        if (f && GetParent(f) == w) g_saved_focus = f;
        return;
    }
    HWND f = g_saved_focus;
    // The saved control may have been destroyed, hidden or disabled while the window was inactive,
    // so everything is tested again before it gets the focus.
    if (f && IsWindow(f) && GetParent(f) == w && shown(f) && IsWindowEnabled(f)) {
        SetFocus(f);
        return;
    }
    SetFocus(w);
    keep_focus();
}

// Tab and Shift-Tab where the dialog navigation hands them to the window as
// WM_NEXTDLGCTL: to the next or previous tab stop in the window's order.
void on_next_control(HWND w, WPARAM wp, LPARAM lp) {
    if (LOWORD(lp)) return;   // a given control: only Tab moves the focus here
    HWND f = GetFocus();
    // With LOWORD(lp) zero, wp is a direction: nonzero means the previous control. If the focus is
    // not on a direct child, null lets the search start without a current control.
    HWND next = GetNextDlgTabItem(w, f && GetParent(f) == w ? f : nullptr, wp != 0);
    if (next) SetFocus(next);
}

// The last status the log view showed (without its count).
std::string g_log_status;

void on_line(char* line) {
    std::unique_ptr<char[]> own(line);
    if (!line) return;
    const char* text = line;
    double v = parse_line(line, &text);
    if (v >= 0) {
        SendMessageW(S.progress_bar, PBM_SETPOS, static_cast<WPARAM>(static_cast<int>(v * 1000)), 0);
        set_status(text);
    }
    // A status is shown once since the log view was last emptied.
    if (GetWindowTextLengthW(S.log) == 0) g_log_status.clear();
    const std::string shown_line = log_view_line(line, &g_log_status);
    if (!shown_line.empty()) log_append(shown_line.c_str());
}

// The job's start, for telling its logs from older ones, and the state of
// a new install's folder before it.
FILETIME g_job_start{};
int g_target_state = 0;

bool written_since_start(const std::string& file) {
    WIN32_FILE_ATTRIBUTE_DATA a{};
    if (!GetFileAttributesExW(u2w(file).c_str(), GetFileExInfoStandard, &a)) return false;
    return CompareFileTime(&a.ftLastWriteTime, &g_job_start) >= 0;
}

// What a stop meant for the player's folder and installed version.
std::string stopped_text() {
    std::string what;
    if (S.install_state == JOB_UPDATE) {
        what = S.installed_version.empty()
                   ? std::string("You stopped the update. The installed version is unchanged.")
                   : xprintf("You stopped the update. The installed version (%s) is unchanged.",
                             S.installed_version.c_str());
    } else if (S.install_state == JOB_NEW_INSTALL) {
        // A folder that was not there or was empty is put back as it was;
        // one that held saves or a half-made install keeps what was copied.
        if (g_target_state == 0 && inst_dir_state(S.target_dir) == 0)
            what = xprintf("You stopped the setup. Nothing was installed, and the folder %s is as it was.",
                           S.target_dir.c_str());
        else
            what = xprintf("You stopped the setup before it finished: the install in %s is not complete.",
                           S.target_dir.c_str());
    } else {
        what = path_exists(path_join(S.game_dir, "build.json"))
                   ? std::string("You stopped the setup. The installed game is unchanged.")
                   : std::string("You stopped the setup. Nothing was installed.");
    }
    return what + " Press Back to try again.";
}

// Page 2 for a job that ended without a build: the whole reason, where the
// setup's log is, and Back, Close and the report.
void show_stopped(const std::string& text) {
    S.stopped = 1;
    S.stopped_log = setup_log_path();
    set_status(text.c_str());
    show_page(PAGE_PROGRESS);
}

void job_ended(int result, bool stop_was_asked) {
    S.busy = 0;
    if (result == 0 && build_ready()) {
        J.line = log_append;
        post_install();
        show_finish();
        // The player chose to stop, but the job had ended first (its end
        // came while the question was open, or just after the answer).
        if (stop_was_asked || S.cancel.load())
            message("The setup finished before it could be stopped: GRIMHOLLOW is installed.",
                    MB_OK | MB_ICONINFORMATION);
        return;
    }
    // The player stopped it: the page says what that means, without a
    // message on top of the answer just given.
    if (S.cancel.load()) {
        show_stopped(stopped_text());
        return;
    }
    char text[1300];
    fmt_cut(text, sizeof text, "Setup stopped: %s", S.last_error[0] ? S.last_error : "see the log below.");
    show_stopped(text);
    message(text, MB_OK | MB_ICONWARNING);
}

void on_job_done(int result) {
    if (g_asking) {
        g_end_meanwhile = result;
        return;
    }
    job_ended(result, false);
}

void on_clear_done() {
    child_close(&S.child);
    S.busy = 0;
    S.cache_size = 0;
    // finish_and_close stores 1 to start the game after the clearing and 2 to leave it. The window
    // closes even when the start fails.
    if (S.after_clear == 1 && launch_game() != 0) message("The game could not be started.", MB_OK | MB_ICONWARNING);
    DestroyWindow(S.hwnd);
}

// The install's run lock, from the start of a job until the window ends (the
// finish steps run under it too) or the next job takes another folder's.
run_lock g_job_lock;

// A line of the lock's wait: the waiting text shows as the status, an
// error line as it is.
void post_lock_line(const char* line) {
    if (strncmp(line, "error: ", 7) == 0)
        post_line(line);
    else
        post_line(xprintf("progress 0.000 %s", line).c_str());
}

// The job's worker: the install's lock first (waiting for another run of the
// same install), then the job. A folder that another run installed into
// while this one waited is not overwritten.
DWORD WINAPI locked_job_thread(void*) {
    J.line = post_line;
    const int state = S.install_state;
    const int locked = inst_lock_install(S.target_dir, &g_job_lock, post_lock_line, &S.cancel);
    if (locked != 0 || S.cancel.load()) {
        if (locked == 0) post_line("error: cancelled");   // just as the lock came free
        g_job_lock.release();
        PostMessageW(S.hwnd, MSG_JOB_DONE, 1, 0);
        return 0;
    }
    const int now = inst_dir_state(S.target_dir);
    if (state == JOB_NEW_INSTALL && (now == 1 || now == 2)) {
        post_line(xprintf("error: another run installed GRIMHOLLOW in %s while this one waited; choose another "
                          "folder",
                          S.target_dir.c_str())
                      .c_str());
        PostMessageW(S.hwnd, MSG_JOB_DONE, 1, 0);
        return 0;
    }
    return job_thread(nullptr);
}

// What keeps Install from going on with the chosen folder (empty: nothing):
// a separate copy never goes into a folder that holds an install (the
// unpacked release itself, a portable copy, is no install yet), and an
// install newer than this release is replaced only through the explicit
// option of the update page.
std::string chosen_folder_problem() {
    if (S.mode == MODE_UPDATE && is_ticked(S.separate_radio) && S.install_state != JOB_IN_PLACE)
        if (const char* refusal = inst_separate_refusal(S.target_dir, S.installed_dir)) return refusal;
    if (S.install_state == JOB_UPDATE) return inst_newer_refusal(S.target_dir, S.version);
    return {};
}

// Starts a worker thread; false when it cannot be created.
bool start_thread(LPTHREAD_START_ROUTINE fn) {
    HANDLE t = CreateThread(nullptr, 0, fn, nullptr, 0, nullptr);
    if (!t) return false;
    // Closing the handle does not end the thread. Nothing here waits for it; its end is learned
    // from a posted message.
    CloseHandle(t);
    return true;
}

}  // namespace

std::string log_view_line(const char* line, std::string* last_status) {
    if (!line) return {};
    const char* text = line;
    if (parse_line(line, &text) >= 0) {
        // A status once, however often its count moves.
        std::string status = status_without_count(text);
        if (last_status) {
            if (status == *last_status) return {};
            *last_status = status;
        }
        return status;
    }
    // An error or wrong-input line as its reason.
    for (std::string_view prefix : {"error: ", "wrong-input disc "})
        if (std::string_view(line).substr(0, prefix.size()) == prefix) return line + prefix.size();
    return line;
}

std::string status_without_count(std::string_view text) {
    // "Compiling the game (42%)", "Unpacking the compiler (12 of 800 files)"
    if (text.empty() || text.back() != ')') return std::string(text);
    const size_t open = text.rfind(" (");
    if (open == std::string_view::npos) return std::string(text);
    const std::string_view inside = text.substr(open + 2, text.size() - open - 3);
    const bool digits = inside.find_first_of("0123456789") != std::string_view::npos;
    const bool count = inside.find('%') != std::string_view::npos || inside.find(" of ") != std::string_view::npos;
    return digits && count ? std::string(text.substr(0, open)) : std::string(text);
}

std::string setup_log_path() {
    const std::string in_target = path_join(S.target_dir, "game");
    std::vector<std::string> candidates;
    if (S.install_state == JOB_UPDATE) candidates.push_back(path_join(in_target, "logs\\update.log"));
    for (const std::string& game : {S.game_dir, in_target})
        candidates.push_back(path_join(game, "logs\\setup.log"));
    // A new install that did not finish is removed; its log is kept here.
    candidates.push_back(path_join(S.cache_dir, "logs\\setup.log"));
    for (const std::string& c : candidates)
        if (written_since_start(c)) return c;
    return {};
}

void open_log_folder() {
    if (S.stopped_log.empty()) return;
    open_folder_window(path_dir(S.stopped_log));
}

// A launcher-managed install gets only the summary and the folder, with no advice on deleting or
// removing anything.
std::string finish_text(const std::string& summary, const std::string& root, const std::string& package,
                        int launcher_managed, int portable, int register_) {
    std::string s = xprintf("%s\r\n\r\nInstalled in: %s\r\n", summary.c_str(), root.c_str());
    if (!launcher_managed) {
        // When the install folder is the unpacked folder itself, advice to delete that folder
        // would cost the user the game.
        if (!inst_path_eq(root.c_str(), package.c_str()))
            s += xprintf("\r\nYou can delete the folder you downloaded now (and its zip): %s\r\n", package.c_str());
        if (portable)
            s += "\r\nPortable: to remove GRIMHOLLOW, delete this folder (copy game\\saves and game\\duskmire.ini first "
                 "to keep your saves).";
        else if (register_)
            s += "\r\nTo remove GRIMHOLLOW later, use Settings > Apps > Installed apps.";
    }
    return s;
}

LRESULT CALLBACK wndproc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_CLOSE:
        on_close(w);
        return 0;
    case WM_PAINT:
    case WM_ERASEBKGND:
    case WM_DRAWITEM:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC: {
        LRESULT result = 0;
        if (ui_theme_message(w, msg, wp, lp, &result)) return result;
        break;
    }
    case WM_ACTIVATE:
        // Returns without DefWindowProcW, whose default handling would put the focus on the window
        // and undo what on_activate restored.
        on_activate(w, wp);
        return 0;
    case WM_NEXTDLGCTL:
        on_next_control(w, wp, lp);
        return 0;
    case WM_SYSCOLORCHANGE:
        if (ui_follow_system_colours(msg, wp)) {
            apply_theme_all();
            layout();
        }
        break;
    case WM_SETTINGCHANGE: {
        if (ui_follow_system_colours(msg, wp)) {
            apply_theme_all();
            layout();
        }
        const auto* what = reinterpret_cast<const wchar_t*>(lp);
        if (what && lstrcmpW(what, L"ImmersiveColorSet") == 0 && !S.freeze_theme) {
            int dark = ui_system_dark();
            // The setting can be announced more than once for one change, so the theme is rebuilt
            // only when the mode really differs.
            if (dark != S.dark) {
                S.dark = dark;
                ui_app_dark(dark);
                make_theme();
                apply_theme_all();
                layout();
            }
        }
        break;
    }
    case WM_GETMINMAXINFO:
        // Windows limits a window to about the size of the desktop by default; raising both
        // maximum sizes allows a larger one.
        if (S.allow_oversize) {
            auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
            mm->ptMaxSize = {4000, 4000};
            mm->ptMaxTrackSize = {4000, 4000};
            return 0;
        }
        break;
    case WM_DPICHANGED:
        if (!S.forced_dpi) {
            // The new DPI comes in the message, for example 144 at 150 percent. The theme is
            // remade for it before the window takes the suggested rectangle, and the layout
            // follows once the new size holds.
            S.dpi = HIWORD(wp);
            make_theme();
            apply_theme_all();
            const RECT* r = reinterpret_cast<const RECT*>(lp);
            if (r)
                SetWindowPos(w, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                             SWP_NOZORDER | SWP_NOACTIVATE);
            layout();
        }
        return 0;
    case WM_USER:
        // The answer identifies the window, and its lowest bit tells the uninstall page from the
        // others.
        return static_cast<LRESULT>(UI_WINDOW_ID | (S.page == PAGE_UNINSTALL ? 1u : 0u));
    case WM_COMMAND:
        on_command(wp, lp);
        return 0;
    case MSG_LINE:
        on_line(reinterpret_cast<char*>(lp));
        return 0;
    case MSG_JOB_DONE:
        on_job_done(static_cast<int>(wp));
        return 0;
    case MSG_CLEAR_DONE:
        on_clear_done();
        return 0;
    default:
        break;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

void on_click_check(HWND c) {
    if (!c) return;
    if (c == S.portable_box) {
        // set_portable sets the tick itself and moves the shortcut ticks and the folder along with
        // it.
        set_portable(!is_ticked(c));
    } else if (GetWindowLongPtrW(c, GWLP_USERDATA) & 0x1FE) {
        // Option buttons: selecting one deselects its partner; clicking the
        // selected one keeps it.
        HWND other = nullptr;
        if (c == S.data_install_radio) other = S.data_keep_radio;
        else if (c == S.data_keep_radio) other = S.data_install_radio;
        else if (c == S.update_radio) other = S.separate_radio;
        else if (c == S.separate_radio) other = S.update_radio;
        // The partners are paired by handle above, so a new option button needs its own line
        // there, or its partner keeps its tick.
        set_ticked(c, 1);
        if (other) set_ticked(other, 0);
    } else {
        set_ticked(c, !is_ticked(c));
    }
    update_option_state();
}

// Call it only when the value changes, as the click does: a second call with 1 would save the
// already cleared ticks and the package folder over the user's choices.
void set_portable(int flag) {
    set_ticked(S.portable_box, flag);
    if (flag) {
        // The choices must be saved before the lines below overwrite them.
        S.saved_start = is_ticked(S.start_menu_box);
        S.saved_desktop = is_ticked(S.desktop_box);
        S.saved_folder = get_text(S.folder_edit);
        set_ticked(S.start_menu_box, 0);
        set_ticked(S.desktop_box, 0);
        // A portable install stays in the unpacked folder.
        set_text(S.folder_edit, S.package_dir.c_str());
    } else {
        set_ticked(S.start_menu_box, S.saved_start);
        set_ticked(S.desktop_box, S.saved_desktop);
        // The earlier folder comes back only if the field still holds the package folder; one
        // typed in the meantime is kept.
        if (!S.saved_folder.empty() && inst_path_eq(get_text(S.folder_edit).c_str(), S.package_dir.c_str()))
            set_text(S.folder_edit, S.saved_folder.c_str());
    }
    // Set after the folder field, because a change of that field can write a notice of its own
    // through on_command.
    set_notice(FOLDER_NOTICE_TEXT, 0);
    update_option_state();
}

void on_browse() {
    // Zeroed because the dialog reads this buffer as the initial file name; an empty string means
    // none.
    wchar_t file[2048] = {};
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = S.hwnd;
    ofn.lpstrFilter =
        L"Disc images (*.gdi, *.cue, *.chd, *.zip, *.7z)\0*.gdi;*.cue;*.chd;*.zip;*.7z\0All files\0*.*\0";
    ofn.lpstrFile = file;
    ofn.nMaxFile = static_cast<DWORD>(std::size(file));
    ofn.lpstrTitle = L"Your Duskmire disc image";
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    // False on cancel or on a path too long for the buffer; the field then keeps its text.
    if (GetOpenFileNameW(&ofn)) SetWindowTextW(S.disc_edit, file);
}

void on_change_dir() {
    com_ptr<IFileOpenDialog> dlg;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                dlg.out())))
        return;
    FILEOPENDIALOGOPTIONS opts = 0;
    dlg->GetOptions(&opts);
    // Added to the dialog's own options. Restricting the choice to the file system is what lets
    // the result be read as a path further down.
    dlg->SetOptions(opts | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    dlg->SetTitle(L"Choose where to install GRIMHOLLOW");

    // Start in the nearest existing folder of what the field holds.
    std::string start = get_text(S.folder_edit);
    while (!start.empty() && !path_is_dir(start)) start = path_dir(start);
    // The loop climbs to an existing parent: for C:\Games\New with only C:\Games present it stops
    // at C:\Games. If nothing exists, the dialog chooses its own start.
    if (!start.empty()) {
        com_ptr<IShellItem> folder;
        if (SUCCEEDED(SHCreateItemFromParsingName(u2w(start).c_str(), nullptr, IID_IShellItem,
                                                  folder.out())))
            dlg->SetFolder(folder.p);
    }

    // Cancelling is reported as a failure code too, so the field and the notice stay unchanged.
    if (FAILED(dlg->Show(S.hwnd))) return;
    com_ptr<IShellItem> result;
    if (FAILED(dlg->GetResult(result.put()))) return;
    PWSTR path = nullptr;
    if (FAILED(result->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path) return;
    std::string picked = w2u(path);
    // The shell allocated the string and the caller must free it; picked already holds a converted
    // copy.
    CoTaskMemFree(path);

    std::string folder = inst_pick_to_dir(picked.c_str(), S.package_dir.c_str());
    set_text(S.folder_edit, folder.c_str());
    inst_env env;
    inst_env_from_process(&env, S.cache_dir.c_str(), S.package_dir.c_str());
    // A refused folder stays in the field with the reason beside it; on_install judges the field
    // again through choose_job.
    if (const char* refusal = inst_refusal(folder.c_str(), &env))
        set_notice(refusal, 1);
    else
        set_notice(inst_folder_notice(folder).c_str(), 0);
}

void on_install() {
    // Texts as pasted ("Copy as path" quotes them); the folder must still be
    // a full path.
    const std::string disc = inst_path_arg(get_text(S.disc_edit));
    const std::string folder = path_unquote(get_text(S.folder_edit));
    bool chosen_folder = false;
    if (S.mode == MODE_UPDATE && is_ticked(S.update_radio)) {
        S.portable = 0;
        S.target_dir = S.installed_dir;
        S.install_state = JOB_UPDATE;
        S.register_ = 1;
    } else if (S.mode == MODE_REBUILD) {
        S.portable = 0;
        S.target_dir = S.package_dir;
        S.install_state = JOB_IN_PLACE;
        S.register_ = 0;
        if (disc.empty()) {
            message(NO_DISC_TEXT, MB_OK | MB_ICONINFORMATION);
            return;
        }
    } else {
        S.portable = 0;
        // The folder's refusal, or what keeps this job from going on there.
        const char* refusal = choose_job(folder.c_str());
        if (const std::string problem = refusal ? refusal : chosen_folder_problem(); !problem.empty()) {
            set_notice(problem.c_str(), 1);
            SetFocus(S.folder_edit);
            return;
        }
        set_notice(inst_folder_notice(S.target_dir).c_str(), 0);
        S.portable = is_ticked(S.portable_box);
        S.register_ = !S.portable;
        if (disc.empty() && S.install_state != JOB_UPDATE) {
            message(NO_DISC_TEXT, MB_OK | MB_ICONINFORMATION);
            return;
        }
        chosen_folder = true;
    }

    S.disc = disc;
    S.disc_in_place = is_ticked(S.data_keep_radio);
    // Checked before anything is copied; the recorded image is the setup's
    // to judge (it may go on from the installed game data).
    std::string problem = disc.empty() || disc == S.last_disc ? "" : inst_disc_problem(disc);
    if (!problem.empty()) SetFocus(S.disc_edit);
    if (problem.empty()) problem = inst_space_problem();
    if (!problem.empty()) {
        message(problem.c_str(), MB_OK | MB_ICONWARNING);
        return;
    }
    S.update_check = is_ticked(S.update_check_box);
    const bool shortcuts = chosen_folder && !S.portable;
    S.shortcut_start = shortcuts ? is_ticked(S.start_menu_box) : 0;
    S.shortcut_desktop = shortcuts ? is_ticked(S.desktop_box) : 0;
    S.last_error[0] = '\0';
    S.stopped = 0;
    S.stopped_log.clear();
    GetSystemTimeAsFileTime(&g_job_start);
    g_target_state = S.install_state == JOB_NEW_INSTALL ? inst_dir_state(S.target_dir) : 0;
    set_text(S.log, "");
    SendMessageW(S.progress_bar, PBM_SETPOS, 0, 0);
    set_status("Starting");
    show_page(PAGE_PROGRESS);
    S.busy = 1;
    S.cancel.store(0);   // Cancel stops the wait for another run too
    // Without a worker the job ends at once, as a failure.
    if (!start_thread(locked_job_thread)) PostMessageW(S.hwnd, MSG_JOB_DONE, 1, 0);
}

void show_finish() {
    S.finished = 1;
    S.cache_size = cc_size(S.cache_dir.c_str(), toolchain_id_at(S.root_dir).c_str());
    SendMessageW(S.progress_bar, PBM_SETPOS, 1000, 0);
    set_text(S.summary_text, finish_text(finish_summary(), S.root_dir, S.package_dir, S.launcher_managed, S.portable,
                                         S.register_)
                                 .c_str());
    log_append("GRIMHOLLOW is installed.");
    // With nothing to free the box is left alone, and finish_and_close tests the size again before
    // it acts on the tick.
    if (S.cache_size > 0) {
        char size[64];
        cc_format_size(S.cache_size, size, sizeof size);
        set_text(S.free_files_box,
                 xprintf("Free %s of setup files (the game doesn't need them; a future update would download the "
                         "compiler again)",
                         size)
                     .c_str());
        // Freeing has to be chosen by the user, while starting the game is ticked from the outset.
        set_ticked(S.free_files_box, 0);
    }
    set_ticked(S.launch_box, 1);
    show_page(PAGE_FINISH);
    SetFocus(S.next_button);
}

// Closes at once unless setup files are to be freed. In that case a child process does the work, a
// thread follows it, and on_clear_done starts the game and closes the window.
void finish_and_close() {
    if (S.finished && S.cache_size > 0 && shown(S.free_files_box) && is_ticked(S.free_files_box)) {
        const std::string cmd = clear_cache_cmdline();
        bool started =
            child_start(&S.child, cmd.c_str(), S.root_dir.c_str(), nullptr, nullptr, CHILD_ENV_KEEP, nullptr, 1) == 0;
        if (started) {
            // Must be set before the thread starts: on_clear_done reads it, and a nonzero value
            // makes on_cancel and on_close ignore their requests.
            S.after_clear = is_ticked(S.launch_box) ? 1 : 2;
            S.busy = 1;
            // A second press would otherwise start a second run on the same S.child.
            EnableWindow(S.next_button, FALSE);
            set_text(S.title, "Freeing the setup files...");
            if (start_thread(clear_thread)) return;
            // No reader for its output: stop the run and go on as if it had
            // not started.
            child_kill(&S.child);
            child_close(&S.child);
            S.after_clear = 0;
            S.busy = 0;
            EnableWindow(S.next_button, TRUE);
        }
        // Reached when either the process or its reader thread could not start; the chosen launch
        // still follows.
        log_append("The setup files could not be removed (grimhollow-setup did not start); they were kept.");
    }
    if (is_ticked(S.launch_box) && launch_game() != 0) {
        message("The game could not be started.", MB_OK | MB_ICONWARNING);
        // The window stays open after a failed start, so the user can untick the box or try again.
        return;
    }
    DestroyWindow(S.hwnd);
}

// Asks for the program file with no sharing, which Windows refuses while the file is in use, as it
// is when the game runs.
int game_running(const std::string& install) {
    std::string exe = path_join(path_join(install, "game"), "duskmire.exe");
    HANDLE h = CreateFileW(u2w(exe).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a sharing violation counts as running; a missing file or folder gives 0. Another
    // program holding the file open also gives 1.
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION ? 1 : 0;
    // Closed at once, since holding the file exclusively would keep the game from starting.
    CloseHandle(h);
    return 0;
}
