// The theme record, the system theme query, the owner drawing of tick boxes,
// option buttons and push buttons, the installer window's colour and paint
// messages, and the PNG capture of a window (decoded back with WIC). Windows
// are real (a private Xvfb display under Wine); drawing goes into 32-bit DIB
// sections whose pixels are read directly.
#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fs.h"
#include "grimtest.h"
#include "inst_support.h"
#include "installer.h"
#include "text.h"

using insttest::hexs;

namespace {

// COLORREF keeps red in its lowest byte, so a colour written as 0xRRGGBB has to be turned round:
// 0x123456 becomes 0x00563412.
constexpr COLORREF hex(unsigned rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

// Returns the largest difference of a single channel, not the sum, so a tolerance limits each
// channel by itself. For 0x202020 and 0x2B2B2B the result is 11.
int channel_diff(COLORREF a, COLORREF b) {
    int d = std::abs(GetRValue(a) - GetRValue(b));
    d = std::max(d, std::abs(GetGValue(a) - GetGValue(b)));
    return std::max(d, std::abs(GetBValue(a) - GetBValue(b)));
}

// Halftone shrinking may blend the edge pixels of curves a little.
constexpr int TOL = 24;

// Both colours appear twice in the expansion, once compared and once printed, so the arguments
// must have no side effects. The open stream at the end lets a caller append more text.
#define EXPECT_COLOR_NEAR(actual, expected, tol)                                                     \
    EXPECT_LE(channel_diff((actual), (expected)), (tol))                                             \
        << "got " << hexs(actual) << ", want " << hexs(expected)

// A 32-bit top-down DIB section selected into a memory DC.
struct canvas {
    HDC dc = nullptr;
    HBITMAP bmp = nullptr;
    HGDIOBJ old = nullptr;
    uint32_t* px = nullptr;
    int w = 0, h = 0;
    // Fills the whole bitmap with `clear`, so a test can recognise pixels that the drawing left
    // alone. The pixel memory belongs to the bitmap and lasts as long as it does.
    canvas(int width, int height, COLORREF clear) : w(width), h(height) {
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = w;
        // A negative height puts the top row first in memory. Rows of 32-bit pixels need no
        // padding, so pixel (x, y) is simply px[y * w + x].
        bi.bmiHeader.biHeight = -h;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        bmp = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
        px = static_cast<uint32_t*>(bits);
        dc = CreateCompatibleDC(nullptr);
        old = SelectObject(dc, bmp);
        HBRUSH b = CreateSolidBrush(clear);
        RECT r{0, 0, w, h};
        FillRect(dc, &r, b);
        DeleteObject(b);
    }
    ~canvas() {
        // The old bitmap goes back first, because a bitmap cannot be deleted while it is selected
        // into a DC.
        SelectObject(dc, old);
        DeleteDC(dc);
        DeleteObject(bmp);
    }
    // A copy would own the same DC and bitmap and delete them a second time.
    canvas(const canvas&) = delete;
    canvas& operator=(const canvas&) = delete;
    COLORREF at(int x, int y) const {
        // GDI may hold drawing calls back in a batch; they have to be finished before the memory
        // is read directly.
        GdiFlush();
        uint32_t v = px[y * w + x];
        // A pixel reads as 0x00RRGGBB, the reverse of COLORREF. The top byte is dropped because
        // GDI drawing does not keep it meaningful.
        return RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
    }
    bool same_pixels(const canvas& o) const {
        GdiFlush();
        // Different sizes count as different pictures, and the loop below can then use one index
        // for both.
        if (w != o.w || h != o.h) return false;
        for (int i = 0; i < w * h; i++)
            if ((px[i] & 0xFFFFFF) != (o.px[i] & 0xFFFFFF)) return false;
        return true;
    }
};

// The pixel of a rectangle that differs most from `from` (the strongest ink).
COLORREF strongest(const canvas& c, RECT r, COLORREF from) {
    COLORREF best = from;
    // Starting below zero lets the first pixel win even when it equals `from`. A rectangle that is
    // empty, or lies outside the canvas, returns `from` itself.
    int best_d = -1;
    for (int y = std::max(0, (int)r.top); y < std::min(c.h, (int)r.bottom); y++)
        for (int x = std::max(0, (int)r.left); x < std::min(c.w, (int)r.right); x++) {
            COLORREF p = c.at(x, y);
            int d = GetRValue(p) - GetRValue(from);
            // Here the three channel differences are summed, unlike in channel_diff. Only a larger
            // sum replaces the best one, so the first of several equal pixels is kept.
            int dd = std::abs(d) + std::abs(GetGValue(p) - GetGValue(from)) + std::abs(GetBValue(p) - GetBValue(from));
            if (dd > best_d) best_d = dd, best = p;
        }
    return best;
}

// ---------------------------------------------------------------------------
// Test windows

HBRUSH g_parent_brush = nullptr;  // WM_CTLCOLORBTN answer of the test parent
bool g_forward = false;           // hand colour and paint messages to the theme
int g_theme_changed = 0;          // WM_THEMECHANGED seen by probe controls

// Has two modes. With g_forward set, the theme code sees each message first, and its result is
// returned when it reports the message as handled. Otherwise the button colour query can be
// answered with g_parent_brush. Whatever is left goes to the default procedure.
LRESULT CALLBACK parent_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (g_forward) {
        LRESULT r = 0;
        if (ui_theme_message(w, m, wp, lp, &r)) return r;
    } else if (m == WM_CTLCOLORBTN && g_parent_brush) {
        return reinterpret_cast<LRESULT>(g_parent_brush);
    }
    return DefWindowProcW(w, m, wp, lp);
}

// Counts theme change messages, which lets a test observe a call that has no other visible result
// on a plain window.
LRESULT CALLBACK probe_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_THEMECHANGED) g_theme_changed++;
    return DefWindowProcW(w, m, wp, lp);
}

void register_classes() {
    // A class name can be registered once per module, while each test that makes a window comes
    // through here. The flag turns later calls into no-ops.
    static bool done = false;
    if (done) return;
    WNDCLASSW wc{};
    wc.lpfnWndProc = parent_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = L"GrimThemeTestParent";
    RegisterClassW(&wc);
    // The same record is reused for the second class; just the procedure and the name differ.
    wc.lpfnWndProc = probe_proc;
    wc.lpszClassName = L"GrimThemeTestProbe";
    RegisterClassW(&wc);
    done = true;
}

void pump(int empty_polls) {
    MSG m;
    // n advances when the queue is found empty, not when a message is handled. pump(40) therefore
    // sleeps at least about 400 ms in total, and the time spent on messages comes on top.
    for (int n = 0; n < empty_polls;) {
        if (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        } else {
            Sleep(10);
            n++;
        }
    }
}

// A top-level window of the given client size (hidden unless `visible`).
HWND make_parent(int client_w, int client_h, bool visible = false) {
    register_classes();
    // WS_CLIPCHILDREN keeps the parent's own painting off the areas of its children.
    DWORD style = WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU;
    RECT r{0, 0, client_w, client_h};
    // Grows the client rectangle to the outer size. Its left and top become negative, so the
    // window's width and height are taken as differences below.
    AdjustWindowRectEx(&r, style, FALSE, 0);
    HWND w = CreateWindowExW(0, L"GrimThemeTestParent", L"theme test", style, 40, 40, r.right - r.left,
                             r.bottom - r.top, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (visible) {
        // Shows the window without taking the focus, and UpdateWindow then has it painted before
        // the function returns.
        ShowWindow(w, SW_SHOWNOACTIVATE);
        UpdateWindow(w);
    }
    return w;
}

// For a child window the menu argument of CreateWindowExW carries the control id, hence the cast
// of id to HMENU. The default position and size serve tests that don't look at the layout.
HWND make_child(HWND parent, const wchar_t* cls, const wchar_t* text, DWORD style, int id, int x = 0, int y = 0,
                int cw = 100, int ch = 24) {
    return CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, cw, ch, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
}

// Clears the window handles and the theme of S after a test, and the test
// parent's behaviour.
struct s_reset {
    // Handles are set to null without destroying their windows; that is left to the window_owner
    // of the test. The other values go back to fixed defaults, not to what they were before the
    // test.
    ~s_reset() {
        S.hwnd = nullptr;
        for (HWND* c : all_controls()) *c = nullptr;
        S.folder_notice_error = 0;
        S.dark = 0;
        S.dpi = 96;
        S.window_height = 500;
        ui_theme_free(&S.theme);
        g_forward = false;
        g_parent_brush = nullptr;
    }
};

// Destroying a parent destroys its child windows too, so tests own the top-level window and leave
// its children alone.
struct window_owner {
    HWND w;
    explicit window_owner(HWND h) : w(h) {}
    ~window_owner() {
        if (w) DestroyWindow(w);
    }
};

// Builds the record that Windows would send with WM_DRAWITEM. Tests can then call the drawing
// functions directly, choose the state bits and aim the output at a canvas.
DRAWITEMSTRUCT draw_item(HWND control, HDC dc, RECT r, UINT state) {
    DRAWITEMSTRUCT di{};
    di.CtlType = ODT_BUTTON;
    di.CtlID = static_cast<UINT>(GetDlgCtrlID(control));
    di.itemAction = ODA_DRAWENTIRE;
    di.itemState = state;
    di.hwndItem = control;
    di.hDC = dc;
    di.rcItem = r;
    return di;
}

// ---------------------------------------------------------------------------
// WIC decoding of a written PNG

template <class T>
struct com {
    // Holds one COM reference and releases it at the end of the scope. put() hands out the address
    // for a creating call to fill and does not release a pointer already held, so each object is
    // filled once.
    T* p = nullptr;
    ~com() {
        if (p) p->Release();
    }
    T** put() { return &p; }
    T* operator->() const { return p; }
};

struct picture {
    // Stays false unless every decoding step succeeded, so a test has to check it before it reads
    // pixels.
    bool ok = false;
    int w = 0, h = 0;
    std::vector<uint32_t> px;  // BGRA as 0xAARRGGBB
    COLORREF at(int x, int y) const {
        // The row is widened to size_t before the multiplication, so the index is not computed in
        // int.
        uint32_t v = px[static_cast<size_t>(y) * w + x];
        return RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
    }
    int alpha(int x, int y) const { return px[static_cast<size_t>(y) * w + x] >> 24; }
};

// Runs the WIC steps as one chain: factory, decoder, container check, first frame, its size, and
// conversion to 32-bit BGRA. The first step that fails ends the chain and leaves `ok` false.
picture decode_png(const std::wstring& file) {
    picture pic;
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
        // The inner block releases these objects before COM is shut down for the thread below.
        com<IWICImagingFactory> f;
        com<IWICBitmapDecoder> dec;
        com<IWICBitmapFrameDecode> frame;
        com<IWICFormatConverter> conv;
        UINT w = 0, h = 0;
        GUID container{};
        // Comparing the container format makes the test fail for a readable picture of another
        // type, for example a bitmap saved with a .png name.
        if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                       reinterpret_cast<void**>(f.put()))) &&
            SUCCEEDED(f->CreateDecoderFromFilename(file.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                                   dec.put())) &&
            SUCCEEDED(dec->GetContainerFormat(&container)) && IsEqualGUID(container, GUID_ContainerFormatPng) &&
            SUCCEEDED(dec->GetFrame(0, frame.put())) && SUCCEEDED(frame->GetSize(&w, &h)) &&
            SUCCEEDED(f->CreateFormatConverter(conv.put())) &&
            SUCCEEDED(conv->Initialize(frame.p, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0,
                                       WICBitmapPaletteTypeCustom))) {
            pic.w = (int)w;
            pic.h = (int)h;
            pic.px.resize(static_cast<size_t>(w) * h);
            // The stride is four bytes a pixel. A picture of 600 by 500 has rows of 2,400 bytes
            // and needs a buffer of 1,200,000.
            pic.ok = SUCCEEDED(conv->CopyPixels(nullptr, w * 4, w * h * 4, reinterpret_cast<BYTE*>(pic.px.data())));
        }
    }
    // Each successful CoInitializeEx needs its own CoUninitialize, including one that found COM
    // already started. A failed call must not be balanced.
    if (SUCCEEDED(init)) CoUninitialize();
    return pic;
}

// ---------------------------------------------------------------------------
// Registry value of the system's app theme, restored after the test

const wchar_t* const PERSONALIZE = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// Saves the user's real setting, with its registry type and raw bytes, so that a test may
// overwrite or delete the value freely.
struct personalize_guard {
    HKEY key = nullptr;
    bool had = false;
    DWORD type = 0;
    std::vector<BYTE> data;
    personalize_guard() {
        // Creates the key if it does not exist, so the tests have a key to write to on a fresh
        // profile too.
        RegCreateKeyExW(HKEY_CURRENT_USER, PERSONALIZE, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
        DWORD size = 0;
        // The first query passes no buffer and just learns type and size. The second fetches the
        // bytes, and `had` is set from that one.
        if (RegQueryValueExW(key, L"AppsUseLightTheme", nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
            data.resize(size);
            had = RegQueryValueExW(key, L"AppsUseLightTheme", nullptr, &type, data.data(), &size) == ERROR_SUCCESS;
        }
    }
    ~personalize_guard() {
        // A value that was absent before is deleted again, as leaving a test value behind would
        // change the theme of the user's programs.
        if (had)
            RegSetValueExW(key, L"AppsUseLightTheme", 0, type, data.data(), static_cast<DWORD>(data.size()));
        else
            RegDeleteValueW(key, L"AppsUseLightTheme");
        RegCloseKey(key);
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// The theme record

TEST(ThemeRecord, ColoursBrushesAndFontsOfBothThemes) {
    // The colours stand in the order of the theme's role numbers, so colors[UI_BG] is the first
    // and the same index works for the expected and the actual array.
    struct theme_case {
        int dark;
        unsigned colors[14];
    };
    const theme_case cases[] = {
        {1, {0x202020, 0x2B2B2B, 0x3C3C3C, 0xF2F2F2, 0xB0B0B0, 0xFFFFFF, 0x191919, 0xEBEBEB, 0x60CDFF, 0x000000,
             0xFF99A4, 0xC8C8C8, 0x2D2D2D, 0x787878}},
        {0, {0xFFFFFF, 0xF3F3F3, 0xDFDFDF, 0x1A1A1A, 0x606060, 0x003399, 0xFFFFFF, 0x1A1A1A, 0x005FB8, 0xFFFFFF,
             0xC42B1C, 0x767676, 0xFFFFFF, 0xA0A0A0}},
    };
    struct dpi_case {
        int dpi, body_height, title_height;
    };
    // A negative font height asks for the character height in pixels. 12 and 16 units at 96 dpi
    // scale with the dpi: at 144 they give 18 and 24, at 120 they give 15 and 20.
    const dpi_case dpis[] = {{96, -12, -16}, {144, -18, -24}, {120, -15, -20}};
    for (const theme_case& tc : cases)
        for (const dpi_case& dc : dpis) {
            SCOPED_TRACE("dark " + std::to_string(tc.dark) + " dpi " + std::to_string(dc.dpi));
            ui_theme t;
            ui_theme_make(&t, tc.dark, dc.dpi);
            EXPECT_EQ(t.dark, tc.dark);
            EXPECT_EQ(t.dpi, dc.dpi);
            // Colours are compared as text so that a failure prints readable values.
            for (int i = 0; i < 14; i++) EXPECT_EQ(hexs(t.colors[i]), hexs(hex(tc.colors[i]))) << "colour " << i;

            const std::pair<HBRUSH, int> brushes[] = {{t.bg_brush, UI_BG}, {t.footer_brush, UI_FOOTER},
                                                      {t.edit_brush, UI_EDIT_BG}};
            for (auto [b, role] : brushes) {
                LOGBRUSH lb{};
                // GetObjectW returns the number of bytes it stored. The assert stops the test
                // before it reads a record that was not filled.
                ASSERT_EQ(GetObjectW(b, sizeof lb, &lb), (int)sizeof lb);
                EXPECT_EQ(lb.lbStyle, (UINT)BS_SOLID);
                EXPECT_EQ(hexs(lb.lbColor), hexs(hex(tc.colors[role])));
            }
            const std::pair<HFONT, int> fonts[] = {{t.body_font, dc.body_height}, {t.title_font, dc.title_height}};
            for (auto [f, height] : fonts) {
                LOGFONTW lf{};
                ASSERT_EQ(GetObjectW(f, sizeof lf, &lf), (int)sizeof lf);
                EXPECT_EQ(lf.lfHeight, height);
                EXPECT_EQ(lf.lfWeight, FW_NORMAL);
                EXPECT_EQ(lf.lfCharSet, DEFAULT_CHARSET);
                EXPECT_EQ(lf.lfQuality, CLEARTYPE_QUALITY);
                EXPECT_FALSE(lf.lfItalic);
                EXPECT_EQ(w2u(lf.lfFaceName), "Segoe UI");
            }

            // Rebuilding releases the previous objects; freeing clears the record.
            HGDIOBJ old_brush = t.bg_brush, old_font = t.title_font;
            // The theme is rebuilt with the other dark value, over a record that still holds its
            // objects.
            ui_theme_make(&t, !tc.dark, dc.dpi);
            // GetObjectType returns 0 for a handle that no longer names a GDI object, which shows
            // that the old brush was really deleted.
            EXPECT_EQ(GetObjectType(old_brush), 0u);
            EXPECT_EQ(GetObjectType(old_font), 0u);
            // The handles are copied first because freeing the record sets its fields to null,
            // after which the deleted objects could not be checked.
            HGDIOBJ made[] = {t.bg_brush, t.footer_brush, t.edit_brush, t.body_font, t.title_font};
            ui_theme_free(&t);
            for (HGDIOBJ o : made) EXPECT_EQ(GetObjectType(o), 0u);
            EXPECT_EQ(t.bg_brush, nullptr);
            EXPECT_EQ(t.body_font, nullptr);
            EXPECT_EQ(t.colors[UI_BG], 0u);
            EXPECT_EQ(t.dpi, 0);
        }
    ui_theme empty;
    ui_theme_free(&empty);  // freeing an empty record is harmless
}

// With high contrast on, the roles take the system's colours, dark mode is
// off whatever is asked, and text is smoothed in grey only.
TEST(ThemeRecord, HighContrastTakesTheSystemColours) {
    struct role {
        int index;
        int sys;
    } const roles[] = {
        {UI_BG, COLOR_WINDOW},          {UI_FOOTER, COLOR_BTNFACE},        {UI_SEPARATOR, COLOR_WINDOWTEXT},
        {UI_TEXT, COLOR_WINDOWTEXT},    {UI_SECONDARY, COLOR_WINDOWTEXT},  {UI_TITLE, COLOR_WINDOWTEXT},
        {UI_EDIT_BG, COLOR_WINDOW},     {UI_EDIT_TEXT, COLOR_WINDOWTEXT},  {UI_ACCENT, COLOR_HIGHLIGHT},
        {UI_ON_ACCENT, COLOR_HIGHLIGHTTEXT}, {UI_ERROR, COLOR_WINDOWTEXT},   {UI_BOX_BORDER, COLOR_WINDOWTEXT},
        {UI_BOX_FILL, COLOR_WINDOW},    {UI_DISABLED, COLOR_GRAYTEXT},
    };
    struct force_reset {
        ~force_reset() { ui_force_high_contrast(-1); }
    } restore;
    EXPECT_EQ(ui_high_contrast(), 0) << "the test prefix has high contrast off";
    ui_force_high_contrast(1);
    EXPECT_EQ(ui_high_contrast(), 1);
    for (int dark : {0, 1}) {
        SCOPED_TRACE(dark);
        ui_theme t;
        ui_theme_make(&t, dark, 96);
        EXPECT_EQ(t.high_contrast, 1);
        EXPECT_EQ(t.dark, 0);
        for (const role& r : roles) EXPECT_EQ(hexs(t.colors[r.index]), hexs(GetSysColor(r.sys))) << "colour " << r.index;
        LOGBRUSH lb{};
        ASSERT_EQ(GetObjectW(t.footer_brush, sizeof lb, &lb), (int)sizeof lb);
        EXPECT_EQ(hexs(lb.lbColor), hexs(GetSysColor(COLOR_BTNFACE)));
        LOGFONTW lf{};
        ASSERT_EQ(GetObjectW(t.body_font, sizeof lf, &lf), (int)sizeof lf);
        EXPECT_EQ(lf.lfQuality, ANTIALIASED_QUALITY);
        ui_theme_free(&t);
    }
    ui_force_high_contrast(-1);
    ui_theme t;
    ui_theme_make(&t, 1, 96);
    EXPECT_EQ(t.high_contrast, 0);
    EXPECT_EQ(t.dark, 1);
    EXPECT_EQ(hexs(t.colors[UI_BG]), "#202020");
    ui_theme_free(&t);
}

// make_theme takes no arguments: it works from S.dark and S.dpi and leaves the result in S.theme.
// At 144 dpi the body font height of 12 units becomes -18.
TEST(ThemeRecord, MakeThemeFollowsDarkAndDpiOfTheWindow) {
    s_reset reset;
    S.dark = 1;
    S.dpi = 144;
    make_theme();
    EXPECT_EQ(S.theme.dark, 1);
    EXPECT_EQ(S.theme.dpi, 144);
    EXPECT_EQ(hexs(S.theme.colors[UI_BG]), "#202020");
    LOGFONTW lf{};
    GetObjectW(S.theme.body_font, sizeof lf, &lf);
    EXPECT_EQ(lf.lfHeight, -18);
}

TEST(SystemTheme, DarkOnlyWhenAppsUseLightThemeReadsAsNumberZero) {
    // Constructed before the first change to the registry, so the user's value is saved and comes
    // back however the test ends.
    personalize_guard guard;
    ASSERT_NE(guard.key, nullptr);
    struct reg_case {
        const char* name;
        int kind;  // 0 missing, 1 DWORD, 2 text
        DWORD number;
        int dark;
    };
    const reg_case cases[] = {
        {"missing", 0, 0, 0},
        {"number 0", 1, 0, 1},
        {"number 1", 1, 1, 0},
        {"number 2", 1, 2, 0},
        {"text \"0\"", 2, 0, 0},
    };
    for (const reg_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the value. The "missing" case then writes nothing, and no type
        // or number is left over from the case before.
        RegDeleteValueW(guard.key, L"AppsUseLightTheme");
        // The text "0" is stored with its terminator and takes four bytes, the same size as a
        // DWORD. The size cannot tell the two apart, so the query has to look at the type.
        if (c.kind == 1)
            RegSetValueExW(guard.key, L"AppsUseLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&c.number),
                           sizeof c.number);
        else if (c.kind == 2)
            RegSetValueExW(guard.key, L"AppsUseLightTheme", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"0"),
                           2 * sizeof(wchar_t));
        EXPECT_EQ(ui_system_dark(), c.dark);
    }
}

// ---------------------------------------------------------------------------
// Dark mode calls: missing uxtheme exports are skipped, every themed control
// is told to reload its theme.

TEST(DarkModeCalls, ControlsAreToldToReloadTheirThemeOfEveryKind) {
    HWND parent = make_parent(200, 100);
    window_owner own(parent);
    ui_app_dark(1);
    ui_window_dark(parent, 1);
    for (int dark : {1, 0})
        for (int kind : {0, 1, 2, 3}) {
            SCOPED_TRACE("dark " + std::to_string(dark) + " kind " + std::to_string(kind));
            // A new probe for each combination means that a theme set by an earlier kind cannot
            // influence the count.
            HWND probe = make_child(parent, L"GrimThemeTestProbe", L"", 0, 200);
            // Reset after the window is created, so messages sent during creation are not counted.
            g_theme_changed = 0;
            ui_control_theme(probe, dark, kind);
            // At least one message is required and more are accepted, as a control may be told
            // several times in one call.
            EXPECT_GE(g_theme_changed, 1);
            DestroyWindow(probe);
        }
    // The application setting outlives this window, so both are put back to light for the tests
    // that follow.
    ui_window_dark(parent, 0);
    ui_app_dark(0);
    ui_control_theme(nullptr, 1, 0);  // a missing control is skipped
    EXPECT_GT(ui_dpi_for(parent), 0);
}

// ---------------------------------------------------------------------------
// Tick boxes and option buttons

namespace {

// All fields but dpi are flags of 0 or 1, and the tables below list them in this order.
struct check_case {
    int dark, dpi, ticked, option, disabled;
};

std::string name_of(const check_case& c) {
    return std::string(c.dark ? "dark" : "light") + " " + std::to_string(c.dpi) + " dpi " +
           (c.option ? "option" : "box") + (c.ticked ? " ticked" : " unticked") + (c.disabled ? " disabled" : "");
}

// Everything that one drawing of a button needs: a theme, a hidden parent, an owner-drawn button
// and the brush with which the parent answers colour queries. The brush is published in a global
// variable, so two scenes must not be alive at the same time.
struct check_scene {
    ui_theme t;
    HWND parent, button;
    HBRUSH parent_brush;
    // Differs from the theme colours, so background from the parent can be told from anything
    // drawn with the theme.
    COLORREF parent_color = hex(0x123456);
    check_scene(int dark, int dpi, const wchar_t* text) {
        ui_theme_make(&t, dark, dpi);
        parent = make_parent(600, 200);
        button = make_child(parent, L"BUTTON", text, BS_OWNERDRAW, 150);
        parent_brush = CreateSolidBrush(parent_color);
        g_parent_brush = parent_brush;
    }
    ~check_scene() {
        // The global is cleared and the window destroyed before the brush is deleted, so
        // parent_proc cannot hand out a dead handle.
        g_parent_brush = nullptr;
        DestroyWindow(parent);
        DeleteObject(parent_brush);
        ui_theme_free(&t);
    }
    // Where the text goes: its rectangle, measured width and the font's line
    // height, by the layout rules of a tick box.
    void text_place(HDC dc, RECT item, RECT* text, int* width, int* line_h) const {
        // A 16 unit box and an 8 unit gap. At 96 dpi the text starts 24 pixels from the item's
        // left edge; at 144 dpi the box is 24, the gap 12 and the text starts at 36.
        int box = MulDiv(16, t.dpi, 96), gap = MulDiv(8, t.dpi, 96);
        HGDIOBJ old = SelectObject(dc, t.body_font);
        wchar_t buf[1100];
        int n = GetWindowTextW(button, buf, 1100);
        RECT m{item.left + box + gap, item.top, item.right, item.bottom};
        // DT_CALCRECT draws nothing and changes m to the size of the wrapped text. The body font
        // has to be selected already, and the flags must lay out text as the drawing does, or the
        // expected place would be wrong.
        DrawTextW(dc, buf, n, &m, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
        TEXTMETRICW tm{};
        GetTextMetricsW(dc, &tm);
        SelectObject(dc, old);
        int h = m.bottom - m.top, top = item.top;
        // Text lower than the item is centred: 16 pixels in an item of 40 start at 12. Taller text
        // keeps the item's top, so its first line stays visible.
        if (h < item.bottom - item.top) top += (item.bottom - item.top - h) / 2;
        *text = RECT{item.left + box + gap, top, item.right, top + h};
        *width = m.right - m.left;
        *line_h = tm.tmHeight;
    }
};

// Bounding box of the pixels left of the text that the mark changed.
RECT mark_bounds(const canvas& c, int limit_x, COLORREF untouched) {
    // Starts inside out, so the first changed pixel sets all four sides. Right and bottom lie one
    // past the last pixel, which makes differences equal to widths. If nothing changed, right and
    // bottom stay -1 and the size checks fail.
    RECT b{c.w, c.h, -1, -1};
    for (int y = 0; y < c.h; y++)
        for (int x = 0; x < limit_x; x++)
            if (c.at(x, y) != untouched) {
                b.left = std::min(b.left, (LONG)x);
                b.top = std::min(b.top, (LONG)y);
                b.right = std::max(b.right, (LONG)x + 1);
                b.bottom = std::max(b.bottom, (LONG)y + 1);
            }
    return b;
}

}  // namespace

TEST(DrawCheck, BoxSizePlaceBorderFillAndMarks) {
    const check_case cases[] = {
        {0, 96, 0, 0, 0},  {1, 96, 0, 0, 0},  {1, 144, 0, 0, 0}, {0, 144, 0, 0, 0}, {1, 96, 0, 0, 1},
        {0, 96, 1, 0, 0},  {1, 96, 1, 0, 0},  {1, 144, 1, 0, 0}, {0, 96, 1, 0, 1},  {1, 96, 0, 1, 0},
        {1, 144, 0, 1, 0}, {0, 96, 1, 1, 0},  {1, 144, 1, 1, 0}, {1, 96, 1, 1, 1},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(name_of(c));
        // The scene belongs to one case; the next one gets a new theme, parent and button.
        check_scene sc(c.dark, c.dpi, L"Create a desktop shortcut");
        const ui_theme& t = sc.t;
        const int box = MulDiv(16, c.dpi, 96), gap = MulDiv(8, c.dpi, 96);
        RECT item{0, 0, MulDiv(300, c.dpi, 96), MulDiv(40, c.dpi, 96)};
        // Magenta appears neither in the themes nor in the parent's brush, so a pixel that the
        // drawing skipped fails the checks.
        canvas cv(item.right, item.bottom, hex(0xFF00FF));
        DRAWITEMSTRUCT di = draw_item(sc.button, cv.dc, item, c.disabled ? ODS_DISABLED : 0);
        ui_draw_check(&di, &t, c.ticked, c.option);

        // The item is filled with the parent's button brush.
        EXPECT_EQ(hexs(cv.at(box + gap / 2, 1)), hexs(sc.parent_color));
        // The corner farthest from the box shows that the fill covers the whole item.
        EXPECT_EQ(hexs(cv.at(item.right - 1, item.bottom - 1)), hexs(sc.parent_color));

        // A box-by-box square at the left edge, its top at the text's top plus
        // half the difference of line height and box.
        RECT text;
        int text_w, line_h;
        sc.text_place(cv.dc, item, &text, &text_w, &line_h);
        // The limit lies in the middle of the gap, so text pixels stay out of the box: at 96 dpi
        // columns 0 to 19 are searched, the box ends at 15 and the text starts at 24.
        RECT b = mark_bounds(cv, box + gap / 2, sc.parent_color);
        EXPECT_EQ(b.left, 0);
        EXPECT_EQ(b.right - b.left, box);
        EXPECT_EQ(b.bottom - b.top, box);
        // The box is aligned with the first line, not with the whole text block, so for wrapped
        // text it stays at the top. For example, a line of 20 pixels puts a box of 16 two pixels
        // below the text's top.
        EXPECT_EQ(b.top, text.top + (line_h - box) / 2);
        const int x0 = b.left, y0 = b.top, mid = box / 2;

        // A disabled mark keeps its shape and takes the disabled colour in place of the accent.
        const COLORREF accent = t.colors[c.disabled ? UI_DISABLED : UI_ACCENT];
        const COLORREF on_accent = t.colors[UI_ON_ACCENT];
        if (!c.ticked) {
            const COLORREF border = t.colors[c.disabled ? UI_DISABLED : UI_BOX_BORDER];
            const COLORREF fill = t.colors[c.disabled ? UI_BG : UI_BOX_FILL];
            // The shape is drawn four times larger and then shrunk, so the border widths of 4 and
            // 8 come out as 1 and 2 pixels.
            const int border_px = c.dpi >= 144 ? 2 : 1;  // 4 or 8 pixels before shrinking
            EXPECT_COLOR_NEAR(cv.at(x0 + mid, y0 + mid), fill, 0);
            // The first pixel inside the border must be pure fill for a square box. The curve of
            // an option button may blend into it, so that case gets a tolerance.
            EXPECT_COLOR_NEAR(cv.at(x0 + border_px, y0 + mid), fill, c.option ? TOL : 0);
            EXPECT_COLOR_NEAR(cv.at(x0 + mid, y0 + border_px), fill, c.option ? TOL : 0);
            // Steps inwards from the right and bottom edges, so each pixel of the border's
            // thickness is checked, not just the outermost.
            for (int i = 0; i < border_px; i++) {
                EXPECT_COLOR_NEAR(cv.at(x0 + box - 1 - i, y0 + mid), border, TOL);
                EXPECT_COLOR_NEAR(cv.at(x0 + mid, y0 + box - 1 - i), border, TOL);
            }
        } else if (!c.option) {
            // Accent fill away from the check mark, the mark's colour on its
            // long stroke.
            EXPECT_COLOR_NEAR(cv.at(x0 + mid, y0 + 2 * box / 16), accent, TOL);
            // A point near the lower right corner but inside the border, clear of the mark. A box
            // of 16 gives (13, 13).
            EXPECT_COLOR_NEAR(cv.at(x0 + box - 3 * box / 16, y0 + box - 3 * box / 16), accent, TOL);
            // The fractions follow the size of the box and are cut to whole pixels: (9, 8) in a
            // box of 16 and (14, 12) in a box of 24.
            EXPECT_COLOR_NEAR(cv.at(x0 + box * 595 / 1000, y0 + box * 51 / 100), on_accent, TOL);
        } else {
            // Accent ring around a dot of the mark colour.
            EXPECT_COLOR_NEAR(cv.at(x0 + mid, y0 + mid), on_accent, 0);
            // One eighth of the box in from the edge, 2 pixels of 16 or 3 of 24, lies on the ring
            // and outside the dot.
            EXPECT_COLOR_NEAR(cv.at(x0 + box / 8, y0 + mid), accent, TOL);
            EXPECT_COLOR_NEAR(cv.at(x0 + mid, y0 + box - 1 - box / 8), accent, TOL);
            // The dot is inset by 1.2 box on each side of the 4-box bitmap:
            // 0.4 box wide after shrinking.
            int dot = 0;
            for (int x = 0; x < box; x++) {
                COLORREF p = cv.at(x0 + x, y0 + mid);
                // Blended edge pixels go to whichever colour they are closer to, so the count
                // measures the dot's width without needing exact colours.
                if (channel_diff(p, on_accent) < channel_diff(p, accent)) dot++;
            }
            // A box of 16 expects 6.4, so 6 or 7 pixels pass. A box of 24 expects 9.6, so 9 or 10
            // pass.
            EXPECT_NEAR(dot, 0.4 * box, 1.0);
        }

        // The text in colour 3, or 13 when disabled.
        const COLORREF ink = strongest(cv, text, sc.parent_color);
        const COLORREF want = t.colors[c.disabled ? UI_DISABLED : UI_TEXT];
        const COLORREF other = t.colors[c.disabled ? UI_TEXT : UI_DISABLED];
        // Smoothed thin letters may not reach the full text colour. The test therefore asks
        // whether the strongest ink is closer to the wanted colour than to the one used in the
        // opposite state.
        EXPECT_LT(channel_diff(ink, want), channel_diff(ink, other)) << "ink " << hexs(ink);
    }
}

// Here the label needs more height than the item has, which is the case where centring would move
// its start above the item.
TEST(DrawCheck, WrappedTextStartsAtTheItemTop) {
    check_scene sc(1, 96,
                   L"Also delete my saves and settings (memory cards, quick saves, duskmire.ini and bug reports). "
                   L"Unticked, they stay in the folder.");
    RECT item{0, 0, 200, 30};
    canvas cv(item.right, item.bottom, hex(0xFF00FF));
    DRAWITEMSTRUCT di = draw_item(sc.button, cv.dc, item, 0);
    ui_draw_check(&di, &sc.t, 0, 0);
    RECT text;
    int text_w, line_h;
    sc.text_place(cv.dc, item, &text, &text_w, &line_h);
    // Without this precondition a wide or small font could fit the text into the item, and the
    // test would pass without reaching the case it is for.
    ASSERT_GT(text.bottom - text.top, 30);  // the text is taller than the item
    EXPECT_EQ(text.top, 0);
    RECT b = mark_bounds(cv, 16 + 4, sc.parent_color);
    // The box offset is limited to 0 because pixels above the item are not on the canvas.
    EXPECT_EQ(b.top, std::max(0, (line_h - 16) / 2));
    EXPECT_EQ(b.left, 0);
}

TEST(DrawCheck, FocusRectangleUnlessSuppressed) {
    struct focus_case {
        const char* name;
        UINT state;
        bool drawn;
    };
    const focus_case cases[] = {
        {"no focus", 0, false},
        {"focus", ODS_FOCUS, true},
        {"focus, rectangles suppressed", ODS_FOCUS | ODS_NOFOCUSRECT, false},
    };
    for (const focus_case& fc : cases) {
        SCOPED_TRACE(fc.name);
        check_scene sc(0, 96, L"Launch GRIMHOLLOW");
        RECT item{0, 0, 300, 40};
        canvas cv(item.right, item.bottom, hex(0xFF00FF));
        DRAWITEMSTRUCT di = draw_item(sc.button, cv.dc, item, fc.state);
        ui_draw_check(&di, &sc.t, 1, 0);
        RECT text;
        int text_w, line_h;
        sc.text_place(cv.dc, item, &text, &text_w, &line_h);
        // The row 2 pixels above the text, from 2 left of it to its measured
        // width and the room a glyph may draw past it.
        const int right = text.left + text_w + ui_text_overhang(text_w, 96);
        int marked = 0;
        for (int x = text.left - 2; x < right; x++)
            if (cv.at(x, text.top - 2) != sc.parent_color) marked++;
        if (fc.drawn) {
            EXPECT_GT(marked, text_w / 4);
            // The right side stands clear of the last letter.
            int side = 0;
            for (int y = text.top; y < text.top + line_h - 1; y++)
                if (cv.at(right - 1, y) != sc.parent_color) side++;
            EXPECT_GT(side, 0) << "the frame's right side, clear of the last letter";
            // Nothing beyond the rectangle's right end.
            for (int x = right; x < item.right; x++)
                EXPECT_EQ(cv.at(x, text.top - 2), sc.parent_color) << x;
        } else {
            EXPECT_EQ(marked, 0);
        }
    }
}

// ---------------------------------------------------------------------------
// Push buttons

TEST(DrawButton, FillBorderAndTextColours) {
    // The colours are written as 0xRRGGBB and go through hex() when they are compared.
    struct button_case {
        const char* name;
        int dark, is_default;
        UINT state;
        unsigned fill, border, text;
    };
    // A pressed default button has the accent moved a fifth of the way towards UI_BG: light red
    // goes from 0x00 to 0x33, dark red from 0x60 to 0x53. A disabled default button looks like a
    // disabled plain one.
    const button_case cases[] = {
        {"light Next", 0, 1, 0, 0x005FB8, 0x005FB8, 0xFFFFFF},
        {"light Next pressed", 0, 1, ODS_SELECTED, 0x337FC6, 0x337FC6, 0xFFFFFF},
        {"light Next disabled", 0, 1, ODS_DISABLED, 0xFDFDFD, 0xD0D0D0, 0xA0A0A0},
        {"light plain", 0, 0, 0, 0xFDFDFD, 0xD0D0D0, 0x1A1A1A},
        {"light plain pressed", 0, 0, ODS_SELECTED, 0xEBEBEB, 0xD0D0D0, 0x1A1A1A},
        {"dark Next", 1, 1, 0, 0x60CDFF, 0x60CDFF, 0x000000},
        {"dark Next pressed", 1, 1, ODS_SELECTED, 0x53AAD2, 0x53AAD2, 0x000000},
        {"dark Next disabled", 1, 1, ODS_DISABLED, 0x373737, 0x4B4B4B, 0x787878},
        {"dark plain", 1, 0, 0, 0x373737, 0x4B4B4B, 0xF2F2F2},
        {"dark plain pressed", 1, 0, ODS_SELECTED, 0x282828, 0x4B4B4B, 0xF2F2F2},
        {"dark plain disabled", 1, 0, ODS_DISABLED, 0x373737, 0x4B4B4B, 0x787878},
    };
    for (int dpi : {96, 144})
        for (const button_case& bc : cases) {
            SCOPED_TRACE(std::string(bc.name) + " at " + std::to_string(dpi));
            check_scene sc(bc.dark, dpi, L"Next");
            // The item scales with the dpi: 92 by 28 pixels at 96 dpi and 138 by 42 at 144.
            RECT item{0, 0, MulDiv(92, dpi, 96), MulDiv(28, dpi, 96)};
            canvas cv(item.right, item.bottom, hex(0xFF00FF));
            DRAWITEMSTRUCT di = draw_item(sc.button, cv.dc, item, bc.state);
            ui_draw_button(&di, &sc.t, bc.is_default);
            const int w = item.right, h = item.bottom;
            // Rounded corners leave the parent's brush showing.
            EXPECT_EQ(hexs(cv.at(0, 0)), hexs(sc.parent_color));
            EXPECT_EQ(hexs(cv.at(w - 1, h - 1)), hexs(sc.parent_color));
            // The middle of a side is clear of the rounded corners, so the border has its exact
            // colour there.
            EXPECT_EQ(hexs(cv.at(w / 2, 0)), hexs(hex(bc.border)));
            EXPECT_EQ(hexs(cv.at(0, h / 2)), hexs(hex(bc.border)));
            EXPECT_EQ(hexs(cv.at(w / 2, h - 1)), hexs(hex(bc.border)));
            // Far enough in to be past the border, yet left of the centred label, so the exact
            // fill is expected.
            EXPECT_EQ(hexs(cv.at(4, h / 2)), hexs(hex(bc.fill)));
            EXPECT_EQ(hexs(cv.at(w - 5, 3)), hexs(hex(bc.fill)));
            // The search is limited to the middle half of the button, so that the border cannot be
            // taken for the strongest ink.
            RECT centre{w / 4, h / 4, 3 * w / 4, 3 * h / 4};
            // The wide tolerance allows for text smoothing, which can leave thin strokes short of
            // their full colour.
            EXPECT_COLOR_NEAR(strongest(cv, centre, hex(bc.fill)), hex(bc.text), 64);
        }
}

TEST(DrawButton, FocusRectangleInsetByThreeUnits) {
    for (int dpi : {96, 144}) {
        SCOPED_TRACE(dpi);
        // An empty label leaves the focus rectangle as the one thing that can mark the row
        // examined below.
        check_scene sc(1, dpi, L"");
        RECT item{0, 0, MulDiv(92, dpi, 96), MulDiv(28, dpi, 96)};
        // MulDiv rounds to the nearest number, so 3 units are 3 pixels at 96 dpi and, from 4.5, 5
        // pixels at 144.
        const int inset = MulDiv(3, dpi, 96);
        for (UINT state : {0u, (UINT)ODS_FOCUS, (UINT)(ODS_FOCUS | ODS_NOFOCUSRECT)}) {
            canvas cv(item.right, item.bottom, hex(0xFF00FF));
            DRAWITEMSTRUCT di = draw_item(sc.button, cv.dc, item, state);
            ui_draw_button(&di, &sc.t, 0);
            int marked = 0;
            for (int x = inset; x < item.right - inset; x++)
                if (cv.at(x, inset) != hex(0x373737)) marked++;
            // Compares the whole state, so focus combined with ODS_NOFOCUSRECT goes to the branch
            // that expects nothing.
            if (state == ODS_FOCUS) {
                // The rectangle is dotted. At 96 dpi the row has 86 pixels, and more than 21 of
                // them must differ from the fill.
                EXPECT_GT(marked, (item.right - 2 * inset) / 4);
            } else {
                EXPECT_EQ(marked, 0) << state;
            }
            // Inside the rectangle the button stays plain.
            EXPECT_EQ(hexs(cv.at(item.right / 2, inset + 1)), "#373737");
        }
    }
}

// ---------------------------------------------------------------------------
// The installer window's colour and paint messages

namespace {

struct installer_scene {
    s_reset reset;
    window_owner own;
    explicit installer_scene(int dark, int client_w = 600, int client_h = 500, bool visible = false)
        : own(make_parent(client_w, client_h, visible)) {
        S.dark = dark;
        S.dpi = 96;
        S.window_height = 500;
        // The theme has to exist before g_forward is set, because from then on the parent answers
        // colour and paint messages with its brushes.
        make_theme();
        S.hwnd = own.w;
        g_forward = true;
        HWND p = own.w;
        S.title = make_child(p, L"STATIC", L"Install", SS_NOPREFIX, ID_TITLE);
        S.intro = make_child(p, L"STATIC", L"intro", SS_NOPREFIX, ID_INTRO);
        S.disc_label = make_child(p, L"STATIC", L"disc", SS_NOPREFIX, ID_DISC_LABEL);
        S.disc_edit = make_child(p, L"EDIT", L"", ES_AUTOHSCROLL, ID_DISC_EDIT);
        S.folder_label = make_child(p, L"STATIC", L"folder", SS_NOPREFIX, ID_FOLDER_LABEL);
        S.folder_edit = make_child(p, L"EDIT", L"", ES_AUTOHSCROLL, ID_FOLDER_EDIT);
        S.folder_notice = make_child(p, L"STATIC", L"notice", SS_NOPREFIX, ID_FOLDER_NOTICE);
        S.installed_path = make_child(p, L"STATIC", L"path", SS_NOPREFIX, ID_INSTALLED_PATH);
        // The two large edits get real rectangles because the capture test looks for the frame
        // around them. The other controls keep the default place, where they overlap.
        S.disclaimer_text = make_child(p, L"EDIT", L"", ES_READONLY | ES_MULTILINE, ID_DISCLAIMER, 20, 76, 560, 328);
        S.log = make_child(p, L"EDIT", L"", ES_READONLY | ES_MULTILINE, ID_LOG, 20, 100, 560, 334);
        S.summary_text = make_child(p, L"EDIT", L"", ES_READONLY | ES_MULTILINE, ID_SUMMARY);
        S.browse_button = make_child(p, L"BUTTON", L"Browse...", BS_OWNERDRAW, ID_BROWSE);
        S.change_button = make_child(p, L"BUTTON", L"Change...", BS_OWNERDRAW, ID_CHANGE);
        S.next_button = make_child(p, L"BUTTON", L"Next", BS_OWNERDRAW, ID_NEXT);
        S.cancel_button = make_child(p, L"BUTTON", L"Cancel", BS_OWNERDRAW, ID_CANCEL);
        S.back_button = make_child(p, L"BUTTON", L"< Back", BS_OWNERDRAW, ID_BACK);
        S.agree_box = make_child(p, L"BUTTON", L"I have read this", BS_OWNERDRAW, ID_AGREE);
        S.data_install_radio = make_child(p, L"BUTTON", L"Install the game data", BS_OWNERDRAW, ID_DATA_INSTALL);
    }
};

}  // namespace

TEST(ThemeMessages, StaticAndEditColours) {
    installer_scene sc(1);
    const ui_theme& t = S.theme;
    struct colour_case {
        const char* name;
        UINT msg;
        HWND control;
        // Puts the window into the state of the case just before the query. The lambdas capture
        // nothing, so they convert to plain function pointers.
        void (*setup)();
        int text, bk;  // colour roles
        // The handles are copied when the table is built, so the theme must not be rebuilt while
        // the cases run.
        HBRUSH brush;
    };
    auto none = [] {};
    // A read-only edit asks for its colours with WM_CTLCOLORSTATIC, as a label does, so the theme
    // has to tell them apart by control. A label turns grey with its own edit: disabling the
    // folder edit leaves the disc label as it was.
    const colour_case cases[] = {
        {"title", WM_CTLCOLORSTATIC, S.title, none, UI_TITLE, UI_BG, t.bg_brush},
        {"intro", WM_CTLCOLORSTATIC, S.intro, none, UI_TEXT, UI_BG, t.bg_brush},
        {"disabled intro", WM_CTLCOLORSTATIC, S.intro, [] { EnableWindow(S.intro, FALSE); }, UI_DISABLED, UI_BG,
         t.bg_brush},
        {"disabled title", WM_CTLCOLORSTATIC, S.title, [] { EnableWindow(S.title, FALSE); }, UI_DISABLED, UI_BG,
         t.bg_brush},
        {"folder notice", WM_CTLCOLORSTATIC, S.folder_notice, none, UI_SECONDARY, UI_BG, t.bg_brush},
        {"folder notice refusal", WM_CTLCOLORSTATIC, S.folder_notice, [] { S.folder_notice_error = 1; }, UI_ERROR,
         UI_BG, t.bg_brush},
        {"installed path", WM_CTLCOLORSTATIC, S.installed_path, none, UI_SECONDARY, UI_BG, t.bg_brush},
        {"disc label", WM_CTLCOLORSTATIC, S.disc_label, none, UI_TEXT, UI_BG, t.bg_brush},
        {"disc label, edit disabled", WM_CTLCOLORSTATIC, S.disc_label, [] { EnableWindow(S.disc_edit, FALSE); },
         UI_DISABLED, UI_BG, t.bg_brush},
        {"disc label, folder edit disabled", WM_CTLCOLORSTATIC, S.disc_label,
         [] { EnableWindow(S.folder_edit, FALSE); }, UI_TEXT, UI_BG, t.bg_brush},
        {"folder label, edit disabled", WM_CTLCOLORSTATIC, S.folder_label,
         [] { EnableWindow(S.folder_edit, FALSE); }, UI_DISABLED, UI_BG, t.bg_brush},
        {"disclaimer text", WM_CTLCOLORSTATIC, S.disclaimer_text, none, UI_EDIT_TEXT, UI_EDIT_BG, t.edit_brush},
        {"log", WM_CTLCOLORSTATIC, S.log, none, UI_EDIT_TEXT, UI_EDIT_BG, t.edit_brush},
        {"summary text", WM_CTLCOLORSTATIC, S.summary_text, none, UI_TEXT, UI_BG, t.bg_brush},
        {"disc edit", WM_CTLCOLOREDIT, S.disc_edit, none, UI_EDIT_TEXT, UI_EDIT_BG, t.edit_brush},
        {"folder edit", WM_CTLCOLOREDIT, S.folder_edit, none, UI_EDIT_TEXT, UI_EDIT_BG, t.edit_brush},
    };
    for (const colour_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the previous case disabled, so the order of the cases does not matter.
        // Handles that are null are skipped.
        for (HWND* h : all_controls())
            if (*h) EnableWindow(*h, TRUE);
        S.folder_notice_error = 0;
        c.setup();
        canvas cv(4, 4, 0);
        // A new DC is already opaque. Setting the other mode first makes the OPAQUE check below
        // prove that the theme code set it.
        SetBkMode(cv.dc, TRANSPARENT);
        LRESULT r = 0;
        // The return value says that the message was handled; the brush comes back separately
        // through r.
        ASSERT_EQ(ui_theme_message(S.hwnd, c.msg, reinterpret_cast<WPARAM>(cv.dc), reinterpret_cast<LPARAM>(c.control),
                                   &r),
                  1);
        EXPECT_EQ(reinterpret_cast<HBRUSH>(r), c.brush);
        EXPECT_EQ(hexs(GetTextColor(cv.dc)), hexs(t.colors[c.text]));
        EXPECT_EQ(hexs(GetBkColor(cv.dc)), hexs(t.colors[c.bk]));
        if (c.msg == WM_CTLCOLORSTATIC) {
            EXPECT_EQ(GetBkMode(cv.dc), OPAQUE);
        }
    }
}

// The brush has to match what lies behind the button, or its rounded corners would show in the
// wrong colour.
TEST(ThemeMessages, ButtonBackgroundsFooterForNextCancelBack) {
    installer_scene sc(1);
    const std::pair<HWND, bool> cases[] = {{S.next_button, true},    {S.cancel_button, true},
                                           {S.back_button, true},    {S.browse_button, false},
                                           {S.change_button, false}, {S.agree_box, false}};
    for (auto [c, footer] : cases) {
        SCOPED_TRACE(GetDlgCtrlID(c));
        canvas cv(4, 4, 0);
        LRESULT r = 0;
        ASSERT_EQ(ui_theme_message(S.hwnd, WM_CTLCOLORBTN, reinterpret_cast<WPARAM>(cv.dc), reinterpret_cast<LPARAM>(c),
                                   &r),
                  1);
        EXPECT_EQ(reinterpret_cast<HBRUSH>(r), footer ? S.theme.footer_brush : S.theme.bg_brush);
        // The text background is checked as well as the brush: these are the footer and window
        // colours of the dark theme.
        EXPECT_EQ(hexs(GetBkColor(cv.dc)), footer ? "#2B2B2B" : "#202020");
    }
}

TEST(ThemeMessages, EraseFillsBackgroundFooterAndSeparator) {
    struct erase_case {
        int dark, dpi, height, line_y;
    };
    // The line lies 52 units above the bottom, scaled with the dpi: 500 - 52 = 448 at 96 dpi, and
    // 448 * 144 / 96 = 672 at 144. A height of 300 gives 248 and 372.
    const erase_case cases[] = {{0, 96, 500, 448}, {1, 96, 300, 248}, {1, 144, 500, 672}, {0, 144, 300, 372}};
    for (const erase_case& c : cases) {
        SCOPED_TRACE("dpi " + std::to_string(c.dpi) + " height " + std::to_string(c.height));
        // The client area is already created at the scaled size, while the scene itself sets 96
        // dpi and a height of 500. The lines below replace those values and rebuild the theme.
        installer_scene sc(c.dark, MulDiv(600, c.dpi, 96), MulDiv(c.height, c.dpi, 96));
        S.dpi = c.dpi;
        S.window_height = c.height;
        make_theme();
        RECT cr;
        GetClientRect(S.hwnd, &cr);
        // Starts in magenta, so a strip that the erase left out would show.
        canvas cv(cr.right, cr.bottom, hex(0xFF00FF));
        LRESULT r = 0;
        ASSERT_EQ(ui_theme_message(S.hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(cv.dc), 0, &r), 1);
        EXPECT_EQ(r, 1);
        const ui_theme& t = S.theme;
        // Both edges and the middle are read, so a fill or line that stops short of the full width
        // is found.
        for (int x : {0, (int)cr.right / 2, (int)cr.right - 1}) {
            EXPECT_EQ(hexs(cv.at(x, 0)), hexs(t.colors[UI_BG]));
            EXPECT_EQ(hexs(cv.at(x, c.line_y - 1)), hexs(t.colors[UI_BG]));
            // The rows just above and below have other colours, so the separator is exactly one
            // pixel high at both dpi values.
            EXPECT_EQ(hexs(cv.at(x, c.line_y)), hexs(t.colors[UI_SEPARATOR]));
            EXPECT_EQ(hexs(cv.at(x, c.line_y + 1)), hexs(t.colors[UI_FOOTER]));
            EXPECT_EQ(hexs(cv.at(x, cr.bottom - 1)), hexs(t.colors[UI_FOOTER]));
        }
    }
}

TEST(ThemeMessages, DrawItemGoesToTheButtonOrTheTickDrawing) {
    installer_scene sc(1);
    // The lowest bit of the user data holds the tick and the higher bits hold the option group. No
    // group means a tick box: 1 is a ticked box, 2 an unticked option of group 2, and 4 | 1 = 5 a
    // ticked option of group 4.
    SetWindowLongPtrW(S.agree_box, GWLP_USERDATA, 1);           // ticked tick box
    SetWindowLongPtrW(S.data_install_radio, GWLP_USERDATA, 2);  // unticked option button, group 2
    HWND group4 = make_child(S.hwnd, L"BUTTON", L"Update", BS_OWNERDRAW, ID_UPDATE_RADIO);
    SetWindowLongPtrW(group4, GWLP_USERDATA, 4 | 1);            // ticked option button, group 4
    // Each case names the drawing call that the message should lead to and a similar one that it
    // should not.
    struct item_case {
        const char* name;
        HWND control;
        void (*draw)(const DRAWITEMSTRUCT*);
        void (*wrong)(const DRAWITEMSTRUCT*);
    };
    const item_case cases[] = {
        {"Next", S.next_button, [](const DRAWITEMSTRUCT* d) { ui_draw_button(d, &S.theme, 1); },
         [](const DRAWITEMSTRUCT* d) { ui_draw_button(d, &S.theme, 0); }},
        {"Cancel", S.cancel_button, [](const DRAWITEMSTRUCT* d) { ui_draw_button(d, &S.theme, 0); },
         [](const DRAWITEMSTRUCT* d) { ui_draw_button(d, &S.theme, 1); }},
        {"Browse", S.browse_button, [](const DRAWITEMSTRUCT* d) { ui_draw_button(d, &S.theme, 0); },
         [](const DRAWITEMSTRUCT* d) { ui_draw_check(d, &S.theme, 0, 0); }},
        {"ticked tick box", S.agree_box, [](const DRAWITEMSTRUCT* d) { ui_draw_check(d, &S.theme, 1, 0); },
         [](const DRAWITEMSTRUCT* d) { ui_draw_check(d, &S.theme, 1, 1); }},
        {"unticked option", S.data_install_radio, [](const DRAWITEMSTRUCT* d) { ui_draw_check(d, &S.theme, 0, 1); },
         [](const DRAWITEMSTRUCT* d) { ui_draw_check(d, &S.theme, 1, 1); }},
        {"ticked option, group 4", group4, [](const DRAWITEMSTRUCT* d) { ui_draw_check(d, &S.theme, 1, 1); },
         [](const DRAWITEMSTRUCT* d) { ui_draw_check(d, &S.theme, 1, 0); }},
    };
    const RECT item{0, 0, 200, 28};
    for (const item_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The three canvases start out equal, so a difference between them comes from the drawing
        // alone.
        canvas got(200, 28, 0), want(200, 28, 0), wrong(200, 28, 0);
        DRAWITEMSTRUCT di = draw_item(c.control, got.dc, item, 0);
        LRESULT r = 0;
        ASSERT_EQ(ui_theme_message(S.hwnd, WM_DRAWITEM, di.CtlID, reinterpret_cast<LPARAM>(&di), &r), 1);
        EXPECT_EQ(r, TRUE);
        // The same record is used again with just the DC changed, so control, rectangle and state
        // are the same in all three drawings.
        di.hDC = want.dc;
        c.draw(&di);
        di.hDC = wrong.dc;
        c.wrong(&di);
        // If the right and the wrong drawing looked the same, the match below would prove nothing.
        ASSERT_FALSE(want.same_pixels(wrong));
        EXPECT_TRUE(got.same_pixels(want));
    }
    // Other messages are left to the window procedure.
    LRESULT r = 0;
    // A return of 0 tells the window procedure to go on with the message itself.
    EXPECT_EQ(ui_theme_message(S.hwnd, WM_SIZE, 0, 0, &r), 0);
    EXPECT_EQ(ui_theme_message(S.hwnd, WM_COMMAND, ID_NEXT, 0, &r), 0);
}

// ---------------------------------------------------------------------------
// PNG capture

TEST(SavePng, VisibleWindowWithItsChildrenAndFrames) {
    // The window has to be visible, as the capture takes it together with its child controls.
    installer_scene sc(1, 600, 500, true);
    ShowWindow(S.log, SW_HIDE);
    // The hidden log is moved onto bare background, so a frame wrongly drawn around it would show
    // at a point checked below.
    SetWindowPos(S.log, nullptr, 200, 20, 100, 20, SWP_NOZORDER | SWP_NOACTIVATE);
    // The controls left at the default place are hidden, because they would cover the background
    // point near the top left corner.
    for (HWND c : {S.title, S.intro, S.disc_label, S.disc_edit, S.folder_label, S.folder_edit, S.folder_notice,
                   S.installed_path, S.summary_text, S.browse_button, S.change_button, S.next_button,
                   S.cancel_button, S.back_button, S.agree_box, S.data_install_radio})
        ShowWindow(c, SW_HIDE);
    // Next in the footer, owner-drawn with the accent.
    SetWindowPos(S.next_button, nullptr, 388, 460, 92, 28, SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    // RDW_UPDATENOW has the window and its children erased and painted before the call returns.
    RedrawWindow(S.hwnd, nullptr, nullptr, RDW_ERASE | RDW_FRAME | RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    // Handles messages still waiting and gives the display time to settle before the capture.
    pump(40);

    std::string dir = grimtest::scratch_dir("png");
    std::wstring file = u2w(dir + "\\shot.png");
    ASSERT_EQ(ui_save_png(S.hwnd, file.c_str()), 0);
    picture pic = decode_png(file);
    ASSERT_TRUE(pic.ok);
    RECT wr;
    // The picture covers the whole window with caption and borders, so its size is compared with
    // the outer rectangle.
    GetWindowRect(S.hwnd, &wr);
    EXPECT_EQ(pic.w, wr.right - wr.left);
    EXPECT_EQ(pic.h, wr.bottom - wr.top);
    POINT origin{0, 0};
    ClientToScreen(S.hwnd, &origin);
    // The distance from the window's corner to its client area. Adding it lets the table below use
    // client coordinates.
    const int ox = origin.x - wr.left, oy = origin.y - wr.top;
    auto at = [&](int x, int y) { return pic.at(ox + x, oy + y); };

    struct pixel_case {
        const char* what;
        int x, y;
        unsigned color;
    };
    // The disclaimer edit covers x 20 to 579 and y 76 to 403. Its frame is drawn by the parent one
    // pixel outside, which gives x 19 and 580 and y 75 and 404. The log would have its left frame
    // at x 199.
    const pixel_case cases[] = {
        {"window background", 10, 10, 0x202020},
        {"inside the disclaimer text (a child)", 300, 200, 0x191919},
        {"frame left of the disclaimer text", 19, 200, 0x505050},
        {"frame above the disclaimer text", 300, 75, 0x505050},
        {"frame right of the disclaimer text", 580, 200, 0x505050},
        {"frame below the disclaimer text", 300, 404, 0x505050},
        {"no frame around the hidden log", 199, 30, 0x202020},
        {"separator line", 10, 448, 0x3C3C3C},
        {"footer", 10, 470, 0x2B2B2B},
        {"Next button (a child)", 392, 474, 0x60CDFF},
    };
    for (const pixel_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hexs(at(c.x, c.y)), hexs(hex(c.color)));
    }
    // The caption corner and a point inside a child both have to be opaque, or a viewer would show
    // parts of the picture as see-through.
    EXPECT_EQ(pic.alpha(0, 0), 255);
    EXPECT_EQ(pic.alpha(ox + 300, oy + 200), 255);
}

TEST(SavePng, FolderThatDoesNotExistFails) {
    HWND w = make_parent(120, 80, true);
    window_owner own(w);
    pump(10);
    std::string dir = grimtest::scratch_dir("png-missing");
    std::string file = dir + "\\no such folder\\shot.png";
    // The window is valid, so the folder is the reason for the failure. The call must report it
    // and must not create the file.
    EXPECT_EQ(ui_save_png(w, u2w(file).c_str()), -1);
    EXPECT_FALSE(path_exists(file));
    // The reverse case: the folder exists and the window is null, and again no file may be left
    // behind.
    EXPECT_EQ(ui_save_png(nullptr, u2w(dir + "\\x.png").c_str()), -1);
    EXPECT_FALSE(path_exists(dir + "\\x.png"));
}

// ---------------------------------------------------------------------------
// Applying the theme to the installer window

TEST(ApplyTheme, PushButtonStylesFontsAndMissingControls) {
    installer_scene sc(1);
    // Light start: what the window creates.
    SetWindowLongPtrW(S.next_button, GWL_STYLE, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON);
    // The scene creates these buttons owner-drawn. They are first given the ordinary styles, so
    // the first pass has a real change to make.
    for (HWND b : {S.browse_button, S.change_button, S.cancel_button, S.back_button})
        SetWindowLongPtrW(b, GWL_STYLE, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON);
    SetWindowLongPtrW(S.agree_box, GWL_STYLE, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW);
    HWND bar = make_child(S.hwnd, L"msctls_progress32", L"", 0, ID_PROGRESS);
    S.progress_bar = bar;
    // Just the handle is cleared; the button itself still exists and goes with its parent. It is
    // left out of `pushes` for the same reason.
    S.change_button = nullptr;  // a missing control is skipped
    const HWND pushes[] = {S.browse_button, S.next_button, S.cancel_button, S.back_button};

    // Dark, light and dark again covers the change in both directions, including the return from
    // owner drawing to normal buttons.
    for (int dark : {1, 0, 1}) {
        SCOPED_TRACE(dark);
        S.dark = dark;
        // The theme is rebuilt first, since apply_theme_all hands out the fonts of the current
        // S.theme.
        make_theme();
        apply_theme_all();
        for (HWND b : pushes) {
            LONG_PTR style = GetWindowLongPtrW(b, GWL_STYLE);
            // Windows cannot colour a standard push button dark, so the dark theme draws it
            // itself. In light mode Next has to get its default button style back, not the plain
            // one.
            LONG_PTR want = dark ? BS_OWNERDRAW : (b == S.next_button ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
            EXPECT_EQ(style & BS_TYPEMASK, want) << GetDlgCtrlID(b);
            // The type is a small field within the style. Replacing it must leave the other bits
            // alone, or the button would drop out of the tab order or count as hidden.
            EXPECT_TRUE(style & WS_TABSTOP) << GetDlgCtrlID(b);
            EXPECT_TRUE(style & WS_VISIBLE) << GetDlgCtrlID(b);
        }
        // The tick box is owner-drawn in both themes, so its type must not follow that of the push
        // buttons.
        EXPECT_EQ(GetWindowLongPtrW(S.agree_box, GWL_STYLE) & BS_TYPEMASK, BS_OWNERDRAW);
        // Rebuilding the theme deletes the old fonts, so each control has to be given the new
        // handle; comparing handles shows that none was left with a deleted font.
        EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(S.title, WM_GETFONT, 0, 0)), S.theme.title_font);
        for (HWND c : {S.intro, S.disc_edit, S.log, S.next_button, S.agree_box, bar})
            EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(c, WM_GETFONT, 0, 0)), S.theme.body_font)
                << GetDlgCtrlID(c);
    }
}
