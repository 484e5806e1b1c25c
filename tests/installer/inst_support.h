// Shared pieces of the installer's tests: release and install folders made
// from the built GRIMHOLLOW.exe and the setup stand-in, and runs of
// GRIMHOLLOW.exe as a child process with its output captured.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "child.h"
#include "fs.h"
#include "grimtest.h"
#include "text.h"

namespace insttest {

inline std::string join(const std::string& a, const std::string& b) { return path_join(a, b); }

inline void put(const std::string& path, const std::string& text) {
    mkdir_p(path_dir(path));
    ASSERT_EQ(write_all(path, text), 0) << path;
}

inline std::string text_of(const std::string& path) { return read_all(path).value_or(""); }

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A release folder as unpacked: GRIMHOLLOW.exe, the setup stand-in (with
// the stand-in game beside it), expected.json, the package list and the
// documents.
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
}

struct run_result {
    int code = -1;
    std::string out;
};

// Runs a program with the arguments, extra "NAME=value" environment entries
// and a working folder; both output streams captured.
inline run_result run(const std::string& exe, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}, const std::string& cwd = "",
                      unsigned timeout_ms = 300000) {
    strbuf cmd;
    arg_add(&cmd, exe.c_str());
    for (const std::string& a : args) arg_add(&cmd, a.c_str());
    std::string block;
    for (const std::string& e : env) block += e + '\0';
    block += '\0';
    run_result r;
    child_proc p;
    if (child_start(&p, cmd.c_str(), cwd.empty() ? nullptr : cwd.c_str(), env.empty() ? nullptr : block.data(),
                    nullptr, CHILD_ENV_KEEP, nullptr, 1) != 0)
        return r;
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
    static bool run_unix(const char* exe, const std::string& args) {
        std::wstring cmd = u2w(args);
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        if (!path_exists(exe) ||
            !CreateProcessW(u2w(exe).c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
            return false;
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return true;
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

}  // namespace insttest
