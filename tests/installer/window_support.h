// The installer window of this process driven as a user drives it, for the
// window's test programs: scratch LOCALAPPDATA, Installed-apps key and
// shortcut folders set once per process; a watcher thread that answers
// message boxes and records their texts; pumping the window's queue; the
// controls' names; and a fixture with a scratch release started by
// launcher_startup and the window opened the way run_window opens it.
#pragma once
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "inst_support.h"
#include "installer.h"

using namespace insttest;

namespace wintest {

// ---------------------------------------------------------------------------
// Process-wide test environment: the install library reads LOCALAPPDATA,
// the Installed-apps key and the shortcut folders once per process, so they
// are set once, to scratch places, before any test runs.

std::string g_lad;           // LOCALAPPDATA of this process
std::string g_links;         // shortcut folders (Programs, Desktop)
std::string g_key;           // Installed-apps key under HKCU
std::string g_key_root;

void set_env(const std::string& name, const std::string& value) {
    _wputenv_s(u2w(name).c_str(), u2w(value).c_str());
}

struct window_env : ::testing::Environment {
    void SetUp() override {
        std::string base = grimtest::scratch_dir("window-env");
        g_lad = join(base, "lad");
        g_links = join(base, "links");
        mkdir_p(g_lad);
        g_key_root = "Software\\GrimhollowTests\\window-" + std::to_string(GetCurrentProcessId());
        g_key = g_key_root + "\\Uninstall\\GRIMHOLLOW";
        set_env("LOCALAPPDATA", g_lad);
        set_env("GRIMHOLLOW_TEST_SHORTCUTS", g_links);
        set_env("GRIMHOLLOW_TEST_UNINSTALL_KEY", g_key);
        set_env("HEARTHDOCK_DATA", "");
    }
    void TearDown() override { drop_key(g_key_root); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new window_env);

// ---------------------------------------------------------------------------
// Message boxes: a watcher thread finds this process's dialog windows,
// records caption and text, and presses Yes (or No, as set) or OK. A file
// dialog gets the path set with pick() typed into its name field first.

struct box_seen {
    std::string caption, text;
    int default_id = 0;   // the button Enter presses (the one with the focus), 0 when none
};

class box_watcher {
public:
    explicit box_watcher(int yes_no_answer = IDYES) : answer_(yes_no_answer), thread_([this] { run(); }) {}
    ~box_watcher() {
        stop_ = true;
        thread_.join();
    }
    box_watcher(const box_watcher&) = delete;
    box_watcher& operator=(const box_watcher&) = delete;

    void answer(int id) { answer_ = id; }
    // Runs on the watcher's thread for each box seen, before it is answered
    // (a test posts what should arrive while the box is open).
    void before_answer(std::function<void(const box_seen&)> fn) {
        std::lock_guard<std::mutex> lock(m_);
        before_ = std::move(fn);
    }
    void pick(const std::string& path) {
        std::lock_guard<std::mutex> lock(m_);
        pick_ = path;
    }
    std::vector<box_seen> seen() {
        std::lock_guard<std::mutex> lock(m_);
        return seen_;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const box_seen& b : seen()) out.push_back(b.text);
        return out;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> answer_;
    std::mutex m_;
    std::vector<box_seen> seen_;
    std::string pick_;
    std::function<void(const box_seen&)> before_;
    std::set<HWND> handled_;
    std::thread thread_;

    static std::string text_of(HWND w) {
        wchar_t buf[4096];
        int n = GetWindowTextW(w, buf, 4096);
        return n > 0 ? w2u(std::wstring(buf, static_cast<size_t>(n))) : std::string();
    }
    static BOOL CALLBACK child_cb(HWND c, LPARAM lp) {
        wchar_t cls[64];
        GetClassNameW(c, cls, 64);
        if (lstrcmpiW(cls, L"Static") == 0) {
            std::string t = text_of(c);
            auto* best = reinterpret_cast<std::string*>(lp);
            if (t.size() > best->size()) *best = t;
        }
        return TRUE;
    }
    static BOOL CALLBACK top_cb(HWND w, LPARAM lp) {
        auto* self = reinterpret_cast<box_watcher*>(lp);
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        wchar_t cls[64];
        GetClassNameW(w, cls, 64);
        if (pid != GetCurrentProcessId() || lstrcmpW(cls, L"#32770") != 0 || !IsWindowVisible(w)) return TRUE;
        if (self->handled_.count(w)) return TRUE;
        self->handled_.insert(w);
        box_seen b;
        b.caption = text_of(w);
        EnumChildWindows(w, child_cb, reinterpret_cast<LPARAM>(&b.text));
        // Enter presses the button that has the box's focus.
        GUITHREADINFO gui{};
        gui.cbSize = sizeof gui;
        if (GetGUIThreadInfo(GetWindowThreadProcessId(w, nullptr), &gui) && gui.hwndFocus &&
            GetParent(gui.hwndFocus) == w)
            b.default_id = GetDlgCtrlID(gui.hwndFocus);
        std::function<void(const box_seen&)> before;
        {
            std::lock_guard<std::mutex> lock(self->m_);
            self->seen_.push_back(b);
            // (1152: the name field of the common file dialogs)
            if (HWND name = GetDlgItem(w, 1152); name && !self->pick_.empty())
                SetWindowTextW(name, u2w(self->pick_).c_str());
            before = self->before_;
        }
        if (before) before(b);
        int id = GetDlgItem(w, IDYES) ? self->answer_.load() : GetDlgItem(w, IDOK) ? IDOK : IDCANCEL;
        PostMessageW(w, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(w, id)));
        return TRUE;
    }
    void run() {
        while (!stop_) {
            for (auto it = handled_.begin(); it != handled_.end();) it = IsWindow(*it) ? std::next(it) : handled_.erase(it);
            EnumWindows(top_cb, reinterpret_cast<LPARAM>(this));
            Sleep(10);
        }
    }
};

// ---------------------------------------------------------------------------
// Driving the window

std::vector<int> g_bar_after_line;   // bar position after each dispatched MSG_LINE

// Dispatches this thread's messages until `done` holds or the time is up.
template <class F>
bool pump_until(F done, int ms = 60000) {
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(ms);
    MSG m;
    while (!done()) {
        if (GetTickCount64() > until) return false;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == WM_QUIT) continue;
            window_dispatch(m);
            if (m.message == MSG_LINE && S.progress_bar && IsWindow(S.progress_bar))
                g_bar_after_line.push_back(static_cast<int>(SendMessageW(S.progress_bar, PBM_GETPOS, 0, 0)));
            if (done()) return true;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    return true;
}

void pump_for(int ms) {
    pump_until([] { return false; }, ms);
}

bool window_gone() { return !S.hwnd || !IsWindow(S.hwnd); }

// What Cancel (its click, Esc, closing the window) meets, and what follows.
struct cancel_case {
    const char* what;
    int busy, after_clear, applying;  // the job's state when Cancel comes
    int answer;                       // to a Yes/No question
    bool closes;
    int cancel;                       // the job's stop flag afterwards
    std::vector<std::string> boxes;   // the texts of the message boxes shown
};
inline const std::string kUpdateRunsNotice =
    "The installed copy is being updated now. This cannot be stopped halfway; if anything fails, the previous "
    "version stays installed. Please wait until it has finished.";

// Sets the job state of the case on the open window, cancels the way
// `cancel_now` does, checks the outcome and closes the window.
template <class Cancel>
void check_cancel(const cancel_case& c, Cancel cancel_now) {
    box_watcher boxes(c.answer);
    S.busy = c.busy;
    S.after_clear = c.after_clear;
    S.applying_update = c.applying;
    S.cancel = 0;
    cancel_now();
    EXPECT_EQ(window_gone(), c.closes);
    EXPECT_EQ(S.cancel.load(), c.cancel);
    EXPECT_EQ(boxes.texts(), c.boxes);
    if (c.cancel && !c.closes) {
        EXPECT_EQ(get_text(S.status), "Cancelled.");
    }
    S.busy = S.after_clear = 0;
    S.applying_update = 0;
    if (!window_gone()) DestroyWindow(S.hwnd);
}

void click(HWND c) {
    SendMessageW(S.hwnd, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(c), BN_CLICKED), reinterpret_cast<LPARAM>(c));
}

bool visible(HWND c) { return c && (GetWindowLongPtrW(c, GWL_STYLE) & WS_VISIBLE) != 0; }
bool enabled(HWND c) { return c && IsWindowEnabled(c); }

RECT client_rect_of(HWND c) {
    RECT r;
    GetWindowRect(c, &r);
    MapWindowPoints(HWND_DESKTOP, S.hwnd, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

int bar() { return static_cast<int>(SendMessageW(S.progress_bar, PBM_GETPOS, 0, 0)); }

// The names of the controls, in the order of all_controls(), for readable failures.
std::map<HWND, std::string> control_names() {
    static const char* const names[] = {
        "title",           "intro",         "disc_edit",      "browse_button",    "data_install_radio",
        "data_keep_radio", "update_check_box", "progress_bar", "status",           "log",
        "free_files_box",  "next_button",   "cancel_button",  "back_button",      "disclaimer_text",
        "agree_box",       "disc_label",    "folder_label",   "folder_edit",      "change_button",
        "folder_notice",   "start_menu_box", "desktop_box",   "update_radio",     "installed_path",
        "separate_radio",  "summary_text",  "launch_box",     "delete_saves_box", "delete_cache_box",
        "portable_box",    "report_button", "log_path_text", "log_folder_button"};
    std::map<HWND, std::string> out;
    std::vector<HWND*> all = all_controls();
    for (size_t i = 0; i < all.size() && i < std::size(names); i++) out[*all[i]] = names[i];
    return out;
}

std::set<std::string> visible_controls() {
    std::set<std::string> out;
    for (auto& [h, name] : control_names())
        if (visible(h)) out.insert(name);
    return out;
}

void reset_state() {
    S.mode = MODE_FRESH;
    S.install_state = JOB_IN_PLACE;
    S.launcher_managed = S.disclaimer_accepted = S.show_disclaimer = 0;
    S.register_ = S.portable = 0;
    S.disc.clear();
    S.fast = S.jobs = S.disc_in_place = 0;
    S.update_check = -1;
    S.shortcut_start = S.shortcut_desktop = 0;
    S.saved_folder.clear();
    S.saved_start = S.saved_desktop = 0;
    S.cancel = 0;
    S.applying_update = 0;
    S.dark = S.freeze_theme = S.forced_dpi = S.allow_oversize = 0;
    S.page = 0;
    S.folder_notice_error = 0;
    S.busy = S.finished = S.after_clear = 0;
    S.cache_size = 0;
    S.last_error[0] = '\0';
    S.last_disc[0] = '\0';
    S.installed_dir.clear();
    S.installed_version.clear();
    S.stopped = 0;
    S.stopped_log.clear();
    S.unfinished_here = 0;
    J = job_lines{};
}

// A scratch release started with launcher_startup, its own cache folder and
// setup log, and the window opened the way run_window opens it.
class WindowTest : public ::testing::Test {
protected:
    std::string scratch, release, cache, setup_log;

    void SetUp() override {
        scratch = grimtest::scratch_dir("window");
        // Each case starts without Installed-apps entries: an earlier case's
        // copy would otherwise keep the first entry.
        RegDeleteTreeW(HKEY_CURRENT_USER, u2w(g_key_root + "\\Uninstall").c_str());
        release = join(scratch, "release");
        make_release(release, "1.0.0");
        reset_state();
        launcher_startup(release);
        cache = join(scratch, "cache");
        S.cache_dir = cache;
        setup_log = join(scratch, "setup-log.txt");
        set_env("GRIMTEST_SETUP_LOG", setup_log);
        g_bar_after_line.clear();
    }
    void TearDown() override {
        if (!window_gone()) DestroyWindow(S.hwnd);
        pump_for(50);
        ui_theme_free(&S.theme);
        set_env("GRIMTEST_SETUP_LOG", "");
    }

    void setup_mode(const std::string& mode) { put(join(join(release, "setup"), "fake-setup-mode"), mode + "\n"); }

    // A small install in the scratch folder that the uninstall pages remove.
    std::string uninstall_target() {
        const std::string install = join(scratch, "installed");
        put(join(install, "game\\duskmire.exe"), "game");
        put(join(install, "README.md"), "readme");
        put(join(install, ".grimhollow-install"), "# GRIMHOLLOW\nREADME.md\n");
        UN = uninstall_state{};
        UN.root = install;
        return install;
    }

    // An install of an older release in the scratch folder, made headless,
    // and the window's state started again from the test's release.
    // It is the first copy: the entries of earlier copies go first.
    std::string install_older(const std::string& tag, const char* version) {
        RegDeleteTreeW(HKEY_CURRENT_USER, u2w(g_key_root + "\\Uninstall").c_str());
        const std::string older = join(scratch, "older-" + tag);
        const std::string install = join(scratch, "installed-" + tag);
        make_release(older, version);
        run_result made = run(join(older, "GRIMHOLLOW.exe"),
                              {"--headless", "--disc", disc_image(), "--install-dir", install, "--no-launch"}, {}, older);
        EXPECT_EQ(made.code, 0) << made.out;
        reset_state();
        launcher_startup(release);
        S.cache_dir = cache;
        return install;
    }

    void open(int page, int height = 500) {
        create_window(L"GRIMHOLLOW test setup", height);
        ASSERT_TRUE(S.hwnd);
        fill_options();
        load_disclaimer();
        show_page(page);
        ShowWindow(S.hwnd, SW_SHOWNA);
    }

    // Options page filled for a new install into `folder`.
    void choose(const std::string& disc, const std::string& folder) {
        set_text(S.disc_edit, disc.c_str());
        set_text(S.folder_edit, folder.c_str());
    }

    // Presses Install and pumps until the job has ended.
    void install_and_wait(int ms = 120000) {
        click(S.next_button);
        ASSERT_EQ(S.page, PAGE_PROGRESS);
        ASSERT_TRUE(pump_until([] { return !S.busy; }, ms)) << "the job did not end; log:\n" << get_text(S.log);
    }

    // Starts a rebuild of the test's release from the options page and pumps
    // until its first status is in the log (the job still runs).
    void start_rebuild() {
        S.mode = MODE_REBUILD;
        open(PAGE_OPTIONS);
        choose(disc_image(), "");
        click(S.next_button);
        ASSERT_TRUE(pump_until([] { return has(get_text(S.log), "Checking the disc image"); }, 60000));
    }

    std::string log_text() const { return text_of(setup_log); }
};

}  // namespace wintest

using namespace wintest;
