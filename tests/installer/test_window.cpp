// The installer window driven like a user: the pages and their controls,
// the layout at two DPIs, the options page's defaults and tick rules, the
// disclaimer's Markdown, Install with its refusals, whole setup jobs run
// with the setup stand-in from the disclaimer to Finish, cancelling, going
// back after a failure, and the close, theme, DPI and uninstall reactions.
// The window lives in this process (a private Xvfb display under Wine); the
// test thread sends it the messages a click would, and pumps its queue.
// Message boxes are answered from a watcher thread that records their texts.
#include "lock.h"
#include "window_support.h"

namespace {

// ---------------------------------------------------------------------------
// Pure rules

TEST(DisclaimerText, MarkdownToPlainText) {
    // An expected text has its blocks parted by an empty line, its list items by a single line
    // break, and no line break at the end. Breaks are written \r\n whatever the input used. The
    // bytes E2 80 A2 are the UTF-8 bullet; the space after them also ends the last hex escape,
    // which would otherwise swallow a following letter from a to f.
    struct row {
        const char* what;
        const char* md;
        const char* text;
    } rows[] = {
        {"heading and dash items", "## Before you install\n- one\n- two\n",
         "Before you install\r\n\r\n\xE2\x80\xA2 one\r\n\xE2\x80\xA2 two"},
        {"http link and anchor link", "Read [the FAQ](https://example.org/faq) and [below](#rules).",
         "Read the FAQ (https://example.org/faq) and below."},
        {"emphasis and code marks dropped", "Some **bold**, *italic* and `code` text",
         "Some bold, italic and code text"},
        {"lines join, an empty line ends the paragraph", "Line one\r\nline two\r\n\r\nNext\r\n",
         "Line one line two\r\n\r\nNext"},
        {"heading inside a paragraph", "Text\n# Head\nAfter", "Text Head\r\n\r\nAfter"},
        {"star item, then a line that continues it", "  * item\n   more", "\xE2\x80\xA2 item more"},
        {"dash without a space is text", "-no item", "-no item"},
        {"brackets without a target stay", "[not a link] (x)", "[not a link] (x)"},
        {"blank lines only", "\n\n  \n", ""},
    };
    for (const row& r : rows) EXPECT_EQ(disclaimer_text_from_md(r.md), r.text) << r.what;
}

// The rows fix how a line counts as the key: case and blanks around the name and the equals sign
// are ignored, but the whole name must match, so update_checks and a commented line are not the
// key. Section headers play no part, since the last key line wins even when a [game] line stands
// between the two.
TEST(UpdateIni, LastKeyLineDecides) {
    std::string dir = grimtest::scratch_dir("ini");
    struct row {
        const char* what;
        const char* ini;   // null: no file
        int value;
    } rows[] = {
        {"no file", nullptr, 0},
        {"capitals and spaces around =", "UPDATE_CHECK = 1\r\n", 1},
        {"value 0", "update_check=0\n", 0},
        {"tabs before and around", " \tupdate_check\t=\t1", 1},
        {"last line wins (off)", "update_check = 1\nupdate_check = 0\n", 0},
        {"last line wins (on)", "update_check = 0\n[game]\nUpdate_Check=1\n", 1},
        {"longer key", "update_checks = 1\n", 0},
        {"no equals sign", "update_check 1\n", 0},
        {"commented", "# update_check = 1\n", 0},
        {"other value", "update_check = yes\n", 0},
    };
    // The counter gives each row its own file and advances even when nothing is written. Row 0
    // therefore asks for duskmire-0.ini, which the test does not create, and no row can read the
    // text of an earlier one.
    int n = 0;
    for (const row& r : rows) {
        std::string path = join(dir, "duskmire-" + std::to_string(n++) + ".ini");
        if (r.ini) put(path, r.ini);
        EXPECT_EQ(update_ini_value(path), r.value) << r.what;
    }
}

// Four states are walked through in order: no game file, a file nobody holds, a file held without
// sharing, and the file released again. Only the third counts as running, so a missing game is
// treated like a closed one.
TEST(GameRunning, SharingViolationMeansRunning) {
    std::string install = grimtest::scratch_dir("running");
    EXPECT_EQ(game_running(install), 0) << "no game";
    std::string exe = join(join(install, "game"), "duskmire.exe");
    put(exe, "game");
    EXPECT_EQ(game_running(install), 0) << "game not open";
    // Share mode 0 makes other attempts to open the file for reading or writing fail with a
    // sharing violation while this handle is open. That stands for a running game without having
    // to start one.
    HANDLE h = CreateFileW(u2w(exe).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(game_running(install), 1) << "game held without sharing";
    CloseHandle(h);
    EXPECT_EQ(game_running(install), 0) << "closed again";
}

// ---------------------------------------------------------------------------
// Pages and layout

TEST_F(WindowTest, PagesShowTheirControlsAndTexts) {
    using names = std::set<std::string>;
    // These sets hold the page's own controls. The title and the Next, Cancel and Back buttons are
    // added in the loop from the row's other fields, so a name for one of those does not belong
    // here.
    const names options_fresh = {"intro",         "disc_label",     "disc_edit",   "browse_button", "data_install_radio",
                                 "data_keep_radio", "update_check_box", "folder_label", "folder_edit", "change_button",
                                 "folder_notice", "start_menu_box", "desktop_box", "portable_box"};
    // An update shows the 14 controls of a fresh install plus the three that offer the installed
    // copy, 17 in total. Copying the fresh set keeps both in step when an option is added to the
    // page.
    names options_update = options_fresh;
    options_update.insert({"update_radio", "installed_path", "separate_radio"});
    // A rebuild stays in the release folder, so the folder, shortcut and portable controls are
    // absent and 7 of the 14 remain.
    const names options_rebuild = {"intro",           "disc_label",      "disc_edit",       "browse_button",
                                   "data_install_radio", "data_keep_radio", "update_check_box"};
    // The state decides between the wording of an install and that of an update on the progress
    // and finish pages. The cache size matters as zero or not: with 5 the finish page gains
    // free_files_box and the uninstall page delete_cache_box, with 0 both stay hidden.
    struct row {
        const char* what;
        int mode, page, state;
        int64_t cache;
        names shown;
        const char *title, *next, *cancel;   // null: hidden
        bool back;
    } rows[] = {
        {"disclaimer", MODE_FRESH, PAGE_DISCLAIMER, JOB_IN_PLACE, 0, {"intro", "disclaimer_text", "agree_box"},
         "Before you install", "Next", "Cancel", false},
        {"options, fresh", MODE_FRESH, PAGE_OPTIONS, JOB_IN_PLACE, 0, options_fresh, "Install GRIMHOLLOW 1.0.0",
         "Install", "Cancel", true},
        {"options, update", MODE_UPDATE, PAGE_OPTIONS, JOB_IN_PLACE, 0, options_update, "Install GRIMHOLLOW 1.0.0",
         "Update", "Cancel", true},
        {"options, rebuild", MODE_REBUILD, PAGE_OPTIONS, JOB_IN_PLACE, 0, options_rebuild, "Install GRIMHOLLOW 1.0.0",
         "Install", "Cancel", true},
        {"progress", MODE_FRESH, PAGE_PROGRESS, JOB_NEW_INSTALL, 0, {"status", "progress_bar", "log"},
         "Installing GRIMHOLLOW", nullptr, "Cancel", false},
        {"progress of an update", MODE_UPDATE, PAGE_PROGRESS, JOB_UPDATE, 0, {"status", "progress_bar", "log"},
         "Updating GRIMHOLLOW", nullptr, "Cancel", false},
        {"finish, no setup files", MODE_FRESH, PAGE_FINISH, JOB_NEW_INSTALL, 0, {"summary_text", "launch_box"},
         "GRIMHOLLOW is installed", "Finish", nullptr, false},
        {"finish with setup files", MODE_FRESH, PAGE_FINISH, JOB_NEW_INSTALL, 5,
         {"summary_text", "free_files_box", "launch_box"}, "GRIMHOLLOW is installed", "Finish", nullptr, false},
        {"finish of an update", MODE_UPDATE, PAGE_FINISH, JOB_UPDATE, 0, {"summary_text", "launch_box"},
         "GRIMHOLLOW is updated", "Finish", nullptr, false},
        {"uninstall, no cache", MODE_FRESH, PAGE_UNINSTALL, JOB_IN_PLACE, 0, {"summary_text", "delete_saves_box"},
         "Uninstall GRIMHOLLOW", "Uninstall", "Cancel", false},
        {"uninstall with cache", MODE_FRESH, PAGE_UNINSTALL, JOB_IN_PLACE, 5,
         {"summary_text", "delete_saves_box", "delete_cache_box"}, "Uninstall GRIMHOLLOW", "Uninstall", "Cancel", false},
        {"uninstalled", MODE_FRESH, PAGE_UNINSTALLED, JOB_IN_PLACE, 0, {"summary_text"}, "GRIMHOLLOW is uninstalled",
         "Close", nullptr, false},
    };
    S.show_disclaimer = 1;
    S.installed_dir = join(scratch, "installed");
    S.installed_version = "0.9.0";
    open(PAGE_DISCLAIMER);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Mode, job state and cache size go in before fill_options and show_page, because the page
        // takes its controls and texts from them when it is shown. One window serves the whole
        // table, so a row also proves that the previous page's controls were hidden again.
        S.mode = r.mode;
        S.install_state = r.state;
        S.cache_size = r.cache;
        fill_options();
        show_page(r.page);
        names expect = r.shown;
        expect.insert("title");
        if (r.next) expect.insert("next_button");
        if (r.cancel) expect.insert("cancel_button");
        if (r.back) expect.insert("back_button");
        // The comparison is of whole sets: a control that is visible without being listed fails
        // the row just as a missing one does.
        EXPECT_EQ(visible_controls(), expect);
        EXPECT_EQ(S.page, r.page);
        EXPECT_EQ(get_text(S.title), r.title);
        // The texts are compared only for buttons the row expects. A null pointer here means a
        // hidden button, and comparing a string with a null char pointer would be undefined
        // behaviour.
        if (r.next) {
            EXPECT_EQ(get_text(S.next_button), r.next);
        }
        if (r.cancel) {
            EXPECT_EQ(get_text(S.cancel_button), r.cancel);
        }
        if (r.back) {
            EXPECT_EQ(get_text(S.back_button), "< Back");
        }
    }
}

TEST_F(WindowTest, IntroductionsAndDisclaimerText) {
    S.show_disclaimer = 1;
    open(PAGE_DISCLAIMER);
    EXPECT_EQ(get_text(S.intro), "Please read this. It is shown once, before the first install.");
    // make_release's DISCLAIMER.md: a heading and one paragraph.
    EXPECT_EQ(get_text(S.disclaimer_text), "Before you install\r\n\r\nRead this.");
    EXPECT_FALSE(enabled(S.next_button)) << "Next waits for the tick";
    click(S.agree_box);
    EXPECT_TRUE(is_ticked(S.agree_box));
    EXPECT_TRUE(enabled(S.next_button));
    // The second click takes the tick away, and Next has to follow it back to disabled; the button
    // tracks the present state of the box, not the fact that it was once ticked.
    click(S.agree_box);
    EXPECT_FALSE(enabled(S.next_button));

    show_page(PAGE_OPTIONS);
    EXPECT_EQ(get_text(S.intro),
              "GRIMHOLLOW builds the game on this computer from your own Duskmire disc image (USA, T-51207N V1.002). "
              "Nothing from the disc leaves your computer; it takes a few minutes.");
    // Changing the mode and version in S alone does not touch the window. The page is shown a
    // second time so that the introduction is written again from the new values.
    S.mode = MODE_UPDATE;
    S.installed_version = "0.7.32";
    show_page(PAGE_OPTIONS);
    EXPECT_EQ(get_text(S.intro), "GRIMHOLLOW 0.7.32 is installed on this computer.");

    // Without DISCLAIMER.md the built-in text is shown.
    delete_u(join(release, "DISCLAIMER.md"));
    // The options page is showing at this point, so the call has to replace the text of a hidden
    // control. No page change is needed for the new text to be there.
    load_disclaimer();
    EXPECT_EQ(get_text(S.disclaimer_text),
              "GRIMHOLLOW is an unofficial fan project, provided as is, without warranty of any kind. Use it at your own "
              "risk. It is not affiliated with or endorsed by the rights holders of Duskmire. You need your own copy of "
              "the game disc. No game data is included or downloaded.");
}

TEST_F(WindowTest, LayoutScalesWithTheDpi) {
    struct place {
        const char* what;
        int mode, page;
        HWND* control;
        int x, y, w, h;
    } places[] = {
        {"title", MODE_FRESH, PAGE_DISCLAIMER, &S.title, 20, 14, 560, 30},
        {"disclaimer text", MODE_FRESH, PAGE_DISCLAIMER, &S.disclaimer_text, 20, 76, 560, 328},
        {"agree box", MODE_FRESH, PAGE_DISCLAIMER, &S.agree_box, 20, 412, 560, 26},
        {"Cancel", MODE_FRESH, PAGE_DISCLAIMER, &S.cancel_button, 488, 460, 92, 28},
        {"Next beside Cancel", MODE_FRESH, PAGE_DISCLAIMER, &S.next_button, 388, 460, 92, 28},
        {"Back beside Next", MODE_FRESH, PAGE_OPTIONS, &S.back_button, 288, 460, 92, 28},
        {"fresh: disc field", MODE_FRESH, PAGE_OPTIONS, &S.disc_edit, 20, 116, 452, 25},
        {"fresh: Browse", MODE_FRESH, PAGE_OPTIONS, &S.browse_button, 480, 115, 100, 27},
        // Wrapped texts keep room at the right for glyphs drawn past their metrics.
        {"fresh: folder notice", MODE_FRESH, PAGE_OPTIONS, &S.folder_notice, 20, 255, 535, 34},
        {"fresh: desktop box", MODE_FRESH, PAGE_OPTIONS, &S.desktop_box, 300, 316, 280, 24},
        {"fresh: update check", MODE_FRESH, PAGE_OPTIONS, &S.update_check_box, 20, 348, 560, 24},
        {"update: installed path", MODE_UPDATE, PAGE_OPTIONS, &S.installed_path, 46, 100, 534, 18},
        {"update: disc label at base 154", MODE_UPDATE, PAGE_OPTIONS, &S.disc_label, 20, 154, 560, 18},
        {"update: update check", MODE_UPDATE, PAGE_OPTIONS, &S.update_check_box, 20, 406, 560, 24},
        {"rebuild: update check under the data choice", MODE_REBUILD, PAGE_OPTIONS, &S.update_check_box, 20, 206, 560,
         24},
        {"progress: log", MODE_FRESH, PAGE_PROGRESS, &S.log, 20, 100, 560, 334},
        {"finish: Next alone at the right", MODE_FRESH, PAGE_FINISH, &S.next_button, 488, 460, 92, 28},
        {"finish: launch box", MODE_FRESH, PAGE_FINISH, &S.launch_box, 20, 282, 560, 24},
        {"uninstalled: summary", MODE_FRESH, PAGE_UNINSTALLED, &S.summary_text, 20, 52, 560, 386},
    };
    S.show_disclaimer = 1;
    for (int dpi : {96, 144}) {
        SCOPED_TRACE("dpi " + std::to_string(dpi));
        S.forced_dpi = dpi;
        S.mode = MODE_FRESH;
        open(PAGE_DISCLAIMER);
        EXPECT_EQ(S.dpi, dpi);
        RECT c;
        GetClientRect(S.hwnd, &c);
        EXPECT_EQ(c.right, 600 * dpi / 96);
        EXPECT_EQ(c.bottom, 500 * dpi / 96);
        for (const place& p : places) {
            SCOPED_TRACE(p.what);
            S.mode = p.mode;
            show_page(p.page);
            RECT r = client_rect_of(*p.control);
            EXPECT_EQ(r.left, MulDiv(p.x, dpi, 96));
            EXPECT_EQ(r.top, MulDiv(p.y, dpi, 96));
            EXPECT_EQ(r.right - r.left, MulDiv(p.w, dpi, 96));
            EXPECT_EQ(r.bottom - r.top, MulDiv(p.h, dpi, 96));
        }
        DestroyWindow(S.hwnd);
        pump_for(20);
    }
}

TEST_F(WindowTest, UninstallerHeightAndCentring) {
    // The second argument is the client height in place of the usual 500. The button row hangs
    // from the bottom edge: Cancel sits 40 above it, at 260 here and at 460 in the taller window.
    open(PAGE_UNINSTALL, 300);
    RECT c, w;
    GetClientRect(S.hwnd, &c);
    EXPECT_EQ(c.right, 600);
    EXPECT_EQ(c.bottom, 300);
    EXPECT_EQ(get_text(S.title), "Uninstall GRIMHOLLOW");
    RECT r = client_rect_of(S.delete_saves_box);
    EXPECT_EQ(r.top, 128);
    r = client_rect_of(S.cancel_button);
    EXPECT_EQ(r.top, 260);
    // Centred in the work area (halves rounded toward zero).
    GetWindowRect(S.hwnd, &w);
    MONITORINFO mi{};
    // GetMonitorInfoW reads the structure's size first and fails when it is not set, which would
    // leave the work area at zero and make the two checks below meaningless.
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(S.hwnd, MONITOR_DEFAULTTOPRIMARY), &mi);
    // The outer window rectangle with its frame is centred, not the client area. The work area's
    // own left edge is added because it need not start at 0. With a work area from 0 to 1920 and a
    // window 616 wide, the left edge is (1920 - 616) / 2 = 652.
    EXPECT_EQ(w.left, mi.rcWork.left + (mi.rcWork.right - mi.rcWork.left - (w.right - w.left)) / 2);
    EXPECT_EQ(w.top, mi.rcWork.top + (mi.rcWork.bottom - mi.rcWork.top - (w.bottom - w.top)) / 2);
}

// ---------------------------------------------------------------------------
// The options page

TEST_F(WindowTest, OptionDefaultsFromTheGameFolder) {
    // An empty game_data in build.json means the disc image was used where it lies, a file name
    // means the data was installed, and without a record the default is to install the data. The
    // update tick comes from duskmire.ini alone and is off when that file is absent.
    struct row {
        const char* what;
        const char* record;   // null: no build.json
        const char* ini;      // null: no duskmire.ini
        bool keep_disc, update_check;
    } rows[] = {
        {"nothing built", nullptr, nullptr, false, false},
        {"disc kept in place, updates on", R"({"game_data": ""})", "[game]\nUPDATE_CHECK = 1\n", true, true},
        {"data installed, updates off", R"({"game_data": "duskmire.ghd"})", "update_check = 0\n", false, false},
    };
    std::string game = join(release, "game");
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The folder is cleared first, because a build.json or ini left by the previous row would
        // otherwise decide the defaults of this one.
        rm_rf(game);
        if (r.record) put(join(game, "build.json"), r.record);
        if (r.ini) put(join(game, "duskmire.ini"), r.ini);
        // The last disc path has to be in S before the window opens, as the disc field is filled
        // from it during creation. The buffer has a fixed size, which is why its size is passed
        // along.
        copy_cut(S.last_disc, sizeof S.last_disc, "D:\\images\\duskmire.gdi");
        open(PAGE_OPTIONS);
        EXPECT_EQ(get_text(S.disc_edit), "D:\\images\\duskmire.gdi");
        EXPECT_EQ(is_ticked(S.data_keep_radio), r.keep_disc);
        EXPECT_EQ(is_ticked(S.data_install_radio), !r.keep_disc);
        EXPECT_EQ(is_ticked(S.update_check_box), r.update_check);
        EXPECT_EQ(get_text(S.folder_edit), g_lad + "\\Programs\\GRIMHOLLOW");
        EXPECT_EQ(get_text(S.folder_notice), FOLDER_NOTICE_TEXT);
        EXPECT_EQ(S.folder_notice_error, 0);
        // From here on the expected values are the same for the three rows: neither the build
        // record nor the ini file influences the portable and shortcut boxes.
        EXPECT_FALSE(is_ticked(S.portable_box));
        EXPECT_TRUE(is_ticked(S.start_menu_box));
        EXPECT_FALSE(is_ticked(S.desktop_box));
        DestroyWindow(S.hwnd);
        pump_for(20);
    }
}

TEST_F(WindowTest, UpdateOfferChoicesAndStates) {
    // Versions compare part by part: 0.10.0 is newer than 0.9.0, and a newer
    // installed copy is neither offered an update nor replaced unless chosen.
    struct row {
        const char* installed_version;
        const char* update_text;
        bool update_ticked;
        const char* next;
        const char* intro;
    } rows[] = {
        {"0.9.0", "Update the installed copy (your saves and settings are kept)", true, "Update",
         "GRIMHOLLOW 0.9.0 is installed on this computer."},
        {"0.10", "Update the installed copy (your saves and settings are kept)", true, "Update",
         "GRIMHOLLOW 0.10 is installed on this computer."},
        {"1.0.0", "Reinstall the installed copy (same version; your saves and settings are kept)", true, "Reinstall",
         "GRIMHOLLOW 1.0.0 is installed on this computer."},
        {"1.0", "Reinstall the installed copy (same version; your saves and settings are kept)", true, "Reinstall",
         "GRIMHOLLOW 1.0 is installed on this computer."},
        {"1.0.10", "Replace the installed copy with this older release 1.0.0 (your saves and settings are kept)", false,
         "Install", "GRIMHOLLOW 1.0.10 is installed on this computer, newer than this release 1.0.0."},
    };
    S.mode = MODE_UPDATE;
    S.installed_dir = join(scratch, "installed");
    for (const row& r : rows) {
        SCOPED_TRACE(r.installed_version);
        S.installed_version = r.installed_version;
        open(PAGE_OPTIONS);
        EXPECT_EQ(get_text(S.update_radio), r.update_text);
        EXPECT_EQ(get_text(S.installed_path), S.installed_dir);
        EXPECT_EQ(get_text(S.intro), r.intro);
        EXPECT_EQ(is_ticked(S.update_radio) == 1, r.update_ticked);
        EXPECT_EQ(is_ticked(S.separate_radio) == 1, !r.update_ticked);
        EXPECT_EQ(get_text(S.next_button), r.next);
        // Choosing to replace the newer copy is the explicit choice.
        if (!r.update_ticked) {
            click(S.update_radio);
            EXPECT_EQ(get_text(S.next_button), "Replace");
        }
        DestroyWindow(S.hwnd);
        pump_for(20);
    }
    S.installed_version = "0.9.0";

    open(PAGE_OPTIONS);
    // Updating the installed copy: nothing else to choose.
    EXPECT_EQ(get_text(S.next_button), "Update");
    for (HWND c : {S.disc_edit, S.browse_button, S.data_install_radio, S.data_keep_radio, S.folder_edit,
                   S.change_button, S.portable_box, S.update_check_box, S.start_menu_box, S.desktop_box})
        EXPECT_FALSE(enabled(c)) << control_names()[c];
    // A separate copy opens the options.
    click(S.separate_radio);
    EXPECT_TRUE(is_ticked(S.separate_radio));
    EXPECT_FALSE(is_ticked(S.update_radio));
    EXPECT_EQ(get_text(S.next_button), "Install");
    for (HWND c : {S.disc_edit, S.browse_button, S.data_install_radio, S.data_keep_radio, S.folder_edit,
                   S.change_button, S.portable_box, S.update_check_box, S.start_menu_box, S.desktop_box})
        EXPECT_TRUE(enabled(c)) << control_names()[c];
    click(S.separate_radio);
    EXPECT_TRUE(is_ticked(S.separate_radio)) << "a selected option stays selected";
    click(S.update_radio);
    EXPECT_TRUE(is_ticked(S.update_radio));
    EXPECT_FALSE(is_ticked(S.separate_radio));
    EXPECT_EQ(get_text(S.next_button), "Update");
}

TEST_F(WindowTest, DataChoiceAndTickBoxes) {
    open(PAGE_OPTIONS);
    click(S.data_keep_radio);
    EXPECT_TRUE(is_ticked(S.data_keep_radio));
    EXPECT_FALSE(is_ticked(S.data_install_radio));
    // Clicking the selected option again must leave it selected. The tick boxes further down
    // follow the other rule and change with each click.
    click(S.data_keep_radio);
    EXPECT_TRUE(is_ticked(S.data_keep_radio));
    // Owner-drawn buttons also report double clicks.
    SendMessageW(S.hwnd, WM_COMMAND, MAKEWPARAM(ID_DATA_INSTALL, BN_DOUBLECLICKED),
                 reinterpret_cast<LPARAM>(S.data_install_radio));
    // The message above is what Windows sends when the second of two quick clicks falls on such a
    // button. It has to count as a click, or fast clicking would lose every other change.
    EXPECT_TRUE(is_ticked(S.data_install_radio));
    EXPECT_FALSE(is_ticked(S.data_keep_radio));
    click(S.desktop_box);
    EXPECT_TRUE(is_ticked(S.desktop_box));
    click(S.desktop_box);
    EXPECT_FALSE(is_ticked(S.desktop_box));
    // Other notifications do nothing.
    SendMessageW(S.hwnd, WM_COMMAND, MAKEWPARAM(ID_DESKTOP, BN_SETFOCUS), reinterpret_cast<LPARAM>(S.desktop_box));
    EXPECT_FALSE(is_ticked(S.desktop_box));
    // The group bits stay beside the tick.
    EXPECT_EQ(GetWindowLongPtrW(S.data_install_radio, GWLP_USERDATA), 3);
    // Bit 0 of the user data is the tick and the bits above it name the group. The ticked data
    // option holds 2 + 1 = 3; the update option is masked here because its group value 4 is what
    // matters, ticked or not. A plain tick box has no group, so it reads 0 when unticked.
    EXPECT_EQ(GetWindowLongPtrW(S.update_radio, GWLP_USERDATA) & ~1, 4);
    EXPECT_EQ(GetWindowLongPtrW(S.desktop_box, GWLP_USERDATA), 0);
}

TEST_F(WindowTest, PortableRestoresShortcutsAndFolder) {
    // Ticking Portable puts the release folder in the field and clears and disables both
    // shortcuts; unticking brings the earlier values back. The second row guards the exception: a
    // folder typed in between is the user's newer choice and must survive the untick, while the
    // shortcut ticks are still restored.
    struct row {
        const char* what;
        const char* typed;   // folder typed while Portable is ticked; null: none
        std::string folder_after;
    } rows[] = {
        {"folder restored", nullptr, "D:\\Games\\GRIMHOLLOW"},
        {"typed folder kept", "E:\\Mine\\GRIMHOLLOW", "E:\\Mine\\GRIMHOLLOW"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        open(PAGE_OPTIONS);
        set_text(S.folder_edit, "D:\\Games\\GRIMHOLLOW");
        click(S.desktop_box);   // both shortcuts ticked now
        // The Start menu box is ticked by default, so a single click on the desktop box gives two
        // ticks. Without both of them set beforehand, the checks that Portable clears and later
        // restores them would prove nothing.
        ASSERT_TRUE(is_ticked(S.start_menu_box) && is_ticked(S.desktop_box));

        click(S.portable_box);
        EXPECT_TRUE(is_ticked(S.portable_box));
        EXPECT_EQ(get_text(S.folder_edit), release);
        EXPECT_FALSE(is_ticked(S.start_menu_box));
        EXPECT_FALSE(is_ticked(S.desktop_box));
        EXPECT_FALSE(enabled(S.start_menu_box));
        EXPECT_FALSE(enabled(S.desktop_box));
        // The text is set while Portable is still ticked, so that when the box is cleared the
        // field no longer holds the folder that Portable put there.
        if (r.typed) set_text(S.folder_edit, r.typed);

        click(S.portable_box);
        EXPECT_FALSE(is_ticked(S.portable_box));
        EXPECT_EQ(get_text(S.folder_edit), r.folder_after);
        EXPECT_TRUE(is_ticked(S.start_menu_box));
        EXPECT_TRUE(is_ticked(S.desktop_box));
        EXPECT_TRUE(enabled(S.start_menu_box));
        EXPECT_EQ(get_text(S.folder_notice), FOLDER_NOTICE_TEXT);
        EXPECT_EQ(S.folder_notice_error, 0);
        DestroyWindow(S.hwnd);
        pump_for(20);
    }
}

// ---------------------------------------------------------------------------
// Install: refusals and missing disc images

TEST_F(WindowTest, RefusedFolderShowsTheReasonAndStartsNothing) {
    std::string file = join(scratch, "a-file");
    put(file, "x");
    std::string crowded = join(scratch, "crowded");
    put(join(crowded, "notes.txt"), "mine");
    // An install of a newer release: replaced only through the update page.
    const std::string newer = join(scratch, "newer");
    put(join(newer, "GRIMHOLLOW.exe"), "MZ");
    put(join(newer, "game\\build.json"), "{\"version\": \"1.0.10\"}");
    struct row {
        std::string folder;
        std::string refusal;
    } rows[] = {
        {"relative\\GRIMHOLLOW", "Choose a full folder path, such as C:\\Games\\GRIMHOLLOW."},
        {file, "That is a file, not a folder."},
        {crowded, "That folder already has other files in it. Choose an empty folder or a new one."},
        {join(release, "inner"), "That folder is inside the downloaded GRIMHOLLOW folder. Choose another folder."},
        // Other spellings of the same folder are refused alike.
        {join(release, ".\\inner"), "That folder is inside the downloaded GRIMHOLLOW folder. Choose another folder."},
        {short_path(release) + "\\inner",
         "That folder is inside the downloaded GRIMHOLLOW folder. Choose another folder."},
        {newer, "GRIMHOLLOW 1.0.10 is installed in " + newer +
                    ", newer than this release 1.0.0: uninstall it first or choose another folder"},
    };
    box_watcher boxes;
    open(PAGE_OPTIONS);
    for (const row& r : rows) {
        SCOPED_TRACE(r.folder);
        choose(disc_image(), r.folder);
        SetFocus(S.next_button);
        click(S.next_button);
        EXPECT_EQ(S.page, PAGE_OPTIONS);
        EXPECT_EQ(S.busy, 0);
        EXPECT_EQ(get_text(S.folder_notice), r.refusal);
        EXPECT_EQ(S.folder_notice_error, 1);
        EXPECT_EQ(GetFocus(), S.folder_edit);
        EXPECT_EQ(get_text(S.folder_edit), r.folder) << "the folder stays as typed";
    }
    // An acceptable folder puts the standard notice back.
    choose("", join(scratch, "fine"));
    click(S.next_button);
    EXPECT_EQ(get_text(S.folder_notice), FOLDER_NOTICE_TEXT);
    EXPECT_EQ(S.folder_notice_error, 0);
    pump_until([&] { return boxes.seen().size() >= 1; }, 5000);
    EXPECT_EQ(boxes.texts(), std::vector<std::string>{
                                 "Choose the disc image of your Duskmire disc first (.gdi, .cue or .chd)."});
    EXPECT_FALSE(path_exists(setup_log)) << "no setup ran";
}

// Change...: the picked folder becomes the install folder (GRIMHOLLOW added
// unless it is the release) and its refusal, or the standard notice, shows
// under it at once, whatever spelling the pick has.
TEST_F(WindowTest, ChangeFolderShowsTheRefusalOfThePick) {
    const std::string games = join(scratch, "Games");
    // Both folders must exist before the table is built, since a short path name can be asked for
    // only when the folder is there.
    mkdir_p(games);
    mkdir_p(cache);
    const char* const kCacheRefusal = "That folder is (or holds) GRIMHOLLOW's build cache. Choose another folder.";
    struct row {
        std::string picked;
        std::string folder;   // the field afterwards
        const char* notice;   // null: the standard notice
    } rows[] = {
        {cache, join(cache, "GRIMHOLLOW"), kCacheRefusal},
        {games, join(games, "GRIMHOLLOW"), nullptr},
        {short_path(cache), join(cache, "GRIMHOLLOW"), kCacheRefusal},
        {release, release, nullptr},
    };
    // The picker is a COM object of this thread, as in run_window.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    box_watcher boxes;
    open(PAGE_OPTIONS);
    // The number of dialogs seen so far. Each click has to add exactly one, so a picker that does
    // not open, or opens twice, stops the test before the field is examined.
    size_t dialogs = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.picked);
        boxes.pick(r.picked);
        // The field is put back to an acceptable folder before each pick. The first and third rows
        // expect the same result, and without this the third could pass on text left behind.
        set_text(S.folder_edit, join(games, "GRIMHOLLOW").c_str());
        click(S.change_button);
        ASSERT_EQ(boxes.seen().size(), ++dialogs) << "the picker was shown and answered";
        EXPECT_EQ(boxes.seen().back().caption, "Choose where to install GRIMHOLLOW");
        const std::string field = get_text(S.folder_edit);
        // The field may hold a short or a long spelling of the same folder, so it is brought to
        // its canonical form before the comparison. The notice must be right for either spelling.
        EXPECT_TRUE(inst_path_eq(inst_path_canon(field.c_str()).c_str(), r.folder.c_str())) << field;
        EXPECT_EQ(get_text(S.folder_notice), r.notice ? r.notice : FOLDER_NOTICE_TEXT);
        EXPECT_EQ(S.folder_notice_error, r.notice ? 1 : 0);
    }
    EXPECT_EQ(S.page, PAGE_OPTIONS);
    EXPECT_FALSE(path_exists(setup_log)) << "no setup ran";
    // A successful CoInitializeEx must be balanced, and that includes the result saying that COM
    // was already initialised on the thread. A failed call must not be, hence the test on the
    // result.
    if (SUCCEEDED(com)) CoUninitialize();
}

TEST_F(WindowTest, InstallWithoutADiscImageAsksForOne) {
    struct row {
        const char* what;
        int mode;
    } rows[] = {{"new install", MODE_FRESH}, {"rebuild", MODE_REBUILD}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The watcher lives for one row, so the count of exactly one box below applies to this
        // press and not to the sum of both modes.
        box_watcher boxes;
        S.mode = r.mode;
        open(PAGE_OPTIONS);
        choose("", join(scratch, "target"));
        click(S.next_button);
        EXPECT_EQ(S.page, PAGE_OPTIONS);
        EXPECT_EQ(S.busy, 0);
        ASSERT_EQ(boxes.seen().size(), 1u);
        EXPECT_EQ(boxes.seen()[0].caption, "GRIMHOLLOW");
        EXPECT_EQ(boxes.seen()[0].text, "Choose the disc image of your Duskmire disc first (.gdi, .cue or .chd).");
        DestroyWindow(S.hwnd);
        pump_for(20);
    }
    EXPECT_FALSE(path_exists(setup_log)) << "no setup ran";
}

// ---------------------------------------------------------------------------
// Whole jobs with the setup stand-in

TEST_F(WindowTest, NewInstallFromDisclaimerToFinishAndFreeingTheSetupFiles) {
    box_watcher boxes;
    S.show_disclaimer = 1;
    open(PAGE_DISCLAIMER);
    click(S.agree_box);
    click(S.next_button);
    ASSERT_EQ(S.page, PAGE_OPTIONS);
    EXPECT_EQ(S.disclaimer_accepted, 1);

    const std::string install = join(scratch, "Games\\GRIMHOLLOW");
    choose(disc_image(), install);
    click(S.desktop_box);
    install_and_wait();
    ASSERT_EQ(S.page, PAGE_FINISH) << get_text(S.status) << "\n" << get_text(S.log);
    EXPECT_TRUE(boxes.seen().empty());

    // The job: a new install copied there and built in its game folder.
    EXPECT_EQ(S.install_state, JOB_NEW_INSTALL);
    EXPECT_TRUE(inst_path_eq(S.root_dir.c_str(), install.c_str()));
    EXPECT_TRUE(path_exists(join(install, "GRIMHOLLOW.exe")));
    EXPECT_TRUE(path_exists(join(install, "game\\.disclaimer-accepted")));
    EXPECT_TRUE(has(log_text(), "--disc | " + disc_image() + " | --install-data | --out | " + install +
                                    "\\game | --cache | " + cache + " | --update-check | off"))
        << log_text();

    // Progress rescaled into the last 97 % of the bar: 0.02, 0.30, 0.60, 1.00.
    for (int v : {49, 321, 612, 1000})
        EXPECT_NE(std::find(g_bar_after_line.begin(), g_bar_after_line.end(), v), g_bar_after_line.end()) << v;
    std::string log = get_text(S.log);
    // The log view shows the player's text of each line.
    EXPECT_FALSE(has(log, "progress ")) << log;
    for (const char* line : {"Copying GRIMHOLLOW to ", "\r\nTranslating the game\r\n",
                             "Done: GRIMHOLLOW is ready\r\n",
                             "Added GRIMHOLLOW to Installed apps (Settings > Apps > Installed apps)\r\n",
                             "GRIMHOLLOW is installed.\r\n"})
        EXPECT_TRUE(has(log, line)) << line << "\n" << log;
    EXPECT_EQ(bar(), 1000);

    // The finish page.
    char data_size[64], cache_size[64];
    cc_format_size(4096, data_size, sizeof data_size);
    cc_format_size(S.cache_size, cache_size, sizeof cache_size);
    EXPECT_GT(S.cache_size, 0);
    EXPECT_EQ(get_text(S.title), "GRIMHOLLOW is installed");
    EXPECT_EQ(get_text(S.summary_text),
              std::string("The game data is installed (") + data_size +
                  " in game\\data): your disc image is no longer needed.\r\n\r\nInstalled in: " + install +
                  "\r\n\r\nYou can delete the folder you downloaded now (and its zip): " + release +
                  "\r\n\r\nTo remove GRIMHOLLOW later, use Settings > Apps > Installed apps.");
    EXPECT_EQ(get_text(S.free_files_box), std::string("Free ") + cache_size +
                                              " of setup files (the game doesn't need them; a future update would "
                                              "download the compiler again)");
    EXPECT_TRUE(visible(S.free_files_box));
    EXPECT_FALSE(is_ticked(S.free_files_box));
    EXPECT_TRUE(is_ticked(S.launch_box));
    EXPECT_EQ(get_text(S.next_button), "Finish");
    EXPECT_EQ(GetFocus(), S.next_button);

    // Registered, with both shortcuts.
    EXPECT_TRUE(inst_path_eq(inst_reg_get("InstallLocation").c_str(), install.c_str()));
    EXPECT_TRUE(path_exists(join(g_links, "Programs\\GRIMHOLLOW.lnk")));
    EXPECT_TRUE(path_exists(join(g_links, "Desktop\\GRIMHOLLOW.lnk")));

    // Finish with both boxes ticked: the setup files are freed, then the
    // game starts and the window closes.
    const std::string obj = join(cache, "obj\\" + std::string(64, 'a') + ".o");
    ASSERT_TRUE(path_exists(obj));
    click(S.free_files_box);
    click(S.next_button);
    EXPECT_EQ(S.busy, 1);
    EXPECT_EQ(S.after_clear, 1);
    EXPECT_EQ(get_text(S.title), "Freeing the setup files...");
    EXPECT_FALSE(enabled(S.next_button));
    // Closing is ignored until the freeing has ended.
    SendMessageW(S.hwnd, WM_CLOSE, 0, 0);
    EXPECT_FALSE(window_gone());
    ASSERT_TRUE(pump_until(window_gone, 60000));
    EXPECT_EQ(S.busy, 0);
    EXPECT_EQ(S.cache_size, 0);
    EXPECT_FALSE(path_exists(obj));
    EXPECT_TRUE(has(log_text(), "--clear-cache-only | --out | " + install + "\\game | --cache | " + cache)) << log_text();
    EXPECT_TRUE(wait_for_file(join(install, "game\\game-record.txt"), 20000)) << "the game was started";
    EXPECT_TRUE(boxes.seen().empty());
}

TEST_F(WindowTest, FinishChoicesFreeAndLaunch) {
    struct row {
        const char* what;
        bool free, launch;
    } rows[] = {
        {"free, no launch", true, false},
        {"neither", false, false},
        {"launch only", false, true},
    };
    const std::string obj = join(cache, "obj\\" + std::string(64, 'a') + ".o");
    const std::string record = join(release, "game\\game-record.txt");
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The log and the game's record are removed before each row. A clearing run or a launch
        // from an earlier row would otherwise be taken for one of this row.
        delete_u(setup_log);
        delete_u(record);
        S.mode = MODE_REBUILD;
        open(PAGE_OPTIONS);
        // A rebuild works in the release folder and shows no folder field, so no target is given.
        choose(disc_image(), "");
        install_and_wait();
        ASSERT_EQ(S.page, PAGE_FINISH) << get_text(S.log);
        EXPECT_EQ(S.install_state, JOB_IN_PLACE);
        // In place: no download-folder or removal advice, and no entry.
        EXPECT_FALSE(has(get_text(S.summary_text), "You can delete the folder"));
        EXPECT_FALSE(has(get_text(S.summary_text), "To remove GRIMHOLLOW later"));
        // The free box starts unticked and the launch box ticked. A click is therefore needed
        // where the row differs from the default: to turn freeing on, or to turn launching off.
        if (r.free) click(S.free_files_box);
        if (!r.launch) click(S.launch_box);
        click(S.next_button);
        ASSERT_TRUE(pump_until(window_gone, 60000));
        EXPECT_EQ(has(log_text(), "--clear-cache-only"), r.free) << log_text();
        EXPECT_EQ(path_exists(obj), !r.free);
        if (r.launch) {
            EXPECT_TRUE(wait_for_file(record, 20000));
        } else {
            // That a game was not started can be seen only by giving it time to appear. The wait
            // is a fixed 1.5 seconds, whereas the positive case returns as soon as the record is
            // there.
            Sleep(1500);
            EXPECT_FALSE(path_exists(record));
        }
        // Finishing ended this run, so the state is built up again as at program start. The cache
        // folder is set last because the reset and the startup would otherwise leave S without the
        // test's own folder.
        reset_state();
        launcher_startup(release);
        S.cache_dir = cache;
    }
}

TEST_F(WindowTest, FailedJobOffersBackWithTheChoicesKept) {
    // A run that ends "ready" but is not leaves a complete-looking install
    // behind, which a second press would update: that case is rebuilt in place.
    struct row {
        const char* mode;
        int window_mode;
        const char* status;
    } rows[] = {
        {"fail", MODE_FRESH, "Setup stopped: the fake setup failed as asked"},
        {"wrong-disc", MODE_FRESH, "Setup stopped: the disc image is not the supported USA disc (IP.BIN: T-9999N)"},
        {"not-ready", MODE_REBUILD, "Setup stopped: see the log below."},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.mode);
        // The previous row's install moved the roots there.
        reset_state();
        launcher_startup(release);
        S.cache_dir = cache;
        box_watcher boxes;
        setup_mode(r.mode);
        S.show_disclaimer = 1;
        S.mode = r.window_mode;
        open(PAGE_OPTIONS);
        // The mode is part of the folder name, so a failed row cannot leave files in the target of
        // the next one.
        const std::string install = join(scratch, std::string("target-") + r.mode);
        const std::string game = r.window_mode == MODE_REBUILD ? join(release, "game") : join(install, "game");
        choose(disc_image(), install);
        // Three choices are moved away from their defaults: desktop shortcut on, update check on,
        // disc kept in place. Options that had been reset to the defaults by Back would then be
        // noticed.
        click(S.desktop_box);
        click(S.update_check_box);
        click(S.data_keep_radio);
        install_and_wait();
        EXPECT_EQ(S.page, PAGE_PROGRESS);
        EXPECT_EQ(get_text(S.status), r.status);
        EXPECT_EQ(get_text(S.title), "Setup stopped");
        EXPECT_EQ(get_text(S.cancel_button), "Close");
        EXPECT_TRUE(visible(S.back_button));
        EXPECT_FALSE(visible(S.next_button));
        // The message box is answered and recorded on the watcher's thread, so its text may arrive
        // a little after the job has ended. The queue is pumped until it is there.
        pump_until([&] { return !boxes.seen().empty(); }, 5000);
        ASSERT_EQ(boxes.seen().size(), 1u);
        EXPECT_EQ(boxes.seen()[0].text, r.status);

        click(S.back_button);
        ASSERT_EQ(S.page, PAGE_OPTIONS);
        EXPECT_EQ(get_text(S.disc_edit), disc_image());
        EXPECT_EQ(get_text(S.folder_edit), install);
        EXPECT_TRUE(is_ticked(S.desktop_box));
        EXPECT_TRUE(is_ticked(S.update_check_box));
        EXPECT_TRUE(is_ticked(S.data_keep_radio));
        EXPECT_TRUE(enabled(S.disc_edit)) << "the options are open again";

        // Install again: a new job with an empty log, this time succeeding.
        setup_mode("ok");
        // The press is made directly and not through install_and_wait, because the log and the
        // last error must be seen empty before the new job's lines are pumped in. A leftover error
        // text could be shown as the reason for a later failure.
        click(S.next_button);
        EXPECT_EQ(get_text(S.log), "");
        EXPECT_EQ(S.last_error[0], '\0');
        ASSERT_TRUE(pump_until([] { return !S.busy; }, 120000));
        EXPECT_EQ(S.page, PAGE_FINISH) << get_text(S.log);
        EXPECT_FALSE(has(get_text(S.log), "the fake setup failed"));
        // The second run must carry the kept choices to the setup: the disc used in place, the
        // same game folder, and update checks on. The options page showing them would not be
        // enough.
        EXPECT_TRUE(has(log_text(), "--disc-in-place | --out | " + game + " | ")) << log_text();
        EXPECT_TRUE(has(log_text(), "--update-check | on")) << log_text();
        DestroyWindow(S.hwnd);
        pump_for(20);
    }
}

// The update offer through the window: Update stages this release in the
// installed copy and hands it to the staged updater, which rebuilds the game
// there; the job's end shows the finish page of an update, or, when the new
// version does not build, the reason, with the previous version installed.
TEST_F(WindowTest, UpdateOfTheInstalledCopyFromOptionsToFinish) {
    struct row {
        const char* mode;
        const char* status;   // null: the update installs
    } rows[] = {
        {"ok", nullptr},
        {"fail", "Setup stopped: the new version could not be built: the fake setup failed as asked"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.mode);
        const std::string install = install_older(r.mode, "0.9.0");
        ASSERT_FALSE(HasFailure());
        setup_mode(r.mode);
        pick_mode();
        ASSERT_EQ(S.mode, MODE_UPDATE);
        EXPECT_TRUE(inst_path_eq(S.installed_dir.c_str(), install.c_str())) << S.installed_dir;
        box_watcher boxes;
        open(PAGE_OPTIONS);
        EXPECT_EQ(get_text(S.intro), "GRIMHOLLOW 0.9.0 is installed on this computer.");
        EXPECT_EQ(get_text(S.next_button), "Update");
        install_and_wait();
        EXPECT_EQ(S.install_state, JOB_UPDATE);
        const std::string log = get_text(S.log);
        EXPECT_TRUE(has(log, "Copying the new version next to the installed one\r\n")) << log;
        EXPECT_TRUE(has(log, "\r\nBacking up the installed version\r\n")) << log;
        // The updater's own 3 per cent, rescaled once more by the job.
        EXPECT_NE(std::find(g_bar_after_line.begin(), g_bar_after_line.end(), 59), g_bar_after_line.end());
        const std::string result = text_of(join(install, "update\\result.txt"));
        if (!r.status) {
            ASSERT_EQ(S.page, PAGE_FINISH) << get_text(S.status) << "\n" << log;
            EXPECT_EQ(get_text(S.title), "GRIMHOLLOW is updated");
            EXPECT_TRUE(has(log, "update ok 1.0.0\r\n")) << log;
            EXPECT_TRUE(inst_path_eq(S.root_dir.c_str(), install.c_str()));
            EXPECT_TRUE(has(get_text(S.summary_text), "\r\n\r\nInstalled in: " + install + "\r\n"))
                << get_text(S.summary_text);
            EXPECT_EQ(result, "ok 1.0.0\n");
            EXPECT_EQ(reg_text(g_key, "DisplayVersion"), "1.0.0");
            EXPECT_EQ(run(join(install, "GRIMHOLLOW.exe"), {"--check"}, {}, install).code, 0);
            EXPECT_TRUE(boxes.seen().empty());
        } else {
            EXPECT_EQ(S.page, PAGE_PROGRESS);
            EXPECT_EQ(get_text(S.status), r.status);
            EXPECT_TRUE(has(log, "update failed: the new version could not be built: the fake setup failed as asked\r\n"))
                << log;
            pump_until([&] { return !boxes.seen().empty(); }, 5000);
            EXPECT_EQ(boxes.texts(), std::vector<std::string>{r.status});
            EXPECT_EQ(result, "failed 1.0.0\nthe new version could not be built: the fake setup failed as asked\n");
            EXPECT_TRUE(has(text_of(join(install, "game\\build.json")), "\"0.9.0\""));
            EXPECT_EQ(reg_text(g_key, "DisplayVersion"), "0.9.0");
        }
        DestroyWindow(S.hwnd);
        pump_for(20);
    }
}

TEST_F(WindowTest, CancelDuringTheCopyStopsWithCancelled) {
    // Many small files make the release copy last long enough to cancel it.
    std::string bulk = join(release, "bulk");
    mkdir_p(bulk);
    for (int i = 0; i < 3000; i++) put(join(bulk, "f" + std::to_string(i) + ".txt"), "x");
    put(join(release, "setup\\package-files.txt"), "GRIMHOLLOW.exe\r\nsetup\r\nbulk\r\n");

    box_watcher boxes(IDYES);
    open(PAGE_OPTIONS);
    choose(disc_image(), join(scratch, "target"));
    click(S.next_button);
    ASSERT_TRUE(pump_until([] { return has(get_text(S.log), "Copying GRIMHOLLOW to"); }, 60000));
    click(S.cancel_button);
    ASSERT_TRUE(pump_until([] { return !S.busy; }, 120000));
    // The page says what the stop means; no message follows the answer.
    EXPECT_EQ(get_text(S.status), "You stopped the setup. Nothing was installed, and the folder " + S.target_dir +
                                      " is as it was. Press Back to try again.");
    EXPECT_EQ(get_text(S.title), "Setup stopped");
    EXPECT_TRUE(visible(S.back_button));
    EXPECT_EQ(get_text(S.cancel_button), "Close");
    EXPECT_TRUE(has(get_text(S.log), "\r\ncancelled\r\n")) << get_text(S.log);
    EXPECT_EQ(boxes.texts(), (std::vector<std::string>{"Stop the setup?"}));
    EXPECT_FALSE(path_exists(setup_log)) << "the setup never started";
    EXPECT_FALSE(path_exists(join(scratch, "target"))) << "a cancelled new install leaves no folder";
    EXPECT_FALSE(visible(S.log_folder_button)) << "no log was written";
    // Esc closes the stopped page.
    SendMessageW(S.hwnd, WM_COMMAND, IDCANCEL, 0);
    EXPECT_TRUE(window_gone());
}

TEST_F(WindowTest, CancelWhileTheSetupRuns) {
    // The stand-in prints one progress line and then never ends.
    setup_mode("hang");
    box_watcher boxes(IDYES);
    ASSERT_NO_FATAL_FAILURE(start_rebuild());
    click(S.cancel_button);
    EXPECT_EQ(S.cancel.load(), 1);
    EXPECT_EQ(get_text(S.status), "Cancelled.");
    EXPECT_FALSE(window_gone()) << "the window stays";
    ASSERT_TRUE(pump_until([] { return !S.busy; }, 60000));
    EXPECT_EQ(S.page, PAGE_PROGRESS);
    // A first build in place: nothing was there to keep.
    EXPECT_EQ(get_text(S.status), "You stopped the setup. Nothing was installed. Press Back to try again.");
    EXPECT_EQ(get_text(S.cancel_button), "Close");
    pump_for(50);
    EXPECT_EQ(boxes.texts(), (std::vector<std::string>{"Stop the setup?"}));
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].default_id, IDNO) << "No (go on) is the default";
    click(S.back_button);
    EXPECT_EQ(S.page, PAGE_OPTIONS);
}

// ---------------------------------------------------------------------------
// Close and cancel rules, messages of the worker, WM_USER

TEST_F(WindowTest, CloseAndCancelRules) {
    struct row {
        // The rules by case: with no job either message closes the window; while files are being
        // freed both are ignored without a question; during an update both show a notice and
        // nothing stops. In an ordinary job both ask first, and after Yes a close request ends the
        // window while Cancel stops the job and leaves the window open.
        UINT msg;  // WM_CLOSE or the Cancel click (WM_COMMAND)
        cancel_case c;
    } rows[] = {
        {WM_CLOSE, {"close, idle", 0, 0, 0, IDYES, true, 0, {}}},
        {WM_COMMAND, {"Cancel, idle", 0, 0, 0, IDYES, true, 0, {}}},
        {WM_CLOSE, {"close while freeing", 1, 1, 0, IDYES, false, 0, {}}},
        {WM_COMMAND, {"Cancel while freeing", 1, 2, 0, IDYES, false, 0, {}}},
        {WM_CLOSE, {"close during an update", 1, 0, 1, IDYES, false, 0, {kUpdateRunsNotice}}},
        {WM_COMMAND, {"Cancel during an update", 1, 0, 1, IDYES, false, 0, {kUpdateRunsNotice}}},
        {WM_CLOSE, {"close, No", 1, 0, 0, IDNO, false, 0, {"Stop the setup and close?"}}},
        {WM_CLOSE, {"close, Yes", 1, 0, 0, IDYES, true, 1, {"Stop the setup and close?"}}},
        {WM_COMMAND, {"Cancel, No", 1, 0, 0, IDNO, false, 0, {"Stop the setup?"}}},
        {WM_COMMAND, {"Cancel, Yes", 1, 0, 0, IDYES, false, 1, {"Stop the setup?"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.c.what);
        // A new window is opened for each row, since several of the cases end with the window
        // closed.
        open(PAGE_PROGRESS);
        check_cancel(r.c, [&] {
            if (r.msg == WM_CLOSE)
                SendMessageW(S.hwnd, WM_CLOSE, 0, 0);
            else
                click(S.cancel_button);
        });
        pump_for(20);
    }
}

TEST_F(WindowTest, WorkerLinesMoveTheBarAndFillTheLog) {
    open(PAGE_PROGRESS);
    // The log view shows the player's text: a status once (not once per
    // percent), an error or wrong-input line as its reason, others as they
    // came; the status keeps the whole progress text.
    struct row {
        const char* line;
        int bar;
        const char* status;
        const char* shown;   // the line in the log; null: as it came, "": not shown
        const char* last_error;
    } rows[] = {
        {"progress 0.515 Translating the game", 515, "Translating the game", "Translating the game", ""},
        {"progress 0.520 Translating the game", 520, "Translating the game", "", ""},
        {"a plain line", 520, "Translating the game", nullptr, ""},
        {"progress -0.5 not a progress", 520, "Translating the game", nullptr, ""},
        {"error: the disc is scratched", 520, "Translating the game", "the disc is scratched", "the disc is scratched"},
        {"progress 0.530 Compiling the game (0%)", 530, "Compiling the game (0%)", "Compiling the game",
         "the disc is scratched"},
        {"progress 0.560 Compiling the game (42%)", 560, "Compiling the game (42%)", "", "the disc is scratched"},
        {"progress 0.570 Unpacking the compiler (3 of 900 files)", 570, "Unpacking the compiler (3 of 900 files)",
         "Unpacking the compiler", "the disc is scratched"},
        // A bracket without a count is part of the status.
        {"progress 0.580 Installing the game data (1.19 GB)", 580, "Installing the game data (1.19 GB)",
         "Installing the game data (1.19 GB)", "the disc is scratched"},
        {"wrong-input disc DATA/STAGE02.DAT does not match the original disc", 580,
         "Installing the game data (1.19 GB)", "DATA/STAGE02.DAT does not match the original disc",
         "DATA/STAGE02.DAT does not match the original disc"},
        // Control bytes from names and child output stay on their line.
        {"progress 0.600 Compiling\tgame\x1b[2K", 600, "Compiling?game?[2K", "Compiling?game?[2K",
         "DATA/STAGE02.DAT does not match the original disc"},
        {"copied a\rprogress 0.990 Done", 600, "Compiling?game?[2K", "copied a?progress 0.990 Done",
         "DATA/STAGE02.DAT does not match the original disc"},
        {"error: bad\x07name\x7f", 600, "Compiling?game?[2K", "bad?name?", "bad?name?"},
        {"progress 1.000 Done", 1000, "Done", "Done", "bad?name?"},
    };
    std::string expect_log;
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        post_line(r.line);
        pump_for(30);
        EXPECT_EQ(bar(), r.bar);
        EXPECT_EQ(get_text(S.status), r.status);
        if (!r.shown || *r.shown) expect_log += std::string(r.shown ? r.shown : r.line) + "\r\n";
        EXPECT_EQ(get_text(S.log), expect_log);
        EXPECT_STREQ(S.last_error, r.last_error);
    }
}

TEST_F(WindowTest, LogStartsAgainPastItsLimit) {
    open(PAGE_PROGRESS);
    // With its line break each line adds 10001 characters. After 19 lines the log holds 190019 and
    // the loop goes on; the 20th brings it to 200020, past the limit of 200000.
    const std::string line(9999, 'x');
    while (GetWindowTextLengthW(S.log) <= 200000) log_append(line.c_str());
    EXPECT_GT(GetWindowTextLengthW(S.log), 200000) << "the log holds more than the edit control's default limit";
    // The length is judged before the new text is added, so the over-long log is still complete
    // until this call. It is then emptied and starts with the new line, which is not lost.
    log_append("fresh start");
    EXPECT_EQ(get_text(S.log), "fresh start\r\n");
}

TEST_F(WindowTest, WmUserAnswer) {
    open(PAGE_OPTIONS);
    struct row {
        int page;
        uint32_t answer;
    } rows[] = {{PAGE_OPTIONS, UI_WINDOW_ID}, {PAGE_UNINSTALL, UI_WINDOW_ID | 1u}, {PAGE_UNINSTALLED, UI_WINDOW_ID}};
    // Bit 0 of the answer says that the uninstall page is showing. The base value must have that
    // bit clear, otherwise both answers would be the same number.
    EXPECT_EQ(UI_WINDOW_ID & 1u, 0u);
    for (const row& r : rows) {
        show_page(r.page);
        EXPECT_EQ(static_cast<uint32_t>(SendMessageW(S.hwnd, WM_USER, 0, 0)), r.answer) << r.page;
    }
}

TEST_F(WindowTest, SystemThemeSwitchUnlessFrozen) {
    // The window starts dark, and following the system must turn it light. Were the system dark as
    // well, the followed row could not be told from the frozen one.
    ASSERT_EQ(ui_system_dark(), 0) << "the test prefix has the light app theme";
    struct row {
        const char* what;
        int freeze;
        const wchar_t* setting;
        int dark_after;
    } rows[] = {
        {"followed", 0, L"ImmersiveColorSet", 0},
        {"frozen in screenshot mode", 1, L"ImmersiveColorSet", 1},
        {"another setting", 0, L"Policy", 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        S.dark = 1;
        S.freeze_theme = r.freeze;
        open(PAGE_OPTIONS);
        ASSERT_EQ(S.theme.dark, 1);
        // Windows names the changed setting in the last parameter, and ImmersiveColorSet is the
        // name sent for a change of the colour theme. Other names must leave the colours alone.
        SendMessageW(S.hwnd, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(r.setting));
        EXPECT_EQ(S.dark, r.dark_after);
        EXPECT_EQ(S.theme.dark, r.dark_after);
        EXPECT_EQ(S.theme.colors[UI_BG], r.dark_after ? RGB(0x20, 0x20, 0x20) : RGB(0xFF, 0xFF, 0xFF));
        // Owner-drawn push buttons only in dark mode.
        EXPECT_EQ((GetWindowLongPtrW(S.next_button, GWL_STYLE) & BS_TYPEMASK) == BS_OWNERDRAW, r.dark_after == 1);
        DestroyWindow(S.hwnd);
        pump_for(20);
    }
}

// High contrast switched on or off while the window is open: the system's
// colours at once, with the push buttons drawn by the program in them,
// unless the theme is frozen (screenshot mode); the update window follows
// the same rule.
TEST_F(WindowTest, HighContrastSwitchUnlessFrozen) {
    // The destructor takes the override back on every way out of the test, including the early
    // return of a failed ASSERT. Otherwise the forced contrast would leak into the tests that run
    // afterwards.
    struct force_reset {
        ~force_reset() { ui_force_high_contrast(-1); }
    } restore;
    struct row {
        const char* what;
        int freeze;
        UINT msg;
        WPARAM wp;
        int contrast_after;
    } rows[] = {
        {"setting changed", 0, WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 1},
        {"system colours changed", 0, WM_SYSCOLORCHANGE, 0, 1},
        {"another setting", 0, WM_SETTINGCHANGE, SPI_SETWORKAREA, 0},
        {"frozen in screenshot mode", 1, WM_SYSCOLORCHANGE, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        ui_force_high_contrast(-1);
        S.dark = 1;
        S.freeze_theme = r.freeze;
        open(PAGE_OPTIONS);
        ASSERT_EQ(S.theme.high_contrast, 0);
        // The override alone does not reach the open window. The message sent next is what makes
        // it look again, so the rows show which messages are acted on.
        ui_force_high_contrast(1);
        SendMessageW(S.hwnd, r.msg, r.wp, 0);
        EXPECT_EQ(S.theme.high_contrast, r.contrast_after);
        // High contrast takes the place of the dark theme: the theme's dark flag is 0 while it
        // lasts, although the window was opened dark.
        EXPECT_EQ(S.theme.dark, r.contrast_after ? 0 : 1);
        EXPECT_EQ(hexs(S.theme.colors[UI_BG]), r.contrast_after ? hexs(GetSysColor(COLOR_WINDOW)) : "#202020");
        // The button style is the same in every row, because both the dark theme and high contrast
        // draw the push buttons in the program. Only the plain light theme leaves them to Windows.
        EXPECT_EQ(GetWindowLongPtrW(S.next_button, GWL_STYLE) & BS_TYPEMASK, BS_OWNERDRAW);
        // Switched off again: the built-in colours come back.
        ui_force_high_contrast(0);
        // For the two rows that did not switch, this step changes nothing and the same dark
        // colours are expected, so the checks below hold for the whole table.
        SendMessageW(S.hwnd, WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0);
        EXPECT_EQ(S.theme.high_contrast, 0);
        EXPECT_EQ(hexs(S.theme.colors[UI_BG]), "#202020");
        DestroyWindow(S.hwnd);
        pump_for(20);
    }
}

TEST_F(WindowTest, DpiChangeUnlessForced) {
    struct row {
        const char* what;
        int forced;
        int dpi_after;
    } rows[] = {{"follows the monitor", 0, 144}, {"forced", 96, 96}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        S.forced_dpi = r.forced;
        open(PAGE_OPTIONS);
        // The display of the test must report 96, or the change to 144 below would not be a
        // change.
        ASSERT_EQ(S.dpi, 96);
        RECT before, suggested;
        GetWindowRect(S.hwnd, &before);
        // The rectangle is moved by 10 and given a size of 920 by 790, which the window would not
        // arrive at by itself. An exact match afterwards shows that the suggestion from the
        // message was used.
        suggested = {before.left + 10, before.top + 10, before.left + 10 + 920, before.top + 10 + 790};
        LRESULT res = SendMessageW(S.hwnd, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
        EXPECT_EQ(res, 0);
        EXPECT_EQ(S.dpi, r.dpi_after);
        EXPECT_EQ(S.theme.dpi, r.dpi_after);
        RECT now;
        GetWindowRect(S.hwnd, &now);
        if (r.forced) {
            EXPECT_TRUE(EqualRect(&now, &before));
        } else {
            EXPECT_TRUE(EqualRect(&now, &suggested));
        }
        RECT t = client_rect_of(S.title);
        // The controls must follow the new dpi, not just the frame. The title at 20, 14 moves to
        // 30, 21 at 144 dpi and stays where it was when the dpi is forced.
        EXPECT_EQ(t.left, MulDiv(20, r.dpi_after, 96));
        EXPECT_EQ(t.top, MulDiv(14, r.dpi_after, 96));
        DestroyWindow(S.hwnd);
        pump_for(20);
    }
}

TEST_F(WindowTest, OversizeOnlyInScreenshotMode) {
    struct row {
        // Windows asks for these limits before sizing a window and by default keeps it to about
        // the size of the screen. Raising them to 4000 lets a screenshot be larger than the
        // display; without the mode the default limits stay, so the check is merely that 4000 was
        // not written.
        int allow;
        LONG max;
    } rows[] = {{1, 4000}, {0, 0}};
    for (const row& r : rows) {
        S.allow_oversize = r.allow;
        open(PAGE_OPTIONS);
        MINMAXINFO mm{};
        SendMessageW(S.hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
        if (r.max) {
            EXPECT_EQ(mm.ptMaxTrackSize.x, r.max);
            EXPECT_EQ(mm.ptMaxTrackSize.y, r.max);
            EXPECT_EQ(mm.ptMaxSize.x, r.max);
        } else {
            EXPECT_NE(mm.ptMaxTrackSize.x, 4000);
        }
        DestroyWindow(S.hwnd);
        pump_for(20);
    }
}

// ---------------------------------------------------------------------------
// The uninstaller's page-4 action

TEST_F(WindowTest, UninstallWaitsForTheGameThenShowsTheSummary) {
    const std::string install = uninstall_target();
    open(PAGE_UNINSTALL, 300);
    set_text(S.summary_text, "This removes GRIMHOLLOW from this computer.");
    {
        // The watcher covers just the refused press and is gone at the end of the block. The
        // second press is expected to ask nothing.
        box_watcher boxes;
        // Holding the game file open without sharing is how a running game looks to game_running,
        // as in the test of that function.
        HANDLE h = CreateFileW(u2w(join(install, "game\\duskmire.exe")).c_str(), GENERIC_READ, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        click(S.next_button);
        // The click returns once the message box has been answered, so the handle can be closed
        // here. It must be closed before the second press, which would be refused again and could
        // not delete the file.
        CloseHandle(h);
        EXPECT_EQ(S.page, PAGE_UNINSTALL);
        EXPECT_EQ(boxes.texts(), std::vector<std::string>{
                                     "GRIMHOLLOW is running. Close the game first, then press Uninstall again."});
        EXPECT_TRUE(path_exists(join(install, "README.md")));
    }
    click(S.delete_saves_box);
    click(S.next_button);
    EXPECT_EQ(S.page, PAGE_UNINSTALLED);
    // The box was ticked, so the saves are not kept. The cache box was left alone, and the cache
    // is not to be deleted.
    EXPECT_EQ(UN.keep_saves, 0);
    EXPECT_EQ(UN.delete_cache, 0);
    EXPECT_FALSE(path_exists(join(install, "README.md")));
    EXPECT_EQ(get_text(S.summary_text), un_summary());
    EXPECT_EQ(get_text(S.next_button), "Close");
    click(S.next_button);
    EXPECT_TRUE(window_gone());
}

// ---------------------------------------------------------------------------
// run_window: the first page, its focus and the rebuild introduction

struct run_seen {
    // The start value -1 is no page, so a run whose timer did not fire cannot pass for one that
    // opened correctly.
    int page = -1;
    // By the time the test reads these handles the window is destroyed. They are compared with one
    // another as plain values and must not be passed to window functions.
    HWND focus = nullptr, agree = nullptr, next = nullptr;
    std::string intro;
    bool shown = false;
};
// A timer callback is given no pointer to the caller's data, so what it sees is handed back
// through this variable.
run_seen g_run;

void CALLBACK look_and_close(HWND, UINT, UINT_PTR id, DWORD) {
    // The timer would fire again after its interval, so it is stopped first. Its id comes from the
    // parameter, because a timer without a window gets an id chosen by Windows.
    KillTimer(nullptr, id);
    g_run.page = S.page;
    g_run.focus = GetFocus();
    g_run.agree = S.agree_box;
    g_run.next = S.next_button;
    g_run.intro = get_text(S.intro);
    g_run.shown = IsWindowVisible(S.hwnd) != 0;
    // Destroying the window ends the message loop inside run_window, which lets the waiting test
    // go on. Everything worth looking at has been copied by then.
    DestroyWindow(S.hwnd);
}

TEST_F(WindowTest, RunWindowOpensOnTheRightPage) {
    const char* rebuild_intro = "This release needs a new build: press Install (your saves and settings are kept).";
    // The disclaimer is skipped when it was accepted in this release or in the installed copy, and
    // also when a launcher manages the program. The introduction for a rebuild needs a remembered
    // disc image as well as the mode, since pressing Install straight away would fail without one.
    struct row {
        const char* what;
        int mode, managed;
        bool accepted_here, accepted_installed;
        const char* last_disc;
        int page;
        bool rebuild_intro;
    } rows[] = {
        {"first run", MODE_FRESH, 0, false, false, "", PAGE_DISCLAIMER, false},
        {"accepted before", MODE_FRESH, 0, true, false, "", PAGE_OPTIONS, false},
        {"accepted in the installed copy", MODE_UPDATE, 0, false, true, "", PAGE_OPTIONS, false},
        {"launcher-managed", MODE_REBUILD, 1, false, false, "", PAGE_OPTIONS, false},
        {"rebuild with a known disc", MODE_REBUILD, 0, true, false, "D:\\d.gdi", PAGE_OPTIONS, true},
        {"rebuild without a disc", MODE_REBUILD, 0, true, false, "", PAGE_OPTIONS, false},
    };
    std::string installed = join(scratch, "installed");
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The marker files of earlier rows are removed, because one left in either folder would
        // skip the disclaimer in the rows after it.
        rm_rf(join(release, "game"));
        rm_rf(installed);
        if (r.accepted_here) put(join(release, "game\\.disclaimer-accepted"), "accepted\n");
        if (r.accepted_installed) put(join(installed, "game\\.disclaimer-accepted"), "accepted\n");
        S.mode = r.mode;
        S.launcher_managed = r.managed;
        S.installed_dir = r.mode == MODE_UPDATE ? installed : "";
        copy_cut(S.last_disc, sizeof S.last_disc, r.last_disc);
        g_run = run_seen{};
        // The timer is set before run_window, which does not return until its window is gone. The
        // callback is delivered by the loop inside that call, so it runs on this thread and sees
        // this thread's focus.
        SetTimer(nullptr, 0, 300, look_and_close);
        run_window();
        EXPECT_EQ(g_run.page, r.page);
        EXPECT_TRUE(g_run.shown);
        EXPECT_EQ(g_run.focus, r.page == PAGE_DISCLAIMER ? g_run.agree : g_run.next);
        // Both sides are true or false, so the row checks that the rebuild text appears where it
        // is expected and also that it is absent elsewhere.
        EXPECT_EQ(g_run.intro == rebuild_intro, r.rebuild_intro) << g_run.intro;
        EXPECT_EQ(S.theme.body_font, nullptr) << "the theme is freed after the loop";
    }
}

// A .zip or .7z in the disc field: the data is installed, and the in-place
// option is unavailable and says why; another image makes it available again.
TEST_F(WindowTest, ArchiveInTheDiscFieldCannotBeKeptInPlace) {
    open(PAGE_OPTIONS);
    click(S.data_keep_radio);
    ASSERT_TRUE(is_ticked(S.data_keep_radio));
    struct row {
        const char* disc;
        bool archive;
    } rows[] = {{"D:\\Images\\Duskmire (USA).zip", true},
                {"D:\\Images\\duskmire.gdi", false},
                {"D:\\Images\\Duskmire.7Z", true},
                {"D:\\Images\\duskmire.chd", false},
                {"\"D:\\Images\\Duskmire (USA).zip\"", true},  // pasted with "Copy as path"
                {"  \"D:\\Images\\Duskmire.7z\"  ", true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.disc);
        set_text(S.disc_edit, r.disc);
        EXPECT_EQ(IsWindowEnabled(S.data_keep_radio) != 0, !r.archive);
        EXPECT_EQ(get_text(S.data_keep_radio), r.archive
                                                   ? "Keep using my disc image where it is (not possible for a .zip or .7z)"
                                                   : "Keep using my disc image where it is");
        if (r.archive) {
            EXPECT_FALSE(is_ticked(S.data_keep_radio));
            EXPECT_TRUE(is_ticked(S.data_install_radio));
        }
    }
    // An archive that is there (the stand-in setup reads none) is installed
    // with its data.
    const std::string zip = join(scratch, "Duskmire (USA).zip");
    put(zip, "not read by the stand-in");
    set_text(S.disc_edit, zip.c_str());
    set_text(S.folder_edit, join(scratch, "target").c_str());
    install_and_wait();
    EXPECT_TRUE(has(log_text(), "--disc | " + zip + " | --install-data")) << log_text();
}

// ---------------------------------------------------------------------------
// The page of a job that ended without a build

// The rectangle of the text a control shows, as its own wrapping lays it out.
struct laid_out {
    RECT box;          // the control, in the window's client coordinates
    int text_height;   // its text wrapped to its width
};
laid_out laid_out_of(HWND c) {
    laid_out l{client_rect_of(c), 0};
    l.text_height = ui_text_height(c, get_text(c), l.box.right - l.box.left);
    return l;
}

// Each of the longest reasons shown whole at three DPIs: wrapped inside the
// page's margins, above the bar, with where the log is and a button that
// opens its folder beside Save a report; Back goes to the options with the
// window at its height.
TEST_F(WindowTest, StoppedPageShowsTheWholeReasonAndWhereTheLogIs) {
    std::vector<std::string> reasons;
    for (const uishot_failure& f : uishot_failures()) {
        const std::string prefix = "Setup stopped: ";
        if (f.status.rfind(prefix, 0) == 0) reasons.push_back(f.status.substr(prefix.size()));
    }
    ASSERT_EQ(reasons.size(), 3u);
    std::string very_long;
    while (very_long.size() < 1000) very_long += "DATA/STAGE02.DAT does not match the original disc, ";
    reasons.push_back(very_long.substr(0, 1000));
    const std::string game_log = join(release, "game\\logs\\setup.log");
    for (int dpi : {96, 144, 192}) {
        for (const std::string& reason : reasons) {
            SCOPED_TRACE("dpi " + std::to_string(dpi) + ": " + reason.substr(0, 40));
            S.forced_dpi = dpi;
            S.mode = MODE_FRESH;
            S.show_disclaimer = 0;
            box_watcher boxes;
            open(PAGE_OPTIONS);
            show_page(PAGE_PROGRESS);
            put(game_log, "[    0.1] progress 0.010 Reading the disc image\n");
            copy_cut(S.last_error, sizeof S.last_error, reason);
            S.busy = 1;
            PostMessageW(S.hwnd, MSG_JOB_DONE, 1, 0);
            ASSERT_TRUE(pump_until([&] { return !S.busy && !boxes.seen().empty(); }, 10000));
            const std::string status = "Setup stopped: " + reason;
            EXPECT_EQ(get_text(S.status), status);
            EXPECT_EQ(boxes.texts(), std::vector<std::string>{status});
            EXPECT_EQ(get_text(S.title), "Setup stopped");
            EXPECT_EQ(S.stopped_log, game_log);
            EXPECT_EQ(get_text(S.log_path_text), "The setup's log: " + game_log);
            for (HWND c : {S.report_button, S.log_folder_button, S.back_button, S.cancel_button, S.log_path_text})
                EXPECT_TRUE(visible(c)) << control_names()[c];
            EXPECT_FALSE(visible(S.next_button));

            RECT client;
            GetClientRect(S.hwnd, &client);
            const int margin = MulDiv(20, dpi, 96);
            const int footer = MulDiv(S.window_height - 52, dpi, 96);
            EXPECT_EQ(client.bottom, MulDiv(S.window_height, dpi, 96));
            const laid_out st = laid_out_of(S.status), path = laid_out_of(S.log_path_text);
            for (const laid_out& l : {st, path}) {
                EXPECT_GE(l.box.left, margin);
                EXPECT_LE(l.box.right, client.right - margin);
                EXPECT_LE(l.text_height, l.box.bottom - l.box.top) << "the whole text is inside its box";
            }
            const RECT bar_r = client_rect_of(S.progress_bar), log_r = client_rect_of(S.log);
            EXPECT_LE(st.box.bottom, bar_r.top);
            EXPECT_LE(bar_r.bottom, log_r.top);
            EXPECT_GE(log_r.bottom - log_r.top, MulDiv(60, dpi, 96));
            EXPECT_LE(log_r.bottom, path.box.top);
            EXPECT_LE(path.box.bottom, footer);
            // The footer's buttons side by side, inside the window.
            const RECT report = client_rect_of(S.report_button), folder = client_rect_of(S.log_folder_button),
                       back = client_rect_of(S.back_button), close = client_rect_of(S.cancel_button);
            EXPECT_LE(report.right, folder.left);
            EXPECT_LE(folder.right, back.left);
            EXPECT_LE(back.right, close.left);
            EXPECT_LE(close.right, client.right - margin);
            EXPECT_GE(report.top, footer);

            // With a font far larger than the theme's, the reason still shows
            // whole: the window grows to keep the log view.
            if (dpi == 96 && reason.size() >= 1000) {
                HFONT big = CreateFontW(-40, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                        OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"Segoe UI");
                SendMessageW(S.status, WM_SETFONT, reinterpret_cast<WPARAM>(big), TRUE);
                layout();
                const laid_out grown = laid_out_of(S.status);
                EXPECT_GT(S.window_height, 500);
                EXPECT_LE(grown.text_height, grown.box.bottom - grown.box.top);
                EXPECT_LE(grown.box.bottom, client_rect_of(S.progress_bar).top);
                const RECT log_now = client_rect_of(S.log);
                EXPECT_GE(log_now.bottom - log_now.top, 60);
                EXPECT_LE(client_rect_of(S.log_path_text).bottom, S.window_height - 52);
                SendMessageW(S.status, WM_SETFONT, reinterpret_cast<WPARAM>(S.theme.body_font), FALSE);
                DeleteObject(big);
            }

            click(S.back_button);
            ASSERT_EQ(S.page, PAGE_OPTIONS);
            GetClientRect(S.hwnd, &client);
            EXPECT_EQ(client.bottom, MulDiv(500, dpi, 96));
            EXPECT_FALSE(visible(S.log_folder_button));
            EXPECT_FALSE(visible(S.report_button));
            DestroyWindow(S.hwnd);
            pump_for(20);
        }
    }
}

// What a stop by the player means, by the kind of job: the folder as it was,
// the installed version unchanged, or an install that is not complete.
TEST_F(WindowTest, StoppedByThePlayerSaysWhatItMeans) {
    const std::string saves_only = join(scratch, "with-saves");
    put(join(saves_only, "game\\saves\\card1.bin"), "save");
    struct row {
        const char* what;
        int state;
        std::string target;
        const char* installed_version;
        bool built;   // a build is in the game folder
        std::string text;
    } rows[] = {
        {"update", JOB_UPDATE, join(scratch, "installed"), "0.9.0", false,
         "You stopped the update. The installed version (0.9.0) is unchanged. Press Back to try again."},
        {"new install into a folder with saves", JOB_NEW_INSTALL, saves_only, "", false,
         "You stopped the setup before it finished: the install in " + saves_only +
             " is not complete. Press Back to try again."},
        {"rebuild in place", JOB_IN_PLACE, release, "", true,
         "You stopped the setup. The installed game is unchanged. Press Back to try again."},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        box_watcher boxes;
        open(PAGE_PROGRESS);
        if (r.built) put(join(release, "game\\build.json"), "{}");
        S.install_state = r.state;
        S.target_dir = r.target;
        S.installed_version = r.installed_version;
        S.busy = 1;
        S.cancel = 1;
        PostMessageW(S.hwnd, MSG_JOB_DONE, 1, 0);
        ASSERT_TRUE(pump_until([] { return !S.busy; }, 10000));
        EXPECT_EQ(get_text(S.status), r.text);
        EXPECT_TRUE(visible(S.back_button));
        pump_for(30);
        EXPECT_TRUE(boxes.seen().empty()) << "no message after the player's own answer";
        // Esc closes it.
        SendMessageW(S.hwnd, WM_COMMAND, IDCANCEL, 0);
        EXPECT_TRUE(window_gone());
        pump_for(20);
        delete_u(join(release, "game\\build.json"));
        S.cancel = 0;
    }
}

// The stop questions have No as their default; a job that ends while one is
// open is shown as it ended (its reason, or the finish page and a message
// when the player had chosen to stop), and nothing is stopped.
TEST_F(WindowTest, JobThatEndsWhileTheStopQuestionIsOpen) {
    struct row {
        const char* what;
        UINT msg;       // WM_CLOSE or the Cancel click
        int answer;
        std::vector<std::string> boxes;
    } rows[] = {
        {"Cancel, Yes", WM_COMMAND, IDYES, {"Stop the setup?", "Setup stopped: the disc is scratched"}},
        {"Cancel, No", WM_COMMAND, IDNO, {"Stop the setup?", "Setup stopped: the disc is scratched"}},
        {"close, Yes", WM_CLOSE, IDYES, {"Stop the setup and close?", "Setup stopped: the disc is scratched"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        box_watcher boxes(r.answer);
        // The job's end arrives while the question is open.
        boxes.before_answer([](const box_seen& b) {
            if (b.text.rfind("Stop the setup", 0) == 0) PostMessageW(S.hwnd, MSG_JOB_DONE, 1, 0);
        });
        open(PAGE_PROGRESS);
        copy_cut(S.last_error, sizeof S.last_error, "the disc is scratched");
        S.busy = 1;
        S.cancel = 0;
        if (r.msg == WM_CLOSE)
            SendMessageW(S.hwnd, WM_CLOSE, 0, 0);
        else
            click(S.cancel_button);
        ASSERT_TRUE(pump_until([&] { return boxes.seen().size() >= 2; }, 10000));
        EXPECT_FALSE(window_gone());
        EXPECT_EQ(S.busy, 0);
        EXPECT_EQ(S.cancel.load(), 0) << "nothing was stopped";
        EXPECT_EQ(get_text(S.status), "Setup stopped: the disc is scratched");
        EXPECT_EQ(boxes.texts(), r.boxes);
        EXPECT_EQ(boxes.seen()[0].default_id, IDNO);
        DestroyWindow(S.hwnd);
        pump_for(20);
    }

    // A job that builds while Yes is being chosen: the finish page, and
    // a message that says the setup had finished.
    setup_mode("slow");
    box_watcher boxes(IDYES);
    boxes.before_answer([](const box_seen& b) {
        if (b.text != "Stop the setup?") return;
        for (int i = 0; i < 6000 && job_active.load(); i++) Sleep(5);
    });
    ASSERT_NO_FATAL_FAILURE(start_rebuild());
    click(S.cancel_button);
    ASSERT_TRUE(pump_until([&] { return boxes.seen().size() >= 2; }, 60000));
    EXPECT_EQ(S.page, PAGE_FINISH) << get_text(S.status);
    EXPECT_EQ(boxes.texts(), (std::vector<std::string>{
                                 "Stop the setup?", "The setup finished before it could be stopped: GRIMHOLLOW is installed."}));
}

// A new install stopped by a kill or a power cut leaves its folder with the
// copied release and no build: its GRIMHOLLOW.exe says so and finishes the
// install there.
TEST_F(WindowTest, UnfinishedInstallIsFinishedInItsFolder) {
    RegDeleteTreeW(HKEY_CURRENT_USER, u2w(g_key).c_str());
    const std::string half = join(scratch, "Games\\GRIMHOLLOW");
    make_release(half, "1.0.0");
    struct row {
        const char* what;
        bool manifest, record;
        int mode, unfinished;
    } rows[] = {
        {"an unpacked release", false, false, MODE_FRESH, 0},
        {"an install stopped before its build", true, false, MODE_FRESH, 1},
        {"an install with a build record", true, true, MODE_REBUILD, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        delete_u(join(half, ".grimhollow-install"));
        delete_u(join(half, "game\\build.json"));
        if (r.manifest) put(join(half, ".grimhollow-install"), "GRIMHOLLOW.exe\r\nsetup\r\n");
        if (r.record) put(join(half, "game\\build.json"), "{}");
        reset_state();
        launcher_startup(half);
        S.cache_dir = cache;
        pick_mode();
        EXPECT_EQ(S.mode, r.mode);
        EXPECT_EQ(S.unfinished_here, r.unfinished);
    }
    delete_u(join(half, "game\\build.json"));
    reset_state();
    launcher_startup(half);
    S.cache_dir = cache;
    pick_mode();
    ASSERT_EQ(S.unfinished_here, 1);
    box_watcher boxes;
    open(PAGE_OPTIONS);
    EXPECT_EQ(get_text(S.intro), "The install into " + half + " did not finish. Press Install to finish it there.");
    EXPECT_EQ(get_text(S.folder_edit), half);
    const laid_out intro = laid_out_of(S.intro);
    EXPECT_LE(intro.text_height, intro.box.bottom - intro.box.top);
    EXPECT_LE(intro.box.bottom, client_rect_of(S.disc_label).top);
    set_text(S.disc_edit, disc_image().c_str());
    install_and_wait();
    ASSERT_EQ(S.page, PAGE_FINISH) << get_text(S.status) << "\n" << get_text(S.log);
    EXPECT_EQ(S.install_state, JOB_IN_PLACE);
    EXPECT_TRUE(inst_path_eq(S.root_dir.c_str(), half.c_str()));
    EXPECT_TRUE(has(log_text(), "--out | " + half + "\\game | ")) << log_text();
    EXPECT_TRUE(inst_path_eq(inst_reg_get("InstallLocation").c_str(), half.c_str()));
    EXPECT_TRUE(boxes.seen().empty());
}

// The options page's texts fit their boxes with the font in use at each
// DPI: the introductions, the folder notice (and a refusal), and the labels
// of the boxes, which stay on their one line.
TEST_F(WindowTest, OptionTextsFitTheirBoxes) {
    for (int dpi : {96, 144, 192}) {
        for (int mode : {MODE_FRESH, MODE_UPDATE}) {
            SCOPED_TRACE("dpi " + std::to_string(dpi) + (mode == MODE_UPDATE ? ", update" : ", fresh"));
            S.forced_dpi = dpi;
            S.mode = mode;
            S.installed_dir = join(scratch, "installed");
            S.installed_version = "0.9.0";
            open(PAGE_OPTIONS);
            if (mode == MODE_UPDATE) click(S.separate_radio);
            set_text(S.folder_notice,
                     "Program Files needs administrator rights, and GRIMHOLLOW keeps its saves and settings in its "
                     "own folder. Choose a folder such as C:\\Games\\GRIMHOLLOW.");
            // A wider font than the theme's (a monospaced one) for the two
            // texts that wrap: the page makes room for it.
            HFONT wide = CreateFontW(-MulDiv(9, dpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, FIXED_PITCH | FF_MODERN,
                                     L"Courier New");
            for (HWND c : {S.intro, S.folder_notice}) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(wide), FALSE);
            layout();
            RECT client;
            GetClientRect(S.hwnd, &client);
            const int margin = MulDiv(20, dpi, 96);
            for (HWND c : {S.intro, S.folder_notice, S.disc_label, S.folder_label}) {
                SCOPED_TRACE(control_names()[c]);
                const laid_out l = laid_out_of(c);
                EXPECT_LE(l.box.right, client.right - margin);
                EXPECT_LE(l.text_height, l.box.bottom - l.box.top);
            }
            EXPECT_LE(client_rect_of(S.intro).bottom, client_rect_of(mode == MODE_UPDATE ? S.update_radio : S.disc_label).top);
            EXPECT_LE(client_rect_of(S.folder_notice).bottom, client_rect_of(S.portable_box).top);
            EXPECT_LE(client_rect_of(S.update_check_box).bottom, MulDiv(448, dpi, 96));
            DestroyWindow(S.hwnd);
            DeleteObject(wide);
            pump_for(20);
        }
    }
}

TEST(LogView, StatusWithoutItsCount) {
    struct row {
        const char* text;
        const char* key;
    } rows[] = {
        {"Compiling the game (42%)", "Compiling the game"},
        {"Unpacking the compiler (12 of 800 files)", "Unpacking the compiler"},
        {"Installing the game data (1.19 GB)", "Installing the game data (1.19 GB)"},
        {"The disc is Duskmire (USA, T-51207N V1.002)", "The disc is Duskmire (USA, T-51207N V1.002)"},
        {"Linking", "Linking"},
        {"(50%)", "(50%)"},
    };
    for (const row& r : rows) EXPECT_EQ(status_without_count(r.text), r.key) << r.text;
}

}  // namespace

// A separate copy next to the installed one: the folder suggested beside it
// ("<folder> 2"), never the installed copy's folder (Install is refused with
// a direction and nothing is touched), and the copy gets an Installed-apps
// entry of its own while the first copy keeps its entry.
TEST_F(WindowTest, SeparateCopyGoesBesideTheInstalledOne) {
    const std::string install = install_older("sep", "0.9.0");
    ASSERT_FALSE(HasFailure());
    pick_mode();
    ASSERT_EQ(S.mode, MODE_UPDATE);
    put(join(scratch, "installed-sep 2\\saves.txt"), "a player's file");   // taken: not empty
    box_watcher boxes;
    open(PAGE_OPTIONS);
    const std::string beside = install + " 3";
    EXPECT_EQ(get_text(S.folder_edit), beside) << "the first free name beside the installed copy";
    click(S.separate_radio);
    set_text(S.disc_edit, disc_image().c_str());
    const std::string before = log_text();

    for (const std::string& spelling : {install, install + "\\"}) {
        set_text(S.folder_edit, spelling.c_str());
        click(S.next_button);
        EXPECT_EQ(S.page, PAGE_OPTIONS) << spelling;
        EXPECT_EQ(get_text(S.folder_notice),
                  "That folder holds the installed copy: to update it, choose the option above; otherwise choose "
                  "another folder for the separate copy.");
        EXPECT_EQ(log_text(), before) << "nothing ran";
        EXPECT_TRUE(has(text_of(join(install, "game\\build.json")), "\"0.9.0\""));
    }
    const std::string other = join(scratch, "another copy");
    put(join(other, "GRIMHOLLOW.exe"), "MZ");
    set_text(S.folder_edit, other.c_str());
    click(S.next_button);
    EXPECT_EQ(S.page, PAGE_OPTIONS);
    EXPECT_EQ(get_text(S.folder_notice), "That folder holds another install of GRIMHOLLOW: choose another folder for the separate copy.");
    EXPECT_EQ(log_text(), before) << "nothing ran";

    set_text(S.folder_edit, beside.c_str());
    install_and_wait();
    ASSERT_EQ(S.page, PAGE_FINISH) << get_text(S.status) << "\n" << get_text(S.log);
    EXPECT_EQ(S.install_state, JOB_NEW_INSTALL);
    EXPECT_TRUE(has(text_of(join(beside, "game\\build.json")), "\"1.0.0\""));
    EXPECT_TRUE(has(text_of(join(install, "game\\build.json")), "\"0.9.0\"")) << "the first copy is as it was";
    EXPECT_EQ(reg_text(g_key, "InstallLocation"), install);
    const std::string own = inst_reg_copy_key(beside.c_str());
    EXPECT_EQ(reg_text(own, "InstallLocation"), beside);
    EXPECT_EQ(reg_text(own, "DisplayName"), "GRIMHOLLOW (" + beside + ")");
    EXPECT_TRUE(boxes.seen().empty());
    DestroyWindow(S.hwnd);
    pump_for(20);
}

// A second installer window for the same install brings the first one to
// the front instead of opening.
TEST_F(WindowTest, ASecondWindowForTheSameInstallFindsTheFirst) {
    open(PAGE_OPTIONS);
    EXPECT_EQ(inst_front_other_window(S.root_dir), 0) << "a window is not its own second";
    HWND first = S.hwnd;
    inst_mark_window(first, S.root_dir);
    S.hwnd = nullptr;   // as a second run sees it
    EXPECT_EQ(inst_front_other_window(S.root_dir + "\\"), 1);
    EXPECT_EQ(inst_front_other_window(join(scratch, "elsewhere")), 0);
    S.hwnd = first;
}

// Install while another run holds the install folder: the progress page
// says that it waits for that run, and Cancel stops the wait; nothing ran.
TEST_F(WindowTest, InstallWaitsForAnotherRunAndCancelStopsTheWait) {
    const std::string target = join(scratch, "Target");
    child_proc holder;
    strbuf cmd;
    arg_add(&cmd, grimtest::helper_exe("locker").c_str());
    arg_add(&cmd, target.c_str());
    ASSERT_EQ(child_start(&holder, cmd.c_str(), nullptr, "GRIMHOLLOW_HELD_LOCKS=\0", nullptr, CHILD_ENV_KEEP, nullptr, 1), 0);
    std::string first;
    for (char c = 0; child_read(&holder, &c, 1) == 1 && c != '\n';)
        if (c != '\r') first += c;
    ASSERT_EQ(first, "locked");

    box_watcher boxes;   // answers Yes to "Stop the setup?"
    open(PAGE_OPTIONS);
    choose(disc_image(), target);
    click(S.next_button);
    ASSERT_EQ(S.page, PAGE_PROGRESS);
    const std::string waiting = lock_busy_text(target);
    EXPECT_TRUE(pump_until([&] { return get_text(S.status) == waiting; }, 30000)) << get_text(S.status);
    EXPECT_TRUE(S.busy);
    click(S.cancel_button);
    EXPECT_TRUE(pump_until([] { return !S.busy; }, 30000)) << get_text(S.status);
    EXPECT_EQ(get_text(S.status), "You stopped the setup. Nothing was installed, and the folder " + S.target_dir +
                                      " is as it was. Press Back to try again.");
    EXPECT_EQ(log_text(), "") << "no setup ran";
    EXPECT_FALSE(path_exists(target)) << "nothing made";
    child_kill(&holder);
    int code = 0;
    child_wait(&holder, CHILD_INFINITE, &code);
}
