// Copies and versions: which version a folder holds and how two versions
// compare, the folder suggested for a separate copy and the refusals that
// keep an install from being overwritten unasked, the install's run lock for
// the installer, and the one installer window per install.
#include <cstdlib>
#include <cstring>

#include "fs.h"
#include "installer.h"
#include "json.h"
#include "lock.h"
#include "text.h"

namespace {

std::string version_in(const std::string& json_file) {
    auto text = read_all(json_file);
    json_doc doc = text ? json_parse(text->c_str()) : nullptr;
    const char* v = doc ? json_str(doc.get(), "version") : nullptr;
    return v ? v : "";
}

// The window property that names the install a window is for.
std::wstring window_mark_name(const std::string& folder) {
    return u2w("GRIMHOLLOW-window-" + path_base(lock_file_for(folder)));
}

}  // namespace

int inst_version_cmp(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        // One part each: its number (a missing part counts as 0), then any
        // letters after it ("1.2rc1"), compared as text.
        auto part = [](const std::string& s, size_t& k, unsigned long long& num, std::string& rest) {
            num = 0;
            while (k < s.size() && s[k] >= '0' && s[k] <= '9') num = num * 10 + static_cast<unsigned>(s[k++] - '0');
            rest.clear();
            while (k < s.size() && s[k] != '.') rest += s[k++];
            if (k < s.size()) k++;
        };
        unsigned long long x = 0, y = 0;
        std::string xr, yr;
        part(a, i, x, xr);
        part(b, j, y, yr);
        if (x != y) return x < y ? -1 : 1;
        if (xr != yr) return xr < yr ? -1 : 1;
    }
    return 0;
}

std::string inst_installed_version(const std::string& folder) {
    std::string v = version_in(path_join(path_join(folder, "game"), "build.json"));
    if (v.empty()) v = version_in(path_join(path_join(folder, "setup"), "expected.json"));
    return v;
}

std::string inst_newer_refusal(const std::string& folder, const std::string& release_version) {
    const std::string installed = inst_installed_version(folder);
    if (installed.empty() || release_version.empty() || inst_version_cmp(installed, release_version) <= 0) return {};
    return xprintf("GRIMHOLLOW %s is installed in %s, newer than this release %s: uninstall it first or choose "
                   "another folder",
                   one_line(installed).c_str(), folder.c_str(), one_line(release_version).c_str());
}

std::string inst_separate_dir(const std::string& installed) {
    const std::string dir = inst_path_norm(installed.c_str());
    const std::string parent = path_dir(dir), name = path_base(dir);
    if (parent.empty() || name.empty()) return {};
    for (int n = 2; n < 1000; n++) {
        std::string candidate = path_join(parent, xprintf("%s %d", name.c_str(), n));
        if (inst_dir_state(candidate) == 0) return candidate;
    }
    return {};
}

const char* inst_separate_refusal(const std::string& folder, const std::string& installed) {
    int state = inst_dir_state(folder);
    if (state != 1 && state != 2) return nullptr;
    if (inst_path_eq(inst_path_final(folder.c_str()).c_str(), inst_path_final(installed.c_str()).c_str()))
        return "That folder holds the installed copy: to update it, choose the option above; otherwise choose "
               "another folder for the separate copy.";
    return "That folder holds another install of GRIMHOLLOW: choose another folder for the separate copy.";
}

int inst_lock_install(const std::string& folder, run_lock* lock, void (*say)(const char* line),
                      const std::atomic<int>* cancel) {
    std::string error;
    if (lock_wait(folder, lock, say, &error, cancel) == 0) return 0;
    if (say) say(("error: " + error).c_str());
    return -1;
}

int inst_front_other_window(const std::string& folder) {
    struct search {
        std::wstring mark;
        HWND found = nullptr;
    } s{window_mark_name(folder)};
    EnumWindows(
        [](HWND w, LPARAM lp) -> BOOL {
            auto* s = reinterpret_cast<search*>(lp);
            wchar_t cls[64] = {};
            GetClassNameW(w, cls, 64);
            if (wcscmp(cls, L"GrimhollowSetup") != 0 || !GetPropW(w, s->mark.c_str())) return TRUE;
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            if (pid == GetCurrentProcessId() && w == S.hwnd) return TRUE;
            s->found = w;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&s));
    if (!s.found) return 0;
    if (IsIconic(s.found)) ShowWindow(s.found, SW_RESTORE);
    SetForegroundWindow(s.found);
    return 1;
}

void inst_mark_window(HWND w, const std::string& folder) {
    SetPropW(w, window_mark_name(folder).c_str(), reinterpret_cast<HANDLE>(1));
}

int inst_lock_for_mode(const std::string& folder, run_lock* lock, int headless) {
    if (headless) return inst_lock_install(folder, lock, [](const char* line) { hprintf("%s\n", line); });
    std::string error;
    auto box = [](const char* text) { MessageBoxW(nullptr, u2w(text).c_str(), L"GRIMHOLLOW", MB_OK | MB_ICONINFORMATION); };
    if (lock_wait(folder, lock, box, &error) == 0) return 0;
    MessageBoxW(nullptr, u2w(error).c_str(), L"GRIMHOLLOW", MB_OK | MB_ICONERROR);
    return -1;
}
