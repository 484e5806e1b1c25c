// Screenshot mode through the real GRIMHOLLOW.exe: the files of both
// passes with their names and "wrote" lines, the dark pass at 144 DPI, the
// DPI option's range, a folder that cannot be written, and the pictures
// themselves (decoded with WIC): window size, background, footer and
// separator, ticked and unticked boxes, the dark default button, and the
// error colour of a refused folder.
#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "inst_support.h"
#include "installer.h"

using namespace insttest;

namespace {

const char* const PAGES[] = {"1-disclaimer",
                             "1b-disclaimer-agreed",
                             "2-options-fresh",
                             "2b-options-refused",
                             "2f-options-portable",
                             "2g-options-portable-unticked",
                             "3-progress",
                             "3b-failed",
                             "3c-failed-wrong-disc",
                             "3d-failed-space",
                             "3e-stopped",
                             "4-finish",
                             "4b-finish-portable",
                             "2c-options-update",
                             "2d-options-update-newcopy",
                             "2h-options-update-newcopy-portable",
                             "2e-options-rebuild",
                             "5-uninstall",
                             "6-uninstalled"};

// The first character alone decides which client height the tests expect, 300 units instead of
// 500. A new page whose name begins with 5 or 6 is therefore measured as a low window.
bool uninstaller_page(const std::string& page) { return page[0] == '5' || page[0] == '6'; }

std::string exe() { return grimtest::host_path(GRIM_INSTALLER_EXE); }

// Splits at line feeds and drops one carriage return before each. A final newline adds no empty
// entry, but blank lines in between are kept: "a\r\n\nb" gives "a", "", "b".
std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t nl = out.find('\n', start);
        size_t end = nl == std::string::npos ? out.size() : nl;
        std::string line = out.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        // Without a last newline, end is out.size(), so start passes the end and the loop stops.
        start = end + 1;
    }
    return lines;
}

// The number in the name is the DPI the pictures are really drawn at, which can differ from the
// argument given. Page 3-progress, dark, at 144 gives folder\3-progress-dark-144.png.
std::string shot_name(const std::string& folder, const std::string& page, const char* theme, int dpi) {
    return folder + "\\" + page + "-" + theme + "-" + std::to_string(dpi) + ".png";
}

// ---------------------------------------------------------------------------
// PNG decoding with WIC

template <class T>
struct com_ptr {
    // Holds one COM reference, released by the destructor. A copy would share the pointer without
    // an AddRef and release it twice, so these objects must stay where they are declared.
    T* p = nullptr;
    ~com_ptr() {
        if (p) p->Release();
    }
    T* operator->() const { return p; }
    // For COM out-parameters. It does not release a pointer already held, so it is to be used
    // once, while p is still null.
    T** put() { return &p; }
};

struct image {
    int w = 0, h = 0;
    // Rows follow each other from the top without padding, so pixel (x, y) is at index y * w + x.
    std::vector<uint32_t> px;   // BGRA
    // There is no range check: x and y must lie inside the picture. Read as a little-endian
    // integer, a BGRA pixel has red in bits 16 to 23, while COLORREF keeps red in the lowest byte.
    // So 0xFF005FB8 becomes RGB(0x00, 0x5F, 0xB8), and the alpha byte is dropped.
    COLORREF at(int x, int y) const {
        uint32_t v = px[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
        return RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
    }
};

// Returns false at the first step that fails. Until the decoding chain has succeeded, *out is left
// untouched.
bool load_png(const std::string& file, image* out) {
    // S_FALSE, for a thread that already has COM, counts as success and needs its own
    // CoUninitialize. A failed call must not be balanced, hence the test of init at the end.
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    bool ok = false;
    {
        // These live in an inner scope so that their destructors release the interfaces before
        // CoUninitialize runs.
        com_ptr<IWICImagingFactory> factory;
        com_ptr<IWICBitmapDecoder> decoder;
        com_ptr<IWICBitmapFrameDecode> frame;
        com_ptr<IWICFormatConverter> conv;
        GUID container{};
        UINT w = 0, h = 0;
        // The && chain stops at the first failure, so no step uses an interface that an earlier
        // one did not deliver. The container check makes a picture in another format fail even if
        // its name ends in .png, and the converter brings whatever pixel format the PNG has to 32
        // bits.
        ok = SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                        reinterpret_cast<void**>(factory.put()))) &&
             SUCCEEDED(factory->CreateDecoderFromFilename(u2w(file).c_str(), nullptr, GENERIC_READ,
                                                          WICDecodeMetadataCacheOnDemand, decoder.put())) &&
             SUCCEEDED(decoder->GetContainerFormat(&container)) && IsEqualGUID(container, GUID_ContainerFormatPng) &&
             SUCCEEDED(decoder->GetFrame(0, frame.put())) && SUCCEEDED(frame->GetSize(&w, &h)) &&
             SUCCEEDED(factory->CreateFormatConverter(conv.put())) &&
             SUCCEEDED(conv->Initialize(frame.p, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0,
                                        WICBitmapPaletteTypeCustom));
        if (ok) {
            out->w = static_cast<int>(w);
            out->h = static_cast<int>(h);
            // The buffer must have its full size before CopyPixels writes into it.
            out->px.assign(static_cast<size_t>(w) * h, 0);
            // Four bytes a pixel: a picture of 600 by 500 has a stride of 2400 and needs 1,200,000
            // bytes.
            ok = SUCCEEDED(conv->CopyPixels(nullptr, w * 4, w * h * 4, reinterpret_cast<BYTE*>(out->px.data())));
        }
    }
    if (SUCCEEDED(init)) CoUninitialize();
    return ok;
}

// The largest difference in a single channel, not a sum: 0x60CDFF against 0x64C8FF gives 5. A
// tolerance thus bounds red, green and blue separately.
int channel_diff(COLORREF a, COLORREF b) {
    int d = std::abs(GetRValue(a) - GetRValue(b));
    d = std::max(d, std::abs(GetGValue(a) - GetGValue(b)));
    return std::max(d, std::abs(GetBValue(a) - GetBValue(b)));
}

// Takes a colour in the usual RRGGBB notation and swaps it into COLORREF order: 0x005FB8 becomes
// 0x00B85F00.
constexpr COLORREF hex(unsigned rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

// The frame around the client area of a window of the installer's style:
// where the client area starts in the window and how much the frame adds.
struct frame_size {
    // left and top turn client coordinates into picture coordinates; extra_w and extra_h count
    // both sides together and are added to the client size.
    int left = 0, top = 0, extra_w = 0, extra_h = 0;
};

LRESULT CALLBACK probe_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); }

// Measured on the first call and kept, so the window class is registered once and later calls cost
// nothing. The tests add these values unscaled at each DPI.
frame_size measure_frame() {
    static frame_size f = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = probe_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"UiShotFrameProbe";
        RegisterClassW(&wc);
        // Without WS_VISIBLE the window does not appear on screen. Its size hardly matters, since
        // only differences between window and client area are used.
        HWND w = CreateWindowExW(0, wc.lpszClassName, L"probe", WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                                 100, 100, 640, 540, nullptr, nullptr, wc.hInstance, nullptr);
        frame_size r;
        RECT wr, cr;
        POINT origin{0, 0};
        GetWindowRect(w, &wr);
        GetClientRect(w, &cr);
        // Turns the client area's corner into screen coordinates. For a window at (100, 100) whose
        // client area starts at (108, 131), left is 8 and top is 31.
        ClientToScreen(w, &origin);
        r.left = origin.x - wr.left;
        r.top = origin.y - wr.top;
        // A client rectangle starts at (0, 0), so its right and bottom are already its width and
        // height.
        r.extra_w = (wr.right - wr.left) - cr.right;
        r.extra_h = (wr.bottom - wr.top) - cr.bottom;
        DestroyWindow(w);
        return r;
    }();
    return f;
}

// ---------------------------------------------------------------------------
// The two full runs, made once for all tests of the suite.

struct shot_run {
    // Kept with the result because the tests rebuild the picture names from it.
    std::string folder;
    run_result result;
};

class UiShot : public ::testing::Test {
protected:
    // Filled once before the first test; the tests only read them, so they do not depend on each
    // other's order.
    static shot_run both_96, dark_144;

    static void SetUpTestSuite() {
        // A window of this process first: the desktop process Wine starts for
        // the first window must not inherit a child's output pipe.
        measure_frame();
        // The subfolder is not created here; making it is left to the program.
        both_96.folder = join(grimtest::scratch_dir("shots"), "both");
        // With no --ui-theme the run draws the light pass and then the dark one.
        both_96.result = run(exe(), {"--ui-shot", both_96.folder, "--ui-dpi", "96"});
        dark_144.folder = join(grimtest::scratch_dir("shots"), "dark144");
        // The options stand in a different order from the run above, with --ui-shot last, so their
        // position must not matter to the program.
        dark_144.result = run(exe(), {"--ui-dpi", "144", "--ui-theme", "dark", "--ui-shot", dark_144.folder});
    }

    // A failed decode is recorded with its file name and the test goes on. ASSERT_TRUE cannot be
    // used here, because it needs a function returning void.
    static image png(const std::string& file) {
        image img;
        EXPECT_TRUE(load_png(file, &img)) << file;
        return img;
    }
};
shot_run UiShot::both_96;
shot_run UiShot::dark_144;

TEST_F(UiShot, WritesEveryPageInBothThemes) {
    ASSERT_EQ(both_96.result.code, 0) << both_96.result.out;
    std::vector<std::string> want;
    // The theme is the outer loop: the whole light pass comes first, then the whole dark one, 32
    // lines in all.
    for (const char* theme : {"light", "dark"})
        for (const char* page : PAGES) want.push_back("wrote " + shot_name(both_96.folder, page, theme, 96));
    // Comparing whole lists also catches a missing, extra or misplaced line.
    EXPECT_EQ(lines_of(both_96.result.out), want);

    const frame_size f = measure_frame();
    for (const char* theme : {"light", "dark"})
        for (const char* page : PAGES) {
            SCOPED_TRACE(std::string(page) + " " + theme);
            image img = png(shot_name(both_96.folder, page, theme, 96));
            // At 96 DPI one layout unit is one pixel, so the client size needs no scaling.
            EXPECT_EQ(img.w, 600 + f.extra_w);
            EXPECT_EQ(img.h, (uninstaller_page(page) ? 300 : 500) + f.extra_h);
        }
}

TEST_F(UiShot, DarkPassAt144Dpi) {
    ASSERT_EQ(dark_144.result.code, 0) << dark_144.result.out;
    std::vector<std::string> want;
    for (const char* page : PAGES) want.push_back("wrote " + shot_name(dark_144.folder, page, "dark", 144));
    EXPECT_EQ(lines_of(dark_144.result.out), want);
    std::vector<dir_entry> files;
    ASSERT_EQ(list_dir(dark_144.folder, files), 0);
    // The output alone would not show a stray light picture; the number of files does.
    EXPECT_EQ(files.size(), std::size(PAGES)) << "only the dark pass";

    const frame_size f = measure_frame();
    for (const char* page : PAGES) {
        SCOPED_TRACE(page);
        image img = png(shot_name(dark_144.folder, page, "dark", 144));
        // The client area grows by 144 / 96: 600 becomes 900, 500 becomes 750 and 300 becomes 450.
        EXPECT_EQ(img.w, 900 + f.extra_w);
        EXPECT_EQ(img.h, (uninstaller_page(page) ? 450 : 750) + f.extra_h);
    }
}

// Colours at known places of the client area, in both themes and at two
// DPIs. Points are given in 96-DPI units of the layout.
TEST_F(UiShot, ColoursOfTheDrawnPages) {
    ASSERT_EQ(both_96.result.code, 0);
    ASSERT_EQ(dark_144.result.code, 0);
    // The initialisers below are positional, so the order of these members must match them.
    struct theme_colors {
        COLORREF bg, footer, separator, accent, box_border, box_fill, error;
    };
    const theme_colors light{hex(0xFFFFFF), hex(0xF3F3F3), hex(0xDFDFDF), hex(0x005FB8),
                             hex(0x767676), hex(0xFFFFFF), hex(0xC42B1C)};
    const theme_colors dark{hex(0x202020), hex(0x2B2B2B), hex(0x3C3C3C), hex(0x60CDFF),
                            hex(0xC8C8C8), hex(0x2D2D2D), hex(0xFF99A4)};
    // The light and dark passes at 96 DPI come from the same run. The pointer c also serves
    // further down to tell whether a pass is dark.
    struct pass {
        const char* what;
        const shot_run* run;
        const char* theme;
        int dpi;
        const theme_colors* c;
    } passes[] = {
        {"light 96", &both_96, "light", 96, &light},
        {"dark 96", &both_96, "dark", 96, &dark},
        {"dark 144", &dark_144, "dark", 144, &dark},
    };
    const frame_size f = measure_frame();
    for (const pass& p : passes) {
        SCOPED_TRACE(p.what);
        // MulDiv rounds to the nearest pixel: 5 units at 144 DPI are 7.5, which gives 8.
        auto s = [&](int v) { return MulDiv(v, p.dpi, 96); };
        auto load = [&](const char* page) { return png(shot_name(p.run->folder, page, p.theme, p.dpi)); };
        auto px = [&](const image& img, int x, int y) { return img.at(f.left + x, f.top + y); };
        // A tolerance of 0 asks for the exact colour and suits flat areas; the larger ones leave
        // room for smoothed edges.
        auto expect_near = [&](COLORREF got, COLORREF want, int tol, const char* where) {
            EXPECT_LE(channel_diff(got, want), tol) << where << ": got " << hexs(got) << ", want " << hexs(want);
        };

        // Background, separator and footer of the installer and the uninstaller.
        for (const char* page : {"1-disclaimer", "3-progress", "5-uninstall"}) {
            SCOPED_TRACE(page);
            image img = load(page);
            // The separator lies 52 units above the bottom of the client area: at 448 of 500, or
            // 248 of 300.
            const int H = uninstaller_page(page) ? 300 : 500;
            expect_near(px(img, s(8), s(8)), p.c->bg, 0, "background");
            expect_near(px(img, s(8), s(H - 52)), p.c->separator, 0, "separator");
            // One device pixel is taken off after scaling, which pins the separator's upper edge:
            // at 144 DPI it is row 672, and 671 must still be background.
            expect_near(px(img, s(8), s(H - 52) - 1), p.c->bg, 0, "above the separator");
            expect_near(px(img, s(8), s(H - 20)), p.c->footer, 0, "footer");
        }

        image fresh = load("2-options-fresh");
        // The box is centred in an item 24 units high. At 96 DPI its top is 316 + (24 - 16) / 2 =
        // 320, at 144 DPI 474 + (36 - 24) / 2 = 480.
        const int box = s(16);
        // Start menu box (ticked) and desktop box (unticked), items at y 316.
        const int box_top = s(316) + (s(24) - box) / 2;
        expect_near(px(fresh, s(20) + box / 2, box_top + box / 4), p.c->accent, 40, "ticked box");
        // x = 300 is the box's leftmost column, where the border runs; the next check moves half a
        // box inward to reach the fill.
        expect_near(px(fresh, s(300), box_top + box / 2), p.c->box_border, 40, "unticked box border");
        expect_near(px(fresh, s(300) + box / 2, box_top + box / 2), p.c->box_fill, 24, "unticked box fill");
        // Next, the default button, is the program's own drawing in dark mode.
        if (p.c == &dark) expect_near(px(fresh, s(388) + s(10), s(460) + s(5)), p.c->accent, 0, "default button");

        // The folder notice in the error colour only when it shows a refusal.
        auto error_pixels = [&](const image& img) {
            // Counts pixels near the error colour in the notice's band, 34 units high from y 255
            // and from x 20 up to 580. The tolerance of 40 lets part of the smoothed text edges
            // count too.
            int n = 0;
            for (int y = s(255); y < s(255 + 34); y++)
                for (int x = s(20); x < s(580); x++)
                    if (channel_diff(px(img, x, y), p.c->error) <= 40) n++;
            return n;
        };
        // More than 10, so that a few stray pixels do not pass for text.
        EXPECT_GT(error_pixels(load("2b-options-refused")), 10) << "refusal in the error colour";
        EXPECT_EQ(error_pixels(fresh), 0) << "standard notice";
    }
}

// High contrast: "--ui-theme contrast" draws one pass with the system's
// colours, at 96 and at 144 DPI. Every pixel of the client area is a system
// colour, or (the edges of smoothed text) lies between two of them; the
// marks are drawn without blending, and the roles sit where they belong.
class UiShotContrast : public ::testing::Test {
protected:
    static shot_run at_96, at_144;
    static void SetUpTestSuite() {
        // Comes before the runs for the same reason as in UiShot: this process has to own the
        // first window.
        measure_frame();
        at_96.folder = join(grimtest::scratch_dir("shots"), "contrast96");
        at_96.result = run(exe(), {"--ui-shot", at_96.folder, "--ui-theme", "contrast", "--ui-dpi", "96"});
        at_144.folder = join(grimtest::scratch_dir("shots"), "contrast144");
        at_144.result = run(exe(), {"--ui-shot", at_144.folder, "--ui-theme", "contrast", "--ui-dpi", "144"});
    }
};
shot_run UiShotContrast::at_96;
shot_run UiShotContrast::at_144;

// p lies on the line from a to b, to within rounding, in every channel at once.
bool between(COLORREF p, COLORREF a, COLORREF b) {
    const int pc[3] = {GetRValue(p), GetGValue(p), GetBValue(p)};
    const int ac[3] = {GetRValue(a), GetGValue(a), GetBValue(a)};
    const int bc[3] = {GetRValue(b), GetGValue(b), GetBValue(b)};
    // The channel with the largest distance between a and b gives the most precise position along
    // the line, so t is computed from that one.
    int widest = 0;
    for (int i = 1; i < 3; i++)
        if (std::abs(bc[i] - ac[i]) > std::abs(bc[widest] - ac[widest])) widest = i;
    const int span = bc[widest] - ac[widest];
    // Both ends are the same colour, so there is no line. An exact match with it is found by
    // is_system instead.
    if (span == 0) return false;
    // From 0x000000 to 0x0078D7 blue is widest. A pixel with blue 108 gives t = 108 / 215, about
    // 0.50, so green must be near 60: 60 passes, 70 is off by almost 10 and fails.
    const double t = static_cast<double>(pc[widest] - ac[widest]) / span;
    if (t < 0 || t > 1) return false;
    for (int i = 0; i < 3; i++)
        if (std::abs(ac[i] + t * (bc[i] - ac[i]) - pc[i]) > 3) return false;
    return true;
}

TEST_F(UiShotContrast, OnlySystemColours) {
    std::vector<COLORREF> palette;
    for (int i = 0; i <= COLOR_MENUBAR; i++) palette.push_back(GetSysColor(i));
    auto is_system = [&](COLORREF c) { return std::find(palette.begin(), palette.end(), c) != palette.end(); };
    auto is_blend = [&](COLORREF c) {
        for (size_t i = 0; i < palette.size(); i++)
            for (size_t j = i + 1; j < palette.size(); j++)
                if (between(c, palette[i], palette[j])) return true;
        return false;
    };
    const frame_size f = measure_frame();
    for (const auto* shots : {&at_96, &at_144}) {
        const int dpi = shots == &at_96 ? 96 : 144;
        SCOPED_TRACE(dpi);
        ASSERT_EQ(shots->result.code, 0) << shots->result.out;
        std::vector<std::string> want;
        for (const char* page : PAGES) want.push_back("wrote " + shot_name(shots->folder, page, "contrast", dpi));
        EXPECT_EQ(lines_of(shots->result.out), want);
        auto s = [&](int v) { return MulDiv(v, dpi, 96); };
        for (const char* page : PAGES) {
            SCOPED_TRACE(page);
            image img;
            ASSERT_TRUE(load_png(shot_name(shots->folder, page, "contrast", dpi), &img));
            const int H = uninstaller_page(page) ? 300 : 500;
            ASSERT_EQ(img.w, s(600) + f.extra_w);
            ASSERT_EQ(img.h, s(H) + f.extra_h);
            std::set<COLORREF> colours;
            for (int y = 0; y < s(H); y++)
                for (int x = 0; x < s(600); x++) colours.insert(img.at(f.left + x, f.top + y));
            std::string odd;
            for (COLORREF c : colours)
                if (!is_system(c) && !is_blend(c) && odd.size() < 80) odd += hexs(c) + " ";
            EXPECT_EQ(odd, "") << colours.size() << " colours";
            auto px = [&](int x, int y) { return img.at(f.left + x, f.top + y); };
            EXPECT_EQ(hexs(px(s(8), s(8))), hexs(GetSysColor(COLOR_WINDOW))) << "background";
            EXPECT_EQ(hexs(px(s(8), s(H - 52))), hexs(GetSysColor(COLOR_WINDOWTEXT))) << "separator";
            EXPECT_EQ(hexs(px(s(8), s(H - 20))), hexs(GetSysColor(COLOR_BTNFACE))) << "footer";
        }
        // The ticked Start menu box and the default button in the highlight
        // colour; the whole box square in system colours only.
        image fresh;
        ASSERT_TRUE(load_png(shot_name(shots->folder, "2-options-fresh", "contrast", dpi), &fresh));
        const int box = s(16);
        const int box_top = s(316) + (s(24) - box) / 2;
        auto px = [&](int x, int y) { return fresh.at(f.left + x, f.top + y); };
        EXPECT_EQ(hexs(px(s(20) + box / 2, box_top + box / 5)), hexs(GetSysColor(COLOR_HIGHLIGHT))) << "ticked box";
        int mark_pixels = 0;
        for (int y = box_top - 2; y < box_top + box + 2; y++)
            for (int x = s(20); x < s(20) + box; x++) {
                EXPECT_TRUE(is_system(px(x, y))) << hexs(px(x, y)) << " at " << x << "," << y;
                const bool inside = y >= box_top + 3 && y < box_top + box - 3 && x >= s(20) + 3 && x < s(20) + box - 3;
                if (inside && px(x, y) == GetSysColor(COLOR_HIGHLIGHTTEXT)) mark_pixels++;
            }
        EXPECT_GT(mark_pixels, 0) << "the check mark in the highlight text colour";
        EXPECT_EQ(hexs(px(s(388) + s(10), s(460) + s(5))), hexs(GetSysColor(COLOR_HIGHLIGHT))) << "default button";

        // The refusal in the window text colour (not the link colour), marked
        // by the warning sign before it.
        image refused;
        ASSERT_TRUE(load_png(shot_name(shots->folder, "2b-options-refused", "contrast", dpi), &refused));
        auto rpx = [&](int x, int y) { return refused.at(f.left + x, f.top + y); };
        int sign = 0, text = 0, link = 0;
        for (int y = s(255); y < s(289); y++) {
            for (int x = s(20); x < s(36); x++) sign += rpx(x, y) == GetSysColor(COLOR_WINDOWTEXT);
            for (int x = s(42); x < s(580); x++) {
                text += rpx(x, y) == GetSysColor(COLOR_WINDOWTEXT);
                link += GetSysColor(COLOR_HOTLIGHT) != GetSysColor(COLOR_WINDOWTEXT) && rpx(x, y) == GetSysColor(COLOR_HOTLIGHT);
            }
        }
        EXPECT_GT(sign, s(10)) << "the warning sign";
        EXPECT_GT(text, s(100)) << "the refusal's text";
        EXPECT_EQ(link, 0) << "no text in the link colour";
    }
}

TEST(UiShotOptions, DpiRangeNamesAndSizes) {
    const frame_size f = measure_frame();
    struct row {
        // 72 is taken as given, while 500 is outside the range and falls back to the monitor's
        // DPI; the run still succeeds.
        const char* dpi_arg;
        int dpi;   // 0: the monitor's
    } rows[] = {{"72", 72}, {"500", 0}};
    HDC screen = GetDC(nullptr);
    const int monitor = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    for (const row& r : rows) {
        SCOPED_TRACE(r.dpi_arg);
        const int dpi = r.dpi ? r.dpi : monitor;
        std::string folder = join(grimtest::scratch_dir("shots-dpi"), "out");
        run_result res = run(exe(), {"--ui-shot", folder, "--ui-theme", "light", "--ui-dpi", r.dpi_arg});
        ASSERT_EQ(res.code, 0) << res.out;
        std::vector<std::string> want;
        // The names must carry the DPI in effect: after "500" they end in the monitor's value.
        for (const char* page : PAGES) want.push_back("wrote " + shot_name(folder, page, "light", dpi));
        EXPECT_EQ(lines_of(res.out), want);
        image img;
        ASSERT_TRUE(load_png(shot_name(folder, "2-options-fresh", "light", dpi), &img));
        // At 72 DPI the client area is 450 by 375.
        EXPECT_EQ(img.w, MulDiv(600, dpi, 96) + f.extra_w);
        EXPECT_EQ(img.h, MulDiv(500, dpi, 96) + f.extra_h);
    }
}

// A picture that cannot be written is reported and the run goes on, but
// the run does not end as a success: with every picture unwritable (the
// folder is a file), and with one whose name a folder already takes.
TEST(UiShotOptions, UnwritablePicturesAreReportedAndFailTheRun) {
    // Needed here too, since this test can be run alone and would otherwise start the program
    // before this process has had a window.
    measure_frame();
    const std::string scratch = grimtest::scratch_dir("shots-bad");
    const std::string file = join(scratch, "not-a-folder");
    put(file, "x");
    const std::string partly = join(scratch, "partly");
    // Creates a folder under the exact name of one picture, and "partly" along with it. Only that
    // picture is blocked; the others can be written beside it.
    mkdir_p(shot_name(partly, "3-progress", "light", 96));
    struct row {
        std::string folder;
        const char* failed_page;   // null: every page
    } rows[] = {{file, nullptr}, {partly, "3-progress"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.folder);
        run_result res = run(exe(), {"--ui-shot", r.folder, "--ui-theme", "light", "--ui-dpi", "96"});
        EXPECT_EQ(res.code, 1) << res.out;
        std::vector<std::string> want;
        for (const char* page : PAGES) {
            // The null test has to come first, because a std::string must not be compared with a
            // null pointer.
            bool failed = !r.failed_page || std::string(page) == r.failed_page;
            want.push_back((failed ? "FAILED " : "wrote ") + shot_name(r.folder, page, "light", 96));
        }
        // The list still has a line for each page, which shows that the run went on after the
        // failure.
        EXPECT_EQ(lines_of(res.out), want);
    }
    EXPECT_EQ(text_of(file), "x") << "the file is left as it was";
}

}  // namespace
