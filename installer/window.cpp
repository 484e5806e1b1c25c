// The installer window: its controls, the six pages and what each shows,
// the layout in 96-DPI units, the defaults of the options page, the
// disclaimer's Markdown turned into plain text, and the window's run from
// creation to the end of its message loop.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "archive_image.h"
#include "fs.h"
#include "installer.h"
#include "json.h"
#include "text.h"

namespace {

// Registration and creation both use this name, so the two cannot drift apart.
constexpr const wchar_t* WINDOW_CLASS = L"GrimhollowSetup";
// No WS_THICKFRAME or WS_MAXIMIZEBOX: the user cannot resize the window, so the layout is computed
// for one fixed client size. outer_size measures the frame with this same style; a style given to
// CreateWindowExW alone would make that measurement wrong.
constexpr DWORD WINDOW_STYLE = WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

// Option-button groups kept in the user data above the tick bit.
constexpr LONG_PTR GROUP_DATA = 2;     // install the game data / keep the disc image
constexpr LONG_PTR GROUP_UPDATE = 4;   // update the installed copy / install a separate one
// Mask for bits 1 to 8, everything above the tick in bit 0 that marks a group. A ticked disc
// option holds 2 | 1 = 3, and 3 & 0x1FE = 2, not zero, so it is an option button; a plain tick box
// gives 0. A new group needs a bit inside this mask.
constexpr LONG_PTR OPTION_BITS = 0x1FE;
// update_option_state swaps the caption between this text and the next one, and compares the
// caption with them to see whether it must be rewritten.
constexpr const char* KEEP_DISC_TEXT = "Keep using my disc image where it is";
constexpr const char* KEEP_ARCHIVE_TEXT = "Keep using my disc image where it is (not possible for a .zip or .7z)";

// Stands in when DISCLAIMER.md cannot be read. It passes through the same Markdown conversion, so
// "*", "`", "[" or a leading "#" here would be treated as markup.
constexpr const char* DEFAULT_DISCLAIMER =
    "GRIMHOLLOW is an unofficial fan project, provided as is, without warranty of any kind. Use it at your own "
    "risk. It is not affiliated with or endorsed by the rights holders of Duskmire. You need your own copy of the "
    "game disc. No game data is included or downloaded.";

// The WS_VISIBLE bit of the control itself: the window may still be hidden
// while pages are switched and laid out, and IsWindowVisible would then say
// no for every child.
bool shown(HWND c) { return c && (GetWindowLongPtrW(c, GWL_STYLE) & WS_VISIBLE) != 0; }

// SW_SHOWNA shows the control without activating it, so switching pages does not move the focus by
// itself; keep_focus decides that afterwards.
void show(HWND c, bool on) {
    if (c) ShowWindow(c, on ? SW_SHOWNA : SW_HIDE);
}

// MulDiv rounds to the nearest pixel: at 120 DPI, 27 units become 33.75 and so 34. At 96 DPI units
// and pixels are the same.
int scale(int v) { return MulDiv(v, S.dpi, 96); }

// Takes 96-DPI units, not pixels; values already passed through scale() would be scaled twice. A
// null handle is skipped, so a control that failed to be created does not stop the layout.
void place(HWND c, int x, int y, int w, int h) {
    if (c) MoveWindow(c, scale(x), scale(y), scale(w), scale(h), TRUE);
}

// A height in pixels as 96-DPI units, rounded up, so that a box of that many
// units holds it.
int units_of(int px) { return (px * 96 + S.dpi - 1) / S.dpi; }

// A text that wraps is given a box of `width` units less the room its
// glyphs may draw past their measured width, as high as its text wraps
// there (at least `least` units).
int wrapped_width(int width) { return width - ui_text_overhang(width, 96); }

int wrapped_height(HWND c, int width, int least) {
    if (!c) return least;
    return std::max(least, units_of(ui_text_height(c, get_text(c), scale(wrapped_width(width)))));
}

// Places such a text; returns its height in units.
int place_wrapped(HWND c, int x, int y, int width, int least) {
    const int h = wrapped_height(c, width, least);
    place(c, x, y, wrapped_width(width), h);
    return h;
}

// The pages' control lists in reading order: top to bottom, and left to
// right within a row (title and the three footer buttons are handled by
// show_page itself). Tab, the option groups' arrow keys and a screen reader
// go through a page in this order.
std::vector<HWND> page_controls(int page) {
    switch (page) {
    case PAGE_DISCLAIMER:
        return {S.intro, S.disclaimer_text, S.agree_box};
    case PAGE_OPTIONS:
        return {S.intro,
                S.update_radio, S.installed_path, S.separate_radio,
                S.disc_label, S.disc_edit, S.browse_button,
                S.data_install_radio, S.data_keep_radio,
                S.folder_label, S.folder_edit, S.change_button, S.folder_notice,
                S.portable_box, S.start_menu_box, S.desktop_box,
                S.update_check_box};
    case PAGE_PROGRESS:
        return {S.status, S.progress_bar, S.log, S.log_path_text};
    case PAGE_FINISH:
        return {S.summary_text, S.free_files_box, S.launch_box};
    case PAGE_UNINSTALL:
        return {S.summary_text, S.delete_saves_box, S.delete_cache_box};
    case PAGE_UNINSTALLED:
        return {S.summary_text};
    default:
        return {};
    }
}

// The client height the window was created with (units): a stopped job's
// page may grow past it to show its whole reason.
int g_base_height = 500;

void size_and_centre(HWND w);

// Sets the window's client height (units) and centres it again.
void set_page_height(int height) {
    if (!S.hwnd || height == S.window_height) return;
    S.window_height = height;
    size_and_centre(S.hwnd);
}

// Page 2 after a job that ended without a build: the reason wrapped in
// `status`, where the log is, and the footer's Save a report, Open the log
// folder, Back and Close.
void show_stopped_controls() {
    set_text(S.title, "Setup stopped");
    set_text(S.cancel_button, "Close");
    show(S.back_button, true);
    show(S.report_button, true);
    show(S.log_folder_button, !S.stopped_log.empty());
    const bool update_log = path_base(S.stopped_log) == "update.log";
    set_text(S.log_path_text, S.stopped_log.empty() ? ""
                              : xprintf("%s: %s", update_log ? "The update's log" : "The setup's log",
                                        S.stopped_log.c_str())
                                    .c_str());
}

// The status line wraps only on a stopped job's page; while a job runs it
// stays one line, so that the bar below it does not move.
void set_status_wrap(bool wrap) {
    if (!S.status) return;
    const LONG_PTR style = GetWindowLongPtrW(S.status, GWL_STYLE);
    const LONG_PTR want = (style & ~static_cast<LONG_PTR>(SS_TYPEMASK)) | (wrap ? SS_LEFT : SS_LEFTNOWORDWRAP);
    if (want == style) return;
    SetWindowLongPtrW(S.status, GWL_STYLE, want);
    InvalidateRect(S.status, nullptr, TRUE);
}

// Lays out page 2 of a stopped job: the reason as high as its wrapped text,
// the bar, the log view in what is left (at least 60 units), and the log's
// place above the footer; when that does not fit, the window grows.
void layout_stopped() {
    const int H = S.window_height;
    const int status_h = place_wrapped(S.status, 20, 50, 560, 20);
    const bool path = shown(S.log_path_text);
    const int path_h = path ? wrapped_height(S.log_path_text, 560, 18) : 0;
    const int bar_y = 50 + status_h + 6;
    const int log_y = bar_y + 14 + 10;
    const int path_y = H - 52 - 8 - path_h;
    const int log_h = path_y - (path ? 8 : 0) - log_y;
    if (log_h < 60) {
        set_page_height(H + 60 - log_h);
        layout_stopped();
        return;
    }
    place(S.progress_bar, 20, bar_y, 560, 14);
    place(S.log, 20, log_y, 560, log_h);
    if (path) place(S.log_path_text, 20, path_y, wrapped_width(560), path_h);
}

// The options page's introduction when this folder holds an install that
// did not finish.
std::string unfinished_intro() {
    return xprintf("The install into %s did not finish. Press Install to finish it there.", S.package_dir.c_str());
}

bool in_list(const std::vector<HWND>& list, HWND c) {
    for (HWND h : list)
        if (h == c) return true;
    return false;
}

// Whether a control is kept hidden on a page although the page lists it.
bool held_back(int page, HWND c) {
    if (page == PAGE_FINISH && c == S.free_files_box) return S.cache_size <= 0;
    if (page == PAGE_UNINSTALL && c == S.delete_cache_box) return S.cache_size <= 0;
    // Where the log is: only after a job that ended without a build.
    if (page == PAGE_PROGRESS && c == S.log_path_text) return !S.stopped || S.stopped_log.empty();
    if (page == PAGE_OPTIONS) {
        if (S.mode != MODE_UPDATE && (c == S.update_radio || c == S.installed_path || c == S.separate_radio))
            return true;
        if (S.mode == MODE_REBUILD &&
            (c == S.folder_label || c == S.folder_edit || c == S.change_button || c == S.folder_notice ||
             c == S.portable_box || c == S.start_menu_box || c == S.desktop_box))
            return true;
    }
    return false;
}

using adjust_for_dpi_fn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);

// The function is looked up at run time because older Windows versions do not export it; a direct
// import would keep the program from starting there. The static runs the lookup once, and a null
// result is remembered too.
adjust_for_dpi_fn adjust_for_dpi() {
    static adjust_for_dpi_fn fn = [] {
        HMODULE u = GetModuleHandleW(L"user32.dll");
        // user32.dll is already loaded by a windowed program, so the handle is borrowed without a
        // reference and must not be freed.
        return u ? reinterpret_cast<adjust_for_dpi_fn>(
                       reinterpret_cast<void*>(GetProcAddress(u, "AdjustWindowRectExForDpi")))
                 : nullptr;
    }();
    return fn;
}

// Outer size for a client area; the frame is measured at the DPI the system
// draws the window's frame with.
SIZE outer_size(int client_w, int client_h, int frame_dpi) {
    // Starting from a client rectangle at 0,0, the adjustment moves left and top to negative
    // values, which is why the size is taken as a difference and not from right and bottom.
    RECT r{0, 0, client_w, client_h};
    if (auto fn = adjust_for_dpi())
        fn(&r, WINDOW_STYLE, FALSE, 0, static_cast<UINT>(frame_dpi));
    else
        AdjustWindowRectEx(&r, WINDOW_STYLE, FALSE, 0);
    return {r.right - r.left, r.bottom - r.top};
}

// Sizes the window for a client area of 600 by window_height units and
// centres it in the work area of its monitor.
void size_and_centre(HWND w) {
    // Two DPIs meet here: the client area follows S.dpi, which may be forced, while the frame
    // follows what ui_dpi_for reports for the window. Both S.dpi and S.window_height must be set
    // before the call.
    const int want_w = scale(600), want_h = scale(S.window_height);
    SIZE outer = outer_size(want_w, want_h, ui_dpi_for(w));
    SetWindowPos(w, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
    // The frame the system really drew may differ from the computed one
    // (the DPI is forced, or the platform's metrics differ): grow or shrink
    // by the difference so that the client area is exact.
    RECT c;
    // A client rectangle starts at 0,0, so its right and bottom are the width and height.
    if (GetClientRect(w, &c) && (c.right != want_w || c.bottom != want_h)) {
        // For example, 900 pixels wanted and 896 measured widen the window by 4; a client area
        // that came out too large gives a negative difference and shrinks it.
        outer.cx += want_w - c.right;
        outer.cy += want_h - c.bottom;
        SetWindowPos(w, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
    }
    // The full primary screen is the fallback if the monitor cannot be queried; otherwise the work
    // area, without the taskbar, replaces it.
    RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (HMONITOR m = MonitorFromWindow(w, MONITOR_DEFAULTTOPRIMARY); m && GetMonitorInfoW(m, &mi)) work = mi.rcWork;
    // The work area's own origin is added because a monitor need not start at 0,0. With a work
    // area from 0 to 1920 and a window 616 wide, x is (1920 - 616) / 2 = 652.
    const int x = work.left + (work.right - work.left - outer.cx) / 2;
    const int y = work.top + (work.bottom - work.top - outer.cy) / 2;
    SetWindowPos(w, nullptr, x, y, 0, 0, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOSIZE);
}

// One row of the creation table. The handle points at the field of S that receives the new window,
// so one loop can create every control and store it where the rest of the code looks for it.
struct control_def {
    HWND* handle;
    int id;
    const wchar_t* cls;
    DWORD style;
    DWORD ex_style;
    const char* text;
    LONG_PTR data;   // tick state and group, for owner-drawn tick boxes and option buttons
};

// An owner-drawn button has no check state of its own, since this style takes the place of the
// check box and radio types. The tick therefore lives in bit 0 of the control's user data; read
// and write it through is_ticked and set_ticked.
constexpr DWORD TICK = BS_OWNERDRAW;

// Line of `text` starting at `pos`, without its "\n" and one "\r" before it;
// `pos` moves past the line.
std::string_view next_line(std::string_view text, size_t& pos) {
    // The last line may lack a newline; it then runs to the end of the text and pos becomes
    // text.size(), which ends the callers' loops. The returned view points into the caller's text
    // and must not outlive it.
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    // A "\r" is dropped only as part of "\r\n"; one at the very end of the text, with no newline
    // after it, stays in the line.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    return line;
}

// Copies one Markdown line's characters: "*" and "`" dropped, links written
// as their text (and an http target in parentheses after it).
void copy_md_chars(std::string_view s, std::string& out) {
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '[') {
            // Each part of the link form must be found: "]", a "(" directly after it, and a ")".
            // If one is missing, the "[" is copied as an ordinary character and the scan goes on
            // from there.
            size_t close = s.find(']', i + 1);
            if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == '(') {
                size_t end = s.find(')', close + 2);
                if (end != std::string_view::npos) {
                    // The link text is converted by a recursive call so that emphasis inside it is
                    // dropped too. It is shorter than the input each time, so the recursion ends.
                    copy_md_chars(s.substr(i + 1, close - i - 1), out);
                    std::string_view target = s.substr(close + 2, end - close - 2);
                    if (target.substr(0, 4) == "http") {
                        out += " (";
                        out += target;
                        out += ")";
                    }
                    // Lands on the closing ")"; the loop's own increment then steps past it.
                    i = end;
                    continue;
                }
            }
        }
        // Every asterisk and backtick goes, paired or not: "2 * 3" would lose its sign. Bullet
        // markers are unaffected because the caller has already removed them.
        if (c == '*' || c == '`') continue;
        out += c;
    }
}

void set_tab_stop(HWND c, bool on) {
    LONG_PTR style = GetWindowLongPtrW(c, GWL_STYLE);
    LONG_PTR want = on ? style | WS_TABSTOP : style & ~static_cast<LONG_PTR>(WS_TABSTOP);
    if (want != style) SetWindowLongPtrW(c, GWL_STYLE, want);
}

// In each option group the selected option is the tab stop, as in a group
// of standard option buttons; when it cannot take the focus, the first
// usable one of the group is.
void option_tab_stops() {
    // The first entry of each pair is the one that receives the tab stop when no better one is
    // found.
    const HWND groups[][2] = {{S.data_install_radio, S.data_keep_radio}, {S.update_radio, S.separate_radio}};
    for (const auto& g : groups) {
        HWND stop = nullptr;
        // First choice: an option that is both ticked and enabled. For the moment when both of a
        // pair are ticked, the later one wins.
        for (HWND c : g)
            if (c && is_ticked(c) && IsWindowEnabled(c)) stop = c;
        for (HWND c : g)
            if (!stop && c && IsWindowEnabled(c)) stop = c;
        // With both options disabled the first keeps the style; Tab passes over disabled controls
        // anyway.
        if (!stop) stop = g[0];
        for (HWND c : g)
            if (c) set_tab_stop(c, c == stop);
    }
}

// Tab follows the order of the window's children: put the page's controls
// and the footer into reading order.
void order_children(int page) {
    // Each control is inserted right behind the previous one, starting from the top of the Z
    // order, which is the order dialog navigation walks. Null handles are skipped without breaking
    // the chain.
    HWND after = HWND_TOP;
    for (HWND c : reading_order(page)) {
        if (!c) continue;
        // Nothing is repainted here; show_page redraws the window and its children once at the
        // end.
        SetWindowPos(c, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_NOREDRAW);
        after = c;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Small helpers

void set_text(HWND c, const char* text) {
    // Null is treated as empty text, so a caller can clear a control with it.
    if (c) SetWindowTextW(c, u2w(text ? text : "").c_str());
}

// The status and the log show lines of the setup and file names: each stays
// one line, its control bytes shown as '?'.
void set_status(const char* text) { set_text(S.status, one_line(text ? text : "").c_str()); }

std::string get_text(HWND c) {
    if (!c) return {};
    int n = GetWindowTextLengthW(c);
    if (n <= 0) return {};
    // One extra character leaves room for the terminating null that GetWindowTextW writes.
    std::wstring w(static_cast<size_t>(n) + 1, L'\0');
    n = GetWindowTextW(c, w.data(), n + 1);
    // The length query may report more than is really copied, so the string is cut to the count
    // returned by the second call. A failed read gives an empty string.
    w.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return w2u(w);
}

// Looks at bit 0 alone, so the group bits above it do not count as a tick. Null reads as unticked.
int is_ticked(HWND c) { return c && (GetWindowLongPtrW(c, GWLP_USERDATA) & 1) ? 1 : 0; }

// Changes one control and leaves its partner in the group alone: whoever ticks one option must
// untick the other. The group bits survive: an option holding 3 becomes 2 when unticked, and 3
// again when ticked.
void set_ticked(HWND c, int ticked) {
    if (!c) return;
    const LONG_PTR was = GetWindowLongPtrW(c, GWLP_USERDATA);
    const LONG_PTR v = (was & ~static_cast<LONG_PTR>(1)) | (ticked ? 1 : 0);
    SetWindowLongPtrW(c, GWLP_USERDATA, v);
    InvalidateRect(c, nullptr, TRUE);
    // Setting the same state again repaints but tells nobody, so assistive technology does not
    // hear of changes that did not happen.
    if (v == was) return;
    // The tab stop follows the ticked option of a group, so it is worked out again after a change.
    // Plain tick boxes have none of these bits and skip this.
    if (v & OPTION_BITS) option_tab_stops();
    // Assistive technology hears of the new tick as of a standard box's.
    NotifyWinEvent(EVENT_OBJECT_STATECHANGE, c, OBJID_CLIENT, CHILDID_SELF);
}

std::vector<HWND*> all_controls() {
    return {&S.title,          &S.intro,          &S.disc_edit,       &S.browse_button,  &S.data_install_radio,
            &S.data_keep_radio, &S.update_check_box, &S.progress_bar, &S.status,         &S.log,
            &S.free_files_box, &S.next_button,    &S.cancel_button,   &S.back_button,    &S.disclaimer_text,
            &S.agree_box,      &S.disc_label,     &S.folder_label,    &S.folder_edit,    &S.change_button,
            &S.folder_notice,  &S.start_menu_box, &S.desktop_box,     &S.update_radio,   &S.installed_path,
            &S.separate_radio, &S.summary_text,   &S.launch_box,      &S.delete_saves_box, &S.delete_cache_box,
            &S.portable_box,   &S.report_button,  &S.log_path_text,  &S.log_folder_button};
}

std::vector<HWND> push_buttons() {
    return {S.browse_button, S.change_button, S.report_button, S.log_folder_button,
            S.back_button,   S.next_button,   S.cancel_button};
}

bool is_push_button(HWND c) {
    // Needed because null would otherwise match the empty handles that the list holds before the
    // buttons exist.
    if (!c) return false;
    for (HWND b : push_buttons())
        if (b == c) return true;
    return false;
}

std::vector<HWND> reading_order(int page) {
    std::vector<HWND> order{S.title};
    for (HWND c : page_controls(page)) order.push_back(c);
    for (HWND c : {S.report_button, S.log_folder_button, S.back_button, S.next_button, S.cancel_button})
        order.push_back(c);
    return order;
}

// A push button with the focus acts as the default; with the focus in a text field or on a tick
// box, Next does.
HWND default_button() {
    HWND f = GetFocus();
    for (HWND b : push_buttons())
        if (b && b == f) return b;
    return S.next_button;
}

// Moves the focus on when the control that has it was hidden or disabled, since the keyboard would
// otherwise lead nowhere. Call it after such changes, not before.
void keep_focus() {
    if (!S.hwnd) return;
    HWND f = GetFocus();
    const bool ours = f && f != S.hwnd && GetParent(f) == S.hwnd;
    // Leaves the focus alone if it is on a usable child, in another window, or nowhere. It goes on
    // when the main window itself has the focus, or a direct child that is hidden or disabled.
    if (f != S.hwnd && !(ours && !(shown(f) && IsWindowEnabled(f)))) return;
    // Next is preferred. The progress page hides it, so the focus goes to Cancel there.
    for (HWND c : {S.next_button, S.cancel_button})
        if (shown(c) && IsWindowEnabled(c)) {
            SetFocus(c);
            return;
        }
    if (HWND first = GetNextDlgTabItem(S.hwnd, nullptr, FALSE)) SetFocus(first);
}

void log_append(const char* line) {
    if (!S.log) return;
    // Past the limit the whole log is emptied rather than trimmed at the top, so the next line
    // starts a fresh log.
    if (GetWindowTextLengthW(S.log) > 200000) SetWindowTextW(S.log, L"");
    std::wstring w = u2w(one_line(line ? line : "")) + L"\r\n";
    // Read after the possible clearing above; the earlier length would be out of date.
    int end = GetWindowTextLengthW(S.log);
    // An edit control has no append message: an empty selection at the end followed by a
    // replacement inserts the text there and leaves the user's earlier lines untouched.
    SendMessageW(S.log, EM_SETSEL, static_cast<WPARAM>(end), static_cast<LPARAM>(end));
    SendMessageW(S.log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(w.c_str()));
}

// ---------------------------------------------------------------------------
// Creation

void create_window(const wchar_t* title, int height) {
    INITCOMMONCONTROLSEX icc{};
    icc.dwSize = sizeof icc;
    icc.dwICC = ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS;
    InitCommonControlsEx(&icc);
    HINSTANCE inst = GetModuleHandleW(nullptr);
    static bool registered = false;
    if (!registered) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = wndproc;
        wc.hInstance = inst;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.hIcon = LoadIconW(inst, MAKEINTRESOURCEW(1));
        wc.lpszClassName = WINDOW_CLASS;
        registered = RegisterClassExW(&wc) != 0;
    }

    S.window_height = g_base_height = height;
    ui_app_dark(S.dark);
    S.hwnd = CreateWindowExW(0, WINDOW_CLASS, title ? title : L"", WINDOW_STYLE, CW_USEDEFAULT, CW_USEDEFAULT, 600,
                             400, nullptr, nullptr, inst, nullptr);
    if (!S.hwnd) return;
    S.dpi = S.forced_dpi ? S.forced_dpi : ui_dpi_for(S.hwnd);
    make_theme();
    size_and_centre(S.hwnd);

    const DWORD edit_box = WS_TABSTOP | ES_AUTOHSCROLL;
    const control_def defs[] = {
        {&S.title, ID_TITLE, L"STATIC", SS_NOPREFIX, 0, "", 0},
        {&S.intro, ID_INTRO, L"STATIC", SS_NOPREFIX, 0, "", 0},
        {&S.disclaimer_text, ID_DISCLAIMER, L"EDIT",
         WS_VSCROLL | WS_TABSTOP | ES_READONLY | ES_AUTOVSCROLL | ES_MULTILINE, 0, "", 0},
        {&S.agree_box, ID_AGREE, L"BUTTON", TICK | WS_TABSTOP, 0,
         "I have read this, and I own a copy of Duskmire for the Dreamcast", 0},
        {&S.disc_label, ID_DISC_LABEL, L"STATIC", SS_NOPREFIX, 0, "Your disc image (.gdi, .cue or .chd, or a .zip or .7z holding one):", 0},
        {&S.disc_edit, ID_DISC_EDIT, L"EDIT", edit_box, WS_EX_CLIENTEDGE, "", 0},
        {&S.browse_button, ID_BROWSE, L"BUTTON", WS_TABSTOP, 0, "Browse...", 0},
        {&S.data_install_radio, ID_DATA_INSTALL, L"BUTTON", TICK | WS_TABSTOP, 0,
         "Install the game data (1.2 GB, recommended): the disc image is no longer needed", GROUP_DATA},
        {&S.data_keep_radio, ID_DATA_KEEP, L"BUTTON", TICK, 0, KEEP_DISC_TEXT, GROUP_DATA},
        {&S.update_radio, ID_UPDATE_RADIO, L"BUTTON", TICK | WS_TABSTOP, 0,
         "Update the installed copy (your saves and settings are kept)", GROUP_UPDATE},
        {&S.installed_path, ID_INSTALLED_PATH, L"STATIC", SS_PATHELLIPSIS | SS_NOPREFIX, 0, "", 0},
        {&S.separate_radio, ID_SEPARATE_RADIO, L"BUTTON", TICK, 0, "Install a separate copy:", GROUP_UPDATE},
        {&S.folder_label, ID_FOLDER_LABEL, L"STATIC", SS_NOPREFIX, 0, "Install folder:", 0},
        {&S.folder_edit, ID_FOLDER_EDIT, L"EDIT", edit_box, WS_EX_CLIENTEDGE, "", 0},
        {&S.change_button, ID_CHANGE, L"BUTTON", WS_TABSTOP, 0, "Change...", 0},
        {&S.folder_notice, ID_FOLDER_NOTICE, L"STATIC", SS_NOPREFIX, 0, "", 0},
        {&S.portable_box, ID_PORTABLE, L"BUTTON", TICK | WS_TABSTOP, 0,
         "Portable install (no shortcuts or Installed apps entry; everything stays in this folder)", 0},
        {&S.start_menu_box, ID_START_MENU, L"BUTTON", TICK | WS_TABSTOP, 0, "Create a Start menu shortcut", 0},
        {&S.desktop_box, ID_DESKTOP, L"BUTTON", TICK | WS_TABSTOP, 0, "Create a desktop shortcut", 0},
        {&S.update_check_box, ID_UPDATE_CHECK, L"BUTTON", TICK | WS_TABSTOP, 0,
         "Automatically check for updates (the game asks GitHub once a day)", 0},
        {&S.status, ID_STATUS, L"STATIC", SS_NOPREFIX | SS_LEFTNOWORDWRAP, 0, "", 0},
        {&S.progress_bar, ID_PROGRESS, PROGRESS_CLASSW, 0, 0, "", 0},
        {&S.log, ID_LOG, L"EDIT", WS_VSCROLL | ES_READONLY | ES_AUTOVSCROLL | ES_MULTILINE, 0, "", 0},
        {&S.summary_text, ID_SUMMARY, L"EDIT", ES_READONLY | ES_MULTILINE, 0, "", 0},
        {&S.free_files_box, ID_FREE_FILES, L"BUTTON", TICK | WS_TABSTOP, 0, "", 0},
        {&S.launch_box, ID_LAUNCH, L"BUTTON", TICK | WS_TABSTOP, 0, "Launch GRIMHOLLOW", 0},
        {&S.delete_saves_box, ID_DELETE_SAVES, L"BUTTON", TICK | WS_TABSTOP, 0,
         "Also delete my saves and settings (memory cards, quick saves, duskmire.ini and bug reports). Unticked, "
         "they stay in the folder.",
         0},
        {&S.delete_cache_box, ID_DELETE_CACHE, L"BUTTON", TICK | WS_TABSTOP, 0, "", 0},
        {&S.report_button, ID_REPORT, L"BUTTON", WS_TABSTOP, 0, "Save a report\xE2\x80\xA6", 0},
        {&S.log_path_text, ID_LOG_PATH, L"STATIC", SS_NOPREFIX, 0, "", 0},
        {&S.log_folder_button, ID_LOG_FOLDER, L"BUTTON", WS_TABSTOP, 0, "Open the log folder", 0},
        {&S.back_button, ID_BACK, L"BUTTON", WS_TABSTOP, 0, "< Back", 0},
        {&S.next_button, ID_NEXT, L"BUTTON", WS_TABSTOP | BS_DEFPUSHBUTTON, 0, "Next", 0},
        {&S.cancel_button, ID_CANCEL, L"BUTTON", WS_TABSTOP, 0, "Cancel", 0},
    };
    for (const control_def& d : defs) {
        HWND c = CreateWindowExW(d.ex_style, d.cls, u2w(d.text).c_str(), WS_CHILD | d.style, 0, 0, 10, 10, S.hwnd,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(d.id)), inst, nullptr);
        *d.handle = c;
        if (!c) continue;
        SetWindowLongPtrW(c, GWLP_USERDATA, d.data);
        SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(c == S.title ? S.theme.title_font : S.theme.body_font),
                     FALSE);
    }
    // The owner-drawn controls answer the keyboard and assistive technology
    // as the standard ones do.
    for (const control_def& d : defs) {
        if (!*d.handle || !(d.style & BS_OWNERDRAW) || lstrcmpW(d.cls, L"BUTTON") != 0) continue;
        ui_attach_owner_drawn(*d.handle, d.data & OPTION_BITS ? UI_KIND_OPTION : UI_KIND_CHECK);
    }
    for (HWND b : push_buttons()) ui_attach_owner_drawn(b, UI_KIND_PUSH);
    for (HWND f : {S.disclaimer_text, S.log, S.summary_text}) ui_attach_reading_field(f);
    option_tab_stops();
    SendMessageW(S.progress_bar, PBM_SETRANGE32, 0, 1000);
    // The log keeps up to 200000 characters before it starts again; the
    // edit control's own default limit is far lower.
    SendMessageW(S.log, EM_SETLIMITTEXT, 0, 0);
    ShowWindow(S.title, SW_SHOWNA);
    apply_theme_all();
}

// ---------------------------------------------------------------------------
// The options for an installed copy: update, reinstall or (only when chosen)
// replace a newer one; a separate copy goes into a new folder beside it.

namespace {

// How this release stands to the installed copy.
enum { COPY_OLDER = 0, COPY_SAME = 1, COPY_NEWER = 2 };
int installed_copy_kind() {
    if (S.installed_version.empty() || S.version.empty()) return COPY_OLDER;
    int c = inst_version_cmp(S.installed_version, S.version);
    return c < 0 ? COPY_OLDER : c == 0 ? COPY_SAME : COPY_NEWER;
}

std::string installed_copy_intro() {
    if (installed_copy_kind() == COPY_NEWER)
        return xprintf("GRIMHOLLOW %s is installed on this computer, newer than this release %s.",
                       S.installed_version.c_str(), S.version.c_str());
    return xprintf("GRIMHOLLOW %s is installed on this computer.", S.installed_version.c_str());
}

const char* installed_copy_action() {
    switch (installed_copy_kind()) {
    case COPY_SAME: return "Reinstall";
    case COPY_NEWER: return "Replace";
    default: return "Update";
    }
}

void fill_installed_copy_options() {
    set_text(S.installed_path, S.installed_dir.c_str());
    const int kind = installed_copy_kind();
    if (kind == COPY_SAME)
        set_text(S.update_radio, "Reinstall the installed copy (same version; your saves and settings are kept)");
    else if (kind == COPY_NEWER)
        set_text(S.update_radio, xprintf("Replace the installed copy with this older release %s (your saves and "
                                         "settings are kept)",
                                         S.version.c_str())
                                     .c_str());
    // A newer copy is not updated unless the player chooses to.
    set_ticked(S.update_radio, kind != COPY_NEWER);
    set_ticked(S.separate_radio, kind == COPY_NEWER);
    std::string beside = inst_separate_dir(S.installed_dir);
    if (!beside.empty()) {
        set_text(S.folder_edit, beside.c_str());
        set_text(S.folder_notice, inst_folder_notice(beside).c_str());
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Pages

void show_page(int page) {
    S.page = page;
    if (page != PAGE_PROGRESS) S.stopped = 0;
    // Only a stopped job's page may have grown past the window's own height.
    if (!S.stopped) set_page_height(g_base_height);
    const std::vector<HWND> list = page_controls(page);
    for (HWND* h : all_controls()) {
        HWND c = *h;
        if (!c || c == S.title || c == S.next_button || c == S.cancel_button || c == S.back_button) continue;
        show(c, in_list(list, c) && !held_back(page, c));
    }
    show(S.back_button, false);
    show(S.report_button, false);
    show(S.next_button, true);
    show(S.cancel_button, true);
    EnableWindow(S.next_button, TRUE);
    EnableWindow(S.cancel_button, TRUE);

    const char* version = S.version.c_str();
    switch (page) {
    case PAGE_DISCLAIMER:
        set_text(S.title, "Before you install");
        set_text(S.intro, "Please read this. It is shown once, before the first install.");
        set_text(S.next_button, "Next");
        break;
    case PAGE_OPTIONS:
        set_text(S.title, xprintf("Install GRIMHOLLOW %s", version).c_str());
        if (S.mode == MODE_UPDATE)
            set_text(S.intro, installed_copy_intro().c_str());
        else if (S.unfinished_here)
            set_text(S.intro, unfinished_intro().c_str());
        else
            set_text(S.intro,
                     "GRIMHOLLOW builds the game on this computer from your own Duskmire disc image (USA, T-51207N "
                     "V1.002). Nothing from the disc leaves your computer; it takes a few minutes.");
        if (S.show_disclaimer) {
            set_text(S.back_button, "< Back");
            show(S.back_button, true);
        }
        break;
    case PAGE_PROGRESS:
        set_text(S.title, S.install_state == JOB_UPDATE ? "Updating GRIMHOLLOW" : "Installing GRIMHOLLOW");
        show(S.next_button, false);
        set_text(S.cancel_button, "Cancel");
        if (S.stopped) show_stopped_controls();
        break;
    case PAGE_FINISH:
        set_text(S.title, S.install_state == JOB_UPDATE ? "GRIMHOLLOW is updated" : "GRIMHOLLOW is installed");
        set_text(S.next_button, "Finish");
        show(S.cancel_button, false);
        break;
    case PAGE_UNINSTALL:
        set_text(S.title, "Uninstall GRIMHOLLOW");
        set_text(S.next_button, "Uninstall");
        break;
    case PAGE_UNINSTALLED:
        set_text(S.title, "GRIMHOLLOW is uninstalled");
        set_text(S.next_button, "Close");
        show(S.cancel_button, false);
        break;
    default:
        break;
    }
    if (page == PAGE_DISCLAIMER || page == PAGE_OPTIONS || page == PAGE_UNINSTALL) set_text(S.cancel_button, "Cancel");

    order_children(page);
    update_option_state();
    layout();
    if (S.hwnd) RedrawWindow(S.hwnd, nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE | RDW_ALLCHILDREN);
}

void update_option_state() {
    const bool open = !S.busy && (S.mode != MODE_UPDATE || is_ticked(S.separate_radio));
    for (HWND c : {S.disc_edit, S.browse_button, S.data_install_radio, S.data_keep_radio, S.folder_edit,
                   S.change_button, S.portable_box, S.update_check_box})
        if (c) EnableWindow(c, open ? TRUE : FALSE);
    // The labels take their colour from their edit fields.
    for (HWND c : {S.disc_label, S.folder_label})
        if (c) InvalidateRect(c, nullptr, TRUE);
    // The game cannot read a disc image inside an archive: for a .zip or .7z
    // the data is installed, and the option says why it is unavailable.
    const bool archive = S.disc_edit && discarc_is_archive(inst_path_arg(get_text(S.disc_edit)));
    if (S.data_keep_radio) {
        if (archive && is_ticked(S.data_keep_radio)) {
            set_ticked(S.data_keep_radio, 0);
            set_ticked(S.data_install_radio, 1);
        }
        if (archive) EnableWindow(S.data_keep_radio, FALSE);
        const char* keep = archive ? KEEP_ARCHIVE_TEXT : KEEP_DISC_TEXT;
        if (get_text(S.data_keep_radio) != keep) set_text(S.data_keep_radio, keep);
    }
    const BOOL shortcuts = open && !is_ticked(S.portable_box);
    if (S.start_menu_box) EnableWindow(S.start_menu_box, shortcuts);
    if (S.desktop_box) EnableWindow(S.desktop_box, shortcuts);
    if (S.page == PAGE_OPTIONS)
        set_text(S.next_button, S.mode == MODE_UPDATE && !is_ticked(S.separate_radio) ? installed_copy_action() : "Install");
    if (S.page == PAGE_DISCLAIMER) EnableWindow(S.next_button, is_ticked(S.agree_box) ? TRUE : FALSE);
    option_tab_stops();
    keep_focus();
}

void layout() {
    const int H = S.window_height;
    place(S.title, 20, 14, 560, 30);
    const bool cancel = shown(S.cancel_button);
    place(S.cancel_button, 488, H - 40, 92, 28);
    place(S.next_button, cancel ? 388 : 488, H - 40, 92, 28);
    // Back stands left of the rightmost buttons that show.
    place(S.back_button, (cancel ? 388 : 488) - (shown(S.next_button) ? 100 : 0), H - 40, 92, 28);
    place(S.report_button, 20, H - 40, 140, 28);
    place(S.log_folder_button, 168, H - 40, 140, 28);
    set_status_wrap(S.page == PAGE_PROGRESS && S.stopped);
    const int margin = scale(6);
    for (HWND c : {S.disclaimer_text, S.log})
        if (c) SendMessageW(c, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELONG(margin, margin));

    switch (S.page) {
    case PAGE_DISCLAIMER:
        place(S.intro, 20, 48, 560, 20);
        place(S.disclaimer_text, 20, 76, 560, H - 172);
        place(S.agree_box, 20, H - 88, 560, 26);
        break;
    case PAGE_OPTIONS: {
        // The introduction and the folder notice are as high as their text
        // wraps with the font in use (at least the boxes' usual heights);
        // what lies below them moves down by what they grow.
        int B = 96;
        if (S.mode == MODE_UPDATE) {
            const int grown = place_wrapped(S.intro, 20, 48, 560, 20) - 20;
            place(S.update_radio, 20, 76 + grown, 560, 24);
            place(S.installed_path, 46, 100 + grown, 534, 18);
            place(S.separate_radio, 20, 122 + grown, 560, 24);
            B = 154 + grown;
        } else {
            B = 48 + place_wrapped(S.intro, 20, 48, 560, 40) + 8;
        }
        place(S.disc_label, 20, B, 560, 18);
        place(S.disc_edit, 20, B + 20, 452, 25);
        place(S.browse_button, 480, B + 19, 100, 27);
        place(S.data_install_radio, 20, B + 52, 560, 24);
        place(S.data_keep_radio, 20, B + 76, 560, 24);
        if (S.mode != MODE_REBUILD) {
            place(S.folder_label, 20, B + 110, 560, 18);
            place(S.folder_edit, 20, B + 130, 452, 25);
            place(S.change_button, 480, B + 129, 100, 27);
            // A refusal in high contrast has the warning icon before it.
            const int icon = S.folder_notice_error && S.theme.high_contrast ? NOTICE_ICON_ROOM : 0;
            const int grown = place_wrapped(S.folder_notice, 20 + icon, B + 159, 560 - icon, 34) - 34;
            place(S.portable_box, 20, B + 194 + grown, 560, 24);
            place(S.start_menu_box, 20, B + 220 + grown, 280, 24);
            place(S.desktop_box, 300, B + 220 + grown, 280, 24);
            place(S.update_check_box, 20, B + 252 + grown, 560, 24);
        } else {
            place(S.update_check_box, 20, B + 110, 560, 24);
        }
        break;
    }
    case PAGE_PROGRESS:
        if (S.stopped) {
            layout_stopped();
            break;
        }
        place(S.status, 20, 50, 560, 20);
        place(S.progress_bar, 20, 76, 560, 14);
        place(S.log, 20, 100, 560, H - 166);
        break;
    case PAGE_FINISH:
        place(S.summary_text, 20, 52, 560, 176);
        place(S.free_files_box, 20, 236, 560, 40);
        place(S.launch_box, 20, 282, 560, 24);
        break;
    case PAGE_UNINSTALL:
        place(S.summary_text, 20, 52, 560, 72);
        place(S.delete_saves_box, 20, 128, 560, 40);
        place(S.delete_cache_box, 20, 172, 560, 40);
        break;
    case PAGE_UNINSTALLED:
        place(S.summary_text, 20, 52, 560, H - 114);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Contents

int update_ini_value(const std::string& ini_path) {
    // A missing or unreadable file counts as the setting being off.
    auto text = read_all(ini_path);
    if (!text) return 0;
    const std::string_view all(*text);
    constexpr std::string_view key = "update_check";
    int value = 0;
    // next_line moves pos on. The scan does not stop at the first match, so the last valid line
    // decides, and section headers are not looked at.
    for (size_t pos = 0; pos < all.size();) {
        std::string_view line = next_line(all, pos);
        size_t i = line.find_first_not_of(" \t");
        // Tests only whether the line begins with the key, ignoring case. Comment lines and blank
        // lines drop out here.
        if (i == std::string_view::npos || line.size() - i < key.size() || !ascii_ieq(line.substr(i, key.size()), key))
            continue;
        i += key.size();
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        // Also rejects longer keys: "update_check_url=1" passes the prefix test but has "_" where
        // "=" is expected.
        if (i >= line.size() || line[i] != '=') continue;
        i++;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        // Looks at the first character after the spaces: "update_check = 1" gives 1, while "0",
        // "true" or nothing at all give 0.
        value = i < line.size() && line[i] == '1' ? 1 : 0;
    }
    return value;
}

void fill_options() {
    if (S.last_disc[0]) set_text(S.disc_edit, S.last_disc);

    bool keep_disc = false;
    if (auto text = read_all(path_join(S.game_dir, "build.json")))
        if (json_doc rec = json_parse(text->c_str()))
            if (const char* data = json_str(rec.get(), "game_data")) keep_disc = *data == '\0';
    set_ticked(S.data_keep_radio, keep_disc);
    set_ticked(S.data_install_radio, !keep_disc);

    set_ticked(S.update_check_box, update_ini_value(path_join(S.game_dir, "duskmire.ini")) == 1);

    auto lad = env_nonempty("LOCALAPPDATA");
    // An install here that did not finish is finished here.
    set_text(S.folder_edit,
             S.unfinished_here ? S.package_dir.c_str() : inst_default_dir(lad ? lad->c_str() : nullptr).c_str());
    set_text(S.folder_notice, inst_folder_notice(get_text(S.folder_edit)).c_str());
    S.folder_notice_error = 0;

    set_ticked(S.portable_box, 0);
    set_ticked(S.start_menu_box, 1);
    set_ticked(S.desktop_box, 0);

    if (S.mode == MODE_UPDATE) fill_installed_copy_options();
}

// Lines of a paragraph are joined with spaces because the edit control wraps them itself. For
// example, "# A", "b", "c", an empty line and "- d" become "A", a blank line, "b c", a blank line
// and a bullet with "d".
std::string disclaimer_text_from_md(std::string_view md) {
    std::string out;
    // True while the current paragraph or bullet has text and no break after it. It keeps several
    // empty lines in a row from adding more than one gap.
    bool open = false;
    for (size_t pos = 0; pos < md.size();) {
        std::string_view line = next_line(md, pos);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (line.empty()) {
            if (open) out += "\r\n\r\n";
            open = false;
            continue;
        }
        bool heading = false;
        // Any number of "#" counts as a heading and all levels look the same in plain text.
        if (line.front() == '#') {
            while (!line.empty() && line.front() == '#') line.remove_prefix(1);
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            heading = true;
            if (open) out += ' ';
        } else if (line.size() >= 2 && (line[0] == '*' || line[0] == '-') && line[1] == ' ') {
            // Bullets that follow each other get a single line break, so a list stays together;
            // after an empty line the gap is already there.
            if (open) out += "\r\n";
            out += "\xE2\x80\xA2 ";
            line.remove_prefix(2);
        } else if (open) {
            out += ' ';
        }
        // Runs after the heading or bullet marker is removed, so what is left of the line is text
        // and inline markup.
        copy_md_chars(line, out);
        open = true;
        // A heading ends its own paragraph. As open is false afterwards, an empty line below it in
        // the source adds no second gap.
        if (heading) {
            out += "\r\n\r\n";
            open = false;
        }
    }
    return out;
}

void load_disclaimer() {
    auto md = read_all(path_join(S.package_dir, "DISCLAIMER.md"));
    set_text(S.disclaimer_text, disclaimer_text_from_md(md ? std::string_view(*md) : DEFAULT_DISCLAIMER).c_str());
}

// ---------------------------------------------------------------------------
// The window's run

void window_dispatch(MSG& m) {
    // IsDialogMessageW gives this ordinary window the keyboard handling of a dialog, such as Tab
    // and the arrow keys. When it returns true it has already dispatched the message, so going on
    // would handle it twice.
    if (S.hwnd && IsWindow(S.hwnd) && IsDialogMessageW(S.hwnd, &m)) return;
    TranslateMessage(&m);
    DispatchMessageW(&m);
}

void run_message_loop() {
    MSG m;
    for (;;) {
        // GetMessageW returns 0 for WM_QUIT and -1 for an error; a plain truth test would take -1
        // for a message and loop on.
        BOOL got = GetMessageW(&m, nullptr, 0, 0);
        if (got == 0 || got == -1) break;
        window_dispatch(m);
    }
}

void run_window() {
    // One installer window per install: a second start brings the first up.
    const std::string install = S.mode == MODE_UPDATE ? S.installed_dir : S.root_dir;
    if (inst_front_other_window(install)) return;
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    std::wstring title = u2w(xprintf("GRIMHOLLOW %s setup", S.version.c_str()));
    create_window(title.c_str(), 500);
    if (S.hwnd) {
        inst_mark_window(S.hwnd, install);
        fill_options();
        load_disclaimer();
        if (S.launcher_managed)
            S.show_disclaimer = 0;
        else
            S.show_disclaimer = !(path_exists(path_join(S.game_dir, ".disclaimer-accepted")) ||
                                  (!S.installed_dir.empty() &&
                                   path_exists(path_join(path_join(S.installed_dir, "game"), ".disclaimer-accepted"))));
        show_page(S.show_disclaimer ? PAGE_DISCLAIMER : PAGE_OPTIONS);
        if (S.mode == MODE_REBUILD && S.last_disc[0] && S.page == PAGE_OPTIONS)
            set_text(S.intro, "This release needs a new build: press Install (your saves and settings are kept).");
        ShowWindow(S.hwnd, SW_SHOW);
        UpdateWindow(S.hwnd);
        SetFocus(S.page == PAGE_DISCLAIMER ? S.agree_box : S.next_button);
        run_message_loop();
    }
    ui_theme_free(&S.theme);
    if (SUCCEEDED(com)) CoUninitialize();
}
