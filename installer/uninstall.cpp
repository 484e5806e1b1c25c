// The uninstaller (--uninstall): checks that the folder is an install of
// this product, hands the work to a temporary copy of the program when it
// runs from inside the install, removes the install's files, shortcuts,
// Installed-apps entry and, on request, this release's share of the build
// cache, and reports what it did. The temporary copy removes itself once it
// has ended.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "directions.h"
#include "fs.h"
#include "installer.h"
#include "lock.h"
#include "json.h"
#include "text.h"

uninstall_state UN;

namespace {

constexpr const char* k_copy_prefix = "GRIMHOLLOW-uninstall-";

void un_log(uint64_t, const char* msg) {
    if (UN.headless && msg) hprintf("%s\n", msg);
}

int message_box(const std::string& text, UINT icon) {
    return MessageBoxW(nullptr, u2w(text).c_str(), L"GRIMHOLLOW", MB_OK | icon);
}

std::wstring module_path() {
    std::wstring p(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, p.data(), static_cast<DWORD>(p.size()));
        if (n == 0) return L"";
        if (n < p.size()) {
            p.resize(n);
            return p;
        }
        p.resize(p.size() * 2);
    }
}

std::wstring temp_folder() {
    wchar_t buf[262];
    DWORD n = GetTempPathW(262, buf);
    if (n == 0 || n > 261) return L"";
    return std::wstring(buf, n);
}

// The install record: the manifest the install wrote, a plain file. An
// Installed-apps entry or a build record alone names a folder, but does not
// say what in it is GRIMHOLLOW's.
bool is_install(const std::string& folder) {
    const std::string manifest = path_join(folder, ".grimhollow-install");
    return path_exists(manifest) && !path_is_dir(manifest) && inst_link_kind(manifest) == 0;
}

// The running program is a hand-over copy: it runs from a folder that a
// hand-over made in the temporary folder.
bool running_as_copy() {
    std::string folder_name = path_base(path_dir(w2u(module_path())));
    size_t prefix = strlen(k_copy_prefix);
    return folder_name.size() >= prefix && ascii_ieq(std::string_view(folder_name).substr(0, prefix), k_copy_prefix);
}

// Inside the install as written or as the file system resolves both.
bool inside(const std::string& path, const std::string& install) {
    return inst_path_under(path.c_str(), install.c_str()) ||
           inst_path_under(inst_path_final(path.c_str()).c_str(), inst_path_final(install.c_str()).c_str());
}

// Characters a name may have to appear in the self-removal command: none
// that the shell gives a meaning (%, &, ^, !, parentheses, quotes).
bool plain_name(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.'))
            return false;
    return true;
}

// A temporary copy cannot be deleted while it runs: a shell started
// without a window waits about two seconds, then deletes the copy and its
// folder. The shell runs in the folder that holds the copy's folder and is
// given the two names relative to it, so that no part of the user's paths
// (which may hold %, &, ^ or parentheses, all of which the shell would act
// on, even inside quotes for %) ever appears in its command.
void remove_copy_later(const std::string& exe) {
    std::string dir = path_dir(exe);
    std::string folder_name = path_base(dir);
    std::string exe_name = path_base(exe);
    std::string parent = path_dir(dir);
    if (parent.empty() || !plain_name(folder_name) || !plain_name(exe_name)) return;
    if (parent.size() == 2 && parent[1] == ':') parent += '\\';
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    const std::string shell = w2u(system) + "\\cmd.exe";
    std::string cmd = xprintf("\"%s\" /d /c ping -n 3 127.0.0.1 >nul & del /f /q \"%s\\%s\" & rmdir \"%s\"",
                              shell.c_str(), folder_name.c_str(), exe_name.c_str(), folder_name.c_str());
    inst_start_outside_job(shell, cmd, parent, CREATE_NO_WINDOW, false);
}

// Why the hand-over cannot go ahead, or empty when it can.
enum class handover_fault { none, no_copy, temp_inside, blocked };

// Why the copy could not be started, when security software stopped it: the
// player's text of blocked_text (empty otherwise).
std::string g_copy_blocked;

// Starts the copy: without handles of this process (the window form, which
// ends at once), or, headless, with its output on a pipe that this process
// reads (see hand_over).
int start_copy(const std::wstring& copy, const std::wstring& dir, const std::string& cmd, bool capture,
               child_proc* out) {
    if (capture) {
        if (child_start_nojob(out, cmd.c_str(), w2u(dir).c_str()) == 0) return 0;
        g_copy_blocked = blocked_text(w2u(copy), static_cast<long>(child_start_code()));
        return -1;
    }
    // No handles of this process reach the copy, the standard ones
    // included: whoever reads this process's output sees it end here.
    if (unsigned long err = inst_start_outside_job(w2u(copy), cmd, w2u(dir), 0, true)) {
        g_copy_blocked = blocked_text(w2u(copy), static_cast<long>(err));
        return -1;
    }
    if (out) out->process = nullptr;
    return 0;
}

void relay_line(const char* line) { hprintf("%s\n", line); }

// Copies the running program into the temporary folder and starts the copy
// on the same uninstall. The window form returns at once (the copy waits
// for this process to end). The headless form waits for the copy, passes
// its lines on and returns its exit code in *code: so that the copy can
// remove the install's program meanwhile, the running program is moved out
// of the install (a running program may be renamed, not deleted) and the
// copy is started from that moved file; where it cannot be moved (another
// drive) it is copied, and the uninstall then reports the program it could
// not remove. 0 when the copy ran.
int hand_over(const uninstall_options& o, const std::string& folder, handover_fault* fault, int* code) {
    *fault = handover_fault::no_copy;
    std::wstring tmp = temp_folder();
    std::wstring self = module_path();
    if (tmp.empty() || self.empty()) return -1;
    // The copy must not be inside what it removes (a temporary folder in the
    // install would make every copy hand over again).
    if (inside(w2u(tmp), folder)) {
        *fault = handover_fault::temp_inside;
        return -1;
    }
    unsigned long pid = GetCurrentProcessId();
    std::wstring dir = tmp + u2w(xprintf("%s%lu", k_copy_prefix, pid));
    if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return -1;
    if (inside(w2u(dir), folder)) {
        RemoveDirectoryW(dir.c_str());
        *fault = handover_fault::temp_inside;
        return -1;
    }
    std::wstring copy = dir + L"\\GRIMHOLLOW.exe";
    const bool moved = o.headless && MoveFileExW(self.c_str(), copy.c_str(), 0);
    if (!moved && !CopyFileW(self.c_str(), copy.c_str(), FALSE)) return -1;

    strbuf cmd;
    arg_add(&cmd, w2u(copy).c_str());
    for (const char* a : {"--uninstall", "--root"}) arg_add(&cmd, a);
    arg_add(&cmd, folder.c_str());
    arg_add(&cmd, "--wait-pid");
    arg_add(&cmd, std::to_string(pid).c_str());
    for (size_t i = 0; i < o.args.size(); i++) {
        const std::string& a = o.args[i];
        if (a == "--uninstall") continue;
        if (a == "--root" || a == "--wait-pid") {
            i++;   // and its value
            continue;
        }
        arg_add(&cmd, a.c_str());
    }
    child_proc child;
    if (start_copy(copy, dir, cmd.c_str(), o.headless != 0, &child) != 0) {
        if (!g_copy_blocked.empty()) *fault = handover_fault::blocked;
        if (moved)
            MoveFileExW(copy.c_str(), self.c_str(), 0);
        else
            DeleteFileW(copy.c_str());
        RemoveDirectoryW(dir.c_str());
        return -1;
    }
    *fault = handover_fault::none;
    if (!o.headless) return 0;
    // Waiting here must not hold the install: not its program (moved out
    // above) and not as the working folder.
    SetCurrentDirectoryW(tmp.c_str());
    hprintf("uninstall continues in pid %d\n", child_pid(&child));
    pump(&child, relay_line);
    if (child_wait(&child, CHILD_INFINITE, code) != 0) *code = 1;
    child_close(&child);
    // The copy has ended; this process ends next, and the copy goes after.
    remove_copy_later(w2u(copy));
    return 0;
}


}  // namespace

void do_uninstall() {
    inst_remove_files(UN.root, UN.keep_saves, un_log, 0, &UN.counts);
    // A headless hand-over moved the install's program out; when the
    // uninstall must run again, it comes back.
    const std::string program = path_join(UN.root, "GRIMHOLLOW.exe");
    if (UN.counts.failed > 0 && running_as_copy() && !path_exists(program) &&
        CopyFileW(module_path().c_str(), u2w(program).c_str(), TRUE))
        un_log(0, "kept GRIMHOLLOW.exe, so the uninstall can run again");
    if (UN.counts.failed > 0) {
        un_log(0, "kept the shortcuts and the Installed apps entry (some files could not be removed)");
    } else {
        UN.shortcuts_removed = inst_shortcuts_remove(UN.root.c_str(), un_log, 0);
        UN.entry_removed = inst_reg_delete_if(UN.root.c_str());
        if (UN.entry_removed == 1) un_log(0, "removed GRIMHOLLOW from Installed apps");
    }
    UN.cache_result = 0;
    if (!UN.delete_cache || !path_is_dir(S.cache_dir)) return;
    const char* protect[] = {UN.root.c_str()};
    if (const char* refusal = cc_refusal_env(S.cache_dir.c_str(), protect, 1)) {
        un_log(0, refusal);
        UN.cache_result = -1;
        return;
    }
    auto lad = env_nonempty("LOCALAPPDATA");
    int ours = cc_root_is_ours(S.cache_dir.c_str(), lad ? lad->c_str() : nullptr, nullptr, 0);
    // Never under a setup that builds in the cache.
    run_lock cache_lock;
    std::string busy;
    if (lock_wait(S.cache_dir, &cache_lock, [](const char* t) { un_log(0, t); }, &busy) != 0) {
        un_log(0, busy.c_str());
        UN.cache_result = -1;
        return;
    }
    UN.cache_result = cc_clear(S.cache_dir.c_str(), UN.toolchain_id.c_str(), ours, un_log, 0, &UN.cache_stats);
}

std::string un_summary() {
    const char* root = UN.root.c_str();
    std::string s;
    if (UN.counts.failed > 0)
        s = xprintf("Some files could not be removed (%d): is GRIMHOLLOW still running? Close it and uninstall again, "
                    "or delete the folder yourself:\r\n%s\r\n",
                    UN.counts.failed, root);
    else if (UN.counts.folder_removed)
        s = xprintf("GRIMHOLLOW was removed from this computer (%s).\r\n", root);
    else if (UN.keep_saves && UN.counts.kept > 0)
        s = xprintf("GRIMHOLLOW was removed. Your saves and settings are kept in:\r\n%s\\game\r\n(duskmire.ini, saves\\ "
                    "with the memory cards and quick saves, and bugreports\\). Install GRIMHOLLOW into the same folder "
                    "to use them again, or delete the folder.\r\n",
                    root);
    else
        s = xprintf("GRIMHOLLOW was removed. Files that are not GRIMHOLLOW's were left in %s.\r\n", root);
    if (!UN.counts.unsure.empty()) {
        std::string list;
        for (const std::string& n : UN.counts.unsure) list += (list.empty() ? "" : ", ") + n;
        s += xprintf("Kept in %s, because GRIMHOLLOW cannot be sure they are its own: %s. Delete them yourself "
                     "if you do not need them.\r\n",
                     root, list.c_str());
    }
    if (UN.delete_cache) {
        char size[64];
        cc_format_size(UN.cache_stats.freed, size, sizeof size);
        s += xprintf("\r\nThe build cache: %s freed%s.", size, UN.cache_result != 0 ? " (some files were left)" : "");
    }
    return s;
}

// A copy that a headless starter waits for: the starter removes it once it
// has ended (see hand_over).
bool g_waited_on = false;

void un_remove_self() {
    if (!running_as_copy() || g_waited_on) return;
    remove_copy_later(w2u(module_path()));
}

namespace {

// A folder that is not an install, or one that a launcher manages, is left
// alone with a word to the player; the temporary copy still removes itself.
int refuse_folder(const uninstall_options& o, const std::string& folder, bool install,
                  const std::string& protected_why = {}) {
    if (!protected_why.empty()) {
        if (o.headless)
            hprintf("uninstall: GRIMHOLLOW never removes files from %s (%s); nothing was removed\n", folder.c_str(),
                    protected_why.c_str());
        else
            message_box(xprintf("GRIMHOLLOW never removes files from this folder (%s); nothing was removed.",
                                protected_why.c_str()),
                        MB_ICONINFORMATION);
    } else if (!install) {
        if (o.headless)
            hprintf("uninstall: %s is not a GRIMHOLLOW folder\n", folder.c_str());
        else
            message_box("This folder does not hold GRIMHOLLOW; nothing was removed.", MB_ICONINFORMATION);
    } else {
        if (o.headless)
            hprintf("uninstall: this copy is managed by a launcher; remove it there\n");
        else
            message_box("A launcher (Hearthdock) installed this copy: remove it in the launcher.", MB_ICONINFORMATION);
    }
    un_remove_self();
    return 2;
}

// The program inside the install cannot remove itself: a copy in the
// temporary folder carries the uninstall on. A copy never hands over again.
int hand_over_or_fail(const uninstall_options& o, const std::string& folder) {
    if (running_as_copy()) {
        if (o.headless)
            hprintf("uninstall: this copy of GRIMHOLLOW.exe runs inside %s itself; nothing was removed\n",
                    folder.c_str());
        else
            message_box("The uninstall cannot run from inside the folder it removes; nothing was removed.",
                        MB_ICONERROR);
        return 1;
    }
    handover_fault fault = handover_fault::none;
    int code = 0;
    if (hand_over(o, folder, &fault, &code) == 0) return code;
    if (fault == handover_fault::temp_inside) {
        if (o.headless)
            hprintf("uninstall: the temporary folder lies inside %s; set TEMP to a folder outside it, then try "
                    "again\n",
                    folder.c_str());
        else
            message_box("The uninstall could not start: the temporary folder lies inside the folder to remove. Set "
                        "TEMP to a folder outside it, then try again.",
                        MB_ICONERROR);
        return 1;
    }
    if (fault == handover_fault::blocked) {
        if (o.headless)
            hprintf("uninstall: %s\n", g_copy_blocked.c_str());
        else
            message_box(g_copy_blocked.c_str(), MB_ICONERROR);
        return 1;
    }
    if (o.headless)
        hprintf("uninstall: cannot copy GRIMHOLLOW.exe to the temporary folder\n");
    else
        message_box("The uninstall could not start (the temporary folder is not writable).", MB_ICONERROR);
    return 1;
}

// The copy waits (up to 30 s) for the program that started it to end. A
// headless starter waits for the copy instead (see hand_over).
void wait_for_starter(const uninstall_options& o) {
    if (!o.wait_pid || o.headless) return;
    if (HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(o.wait_pid))) {
        WaitForSingleObject(h, 30000);
        CloseHandle(h);
    }
}

int uninstall_headless(const uninstall_options& o) {
    if (game_running(UN.root)) {
        hprintf("uninstall: GRIMHOLLOW is running; close it first\n");
        return 3;
    }
    UN.keep_saves = !o.delete_saves;
    UN.delete_cache = S.cache_size > 0 && !o.keep_cache;
    do_uninstall();
    // The summary line by line, its own line breaks kept.
    const std::string summary = un_summary();
    size_t start = 0;
    for (size_t crlf; (crlf = summary.find("\r\n", start)) != std::string::npos; start = crlf + 2)
        hprintf("%s\r\n", summary.substr(start, crlf - start).c_str());
    hprintf("%s\n", summary.c_str() + start);
    hprintf("uninstall: removed %d, kept %d, left %d, failed %d; folder %s; Installed apps entry %s; "
            "shortcuts removed %d\n",
            UN.counts.removed, UN.counts.kept, UN.counts.left, UN.counts.failed,
            UN.counts.folder_removed ? "removed" : "kept", UN.entry_removed == 1 ? "removed" : "none",
            UN.shortcuts_removed);
    return UN.counts.failed > 0 ? 1 : 0;
}

void uninstall_window(const std::string& folder) {
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    create_window(L"Uninstall GRIMHOLLOW", 300);
    if (S.hwnd) {
        set_text(S.summary_text, xprintf("This removes GRIMHOLLOW from this computer: the game in the folder below, "
                                         "its shortcuts and its entry in Installed apps.\r\n\r\n%s",
                                         folder.c_str())
                                     .c_str());
        if (S.cache_size > 0) {
            char size[64];
            cc_format_size(S.cache_size, size, sizeof size);
            set_text(S.delete_cache_box,
                     xprintf("Also delete the build cache (%s in %s: the compiler and build files setup downloaded "
                             "and made)",
                             size, S.cache_dir.c_str())
                         .c_str());
            set_ticked(S.delete_cache_box, 1);
        }
        set_ticked(S.delete_saves_box, 0);
        show_page(PAGE_UNINSTALL);
        ShowWindow(S.hwnd, SW_SHOW);
        UpdateWindow(S.hwnd);
        SetFocus(S.cancel_button);
        run_message_loop();
    }
    ui_theme_free(&S.theme);
    if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace

int uninstall_main(const uninstall_options& o) {
    S.dark = ui_system_dark();
    std::string folder = inst_path_norm((o.root.empty() ? S.package_dir : o.root).c_str());
    // The user's own places are never an install, whatever a record says.
    g_waited_on = o.headless && o.wait_pid && running_as_copy();
    if (inst_path_is_root(folder.c_str())) return refuse_folder(o, folder, false);
    const std::string why = inst_protected_place(folder.c_str());
    if (!why.empty()) return refuse_folder(o, folder, false, why);
    bool install = is_install(folder);
    bool managed = env_nonempty("HEARTHDOCK_DATA") || build_is_launchers(path_join(folder, "game"));
    if (!install || managed) return refuse_folder(o, folder, install);
    if (inside(S.package_dir, folder)) return hand_over_or_fail(o, folder);
    wait_for_starter(o);
    // Never while another run installs, updates or uninstalls this folder.
    run_lock lock;
    if (inst_lock_for_mode(folder, &lock, o.headless) != 0) return 1;

    UN = uninstall_state{};
    UN.root = folder;
    UN.toolchain_id = toolchain_id_at(folder);
    UN.headless = o.headless;
    S.cache_size = cc_size(S.cache_dir.c_str(), UN.toolchain_id.c_str());

    int code = 0;
    if (o.headless)
        code = uninstall_headless(o);
    else
        uninstall_window(folder);
    UN = uninstall_state{};
    un_remove_self();
    return code;
}
