// The installer window by keyboard alone and through assistive technology,
// with real key presses (SendInput into the active window's input queue,
// handled by the window's own message loop): Tab and Shift-Tab through every
// page and mode in reading order, the arrow keys in the option groups,
// Enter and Esc, whole installs, updates and uninstalls without the mouse,
// and name, role and state of every tick box, option and push button read
// through oleacc before and after a change.
// The program runs in a Wine prefix of its own (its own wineserver and X
// display), so that no window of another test program takes the keys.
#include <oleacc.h>

#include "window_support.h"

namespace {

// ---------------------------------------------------------------------------
// Key presses

// Key releases this thread has taken from its queue, in any message loop
// (a message box's too).
std::atomic<int> g_keyups{0};

LRESULT CALLBACK count_keyups(int code, WPARAM wp, LPARAM lp) {
    const auto* m = reinterpret_cast<const MSG*>(lp);
    if (code == HC_ACTION && wp == PM_REMOVE && m && (m->message == WM_KEYUP || m->message == WM_SYSKEYUP)) g_keyups++;
    return CallNextHookEx(nullptr, code, wp, lp);
}

struct keyup_hook {
    HHOOK h = SetWindowsHookExW(WH_GETMESSAGE, count_keyups, nullptr, GetCurrentThreadId());
    ~keyup_hook() {
        if (h) UnhookWindowsHookEx(h);
    }
};

INPUT key_input(WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return in;
}

// Sends the inputs to the active window and runs the window's loop until
// every key release among them has been taken from the queue; the key's
// effects (focus, page, clicks) have then all happened.
void send_inputs(std::vector<INPUT> in) {
    ASSERT_TRUE(S.hwnd && IsWindow(S.hwnd));
    if (GetForegroundWindow() != S.hwnd) SetForegroundWindow(S.hwnd);
    ASSERT_EQ(GetForegroundWindow(), S.hwnd) << "the window must be active to get the keys";
    int ups = 0;
    for (const INPUT& i : in) ups += (i.ki.dwFlags & KEYEVENTF_KEYUP) ? 1 : 0;
    const int want = g_keyups + ups;
    ASSERT_EQ(SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT)), in.size());
    // A key that closes the window leaves its release without a receiver.
    ASSERT_TRUE(pump_until([&] { return g_keyups >= want || window_gone(); }, 60000)) << "the keys were not handled";
    // Nothing of these keys stays queued for what comes next.
    MSG m;
    while (HIWORD(GetQueueStatus(QS_INPUT)) != 0 && PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        if (m.message != WM_QUIT) window_dispatch(m);
}

void press(WORD vk, bool shift = false) {
    std::vector<INPUT> in;
    if (shift) in.push_back(key_input(VK_SHIFT, false));
    in.push_back(key_input(vk, false));
    in.push_back(key_input(vk, true));
    if (shift) in.push_back(key_input(VK_SHIFT, true));
    send_inputs(in);
}

// Types text as characters (as an input method does).
void type(const std::string& text) {
    std::vector<INPUT> in;
    for (wchar_t ch : u2w(text))
        for (bool up : {false, true}) {
            INPUT i{};
            i.type = INPUT_KEYBOARD;
            i.ki.wScan = ch;
            i.ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0);
            in.push_back(i);
        }
    send_inputs(in);
}

std::string focus_name() {
    HWND f = GetFocus();
    if (f == S.hwnd) return "(the window)";
    auto names = control_names();
    auto it = names.find(f);
    return it == names.end() ? "(elsewhere)" : it->second;
}

HWND by_name(const std::string& name) {
    for (auto& [h, n] : control_names())
        if (n == name) return h;
    return nullptr;
}

using name_list = std::vector<std::string>;

std::string joined(const name_list& names) {
    std::string s;
    for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
    return s;
}

// The fixture: the window opened on a page, shown, active, with the focus
// where the program puts it.
class KeyboardTest : public WindowTest {
protected:
    keyup_hook hook;

    void open_active(int page, int height = 500) {
        open(page, height);
        ShowWindow(S.hwnd, SW_SHOW);
        SetForegroundWindow(S.hwnd);
        pump_for(0);
        SetFocus(page == PAGE_DISCLAIMER ? S.agree_box : page == PAGE_UNINSTALL ? S.cancel_button : S.next_button);
    }

    // Focus after each press of the key, starting at `from`.
    name_list walk(const std::string& from, size_t presses, bool shift) {
        SetFocus(by_name(from));
        name_list seen;
        for (size_t i = 0; i < presses; i++) {
            press(VK_TAB, shift);
            seen.push_back(focus_name());
        }
        return seen;
    }
};

// ---------------------------------------------------------------------------
// Tab order

TEST_F(KeyboardTest, TabVisitsEveryUsableControlInReadingOrder) {
    struct row {
        const char* what;
        int mode, page;
        int64_t cache;
        bool disclaimer;   // show_disclaimer (Back on the options page)
        void (*prepare)();
        name_list order;   // one round, from the first tab stop of the page
    } rows[] = {
        {"disclaimer, not agreed", MODE_FRESH, PAGE_DISCLAIMER, 0, true, nullptr,
         {"disclaimer_text", "agree_box", "cancel_button"}},
        {"disclaimer, agreed", MODE_FRESH, PAGE_DISCLAIMER, 0, true, [] { click(S.agree_box); },
         {"disclaimer_text", "agree_box", "next_button", "cancel_button"}},
        {"options, new install", MODE_FRESH, PAGE_OPTIONS, 0, true, nullptr,
         {"disc_edit", "browse_button", "data_install_radio", "folder_edit", "change_button", "portable_box",
          "start_menu_box", "desktop_box", "update_check_box", "back_button", "next_button", "cancel_button"}},
        {"options, disc kept, portable", MODE_FRESH, PAGE_OPTIONS, 0, false,
         [] {
             click(S.data_keep_radio);
             click(S.portable_box);
         },
         {"disc_edit", "browse_button", "data_keep_radio", "folder_edit", "change_button", "portable_box",
          "update_check_box", "next_button", "cancel_button"}},
        {"options, update offer", MODE_UPDATE, PAGE_OPTIONS, 0, false, nullptr,
         {"update_radio", "next_button", "cancel_button"}},
        {"options, update offer, separate copy", MODE_UPDATE, PAGE_OPTIONS, 0, true, [] { click(S.separate_radio); },
         {"separate_radio", "disc_edit", "browse_button", "data_install_radio", "folder_edit", "change_button",
          "portable_box", "start_menu_box", "desktop_box", "update_check_box", "back_button", "next_button",
          "cancel_button"}},
        // A newer copy is installed: the separate copy is the option chosen.
        {"options, update offer, newer copy installed", MODE_UPDATE, PAGE_OPTIONS, 0, false,
         [] {
             S.installed_version = "1.0.10";
             fill_options();
             show_page(PAGE_OPTIONS);
         },
         {"separate_radio", "disc_edit", "browse_button", "data_install_radio", "folder_edit", "change_button",
          "portable_box", "start_menu_box", "desktop_box", "update_check_box", "next_button", "cancel_button"}},
        {"options, rebuild", MODE_REBUILD, PAGE_OPTIONS, 0, false, nullptr,
         {"disc_edit", "browse_button", "data_install_radio", "update_check_box", "next_button", "cancel_button"}},
        {"progress", MODE_FRESH, PAGE_PROGRESS, 0, false, nullptr, {"cancel_button"}},
        {"progress after a failure", MODE_FRESH, PAGE_PROGRESS, 0, false,
         [] {
             S.stopped = 1;
             S.stopped_log = "C:\\Games\\GRIMHOLLOW\\game\\logs\\setup.log";
             set_status("Setup stopped: the fake setup failed as asked");
             show_page(PAGE_PROGRESS);
         },
         {"report_button", "log_folder_button", "back_button", "cancel_button"}},
        // Stopped before any log was written: no log folder to open.
        {"progress after a stop, no log", MODE_FRESH, PAGE_PROGRESS, 0, false,
         [] {
             S.stopped = 1;
             S.stopped_log.clear();
             set_status("You stopped the setup. Nothing was installed. Press Back to try again.");
             show_page(PAGE_PROGRESS);
         },
         {"report_button", "back_button", "cancel_button"}},
        {"finish", MODE_FRESH, PAGE_FINISH, 0, false, nullptr, {"launch_box", "next_button"}},
        {"finish with setup files", MODE_FRESH, PAGE_FINISH, 5, false, nullptr,
         {"free_files_box", "launch_box", "next_button"}},
        {"uninstall", MODE_FRESH, PAGE_UNINSTALL, 0, false, nullptr, {"delete_saves_box", "next_button", "cancel_button"}},
        {"uninstall with cache", MODE_FRESH, PAGE_UNINSTALL, 5, false, nullptr,
         {"delete_saves_box", "delete_cache_box", "next_button", "cancel_button"}},
        {"uninstalled", MODE_FRESH, PAGE_UNINSTALLED, 0, false, nullptr, {"next_button"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        S.mode = r.mode;
        S.cache_size = r.cache;
        S.show_disclaimer = r.disclaimer;
        S.installed_dir = join(scratch, "installed");
        S.installed_version = "0.9.0";
        open_active(r.page, r.page >= PAGE_UNINSTALL ? 300 : 500);
        if (r.prepare) r.prepare();
        const size_t n = r.order.size();
        name_list forward(r.order.begin() + 1, r.order.end());
        forward.push_back(r.order.front());
        EXPECT_EQ(joined(walk(r.order.front(), n, false)), joined(forward)) << "Tab";
        name_list backward(r.order.rbegin(), r.order.rend());
        EXPECT_EQ(joined(walk(r.order.front(), n, true)), joined(backward)) << "Shift-Tab";
        DestroyWindow(S.hwnd);
        pump_for(0);
    }
}

// No key keeps the focus in a read-only multi-line field, and a page change
// never leaves it on a control that is gone.
TEST_F(KeyboardTest, NoKeyLeavesTheFocusStuck) {
    S.show_disclaimer = 1;
    open_active(PAGE_DISCLAIMER);
    set_text(S.disclaimer_text, std::string(3000, 'x').c_str());
    struct row {
        const char* field;
        WORD vk;
        bool shift;
        const char* after;   // focus after the key
    } rows[] = {
        {"disclaimer_text", VK_TAB, false, "agree_box"},
        {"disclaimer_text", VK_TAB, true, "cancel_button"},
        {"disclaimer_text", VK_DOWN, false, "disclaimer_text"},   // scrolls
        {"disclaimer_text", VK_NEXT, false, "disclaimer_text"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.field) + " key " + std::to_string(r.vk) + (r.shift ? " with Shift" : ""));
        SetFocus(by_name(r.field));
        press(r.vk, r.shift);
        EXPECT_EQ(focus_name(), r.after);
    }
    // The log and the summary take the focus only when clicked; Tab leaves them too.
    for (int page : {PAGE_PROGRESS, PAGE_FINISH}) {
        show_page(page);
        HWND field = page == PAGE_PROGRESS ? S.log : S.summary_text;
        SetFocus(field);
        press(VK_TAB);
        EXPECT_NE(GetFocus(), field) << page;
        EXPECT_TRUE(visible(GetFocus())) << focus_name();
    }
    // A page change that hides the focused control gives the focus to Next,
    // or to Cancel where Next is hidden.
    show_page(PAGE_OPTIONS);
    SetFocus(S.disc_edit);
    show_page(PAGE_PROGRESS);
    EXPECT_EQ(focus_name(), "cancel_button");
}

// ---------------------------------------------------------------------------
// Option groups

TEST_F(KeyboardTest, ArrowsMoveAndSelectWithinAnOptionGroup) {
    S.mode = MODE_UPDATE;
    S.installed_dir = join(scratch, "installed");
    S.installed_version = "0.9.0";
    open_active(PAGE_OPTIONS);
    struct row {
        const char* what;
        const char* from;
        WORD vk;
        const char* selected;   // focused and ticked afterwards; its partner unticked
        const char* partner;
        const char* next_text;
    } rows[] = {
        {"down to the separate copy", "update_radio", VK_DOWN, "separate_radio", "update_radio", "Install"},
        {"down goes round", "separate_radio", VK_DOWN, "update_radio", "separate_radio", "Update"},
        {"up goes round", "update_radio", VK_UP, "separate_radio", "update_radio", "Install"},
        {"left", "separate_radio", VK_LEFT, "update_radio", "separate_radio", "Update"},
        {"right", "update_radio", VK_RIGHT, "separate_radio", "update_radio", "Install"},
        {"the data choice opens with the separate copy", "data_install_radio", VK_DOWN, "data_keep_radio",
         "data_install_radio", "Install"},
        {"and back", "data_keep_radio", VK_UP, "data_install_radio", "data_keep_radio", "Install"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        SetFocus(by_name(r.from));
        press(r.vk);
        EXPECT_EQ(focus_name(), r.selected);
        EXPECT_TRUE(is_ticked(by_name(r.selected)));
        EXPECT_FALSE(is_ticked(by_name(r.partner)));
        EXPECT_EQ(get_text(S.next_button), r.next_text);
        // The selected option is the group's tab stop.
        EXPECT_TRUE(GetWindowLongPtrW(by_name(r.selected), GWL_STYLE) & WS_TABSTOP);
        EXPECT_FALSE(GetWindowLongPtrW(by_name(r.partner), GWL_STYLE) & WS_TABSTOP);
    }
    // With the separate copy chosen, the disc and folder fields are open.
    EXPECT_TRUE(enabled(S.disc_edit));
    // A disabled option is skipped: the selection stays.
    EnableWindow(S.data_keep_radio, FALSE);
    SetFocus(S.data_install_radio);
    press(VK_DOWN);
    EXPECT_EQ(focus_name(), "data_install_radio");
    EXPECT_TRUE(is_ticked(S.data_install_radio));
    EXPECT_FALSE(is_ticked(S.data_keep_radio));
    // Arrows on a tick box change nothing.
    SetFocus(S.portable_box);
    press(VK_DOWN);
    EXPECT_EQ(focus_name(), "portable_box");
    EXPECT_FALSE(is_ticked(S.portable_box));
    // Space ticks it, as a click does.
    press(VK_SPACE);
    EXPECT_TRUE(is_ticked(S.portable_box));
    EXPECT_FALSE(enabled(S.start_menu_box));
}

// ---------------------------------------------------------------------------
// Enter and Esc

TEST_F(KeyboardTest, EnterPressesTheDefaultButton) {
    box_watcher boxes;
    S.show_disclaimer = 1;
    open_active(PAGE_DISCLAIMER);
    // Not agreed: Next is disabled, Enter does nothing.
    SetFocus(S.disclaimer_text);
    press(VK_RETURN);
    EXPECT_EQ(S.page, PAGE_DISCLAIMER);
    // From the text field once agreed.
    SetFocus(S.agree_box);
    press(VK_SPACE);
    SetFocus(S.disclaimer_text);
    press(VK_RETURN);
    EXPECT_EQ(S.page, PAGE_OPTIONS);
    EXPECT_EQ(S.disclaimer_accepted, 1);
    // The focused push button is pressed: Back.
    SetFocus(S.back_button);
    press(VK_RETURN);
    EXPECT_EQ(S.page, PAGE_DISCLAIMER);
    press(VK_RETURN);   // Back is gone: the focus moved to Next
    EXPECT_EQ(S.page, PAGE_OPTIONS);
    // From the disc field: Install, which asks for a disc image first.
    SetFocus(S.disc_edit);
    press(VK_RETURN);
    EXPECT_EQ(S.page, PAGE_OPTIONS);
    EXPECT_EQ(boxes.texts(),
              std::vector<std::string>{"Choose the disc image of your Duskmire disc first (.gdi, .cue or .chd)."});
    // In dark mode too, where the program draws the buttons.
    S.dark = 1;
    make_theme();
    apply_theme_all();
    SetFocus(S.back_button);
    press(VK_RETURN);
    EXPECT_EQ(S.page, PAGE_DISCLAIMER);
}

TEST_F(KeyboardTest, EscPressesCancel) {
    struct row {
        int page;
        cancel_case c;
    } rows[] = {
        {PAGE_OPTIONS, {"options, idle", 0, 0, 0, IDYES, true, 0, {}}},
        {PAGE_DISCLAIMER, {"disclaimer, from the text", 0, 0, 0, IDYES, true, 0, {}}},
        {PAGE_UNINSTALL, {"uninstall", 0, 0, 0, IDYES, true, 0, {}}},
        {PAGE_FINISH, {"finish: no Cancel to press", 0, 0, 0, IDYES, false, 0, {}}},
        {PAGE_PROGRESS, {"while freeing", 1, 2, 0, IDYES, false, 0, {}}},
        {PAGE_PROGRESS, {"during an update", 1, 0, 1, IDYES, false, 0, {kUpdateRunsNotice}}},
        {PAGE_PROGRESS, {"setup running, No", 1, 0, 0, IDNO, false, 0, {"Stop the setup?"}}},
        {PAGE_PROGRESS, {"setup running, Yes", 1, 0, 0, IDYES, false, 1, {"Stop the setup?"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.c.what);
        open_active(r.page, r.page == PAGE_UNINSTALL ? 300 : 500);
        if (r.page == PAGE_DISCLAIMER) SetFocus(S.disclaimer_text);
        check_cancel(r.c, [] { press(VK_ESCAPE); });
        pump_for(0);
    }
}

// ---------------------------------------------------------------------------
// From the first page to the last without the mouse

TEST_F(KeyboardTest, NewInstallByKeyboardAlone) {
    box_watcher boxes;
    S.show_disclaimer = 1;
    open_active(PAGE_DISCLAIMER);
    press(VK_SPACE);    // agree
    press(VK_RETURN);   // Next
    ASSERT_EQ(S.page, PAGE_OPTIONS);
    EXPECT_EQ(focus_name(), "next_button");
    press(VK_TAB);      // Cancel
    press(VK_TAB);      // the disc field
    ASSERT_EQ(focus_name(), "disc_edit");
    type(disc_image());
    EXPECT_EQ(get_text(S.disc_edit), disc_image());
    const std::string install = get_text(S.folder_edit);
    press(VK_RETURN);   // Install
    ASSERT_EQ(S.page, PAGE_PROGRESS);
    ASSERT_TRUE(pump_until([] { return !S.busy; }, 120000)) << get_text(S.log);
    ASSERT_EQ(S.page, PAGE_FINISH) << get_text(S.status) << "\n" << get_text(S.log);
    EXPECT_TRUE(boxes.seen().empty());
    EXPECT_EQ(focus_name(), "next_button");
    press(VK_TAB, true);   // the launch box
    ASSERT_EQ(focus_name(), "launch_box");
    press(VK_SPACE);       // do not start the game
    EXPECT_FALSE(is_ticked(S.launch_box));
    press(VK_RETURN);      // Finish
    EXPECT_TRUE(window_gone());
    EXPECT_TRUE(path_exists(join(install, "GRIMHOLLOW.exe"))) << install;
    EXPECT_FALSE(path_exists(join(install, "game\\game-record.txt"))) << "the game was not started";
}

// Stopping a running setup and trying again without the mouse: Esc asks,
// the stopped page keeps the focus on its buttons, Shift-Tab reaches Back,
// Enter goes back to the options, and Esc closes the window.
TEST_F(KeyboardTest, StoppedSetupByKeyboardAlone) {
    setup_mode("hang");
    box_watcher boxes(IDYES);
    S.mode = MODE_REBUILD;
    open_active(PAGE_OPTIONS);
    set_text(S.disc_edit, disc_image().c_str());
    press(VK_RETURN);
    ASSERT_EQ(S.page, PAGE_PROGRESS);
    ASSERT_TRUE(pump_until([] { return has(get_text(S.log), "Checking the disc image"); }, 60000));
    press(VK_ESCAPE);
    ASSERT_TRUE(pump_until([] { return !S.busy; }, 60000));
    EXPECT_EQ(boxes.texts(), std::vector<std::string>{"Stop the setup?"});
    EXPECT_EQ(get_text(S.status), "You stopped the setup. Nothing was installed. Press Back to try again.");
    EXPECT_EQ(focus_name(), "cancel_button");
    press(VK_TAB, true);
    EXPECT_EQ(focus_name(), "back_button");
    press(VK_RETURN);
    EXPECT_EQ(S.page, PAGE_OPTIONS);
    EXPECT_EQ(get_text(S.disc_edit), disc_image()) << "the choices are kept";
    press(VK_ESCAPE);
    EXPECT_TRUE(window_gone());
}

TEST_F(KeyboardTest, UpdateAndReinstallByKeyboardAlone) {
    struct row {
        const char* what;
        const char* installed_version;
        const char* choice;
    } rows[] = {
        {"update", "0.9.0", "Update the installed copy (your saves and settings are kept)"},
        {"reinstall", "1.0.0", "Reinstall the installed copy (same version; your saves and settings are kept)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string install = install_older(r.what, r.installed_version);
        ASSERT_FALSE(HasFailure());
        pick_mode();
        ASSERT_EQ(S.mode, MODE_UPDATE);
        box_watcher boxes;
        open_active(PAGE_OPTIONS);
        EXPECT_EQ(get_text(S.update_radio), r.choice);
        EXPECT_EQ(focus_name(), "next_button");
        press(VK_RETURN);   // Update
        ASSERT_EQ(S.page, PAGE_PROGRESS);
        ASSERT_TRUE(pump_until([] { return !S.busy; }, 120000)) << get_text(S.log);
        ASSERT_EQ(S.page, PAGE_FINISH) << get_text(S.status) << "\n" << get_text(S.log);
        EXPECT_EQ(text_of(join(install, "update\\result.txt")), "ok 1.0.0\n");
        SetFocus(S.launch_box);
        press(VK_SPACE);
        press(VK_RETURN);   // Finish
        EXPECT_TRUE(window_gone());
        EXPECT_TRUE(boxes.seen().empty());
    }
}

TEST_F(KeyboardTest, UninstallByKeyboardAlone) {
    const std::string install = uninstall_target();
    open_active(PAGE_UNINSTALL, 300);
    EXPECT_EQ(focus_name(), "cancel_button");
    press(VK_TAB, true);   // Uninstall
    ASSERT_EQ(focus_name(), "next_button");
    press(VK_RETURN);
    ASSERT_EQ(S.page, PAGE_UNINSTALLED);
    EXPECT_FALSE(path_exists(join(install, "README.md")));
    EXPECT_EQ(focus_name(), "next_button");
    press(VK_RETURN);   // Close
    EXPECT_TRUE(window_gone());
}

// ---------------------------------------------------------------------------
// What assistive technology reads

struct acc_read {
    std::string name;
    long role = 0, state = 0;
    bool ok = false;
};

acc_read read_accessible(HWND c) {
    acc_read r;
    IAccessible* acc = nullptr;
    if (FAILED(AccessibleObjectFromWindow(c, static_cast<DWORD>(OBJID_CLIENT), IID_IAccessible,
                                          reinterpret_cast<void**>(&acc))) ||
        !acc)
        return r;
    VARIANT self;
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    BSTR name = nullptr;
    VARIANT role, state;
    VariantInit(&role);
    VariantInit(&state);
    r.ok = SUCCEEDED(acc->get_accName(self, &name)) && SUCCEEDED(acc->get_accRole(self, &role)) &&
           SUCCEEDED(acc->get_accState(self, &state)) && role.vt == VT_I4 && state.vt == VT_I4;
    if (name) r.name = w2u(name);
    r.role = role.lVal;
    r.state = state.lVal;
    SysFreeString(name);
    acc->Release();
    return r;
}

// State-change events of this process, counted per control.
std::map<HWND, int> g_state_events;

void CALLBACK on_win_event(HWINEVENTHOOK, DWORD event, HWND w, LONG obj, LONG child, DWORD, DWORD) {
    if (event == EVENT_OBJECT_STATECHANGE && obj == OBJID_CLIENT && child == CHILDID_SELF) g_state_events[w]++;
}

TEST_F(KeyboardTest, ProbeReadsNameRoleAndStateOfEveryBox) {
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_STATECHANGE, EVENT_OBJECT_STATECHANGE, nullptr, on_win_event,
                                         GetCurrentProcessId(), 0, WINEVENT_OUTOFCONTEXT);
    ASSERT_TRUE(hook);
    S.mode = MODE_UPDATE;
    S.installed_dir = join(scratch, "installed");
    S.installed_version = "0.9.0";
    S.cache_size = 5;
    open_active(PAGE_OPTIONS);
    set_text(S.free_files_box, "Free 5 bytes of setup files");
    set_text(S.delete_cache_box, "Also delete the build cache");
    struct row {
        const char* control;
        int page;
        const char* name;
        long role;
        bool ticked, usable;   // before the change
        WORD key;              // the change: Space, or an arrow to the partner
        const char* changed;   // the control whose tick the key changes (null: this one)
    } rows[] = {
        {"update_radio", PAGE_OPTIONS, "Update the installed copy (your saves and settings are kept)",
         ROLE_SYSTEM_RADIOBUTTON, true, true, VK_DOWN, "separate_radio"},
        {"separate_radio", PAGE_OPTIONS, "Install a separate copy:", ROLE_SYSTEM_RADIOBUTTON, true, true, VK_UP,
         "update_radio"},
        {"data_install_radio", PAGE_OPTIONS,
         "Install the game data (1.2 GB, recommended): the disc image is no longer needed", ROLE_SYSTEM_RADIOBUTTON,
         true, false, 0, nullptr},
        {"data_keep_radio", PAGE_OPTIONS, "Keep using my disc image where it is", ROLE_SYSTEM_RADIOBUTTON, false,
         false, 0, nullptr},
        {"portable_box", PAGE_OPTIONS,
         "Portable install (no shortcuts or Installed apps entry; everything stays in this folder)",
         ROLE_SYSTEM_CHECKBUTTON, false, false, 0, nullptr},
        {"start_menu_box", PAGE_OPTIONS, "Create a Start menu shortcut", ROLE_SYSTEM_CHECKBUTTON, true, false, 0,
         nullptr},
        {"desktop_box", PAGE_OPTIONS, "Create a desktop shortcut", ROLE_SYSTEM_CHECKBUTTON, false, false, 0, nullptr},
        {"update_check_box", PAGE_OPTIONS, "Automatically check for updates (the game asks GitHub once a day)",
         ROLE_SYSTEM_CHECKBUTTON, false, false, 0, nullptr},
        {"agree_box", PAGE_DISCLAIMER, "I have read this, and I own a copy of Duskmire for the Dreamcast",
         ROLE_SYSTEM_CHECKBUTTON, false, true, VK_SPACE, nullptr},
        {"free_files_box", PAGE_FINISH, "Free 5 bytes of setup files", ROLE_SYSTEM_CHECKBUTTON, false, true, VK_SPACE,
         nullptr},
        {"launch_box", PAGE_FINISH, "Launch GRIMHOLLOW", ROLE_SYSTEM_CHECKBUTTON, false, true, VK_SPACE, nullptr},
        {"delete_saves_box", PAGE_UNINSTALL,
         "Also delete my saves and settings (memory cards, quick saves, duskmire.ini and bug reports). Unticked, "
         "they stay in the folder.",
         ROLE_SYSTEM_CHECKBUTTON, false, true, VK_SPACE, nullptr},
        {"delete_cache_box", PAGE_UNINSTALL, "Also delete the build cache", ROLE_SYSTEM_CHECKBUTTON, false, true,
         VK_SPACE, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.control);
        if (S.page != r.page) show_page(r.page);
        HWND c = by_name(r.control);
        // The second option of the update group was selected by the row before.
        if (std::string(r.control) == "separate_radio") {
            ASSERT_TRUE(is_ticked(c));
        }
        SetFocus(c);
        const bool focused = GetFocus() == c;
        acc_read before = read_accessible(c);
        ASSERT_TRUE(before.ok);
        EXPECT_EQ(before.name, r.name);
        EXPECT_EQ(before.role, r.role);
        EXPECT_EQ((before.state & STATE_SYSTEM_CHECKED) != 0, r.ticked);
        EXPECT_EQ((before.state & STATE_SYSTEM_UNAVAILABLE) != 0, !r.usable);
        EXPECT_EQ((before.state & STATE_SYSTEM_FOCUSED) != 0, focused);
        EXPECT_EQ(SendMessageW(c, BM_GETCHECK, 0, 0), r.ticked ? BST_CHECKED : BST_UNCHECKED);
        if (!r.key) continue;
        HWND changed = r.changed ? by_name(r.changed) : c;
        g_state_events.clear();
        press(r.key);
        pump_for(0);
        acc_read after = read_accessible(changed);
        const bool now = r.changed ? true : !r.ticked;
        EXPECT_EQ((after.state & STATE_SYSTEM_CHECKED) != 0, now);
        EXPECT_EQ(SendMessageW(changed, BM_GETCHECK, 0, 0), now ? BST_CHECKED : BST_UNCHECKED);
        EXPECT_GE(g_state_events[changed], 1) << "a state-change event for the changed box";
        if (r.changed) {
            EXPECT_EQ(read_accessible(c).state & STATE_SYSTEM_CHECKED, 0) << "the partner is deselected";
            EXPECT_NE(after.state & STATE_SYSTEM_FOCUSED, 0) << "the selected option has the focus";
        }
    }
    // BM_SETCHECK sets the tick as on a standard box.
    SendMessageW(S.launch_box, BM_SETCHECK, BST_CHECKED, 0);
    EXPECT_TRUE(is_ticked(S.launch_box));
    SendMessageW(S.launch_box, BM_SETCHECK, BST_UNCHECKED, 0);
    EXPECT_FALSE(is_ticked(S.launch_box));
    UnhookWinEvent(hook);
    if (SUCCEEDED(com)) CoUninitialize();
}

TEST_F(KeyboardTest, PushButtonsKeepTheirRoleAndDefaultState) {
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    for (int dark : {0, 1}) {
        SCOPED_TRACE(dark ? "dark: drawn by the program" : "light");
        S.dark = dark;
        S.show_disclaimer = 1;
        open_active(PAGE_OPTIONS);
        EXPECT_EQ(GetWindowLongPtrW(S.next_button, GWL_STYLE) & BS_TYPEMASK, dark ? BS_OWNERDRAW : BS_DEFPUSHBUTTON);
        SetFocus(S.disc_edit);
        struct row {
            HWND c;
            const char* name;
            bool is_default;
        } rows[] = {{S.next_button, "Install", true},   {S.cancel_button, "Cancel", false},
                    {S.back_button, "< Back", false},   {S.browse_button, "Browse...", false},
                    {S.change_button, "Change...", false}, {S.report_button, "Save a report\xE2\x80\xA6", false},
                    {S.log_folder_button, "Open the log folder", false}};
        for (const row& r : rows) {
            acc_read a = read_accessible(r.c);
            ASSERT_TRUE(a.ok) << r.name;
            EXPECT_EQ(a.name, r.name);
            EXPECT_EQ(a.role, ROLE_SYSTEM_PUSHBUTTON) << r.name;
            EXPECT_EQ((a.state & STATE_SYSTEM_DEFAULT) != 0, r.is_default) << r.name;
        }
        // The stopped page's reason and the line that says where the log is
        // are read whole (as standard static texts: their role is the
        // system's, which Wine gives as a plain client area).
        S.stopped = 1;
        S.stopped_log = "C:\\Games\\GRIMHOLLOW\\game\\logs\\setup.log";
        set_status("Setup stopped: the fake setup failed as asked");
        show_page(PAGE_PROGRESS);
        for (HWND c : {S.status, S.log_path_text}) {
            acc_read text = read_accessible(c);
            ASSERT_TRUE(text.ok);
            EXPECT_EQ(text.name, get_text(c));
        }
        EXPECT_EQ(get_text(S.log_path_text), "The setup's log: " + S.stopped_log);
        // A disabled Next is not the default.
        show_page(PAGE_DISCLAIMER);
        SetFocus(S.agree_box);
        acc_read next = read_accessible(S.next_button);
        EXPECT_NE(next.state & STATE_SYSTEM_UNAVAILABLE, 0);
        EXPECT_EQ(next.state & STATE_SYSTEM_DEFAULT, 0);
        DestroyWindow(S.hwnd);
        pump_for(0);
    }
    if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace
