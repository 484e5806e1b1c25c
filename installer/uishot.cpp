// Screenshot mode: draws every page of the installer and the uninstaller
// with fixed demonstration texts and saves each as a PNG file, in the light
// and the dark theme, at a chosen DPI. It drives the real window the way a
// user would see it and changes nothing but the folder it writes to.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include <string>
#include <vector>

#include "fs.h"
#include "installer.h"
#include "text.h"

namespace {

constexpr const char* DEMO_DISC = "D:\\Dreamcast\\Duskmire (USA)\\Duskmire (USA).gdi";
constexpr const char* DEMO_DOWNLOADS = "C:\\Users\\Player\\Downloads\\GRIMHOLLOW";
constexpr const char* DEMO_INSTALL = "C:\\Users\\Player\\AppData\\Local\\Programs\\GRIMHOLLOW";
constexpr const char* DEMO_DATA_SENTENCE =
    "The game data is installed (1.19 GB in game\\data): your disc image is no longer needed.";
constexpr const char* DEMO_GAME_LOG = "C:\\Users\\Player\\AppData\\Local\\Programs\\GRIMHOLLOW\\game\\logs\\setup.log";
// The demonstration's setup files: shown as 435 MB.
constexpr int64_t DEMO_CACHE_SIZE = 435000000;

// Lets the window finish drawing: dispatches what is queued until the queue
// has been found empty 40 times, 10 ms apart.
void settle() {
    if (S.hwnd) UpdateWindow(S.hwnd);
    MSG m;
    for (int empty = 0; empty < 40;) {
        if (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == WM_QUIT) continue;
            TranslateMessage(&m);
            DispatchMessageW(&m);
        } else {
            empty++;
            Sleep(10);
        }
    }
}

// Pictures that could not be written in this run.
int g_failed = 0;

void shot_save(const std::string& folder, const char* page) {
    settle();
    const char* theme = S.theme.high_contrast ? "contrast" : S.dark ? "dark" : "light";
    std::string file = xprintf("%s\\%s-%s-%d.png", folder.c_str(), page, theme, S.dpi);
    int rc = ui_save_png(S.hwnd, u2w(file).c_str());
    if (rc != 0) g_failed++;
    hprintf("%s %s\n", rc == 0 ? "wrote" : "FAILED", file.c_str());
}

// Destroys the window and dispatches what is still queued for it; the quit
// message its destruction posts is dropped, as the run goes on.
void close_window() {
    if (S.hwnd) DestroyWindow(S.hwnd);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        if (m.message == WM_QUIT) continue;
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

void show_window() {
    if (S.hwnd) ShowWindow(S.hwnd, SW_SHOWNA);
}

// Portable ticked or unticked while the unpacked folder looks like a
// download folder.
void demo_portable(int flag) {
    std::string package = S.package_dir;
    S.package_dir = DEMO_DOWNLOADS;
    set_portable(flag);
    S.package_dir = package;
}

void fresh_install_pages(const std::string& folder) {
    S.mode = MODE_FRESH;
    S.show_disclaimer = 1;
    create_window(L"GRIMHOLLOW 1.0.0 setup", 500);
    fill_options();
    load_disclaimer();
    show_window();

    show_page(PAGE_DISCLAIMER);
    shot_save(folder, "1-disclaimer");

    set_ticked(S.agree_box, 1);
    update_option_state();
    SetFocus(S.next_button);
    shot_save(folder, "1b-disclaimer-agreed");

    show_page(PAGE_OPTIONS);
    set_text(S.disc_edit, DEMO_DISC);
    shot_save(folder, "2-options-fresh");

    const char* refused_dir = "C:\\Program Files\\GRIMHOLLOW";
    set_text(S.folder_edit, refused_dir);
    inst_env env;
    inst_env_from_process(&env, S.cache_dir.c_str(), S.package_dir.c_str());
    const char* refusal = inst_refusal(refused_dir, &env);
    S.folder_notice_error = 1;
    set_text(S.folder_notice, refusal ? refusal : "?");
    layout();
    InvalidateRect(S.hwnd, nullptr, TRUE);
    shot_save(folder, "2b-options-refused");

    fill_options();
    set_text(S.disc_edit, DEMO_DISC);
    demo_portable(1);
    shot_save(folder, "2f-options-portable");
    demo_portable(0);
    shot_save(folder, "2g-options-portable-unticked");

    // Progress, then the same page after a failure (without its message box).
    S.install_state = JOB_NEW_INSTALL;
    show_page(PAGE_PROGRESS);
    SendMessageW(S.progress_bar, PBM_SETPOS, 420, 0);
    set_status("Compiling the game (1,214 of 2,861 files)");
    std::string status;
    for (const char* line : {"copied GRIMHOLLOW.exe", "copied setup", "progress 0.05 Checking the disc image",
                             "The disc is Duskmire (USA, T-51207N V1.002)", "progress 0.30 Translating the game",
                             "progress 0.42 Compiling the game (1,214 of 2,861 files)"}) {
        // As the window shows the job's lines.
        const std::string shown = log_view_line(line, &status);
        if (!shown.empty()) log_append(shown.c_str());
    }
    shot_save(folder, "3-progress");
    // A job that ended without a build, with the longest reasons the setup
    // gives, so that the pictures show whether a reason is cut.
    for (const uishot_failure& f : uishot_failures()) {
        S.stopped = 1;
        S.stopped_log = f.log;
        set_status(f.status.c_str());
        show_page(PAGE_PROGRESS);
        shot_save(folder, f.page);
    }
    S.stopped = 0;
    S.stopped_log.clear();

    S.cache_size = DEMO_CACHE_SIZE;
    set_text(S.summary_text,
             "The game data is installed (1.19 GB in game\\data): your disc image is no longer needed.\r\n\r\n"
             "Installed in: C:\\Users\\Player\\AppData\\Local\\Programs\\GRIMHOLLOW\r\n\r\n"
             "You can delete the folder you downloaded now (and its zip): C:\\Users\\Player\\Downloads\\GRIMHOLLOW\r\n"
             "\r\nTo remove GRIMHOLLOW later, use Settings > Apps > Installed apps.");
    set_text(S.free_files_box,
             "Free 435 MB of setup files (the game doesn't need them; a future update would download the compiler "
             "again)");
    set_ticked(S.launch_box, 1);
    S.install_state = JOB_NEW_INSTALL;
    show_page(PAGE_FINISH);
    SetFocus(S.next_button);
    shot_save(folder, "4-finish");

    set_text(S.summary_text, finish_text(DEMO_DATA_SENTENCE, "D:\\Games\\GRIMHOLLOW", DEMO_DOWNLOADS, 0, 1, 0).c_str());
    show_page(PAGE_FINISH);
    SetFocus(S.next_button);
    shot_save(folder, "4b-finish-portable");
    close_window();
}

void update_offer_pages(const std::string& folder) {
    S.mode = MODE_UPDATE;
    S.installed_dir = DEMO_INSTALL;
    S.installed_version = "0.7.32";
    S.show_disclaimer = 0;
    create_window(L"GRIMHOLLOW 1.0.0 setup", 500);
    fill_options();
    show_window();
    show_page(PAGE_OPTIONS);
    shot_save(folder, "2c-options-update");

    set_ticked(S.update_radio, 0);
    set_ticked(S.separate_radio, 1);
    update_option_state();
    shot_save(folder, "2d-options-update-newcopy");

    demo_portable(1);
    shot_save(folder, "2h-options-update-newcopy-portable");
    close_window();
}

void rebuild_offer_page(const std::string& folder) {
    S.mode = MODE_REBUILD;
    create_window(L"GRIMHOLLOW 1.0.0 setup", 500);
    fill_options();
    set_text(S.disc_edit, DEMO_DISC);
    show_window();
    show_page(PAGE_OPTIONS);
    set_text(S.intro, "This release needs a new build: press Install (your saves and settings are kept).");
    shot_save(folder, "2e-options-rebuild");
    close_window();
}

void uninstaller_pages(const std::string& folder) {
    create_window(L"Uninstall GRIMHOLLOW", 300);
    set_text(S.summary_text,
             "This removes GRIMHOLLOW from this computer: the game in the folder below, its shortcuts and its entry "
             "in Installed apps.\r\n\r\nC:\\Users\\Player\\AppData\\Local\\Programs\\GRIMHOLLOW");
    S.cache_size = DEMO_CACHE_SIZE;
    set_text(S.delete_cache_box,
             "Also delete the build cache (435 MB in C:\\Users\\Player\\AppData\\Local\\GRIMHOLLOW: the compiler and "
             "build files setup downloaded and made)");
    set_ticked(S.delete_cache_box, 1);
    show_window();
    show_page(PAGE_UNINSTALL);
    SetFocus(S.cancel_button);
    shot_save(folder, "5-uninstall");

    set_text(S.summary_text,
             "GRIMHOLLOW was removed. Your saves and settings are kept in:\r\n"
             "C:\\Users\\Player\\AppData\\Local\\Programs\\GRIMHOLLOW\\game\r\n"
             "(duskmire.ini, saves\\ with the memory cards and quick saves, and bugreports\\). Install GRIMHOLLOW "
             "into the same folder to use them again, or delete the folder.\r\n\r\n"
             "The build cache: 435 MB freed.");
    show_page(PAGE_UNINSTALLED);
    shot_save(folder, "6-uninstalled");
    close_window();
}

}  // namespace

std::vector<uishot_failure> uishot_failures() {
    return {
        {"3b-failed",
         "Setup stopped: DATA/STAGE02.DAT does not match the original disc (SHA-256 f641a565afaba465..., expected "
         "9e0d2c7b41f38a56...): the image is damaged or modified. Make a new image of your disc.",
         DEMO_GAME_LOG},
        {"3c-failed-wrong-disc",
         "Setup stopped: This disc is MOONLIT HARBOUR RACING CHAMPIONSHIP EDITION 2000 (T-9999N V1.001), not "
         "Duskmire for Dreamcast (USA, T-51207N V1.002). GRIMHOLLOW needs an image of the USA disc.",
         DEMO_GAME_LOG},
        {"3d-failed-space",
         "Setup stopped: The install needs 1.62 GB on the drive of D:\\Games\\GRIMHOLLOW (512 MB is free) and "
         "2.10 GB on the drive of the build cache C:\\Users\\Player\\AppData\\Local\\GRIMHOLLOW (1.03 GB is "
         "free). Free some space or choose a folder on another drive.",
         DEMO_GAME_LOG},
        {"3e-stopped",
         "You stopped the setup. Nothing was installed, and the folder "
         "C:\\Users\\Player\\AppData\\Local\\Programs\\GRIMHOLLOW is as it was. Press Back to try again.",
         // The stopped new install was removed; its log is kept in the build cache.
         "C:\\Users\\Player\\AppData\\Local\\GRIMHOLLOW\\logs\\setup.log"},
    };
}

int uishot_main(const uishot_options& o) {
    S.forced_dpi = o.dpi >= 72 && o.dpi <= 480 ? o.dpi : 0;
    g_failed = 0;
    mkdir_p(o.folder);
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    S.allow_oversize = 1;
    S.freeze_theme = 1;
    if (S.version.empty()) S.version = "1.0.0";

    // The light and dark passes draw the built-in colours whatever the
    // system's high-contrast setting; "--ui-theme contrast" draws one pass
    // in high contrast, with the system's colours (Wine cannot switch the
    // setting itself).
    const bool contrast = o.theme == "contrast";
    for (int dark = 0; dark <= 1; dark++) {
        if (dark == 0 && o.theme == "dark") continue;
        if (dark == 1 && (o.theme == "light" || contrast)) break;
        S.dark = dark;
        ui_force_high_contrast(contrast ? 1 : 0);
        fresh_install_pages(o.folder);
        update_offer_pages(o.folder);
        rebuild_offer_page(o.folder);
        uninstaller_pages(o.folder);
        ui_theme_free(&S.theme);
        S.cache_size = 0;
        S.installed_dir.clear();
        S.installed_version.clear();
    }
    ui_force_high_contrast(-1);
    if (SUCCEEDED(com)) CoUninitialize();
    // The run goes on past a failed picture, but does not end as a success.
    return g_failed > 0 ? 1 : 0;
}
