// Colours, brushes and fonts of the installer and update windows, the calls
// that switch Windows' own controls and the title bar to dark mode, the DPI
// query, the owner drawing of tick boxes, option buttons and push buttons,
// the installer window's colour and paint messages, and the PNG capture of a
// window.
#include <windows.h>
#include <objbase.h>
#include <dwmapi.h>
#include <uxtheme.h>
#include <wincodec.h>

#include <algorithm>
#include <string>

#include "com_ptr.h"
#include "installer.h"
#include "text.h"

namespace {

// ---------------------------------------------------------------------------
// Small owners of GDI and COM objects

struct gdi_obj {
    HGDIOBJ h = nullptr;
    explicit gdi_obj(HGDIOBJ o) : h(o) {}
    ~gdi_obj() {
        if (h) DeleteObject(h);
    }
    gdi_obj(const gdi_obj&) = delete;
    gdi_obj& operator=(const gdi_obj&) = delete;
};

struct mem_dc {
    HDC dc = nullptr;
    explicit mem_dc(HDC compatible) : dc(CreateCompatibleDC(compatible)) {}
    ~mem_dc() {
        if (dc) DeleteDC(dc);
    }
    mem_dc(const mem_dc&) = delete;
    mem_dc& operator=(const mem_dc&) = delete;
};

// Selects an object into a DC for the scope, putting the old one back.
struct selected {
    HDC dc;
    HGDIOBJ old;
    selected(HDC d, HGDIOBJ o) : dc(d), old(o ? SelectObject(d, o) : nullptr) {}
    ~selected() {
        if (old) SelectObject(dc, old);
    }
    selected(const selected&) = delete;
    selected& operator=(const selected&) = delete;
};

// Saves a DC's state (colours, modes, objects) for the scope.
struct saved_dc {
    HDC dc;
    int id;
    explicit saved_dc(HDC d) : dc(d), id(SaveDC(d)) {}
    ~saved_dc() {
        if (id) RestoreDC(dc, id);
    }
    saved_dc(const saved_dc&) = delete;
    saved_dc& operator=(const saved_dc&) = delete;
};

// ---------------------------------------------------------------------------
// Built-in colour tables

constexpr COLORREF hex(unsigned rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

constexpr COLORREF DARK_COLORS[14] = {
    hex(0x202020), hex(0x2B2B2B), hex(0x3C3C3C), hex(0xF2F2F2), hex(0xB0B0B0), hex(0xFFFFFF), hex(0x191919),
    hex(0xEBEBEB), hex(0x60CDFF), hex(0x000000), hex(0xFF99A4), hex(0xC8C8C8), hex(0x2D2D2D), hex(0x787878),
};
constexpr COLORREF LIGHT_COLORS[14] = {
    hex(0xFFFFFF), hex(0xF3F3F3), hex(0xDFDFDF), hex(0x1A1A1A), hex(0x606060), hex(0x003399), hex(0xFFFFFF),
    hex(0x1A1A1A), hex(0x005FB8), hex(0xFFFFFF), hex(0xC42B1C), hex(0x767676), hex(0xFFFFFF), hex(0xA0A0A0),
};

// Frame around the disclaimer text and the log.
constexpr COLORREF FRAME_DARK = hex(0x505050), FRAME_LIGHT = hex(0xBEBEBE);
// Push buttons other than an enabled default one.
constexpr COLORREF BTN_BORDER_DARK = hex(0x4B4B4B), BTN_BORDER_LIGHT = hex(0xD0D0D0);
constexpr COLORREF BTN_FILL_DARK = hex(0x373737), BTN_PRESSED_DARK = hex(0x282828);
constexpr COLORREF BTN_FILL_LIGHT = hex(0xFDFDFD), BTN_PRESSED_LIGHT = hex(0xEBEBEB);

// In high contrast the roles take the system's colours: text and lines in
// the window text colour, the ticked and default marks in the highlight
// colours. A refusal is in the window text colour too (the hot-light colour
// is a link's, and reads badly on some schemes): the warning icon before it
// marks it.
constexpr int HIGH_CONTRAST_COLORS[14] = {
    COLOR_WINDOW,     COLOR_BTNFACE,   COLOR_WINDOWTEXT, COLOR_WINDOWTEXT, COLOR_WINDOWTEXT,
    COLOR_WINDOWTEXT, COLOR_WINDOW,    COLOR_WINDOWTEXT, COLOR_HIGHLIGHT,  COLOR_HIGHLIGHTTEXT,
    COLOR_WINDOWTEXT, COLOR_WINDOWTEXT, COLOR_WINDOW,    COLOR_GRAYTEXT,
};

// -1: follow the system's setting.
int g_forced_contrast = -1;

// Text is smoothed in grey only in high contrast, so that every pixel is a
// system colour or lies between the text colour and its background.
HFONT make_font(int points, int dpi, bool high_contrast) {
    return CreateFontW(-MulDiv(points, dpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, high_contrast ? ANTIALIASED_QUALITY : CLEARTYPE_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
}

// ---------------------------------------------------------------------------
// System functions found at run time (each looked up once)

HMODULE uxtheme() {
    static HMODULE h = LoadLibraryExW(L"uxtheme.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return h;
}

// An export of uxtheme.dll reached by ordinal, or null.
template <class Fn>
Fn uxtheme_ordinal(int ordinal) {
    HMODULE h = uxtheme();
    if (!h) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(h, MAKEINTRESOURCEA(ordinal))));
}

using set_preferred_app_mode_fn = int(WINAPI*)(int mode);           // ordinal 135
using refresh_color_policy_fn = void(WINAPI*)();                     // ordinal 104
using allow_dark_for_window_fn = BOOL(WINAPI*)(HWND w, BOOL allow);  // ordinal 133

using get_dpi_for_window_fn = UINT(WINAPI*)(HWND);

get_dpi_for_window_fn get_dpi_for_window() {
    static get_dpi_for_window_fn fn = [] {
        HMODULE u = GetModuleHandleW(L"user32.dll");
        return u ? reinterpret_cast<get_dpi_for_window_fn>(
                       reinterpret_cast<void*>(GetProcAddress(u, "GetDpiForWindow")))
                 : nullptr;
    }();
    return fn;
}

// ---------------------------------------------------------------------------
// Drawing helpers

// The brush the parent gives for WM_CTLCOLORBTN, or the theme's background.
HBRUSH parent_button_brush(const DRAWITEMSTRUCT* di, const ui_theme* t) {
    HWND parent = di->hwndItem ? GetParent(di->hwndItem) : nullptr;
    HBRUSH br = nullptr;
    if (parent)
        br = reinterpret_cast<HBRUSH>(
            SendMessageW(parent, WM_CTLCOLORBTN, reinterpret_cast<WPARAM>(di->hDC), reinterpret_cast<LPARAM>(di->hwndItem)));
    return br ? br : t->bg_brush;
}

std::wstring window_text(HWND c, int max_chars) {
    std::wstring s(static_cast<size_t>(max_chars) + 1, L'\0');
    int n = c ? GetWindowTextW(c, s.data(), max_chars + 1) : 0;
    s.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return s;
}

HFONT control_font(HWND c, const ui_theme* t) {
    HFONT f = c ? reinterpret_cast<HFONT>(SendMessageW(c, WM_GETFONT, 0, 0)) : nullptr;
    return f ? f : t->body_font;
}

void fill_color(HDC dc, const RECT& r, COLORREF c) {
    gdi_obj br(CreateSolidBrush(c));
    FillRect(dc, &r, static_cast<HBRUSH>(br.h));
}

// The focus rectangle: the system's dotted one, which inverts what lies
// below it; in high contrast a solid frame in the text colour, which keeps
// to the system's colours and stands out.
void draw_focus(HDC dc, const RECT& r, const ui_theme* t, COLORREF text, COLORREF bk) {
    if (t->high_contrast) {
        gdi_obj br(CreateSolidBrush(text));
        FrameRect(dc, &r, static_cast<HBRUSH>(br.h));
        return;
    }
    SetTextColor(dc, text);
    SetBkColor(dc, bk);
    DrawFocusRect(dc, &r);
}

// The colour rule of WM_CTLCOLORSTATIC for a control that is not one of the
// two read-only text boxes.
COLORREF static_text_color(HWND c, const ui_theme* t) {
    int role = UI_TEXT;
    if (c == S.title)
        role = UI_TITLE;
    else if (c == S.folder_notice)
        role = S.folder_notice_error ? UI_ERROR : UI_SECONDARY;
    else if (c == S.installed_path)
        role = UI_SECONDARY;
    if (!IsWindowEnabled(c) || (c == S.disc_label && S.disc_edit && !IsWindowEnabled(S.disc_edit)) ||
        (c == S.folder_label && S.folder_edit && !IsWindowEnabled(S.folder_edit)))
        role = UI_DISABLED;
    return t->colors[role];
}

// A one-pixel frame just outside a visible child, in the parent's client
// coordinates.
void frame_child(HWND parent, HDC dc, HWND child, COLORREF color) {
    if (!child || !IsWindowVisible(child)) return;
    RECT r;
    GetWindowRect(child, &r);
    MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&r), 2);
    InflateRect(&r, 1, 1);
    gdi_obj br(CreateSolidBrush(color));
    FrameRect(dc, &r, static_cast<HBRUSH>(br.h));
}

}  // namespace

// ---------------------------------------------------------------------------
// System queries

int ui_windows_build() {
    static const int build = [] {
        using rtl_get_version_fn = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);
        HMODULE nt = GetModuleHandleW(L"ntdll.dll");
        auto fn = nt ? reinterpret_cast<rtl_get_version_fn>(reinterpret_cast<void*>(GetProcAddress(nt, "RtlGetVersion")))
                     : nullptr;
        if (!fn) return 0;
        RTL_OSVERSIONINFOW v{};
        v.dwOSVersionInfoSize = sizeof v;
        if (fn(&v) != 0) return 0;
        return static_cast<int>(v.dwBuildNumber);
    }();
    return build;
}

int ui_is_wine() {
    static const int wine = [] {
        HMODULE nt = GetModuleHandleW(L"ntdll.dll");
        return nt && GetProcAddress(nt, "wine_get_version") ? 1 : 0;
    }();
    return wine;
}

int ui_system_dark() {
    DWORD value = 1, size = sizeof value;
    LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                              L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
    return rc == ERROR_SUCCESS && value == 0 ? 1 : 0;
}

int ui_dpi_for(HWND w) {
    if (auto fn = get_dpi_for_window()) {
        UINT dpi = fn(w);
        if (dpi) return static_cast<int>(dpi);
    }
    HDC screen = GetDC(nullptr);
    int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi;
}

// ---------------------------------------------------------------------------
// Theme record

// Builds the record for the theme and DPI; whatever the record held before is
// released first, so rebuilding on a theme or DPI change leaks nothing.
// In high contrast the system's colours replace the table and dark mode is
// off (Windows itself draws high contrast without it).
void ui_theme_make(ui_theme* t, int dark, int dpi) {
    ui_theme_free(t);
    const bool hc = ui_high_contrast() != 0;
    t->high_contrast = hc ? 1 : 0;
    t->dark = dark && !hc ? 1 : 0;
    t->dpi = dpi;
    const COLORREF* table = t->dark ? DARK_COLORS : LIGHT_COLORS;
    for (int i = 0; i < 14; i++) t->colors[i] = hc ? GetSysColor(HIGH_CONTRAST_COLORS[i]) : table[i];
    t->bg_brush = CreateSolidBrush(t->colors[UI_BG]);
    t->footer_brush = CreateSolidBrush(t->colors[UI_FOOTER]);
    t->edit_brush = CreateSolidBrush(t->colors[UI_EDIT_BG]);
    t->body_font = make_font(9, dpi, hc);
    t->title_font = make_font(12, dpi, hc);
}

int ui_high_contrast() {
    if (g_forced_contrast >= 0) return g_forced_contrast;
    HIGHCONTRASTW hc{};
    hc.cbSize = sizeof hc;
    return SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof hc, &hc, 0) && (hc.dwFlags & HCF_HIGHCONTRASTON) ? 1 : 0;
}

void ui_force_high_contrast(int value) { g_forced_contrast = value < 0 ? -1 : value ? 1 : 0; }

int ui_follow_system_colours(UINT msg, WPARAM wp) {
    if (S.freeze_theme) return 0;
    if (msg == WM_SETTINGCHANGE && wp != SPI_SETHIGHCONTRAST) return 0;
    if (msg != WM_SETTINGCHANGE && msg != WM_SYSCOLORCHANGE) return 0;
    // Outside high contrast the table's colours do not depend on the system.
    const int hc = ui_high_contrast();
    if (!hc && !S.theme.high_contrast) return 0;
    if (hc) {
        bool same = S.theme.high_contrast == 1;
        for (int i = 0; same && i < 14; i++) same = S.theme.colors[i] == GetSysColor(HIGH_CONTRAST_COLORS[i]);
        if (same) return 0;
    }
    make_theme();
    return 1;
}

void ui_theme_free(ui_theme* t) {
    for (HGDIOBJ o : {static_cast<HGDIOBJ>(t->bg_brush), static_cast<HGDIOBJ>(t->footer_brush),
                      static_cast<HGDIOBJ>(t->edit_brush), static_cast<HGDIOBJ>(t->body_font),
                      static_cast<HGDIOBJ>(t->title_font)})
        if (o) DeleteObject(o);
    *t = ui_theme{};
}

void make_theme() { ui_theme_make(&S.theme, S.dark, S.dpi); }

// ---------------------------------------------------------------------------
// Dark mode of the application, the windows and the controls

void ui_app_dark(int dark) {
    if (ui_windows_build() < 18362) return;
    if (auto set_mode = uxtheme_ordinal<set_preferred_app_mode_fn>(135)) set_mode(dark ? 2 : 3);
    if (auto refresh = uxtheme_ordinal<refresh_color_policy_fn>(104)) refresh();
}

void allow_dark(HWND w, int flag) {
    if (!w || ui_windows_build() < 17763) return;
    if (auto allow = uxtheme_ordinal<allow_dark_for_window_fn>(133)) allow(w, flag ? TRUE : FALSE);
}

void ui_window_dark(HWND w, int dark) {
    if (!w) return;
    allow_dark(w, dark);
    BOOL value = dark ? TRUE : FALSE;
    // 20 is the attribute of current builds, 19 that of older Windows 10 builds.
    if (FAILED(DwmSetWindowAttribute(w, 20, &value, sizeof value))) DwmSetWindowAttribute(w, 19, &value, sizeof value);
}

// kind: 0 push button, 1 edit field, 2 read-only text box, 3 progress bar.
void ui_control_theme(HWND c, int dark, int kind) {
    if (!c) return;
    allow_dark(c, dark);
    if (kind == 0 || kind == 2)
        SetWindowTheme(c, dark ? L"DarkMode_Explorer" : L"Explorer", nullptr);
    else if (kind == 1)
        SetWindowTheme(c, dark ? L"DarkMode_CFD" : nullptr, nullptr);
    SendMessageW(c, WM_THEMECHANGED, 0, 0);
}

void apply_theme_all() {
    const ui_theme* t = &S.theme;
    const int dark = t->dark;
    // The program draws the push buttons in dark mode and in high contrast
    // (where its marks and focus follow the system's colours).
    const bool drawn = t->dark || t->high_contrast;
    ui_window_dark(S.hwnd, dark);
    for (HWND* c : all_controls())
        if (*c)
            SendMessageW(*c, WM_SETFONT, reinterpret_cast<WPARAM>(*c == S.title ? t->title_font : t->body_font), FALSE);

    // Other light push buttons are drawn by the system, with Next as the
    // default button.
    for (HWND b : push_buttons()) {
        if (!b) continue;
        LONG_PTR style = GetWindowLongPtrW(b, GWL_STYLE) & ~static_cast<LONG_PTR>(BS_TYPEMASK);
        if (drawn)
            style |= BS_OWNERDRAW;
        else
            style |= b == S.next_button ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
        SendMessageW(b, BM_SETSTYLE, static_cast<WPARAM>(style), TRUE);
        ui_control_theme(b, dark, 0);
    }
    ui_control_theme(S.disc_edit, dark, 1);
    ui_control_theme(S.folder_edit, dark, 1);
    ui_control_theme(S.disclaimer_text, dark, 2);
    ui_control_theme(S.log, dark, 2);
    ui_control_theme(S.summary_text, dark, 2);
    ui_control_theme(S.progress_bar, dark, 3);
    if (S.hwnd) RedrawWindow(S.hwnd, nullptr, nullptr, RDW_ERASE | RDW_FRAME | RDW_INVALIDATE | RDW_ALLCHILDREN);
}

// ---------------------------------------------------------------------------
// Measured text

int ui_text_overhang(int width_px, int dpi) { return MulDiv(3, dpi, 96) + width_px / 25; }

int ui_text_height(HWND c, const std::string& text, int width_px) {
    if (!c || width_px <= 0) return 0;
    HDC dc = GetDC(c);
    if (!dc) return 0;
    int h = 0;
    {
        saved_dc keep(dc);
        SelectObject(dc, control_font(c, &S.theme));
        const std::wstring w = u2w(text);
        RECT r{0, 0, width_px, 0};
        DrawTextW(dc, w.c_str(), static_cast<int>(w.size()), &r,
                  DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
        h = r.bottom - r.top;
    }
    ReleaseDC(c, dc);
    return h;
}

void ui_paint_notice_icon(HWND w, HDC dc) {
    if (!S.folder_notice || !S.folder_notice_error || !S.theme.high_contrast || !IsWindowVisible(S.folder_notice)) return;
    RECT r;
    GetWindowRect(S.folder_notice, &r);
    MapWindowPoints(HWND_DESKTOP, w, reinterpret_cast<POINT*>(&r), 2);
    // A warning triangle with an exclamation mark, in the window text colour
    // on the window colour (high contrast keeps to the system's colours).
    const int size = MulDiv(16, S.dpi, 96);
    const int x = r.left - MulDiv(NOTICE_ICON_ROOM, S.dpi, 96), y = r.top + MulDiv(1, S.dpi, 96);
    const COLORREF ink = S.theme.colors[UI_TEXT];
    gdi_obj pen(CreatePen(PS_SOLID, std::max(1, size / 10), ink));
    gdi_obj paper(CreateSolidBrush(S.theme.colors[UI_BG]));
    {
        selected sp(dc, pen.h), sb(dc, paper.h);
        const POINT tri[3] = {{x + size / 2, y}, {x + size - 1, y + size - 1}, {x, y + size - 1}};
        Polygon(dc, tri, 3);
    }
    const int cx = x + size / 2, bar = std::max(2, size / 8);
    fill_color(dc, RECT{cx - bar / 2, y + size * 5 / 16, cx - bar / 2 + bar, y + size * 11 / 16}, ink);
    fill_color(dc, RECT{cx - bar / 2, y + size * 12 / 16, cx - bar / 2 + bar, y + size * 12 / 16 + bar}, ink);
}

// ---------------------------------------------------------------------------
// Owner drawing

void ui_draw_check(const DRAWITEMSTRUCT* di, const ui_theme* t, int ticked, int option) {
    HDC dc = di->hDC;
    saved_dc keep(dc);
    const RECT item = di->rcItem;
    const bool disabled = (di->itemState & ODS_DISABLED) != 0;
    FillRect(dc, &item, parent_button_brush(di, t));

    const int box = MulDiv(16, t->dpi, 96);
    const int gap = MulDiv(8, t->dpi, 96);

    // Text: word-wrapped right of the box, centred vertically when shorter
    // than the item.
    std::wstring text = window_text(di->hwndItem, 1024);
    SelectObject(dc, control_font(di->hwndItem, t));
    RECT tr{item.left + box + gap, item.top, item.right, item.bottom};
    RECT measured = tr;
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &measured, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    const int text_h = measured.bottom - measured.top;
    const int item_h = item.bottom - item.top;
    if (text_h < item_h) tr.top += (item_h - text_h) / 2;
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);

    // The mark, drawn at four times its size and shrunk with halftoning so
    // that its curves and border come out smooth. In high contrast it is
    // drawn at its size, so that it holds only the system's colours.
    const int k = t->high_contrast ? 1 : 4;
    const int big = k * box;
    if (big > 0) {
        mem_dc mdc(dc);
        gdi_obj bmp(CreateCompatibleBitmap(dc, big, big));
        if (mdc.dc && bmp.h) {
            selected sel_bmp(mdc.dc, bmp.h);
            RECT all{0, 0, big, big};
            fill_color(mdc.dc, all, t->colors[UI_BG]);
            auto shape = [&](HDC m) {
                if (option)
                    Ellipse(m, 0, 0, big, big);
                else
                    RoundRect(m, 0, 0, big, big, k * box / 4, k * box / 4);
            };
            if (!ticked) {
                COLORREF fill = disabled ? t->colors[UI_BG] : t->colors[UI_BOX_FILL];
                COLORREF border = disabled ? t->colors[UI_DISABLED] : t->colors[UI_BOX_BORDER];
                gdi_obj pen(CreatePen(PS_INSIDEFRAME, (t->dpi >= 144 ? 2 : 1) * k, border));
                gdi_obj brush(CreateSolidBrush(fill));
                selected sp(mdc.dc, pen.h), sb(mdc.dc, brush.h);
                shape(mdc.dc);
            } else {
                COLORREF accent = disabled ? t->colors[UI_DISABLED] : t->colors[UI_ACCENT];
                {
                    gdi_obj pen(CreatePen(PS_SOLID, 1, accent));
                    gdi_obj brush(CreateSolidBrush(accent));
                    selected sp(mdc.dc, pen.h), sb(mdc.dc, brush.h);
                    shape(mdc.dc);
                }
                const COLORREF mark = t->colors[UI_ON_ACCENT];
                if (!option) {
                    POINT pts[3] = {{24 * k * box / 100, 52 * k * box / 100},
                                    {42 * k * box / 100, 70 * k * box / 100},
                                    {77 * k * box / 100, 32 * k * box / 100}};
                    const int width = k == 4 ? (box <= 4 ? 2 : 4 * box / 9) : std::max(2, box / 8);
                    gdi_obj pen(CreatePen(PS_SOLID, width, mark));
                    selected sp(mdc.dc, pen.h);
                    Polyline(mdc.dc, pts, 3);
                } else {
                    const int inset = 3 * k * box / 10;
                    gdi_obj pen(CreatePen(PS_SOLID, 1, mark));
                    gdi_obj brush(CreateSolidBrush(mark));
                    selected sp(mdc.dc, pen.h), sb(mdc.dc, brush.h);
                    Ellipse(mdc.dc, inset, inset, big - inset, big - inset);
                }
            }
            const int mark_top = tr.top + (tm.tmHeight - box) / 2;
            if (k == 1) {
                BitBlt(dc, item.left, mark_top, box, box, mdc.dc, 0, 0, SRCCOPY);
            } else {
                SetStretchBltMode(dc, HALFTONE);
                SetBrushOrgEx(dc, 0, 0, nullptr);
                StretchBlt(dc, item.left, mark_top, box, box, mdc.dc, 0, 0, big, big, SRCCOPY);
            }
        }
    }

    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, t->colors[disabled ? UI_DISABLED : UI_TEXT]);
    RECT draw = tr;
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &draw, DT_WORDBREAK | DT_NOPREFIX);

    // The focus frame keeps clear of the text: past its measured width by
    // the room a glyph may draw beyond its advance, within the item.
    if ((di->itemState & ODS_FOCUS) && !(di->itemState & ODS_NOFOCUSRECT)) {
        const int w = measured.right - measured.left;
        const int right = std::min<int>(item.right, tr.left + w + ui_text_overhang(w, t->dpi));
        RECT fr{tr.left - 2, tr.top - 2, right, tr.top + text_h};
        draw_focus(dc, fr, t, t->colors[UI_TEXT], t->colors[UI_BG]);
    }
}

void ui_draw_button(const DRAWITEMSTRUCT* di, const ui_theme* t, int is_default) {
    HDC dc = di->hDC;
    saved_dc keep(dc);
    const RECT item = di->rcItem;
    const bool disabled = (di->itemState & ODS_DISABLED) != 0;
    const bool pressed = (di->itemState & ODS_SELECTED) != 0;
    FillRect(dc, &item, parent_button_brush(di, t));

    COLORREF fill, border, text_color;
    if (t->high_contrast) {
        // Only system colours: the default or a pressed button in the
        // highlight colours, the others in the button colours.
        const bool marked = !disabled && (is_default || pressed);
        fill = marked ? t->colors[UI_ACCENT] : GetSysColor(COLOR_BTNFACE);
        border = marked ? t->colors[UI_ACCENT] : t->colors[UI_TEXT];
        text_color = marked ? t->colors[UI_ON_ACCENT] : disabled ? t->colors[UI_DISABLED] : GetSysColor(COLOR_BTNTEXT);
    } else if (is_default && !disabled) {
        COLORREF a = t->colors[UI_ACCENT];
        if (pressed) {
            COLORREF b = t->colors[UI_BG];
            a = RGB((4 * GetRValue(a) + GetRValue(b)) / 5, (4 * GetGValue(a) + GetGValue(b)) / 5,
                    (4 * GetBValue(a) + GetBValue(b)) / 5);
        }
        fill = border = a;
        text_color = t->colors[UI_ON_ACCENT];
    } else {
        border = t->dark ? BTN_BORDER_DARK : BTN_BORDER_LIGHT;
        if (t->dark)
            fill = pressed ? BTN_PRESSED_DARK : BTN_FILL_DARK;
        else
            fill = pressed ? BTN_PRESSED_LIGHT : BTN_FILL_LIGHT;
        text_color = t->colors[disabled ? UI_DISABLED : UI_TEXT];
    }

    {
        const int corner = MulDiv(8, t->dpi, 96);
        gdi_obj pen(CreatePen(PS_SOLID, 1, border));
        gdi_obj brush(CreateSolidBrush(fill));
        selected sp(dc, pen.h), sb(dc, brush.h);
        RoundRect(dc, item.left, item.top, item.right, item.bottom, corner, corner);
    }

    std::wstring text = window_text(di->hwndItem, 256);
    SelectObject(dc, control_font(di->hwndItem, t));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, text_color);
    RECT tr = item;
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &tr, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);

    if ((di->itemState & ODS_FOCUS) && !(di->itemState & ODS_NOFOCUSRECT)) {
        RECT fr = item;
        const int inset = MulDiv(3, t->dpi, 96);
        InflateRect(&fr, -inset, -inset);
        draw_focus(dc, fr, t, text_color, fill);
    }
}

// ---------------------------------------------------------------------------
// The installer window's colour and paint messages

int ui_theme_message(HWND w, UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
    const ui_theme* t = &S.theme;
    switch (msg) {
    case WM_ERASEBKGND: {
        HDC dc = reinterpret_cast<HDC>(wp);
        RECT c;
        GetClientRect(w, &c);
        const int y = MulDiv(S.window_height - 52, S.dpi, 96);
        RECT top{0, 0, c.right, y}, footer{0, y, c.right, c.bottom}, line{0, y, c.right, y + 1};
        FillRect(dc, &top, t->bg_brush);
        FillRect(dc, &footer, t->footer_brush);
        fill_color(dc, line, t->colors[UI_SEPARATOR]);
        *result = 1;
        return 1;
    }
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(w, &ps);
        if (dc) {
            const COLORREF frame = t->high_contrast ? t->colors[UI_TEXT] : t->dark ? FRAME_DARK : FRAME_LIGHT;
            frame_child(w, dc, S.disclaimer_text, frame);
            frame_child(w, dc, S.log, frame);
            ui_paint_notice_icon(w, dc);
        }
        EndPaint(w, &ps);
        *result = 0;
        return 1;
    }
    case WM_CTLCOLOREDIT: {
        HDC dc = reinterpret_cast<HDC>(wp);
        SetTextColor(dc, t->colors[UI_EDIT_TEXT]);
        SetBkColor(dc, t->colors[UI_EDIT_BG]);
        *result = reinterpret_cast<LRESULT>(t->edit_brush);
        return 1;
    }
    case WM_CTLCOLORSTATIC: {
        HDC dc = reinterpret_cast<HDC>(wp);
        HWND c = reinterpret_cast<HWND>(lp);
        SetBkMode(dc, OPAQUE);
        if (c && (c == S.disclaimer_text || c == S.log)) {
            SetTextColor(dc, t->colors[UI_EDIT_TEXT]);
            SetBkColor(dc, t->colors[UI_EDIT_BG]);
            *result = reinterpret_cast<LRESULT>(t->edit_brush);
        } else {
            SetTextColor(dc, static_text_color(c, t));
            SetBkColor(dc, t->colors[UI_BG]);
            *result = reinterpret_cast<LRESULT>(t->bg_brush);
        }
        return 1;
    }
    case WM_CTLCOLORBTN: {
        HDC dc = reinterpret_cast<HDC>(wp);
        HWND c = reinterpret_cast<HWND>(lp);
        const bool footer = c && (c == S.next_button || c == S.cancel_button || c == S.back_button);
        SetBkColor(dc, t->colors[footer ? UI_FOOTER : UI_BG]);
        *result = reinterpret_cast<LRESULT>(footer ? t->footer_brush : t->bg_brush);
        return 1;
    }
    case WM_DRAWITEM: {
        const auto* di = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
        if (!di || di->CtlType != ODT_BUTTON) return 0;
        if (is_push_button(di->hwndItem)) {
            ui_draw_button(di, t, di->hwndItem == S.next_button);
        } else {
            LONG_PTR data = GetWindowLongPtrW(di->hwndItem, GWLP_USERDATA);
            ui_draw_check(di, t, static_cast<int>(data & 1), (data >> 1) & 0xFF ? 1 : 0);
        }
        *result = TRUE;
        return 1;
    }
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------
// PNG capture

int ui_save_png(HWND w, const wchar_t* file) {
    RECT wr;
    if (!w || !file || !GetWindowRect(w, &wr)) return -1;
    const int width = wr.right - wr.left, height = wr.bottom - wr.top;
    if (width <= 0 || height <= 0) return -1;

    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = -height;  // top-down rows
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    gdi_obj dib(CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
    mem_dc mdc(nullptr);
    if (!dib.h || !bits || !mdc.dc) return -1;
    {
        selected sel(mdc.dc, dib.h);
        BOOL drawn;
        if (ui_is_wine()) {
            // Wine's PrintWindow leaves out the child controls; copying from
            // the window's own DC includes them (the window must be visible).
            HDC wdc = GetWindowDC(w);
            drawn = wdc && BitBlt(mdc.dc, 0, 0, width, height, wdc, 0, 0, SRCCOPY);
            if (wdc) ReleaseDC(w, wdc);
        } else {
            drawn = PrintWindow(w, mdc.dc, PW_RENDERFULLCONTENT);
        }
        GdiFlush();
        if (!drawn) return -1;
    }
    auto* px = static_cast<BYTE*>(bits);
    const size_t stride = static_cast<size_t>(width) * 4, size = stride * static_cast<size_t>(height);
    for (size_t i = 3; i < size; i += 4) px[i] = 255;

    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    bool opened = false, ok = false;
    {
        com_ptr<IWICImagingFactory> factory;
        com_ptr<IWICStream> stream;
        com_ptr<IWICBitmapEncoder> encoder;
        com_ptr<IWICBitmapFrameEncode> frame;
        WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
        ok = SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                        factory.out())) &&
             SUCCEEDED(factory->CreateStream(stream.put()));
        if (ok) {
            opened = SUCCEEDED(stream->InitializeFromFilename(file, GENERIC_WRITE));
            ok = opened;
        }
        ok = ok && SUCCEEDED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put())) &&
             SUCCEEDED(encoder->Initialize(stream.p, WICBitmapEncoderNoCache)) &&
             SUCCEEDED(encoder->CreateNewFrame(frame.put(), nullptr)) && SUCCEEDED(frame->Initialize(nullptr)) &&
             SUCCEEDED(frame->SetSize(static_cast<UINT>(width), static_cast<UINT>(height))) &&
             SUCCEEDED(frame->SetPixelFormat(&format)) && IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA) &&
             SUCCEEDED(frame->WritePixels(static_cast<UINT>(height), static_cast<UINT>(stride),
                                          static_cast<UINT>(size), px)) &&
             SUCCEEDED(frame->Commit()) && SUCCEEDED(encoder->Commit());
    }
    if (SUCCEEDED(init)) CoUninitialize();
    // A file that was opened but not completely written is not a picture.
    if (!ok && opened) DeleteFileW(file);
    return ok ? 0 : -1;
}
