// Shared pieces of the installer's tests: release and install folders made
// from the built GRIMHOLLOW.exe and the setup stand-in, and runs of
// GRIMHOLLOW.exe as a child process with its output captured.
#pragma once
#include <windows.h>
#include <winioctl.h>

#include <cstring>

#include <cstdio>
#include <string>
#include <vector>

#include "child.h"
#include "fs.h"
#include "grimtest.h"
#include "sha256.h"
#include "text.h"

namespace insttest {

inline std::string join(const std::string& a, const std::string& b) { return path_join(a, b); }

inline void put(const std::string& path, const std::string& text) {
    mkdir_p(path_dir(path));
    ASSERT_EQ(write_all(path, text), 0) << path;
}

inline std::string text_of(const std::string& path) { return read_all(path).value_or(""); }

// A colour as #RRGGBB, for readable failures.
inline std::string hexs(COLORREF c) {
    char b[16];
    std::snprintf(b, sizeof b, "#%02X%02X%02X", GetRValue(c), GetGValue(c), GetBValue(c));
    return b;
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// setup\release-files.txt of a release folder, as the release makers write
// it: each file below `dir` (the list itself left out) with its SHA-256 and
// size.
inline void list_release_files(const std::string& dir, const std::string& rel, std::string* text) {
    std::vector<dir_entry> entries;
    list_dir(rel.empty() ? dir : join(dir, rel), entries);
    for (const dir_entry& e : entries) {
        const std::string r = rel.empty() ? e.name : rel + "\\" + e.name;
        if (e.is_link || ascii_ieq(r, "setup\\release-files.txt")) continue;
        if (e.is_dir) {
            list_release_files(dir, r, text);
            continue;
        }
        const std::string data = read_all(join(dir, r)).value_or("");
        std::string shown = r;
        for (char& c : shown)
            if (c == '\\') c = '/';
        *text += sha256_hex(data) + " " + std::to_string(data.size()) + " " + shown + "\n";
    }
}

inline void write_release_list(const std::string& dir) {
    std::string text = "# GRIMHOLLOW release files: SHA-256, size in bytes, path below the release folder\n";
    list_release_files(dir, "", &text);
    ASSERT_EQ(write_all(join(dir, "setup\\release-files.txt"), text), 0);
}

// A release folder as unpacked: GRIMHOLLOW.exe, the setup stand-in (with
// the stand-in game beside it), expected.json, the package list, the
// documents and the list of the release's files.
inline void make_release(const std::string& dir, const std::string& version, const std::string& extra_json = "") {
    mkdir_p(join(dir, "setup"));
    ASSERT_EQ(copy_file_u(grimtest::host_path(GRIM_INSTALLER_EXE), join(dir, "GRIMHOLLOW.exe")), 0);
    ASSERT_EQ(copy_file_u(grimtest::helper_exe("setup"), join(join(dir, "setup"), "grimhollow-setup.exe")), 0);
    ASSERT_EQ(copy_file_u(grimtest::helper_exe("game"), join(join(dir, "setup"), "fake-game.exe")), 0);
    put(join(join(dir, "setup"), "expected.json"),
        "{\"version\": \"" + version + "\"" + extra_json + ", \"toolchain\": {\"id\": \"llvm-mingw-test\"}}\n");
    put(join(join(dir, "setup"), "package-files.txt"), "# release files\r\nGRIMHOLLOW.exe\r\nsetup\r\nREADME.md\r\n");
    put(join(dir, "README.md"), "# GRIMHOLLOW\n");
    put(join(dir, "DISCLAIMER.md"), "## Before you install\n\nRead this.\n");
    write_release_list(dir);
}

// A disc image file that exists (the installer checks that before it copies
// anything; the setup stand-in reads none), one per test program.
inline const std::string& disc_image() {
    static const std::string path = [] {
        std::string p = join(grimtest::scratch_dir("images"), "duskmire.gdi");
        write_all(p, "not read by the stand-in");
        return p;
    }();
    return path;
}

struct run_result {
    int code = -1;
    std::string out;
};

// Starts a program with the arguments, extra "NAME=value" environment
// entries and a working folder ("": this one's); both output streams
// captured. 0, or -1 when it could not be started.
inline int start(child_proc* p, const std::string& exe, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const std::string& cwd) {
    strbuf cmd;
    arg_add(&cmd, exe.c_str());
    for (const std::string& a : args) arg_add(&cmd, a.c_str());
    std::string block;
    for (const std::string& e : env) block += e + '\0';
    block += '\0';
    return child_start(p, cmd.c_str(), cwd.empty() ? nullptr : cwd.c_str(), env.empty() ? nullptr : block.data(),
                       nullptr, CHILD_ENV_KEEP, nullptr, 1);
}

// Runs a program as start() does and waits for it.
inline run_result run(const std::string& exe, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}, const std::string& cwd = "",
                      unsigned timeout_ms = 300000) {
    run_result r;
    child_proc p;
    if (start(&p, exe, args, env, cwd) != 0) return r;
    r.out = child_read_all(&p);
    if (child_wait(&p, timeout_ms, &r.code) != 0) {
        child_kill(&p);
        r.code = -2;
    }
    return r;
}

// A text value of a key under HKEY_CURRENT_USER; "" when missing.
inline std::string reg_text(const std::string& key, const char* value) {
    wchar_t buf[2048];
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_CURRENT_USER, u2w(key).c_str(), u2w(value).c_str(), RRF_RT_REG_SZ, nullptr, buf, &size) !=
        ERROR_SUCCESS)
        return "";
    return w2u(buf);
}

// Removes a test's key under HKEY_CURRENT_USER with all below it. A removal
// that fails (other than for a key that is already gone) fails the test that
// made the key, rather than a later one that finds the registry not as it
// should be.
inline void drop_key(const std::string& key) {
    const LSTATUS rc = RegDeleteTreeW(HKEY_CURRENT_USER, u2w(key).c_str());
    EXPECT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND)
        << "cannot remove HKCU\\" << key << " (error " << rc << ")";
}

// Waits up to `ms` for a file to appear.
inline bool wait_for_file(const std::string& path, unsigned ms) {
    for (unsigned t = 0; t < ms; t += 100) {
        if (path_exists(path)) return true;
        sleep_ms(100);
    }
    return path_exists(path);
}

// The 8.3 short form of an existing path; the path itself when the file
// system gives it none.
inline std::string short_path(const std::string& path) {
    wchar_t buf[32768];
    DWORD n = GetShortPathNameW(u2w(path).c_str(), buf, 32768);
    return n > 0 && n < 32768 ? w2u(buf) : path;
}

// Symbolic links to folders, removed again at the end (a link left in the
// scratch area would trip up later runs). Wine's CreateSymbolicLinkW reports
// success without making a link, and Wine can neither make nor remove one
// through Windows calls; but it shows a Unix link to a folder as a reparse
// point, and a Unix program it is asked to start does run (it cannot be
// waited for). So under Wine the links are made and removed with ln and rm.
struct dir_links {
    std::vector<std::string> made;

    static std::string unix_path(std::string p) {
        if (p.size() < 2 || p[1] != ':' || (p[0] != 'Z' && p[0] != 'z')) return "";
        p.erase(0, 2);
        for (char& ch : p)
            if (ch == '\\') ch = '/';
        return p;
    }
    // For a Unix program Wine's CreateProcessW reports success without
    // filling in PROCESS_INFORMATION: what it holds afterwards is whatever
    // its own stack held, which may name a live handle of this process (its
    // cached registry key, say). So nothing of it is closed here; a Windows
    // program (the file starts with "MZ") never comes this way.
    static bool run_unix(const char* exe, const std::string& args) {
        if (!path_exists(exe) || read_all(exe).value_or("").rfind("MZ", 0) == 0) return false;
        std::wstring cmd = u2w(args);
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        return CreateProcessW(u2w(exe).c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) !=
               FALSE;
    }
    bool make(const std::string& link, const std::string& target) {
        const DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
        CreateSymbolicLinkW(u2w(link).c_str(), u2w(target).c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | unprivileged);
        std::string ul = unix_path(link), ut = unix_path(target);
        if (!path_is_link(link) && !ul.empty() && !ut.empty() &&
            run_unix("Z:\\bin\\ln", "ln -sfn \"" + ut + "\" \"" + ul + "\""))
            for (int i = 0; i < 50 && !path_is_link(link); i++) sleep_ms(100);
        if (!path_is_link(link)) return false;
        made.push_back(link);
        return true;
    }
    // (Wine's RemoveDirectoryW on a link to an empty folder removes that
    // folder and keeps the link: under Wine rm goes first.)
    void remove_all() {
        for (const std::string& l : made) {
            std::string ul = unix_path(l);
            if (path_is_link(l) && !ul.empty() && run_unix("Z:\\bin\\rm", "rm -f \"" + ul + "\""))
                for (int i = 0; i < 50 && path_is_link(l); i++) sleep_ms(100);
            if (path_is_link(l)) RemoveDirectoryW(u2w(l).c_str());
        }
        made.clear();
    }
    ~dir_links() { remove_all(); }
};

// True when running under Wine.
inline bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// A drive letter mapped to a folder for the life of the object: with the
// system's own device mapping (what "subst" does) where the letter then shows
// the folder, else, under Wine, through Wine's mount manager, which also
// makes network drives. The first free letter of `letters` is taken (callers
// that may run at the same time pass different letters): one that leads to
// no drive. (Wine's mount manager removes a drive's folder but keeps its
// letter in the system's list until the Wine server ends, and the server
// now lasts a whole test run and more: by that list alone, every letter
// would be taken after a few runs.) letter is 0 when no drive could be made.
class mapped_drive {
public:
    mapped_drive(const std::string& folder, const char* letters, bool network = false) {
        for (const char* l = letters; *l && !letter; l++)
            if (GetDriveTypeW((std::wstring(1, static_cast<wchar_t>(*l)) + L":\\").c_str()) == DRIVE_NO_ROOT_DIR)
                letter = *l;
        if (!letter) return;
        if (!network && subst(folder)) return;
        if (!under_wine() || !wine_define(folder, network ? DRIVE_REMOTE : DRIVE_FIXED)) letter = 0;
    }
    ~mapped_drive() {
        if (!letter) return;
        if (by_subst)
            DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_RAW_TARGET_PATH, device().c_str(), target.c_str());
        else
            wine_define("", 0);
    }
    mapped_drive(const mapped_drive&) = delete;
    mapped_drive& operator=(const mapped_drive&) = delete;

    // "X:\" + rel
    std::string path(const std::string& rel = "") const { return std::string(1, letter) + ":\\" + rel; }

    char letter = 0;

private:
    std::wstring device() const { return {static_cast<wchar_t>(letter), L':'}; }

    bool subst(const std::string& folder) {
        target = L"\\??\\" + u2w(folder);
        if (!DefineDosDeviceW(DDD_RAW_TARGET_PATH, device().c_str(), target.c_str())) return false;
        // Wine keeps such a mapping in its object namespace only: its files
        // do not show through the letter.
        const std::string probe = "grimtest-probe.txt";
        put(join(folder, probe), "probe");
        by_subst = path_exists(path(probe));
        DeleteFileW(u2w(join(folder, probe)).c_str());
        if (!by_subst) DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_RAW_TARGET_PATH, device().c_str(), target.c_str());
        return by_subst;
    }

    // Wine's mount manager request that defines a drive letter (type 0 and
    // no folder remove it): this header, then the Unix folder's path.
    struct wine_drive_request {
        ULONG size, type, fs_type;
        DWORD serial;
        ULONGLONG unix_dev;
        WCHAR letter;
        USHORT mount_point_offset, device_offset, label_offset;
    };
    bool wine_define(const std::string& folder, ULONG type) {
        std::string unix_folder;
        if (!folder.empty()) {
            using to_unix_fn = char*(__cdecl*)(const wchar_t*);
            auto to_unix = reinterpret_cast<to_unix_fn>(
                reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
            char* u = to_unix ? to_unix(u2w(folder).c_str()) : nullptr;
            if (!u) return false;
            unix_folder = u;
            HeapFree(GetProcessHeap(), 0, u);
        }
        std::vector<char> req(sizeof(wine_drive_request) + unix_folder.size() + 1, 0);
        auto* r = reinterpret_cast<wine_drive_request*>(req.data());
        r->size = static_cast<ULONG>(req.size());
        r->type = type;
        r->letter = static_cast<WCHAR>(letter - 'A' + 'a');
        if (!unix_folder.empty()) {
            r->mount_point_offset = sizeof(wine_drive_request);
            memcpy(req.data() + sizeof(wine_drive_request), unix_folder.c_str(), unix_folder.size());
        }
        HANDLE mm = CreateFileW(L"\\\\.\\MountPointManager", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (mm == INVALID_HANDLE_VALUE) return false;
        const DWORD define_unix_drive = CTL_CODE(0x6D, 32, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
        DWORD got = 0;
        const BOOL ok = DeviceIoControl(mm, define_unix_drive, req.data(), static_cast<DWORD>(req.size()), nullptr, 0,
                                        &got, nullptr);
        CloseHandle(mm);
        return ok && (type == 0 || GetDriveTypeW(u2w(path()).c_str()) == type);
    }

    bool by_subst = false;
    std::wstring target;
};

// The spelling of a local path through this computer's admin share of its
// drive: \\localhost\C$\rest for C:\rest.
inline std::string admin_share_path(const std::string& local) {
    return "\\\\localhost\\" + local.substr(0, 1) + "$" + local.substr(2);
}

}  // namespace insttest
