// The Installed-apps entry under HKEY_CURRENT_USER and the Start-menu and
// desktop shortcuts. Both belong to the current user; refreshing, deleting
// and removing touch them only when they point at the install in question.
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <windows.h>

#include <cwchar>

#include "fs.h"
#include "com_ptr.h"
#include "installer.h"
#include "lock.h"
#include "sha256.h"
#include "text.h"

#ifndef GRIM_PROJECT_URL
#error "GRIM_PROJECT_URL (the project page of the Installed-apps entry) must be defined by the build"
#endif

// Builds the uninstall entry as a list of named values, stores it in the current user's registry,
// reads it back, and creates, inspects and deletes two shell links. inst_reg_write takes its
// values from inst_uninstall_values; refreshing and deleting first ask inst_reg_points_to, which
// compares the stored InstallLocation with the caller's folder. Removing a shortcut makes the
// matching test on the link's target. The registry functions share the key path from inst_reg_key,
// and the shortcut functions share the folders from inst_shortcut_dirs; an environment variable
// can redirect each of the two.
const char* const INST_PROJECT_URL = GRIM_PROJECT_URL;

namespace {

constexpr const char* k_default_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\GRIMHOLLOW";
constexpr const char* k_link_name = "GRIMHOLLOW.lnk";
constexpr const char* k_description = "Play GRIMHOLLOW";
// Must be at least the number of values inst_uninstall_values produces, which is 11 with a date;
// values beyond the array's size are dropped without an error.
constexpr int k_value_slots = 16;
// The longest text value read back, in UTF-16 units without the NUL.
constexpr DWORD k_max_text_units = 4094;

// Owns an open registry key.
struct reg_key {
    HKEY h = nullptr;
    reg_key() = default;
    // A copy would close the same handle twice.
    reg_key(const reg_key&) = delete;
    reg_key& operator=(const reg_key&) = delete;
    ~reg_key() {
        if (h) RegCloseKey(h);
    }
};

// COM for this thread as a single-threaded apartment for one operation. On a
// thread of another apartment the initialisation fails, the work goes on in
// that apartment and COM is left as it was.
struct com_scope {
    HRESULT hr;
    com_scope() : hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    com_scope(const com_scope&) = delete;
    com_scope& operator=(const com_scope&) = delete;
    ~com_scope() {
        // S_FALSE, COM already initialised on this thread in the same mode, also counts as success
        // and needs its own CoUninitialize. A failed call must not be balanced, or it would undo
        // someone else's initialisation.
        if (SUCCEEDED(hr)) CoUninitialize();
    }
};

// Size in KiB, rounded up, saturated at the largest 32-bit value.
uint32_t size_kib(int64_t bytes) {
    if (bytes <= 0) return 0;
    uint64_t b = static_cast<uint64_t>(bytes);
    // 1 byte gives 1, 1024 bytes give 1 and 1025 bytes give 2.
    uint64_t kib = b / 1024 + (b % 1024 != 0 ? 1 : 0);
    // Without the clamp a size of 4 TiB, which is 2^32 KiB, would wrap to 0.
    return kib > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(kib);
}

LSTATUS set_text(HKEY k, const char* name, const std::string& text) {
    std::wstring w = u2w(text);
    // The terminating NUL is part of the stored length.
    DWORD bytes = static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t));
    return RegSetValueExW(k, u2w(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()), bytes);
}

LSTATUS set_number(HKEY k, const char* name, uint32_t number) {
    DWORD v = number;
    return RegSetValueExW(k, u2w(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

std::string known_folder(REFKNOWNFOLDERID id) {
    PWSTR p = nullptr;
    std::string out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &p)) && p) out = w2u(p);
    // The buffer belongs to the caller whether or not the call succeeded; freeing null does
    // nothing.
    CoTaskMemFree(p);
    return out;
}

// Deletes one file, retrying while another process holds it.
bool delete_file_retry(const std::string& path) {
    std::wstring w = u2w(path);
    // Up to six attempts with five pauses of 150 ms between them, so a file that stays locked
    // holds the caller for about 750 ms.
    for (int attempt = 0;; attempt++) {
        if (DeleteFileW(w.c_str())) return true;
        DWORD e = GetLastError();
        // True means that this call deleted the file, so one that is already gone gives false at
        // once.
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return false;
        // A read-only file also fails with access denied. Its attribute is cleared here, and the
        // next attempt does the deleting.
        if (e == ERROR_ACCESS_DENIED) {
            DWORD a = GetFileAttributesW(w.c_str());
            if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY))
                SetFileAttributesW(w.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
        }
        bool busy = e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION;
        if (!busy || attempt >= 5) return false;
        sleep_ms(150);
    }
}

// The icon of a shortcut into an install: the built game when it is there
// and not empty, else the shortcut's own target.
std::string shortcut_icon(const char* target, const char* workdir) {
    // inst_shortcuts_make passes the install folder as the working directory; without one, the
    // folder of the target stands in for it.
    std::string install = (workdir && *workdir) ? std::string(workdir) : path_dir(target ? target : "");
    if (!install.empty()) {
        std::string game = path_join(install, "game\\duskmire.exe");
        DWORD a = GetFileAttributesW(u2w(game).c_str());
        if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY) && file_size_u(game) > 0) return game;
    }
    return target ? target : "";
}

}  // namespace

// Fills the caller's array without touching the registry and returns how many entries are set, at
// most cap. The names point at string literals and need no freeing; the texts are owned by the
// entries.
int inst_uninstall_values(const char* install, const char* version, int64_t size, const char* date,
                          inst_regval* vals, int cap) {
    if (!vals || cap <= 0) return 0;
    const std::string dir = inst_path_norm(install);
    const bool has_date = date && *date;
    int n = 0;
    auto text = [&](const char* name, std::string value) {
        if (n >= cap) return;
        vals[n].name = name;
        // inst_reg_write stores kind 1 as REG_DWORD and any other kind as REG_SZ. Both lambdas
        // also reset the member they do not use, so a reused array keeps no stale value.
        vals[n].kind = 0;
        vals[n].text = std::move(value);
        vals[n].number = 0;
        n++;
    };
    auto number = [&](const char* name, uint32_t value) {
        if (n >= cap) return;
        vals[n].name = name;
        vals[n].kind = 1;
        vals[n].text.clear();
        vals[n].number = value;
        n++;
    };
    text("DisplayName", "GRIMHOLLOW");
    text("DisplayVersion", (version && *version) ? version : "0");
    text("Publisher", "Ferrowick");
    text("InstallLocation", dir);
    text("DisplayIcon", xprintf("%s\\game\\duskmire.exe,0", dir.c_str()));
    // The quotes keep a folder with spaces in its name together as one program path in the command
    // line.
    text("UninstallString", "\"" + dir + "\\GRIMHOLLOW.exe\" --uninstall");
    text("URLInfoAbout", INST_PROJECT_URL);
    if (has_date) text("InstallDate", date);
    // These two tell Windows to offer no Modify and no Repair for the entry, leaving only the
    // uninstall command.
    number("NoModify", 1);
    number("NoRepair", 1);
    // Windows reads EstimatedSize in KiB, not in bytes.
    number("EstimatedSize", size_kib(size));
    return n;
}

// Releases only the memory of the texts; the array itself stays with the caller.
void inst_regvals_free(inst_regval* vals, int n) {
    if (!vals) return;
    for (int i = 0; i < n; i++) {
        vals[i].text.clear();
        vals[i].text.shrink_to_fit();
    }
}

const std::string& inst_reg_key() {
    // Resolved on the first call and kept, so a later change of the environment variable has no
    // effect and writing, reading and deleting all use the same key.
    static const std::string key = env_nonempty("GRIMHOLLOW_TEST_UNINSTALL_KEY").value_or(k_default_key);
    return key;
}

int inst_reg_write(const char* install, const char* version, int64_t size) {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    std::string date = xprintf("%04u%02u%02u", unsigned{t.wYear}, unsigned{t.wMonth}, unsigned{t.wDay});

    inst_regval vals[k_value_slots];
    int n = inst_uninstall_values(install, version, size, date.c_str(), vals, k_value_slots);
    const std::string key = inst_reg_key_for(install);
    // A further copy says in its name which folder it is.
    if (key != inst_reg_key()) vals[0].text = xprintf("GRIMHOLLOW (%s)", inst_path_norm(install).c_str());

    int rc = -1;
    reg_key k;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, u2w(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, &k.h, nullptr) == ERROR_SUCCESS) {
        rc = 0;
        for (int i = 0; i < n; i++) {
            LSTATUS s = vals[i].kind == 1 ? set_number(k.h, vals[i].name, vals[i].number)
                                          : set_text(k.h, vals[i].name, vals[i].text);
            if (s != ERROR_SUCCESS) {
                rc = -1;
                break;
            }
        }
    }
    inst_regvals_free(vals, n);
    return rc;
}

std::string inst_reg_get(const char* value_name) { return inst_reg_get_at(inst_reg_key(), value_name); }

std::string inst_reg_get_at(const std::string& key, const char* value_name) {
    if (!value_name) return {};
    reg_key k;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u2w(key).c_str(), 0, KEY_QUERY_VALUE, &k.h) != ERROR_SUCCESS)
        return {};
    // One unit more than the query may fill, so that the text always ends.
    wchar_t buf[k_max_text_units + 2] = {};
    DWORD type = 0;
    DWORD bytes = (k_max_text_units + 1) * sizeof(wchar_t);
    if (RegQueryValueExW(k.h, u2w(value_name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf), &bytes) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    // A value stored without its NUL still ends here; one that fills the
    // whole buffer without one is longer than the limit.
    size_t units = wcsnlen(buf, bytes / sizeof(wchar_t));
    if (units == 0 || units > k_max_text_units) return {};
    buf[units] = 0;
    return w2u(buf);
}

namespace {

// The key's entry names this folder.
bool key_points_to(const std::string& key, const char* folder) {
    std::string where = inst_reg_get_at(key, "InstallLocation");
    return !where.empty() && folder && *folder && inst_path_eq(where.c_str(), folder);
}

}  // namespace

std::string inst_reg_copy_key(const char* install) {
    const std::string digest = sha256_hex(lock_key(inst_path_norm(install)));
    return inst_reg_key() + "-" + digest.substr(0, 8);
}

std::string inst_reg_key_for(const char* install) {
    const std::string& first = inst_reg_key();
    if (key_points_to(first, install)) return first;
    const std::string own = inst_reg_copy_key(install);
    if (key_points_to(own, install)) return own;
    // The first key is free when it is missing or names a folder that no
    // longer holds an install.
    std::string where = inst_reg_get_at(first, "InstallLocation");
    int state = where.empty() ? 0 : inst_dir_state(where);
    return state == 1 || state == 2 ? own : first;
}

int inst_reg_points_to(const char* folder) { return key_points_to(inst_reg_key_for(folder), folder) ? 1 : 0; }

int inst_reg_refresh(const char* install, const char* version) {
    const std::string key = inst_reg_key_for(install);
    if (!key_points_to(key, install)) return 0;
    reg_key k;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u2w(key).c_str(), 0, KEY_SET_VALUE, &k.h) != ERROR_SUCCESS)
        return -1;
    if (version && *version && set_text(k.h, "DisplayVersion", version) != ERROR_SUCCESS) return -1;
    uint32_t kib = size_kib(inst_dir_size(inst_path_norm(install)));
    if (set_number(k.h, "EstimatedSize", kib) != ERROR_SUCCESS) return -1;
    return 1;
}

int inst_reg_delete_if(const char* install) {
    const std::string key = inst_reg_key_for(install);
    if (!key_points_to(key, install)) return 0;
    LSTATUS s = RegDeleteTreeW(HKEY_CURRENT_USER, u2w(key).c_str());
    return s == ERROR_SUCCESS ? 1 : -1;
}

int inst_shortcut_dirs(std::string* start_menu, std::string* desktop) {
    std::string programs, desk;
    if (auto test = env_nonempty("GRIMHOLLOW_TEST_SHORTCUTS")) {
        programs = path_join(*test, "Programs");
        desk = path_join(*test, "Desktop");
    } else {
        programs = known_folder(FOLDERID_Programs);
        desk = known_folder(FOLDERID_Desktop);
    }
    // Has to come before the moves below, which empty both strings. One missing folder is enough
    // for -1, though the outputs still receive what was found.
    int rc = (!programs.empty() && !desk.empty()) ? 0 : -1;
    if (start_menu) *start_menu = std::move(programs);
    if (desktop) *desktop = std::move(desk);
    return rc;
}

int inst_shortcut_create(const char* file, const char* target, const char* workdir, const char* description) {
    if (!file || !*file || !target || !*target) return -1;
    // Declared before the interface pointers, so that they are destroyed first: releasing them
    // after CoUninitialize would call into COM when it may be gone.
    com_scope com;
    com_ptr<IShellLinkW> link;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.out())))
        return -1;
    std::wstring wtarget = u2w(target), wdir = u2w(workdir ? workdir : ""), wdesc = u2w(description ? description : "");
    // The icon is chosen once, when the link is saved. A shortcut made before the game is built
    // shows the target's icon until it is created again.
    std::wstring wicon = u2w(shortcut_icon(target, workdir));
    link->SetPath(wtarget.c_str());
    link->SetWorkingDirectory(wdir.c_str());
    link->SetIconLocation(wicon.c_str(), 0);
    link->SetDescription(wdesc.c_str());
    com_ptr<IPersistFile> pf;
    if (FAILED(link->QueryInterface(IID_IPersistFile, pf.out()))) return -1;
    return SUCCEEDED(pf->Save(u2w(file).c_str(), TRUE)) ? 0 : -1;
}

std::string inst_shortcut_target(const char* file) {
    if (!file || !*file) return {};
    com_scope com;
    com_ptr<IShellLinkW> link;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.out())))
        return {};
    com_ptr<IPersistFile> pf;
    if (FAILED(link->QueryInterface(IID_IPersistFile, pf.out()))) return {};
    if (FAILED(pf->Load(u2w(file).c_str(), STGM_READ))) return {};
    wchar_t buf[1040] = {};
    // Reads the path as stored in the link, without resolving it, so the target need not exist any
    // more and no search for it starts.
    if (FAILED(link->GetPath(buf, 1040, nullptr, SLGP_RAWPATH))) return {};
    buf[1039] = 0;
    return w2u(buf);
}

namespace {

// A further copy's shortcuts are named after its folder, so that they
// neither replace nor are taken for the first copy's.
std::string copy_link_name(const char* install) {
    return xprintf("GRIMHOLLOW (%s).lnk", path_base(inst_path_norm(install)).c_str());
}

}  // namespace

std::string inst_shortcut_name(const char* install) {
    return inst_reg_key_for(install) == inst_reg_key() ? k_link_name : copy_link_name(install);
}

int inst_shortcuts_make(const char* install, int start_menu, int desktop, inst_log_fn cb, uint64_t user) {
    if (!start_menu && !desktop) return 0;
    std::string dirs[2];
    if (inst_shortcut_dirs(&dirs[0], &dirs[1]) != 0) {
        logf_(cb, user, "warning: the Start menu or desktop folder was not found; no shortcuts");
        return -1;
    }
    const std::string dir = inst_path_norm(install);
    const std::string target = path_join(dir, "GRIMHOLLOW.exe");
    const int wanted[2] = {start_menu, desktop};
    int rc = 0;
    for (int i = 0; i < 2; i++) {
        if (!wanted[i]) continue;
        std::string file = path_join(dirs[i], inst_shortcut_name(install));
        mkdir_p(dirs[i]);
        if (inst_shortcut_create(file.c_str(), target.c_str(), dir.c_str(), k_description) == 0) {
            logf_(cb, user, "shortcut: %s", file.c_str());
        } else {
            logf_(cb, user, "warning: could not create the shortcut %s", file.c_str());
            rc = -1;
        }
    }
    return rc;
}

int inst_shortcuts_remove(const char* install, inst_log_fn cb, uint64_t user) {
    std::string dirs[2];
    if (inst_shortcut_dirs(&dirs[0], &dirs[1]) != 0) return 0;
    int removed = 0;
    const std::string names[2] = {k_link_name, copy_link_name(install)};
    for (const std::string& d : dirs) {
        for (const std::string& name : names) {
            std::string file = path_join(d, name);
            if (!path_exists(file)) continue;
            std::string target = inst_shortcut_target(file.c_str());
            if (!target.empty() && inst_path_under(target.c_str(), install)) {
                if (delete_file_retry(file)) {
                    removed++;
                    logf_(cb, user, "removed the shortcut %s", file.c_str());
                } else {
                    logf_(cb, user, "could not remove the shortcut %s", file.c_str());
                }
            } else {
                logf_(cb, user, "left the shortcut %s (it starts another copy)", file.c_str());
            }
        }
    }
    return removed;
}
