// Shared parts of the Windows test doubles that stand in for the release's
// Python and the compiler's programs under Wine. Each double reads its own
// command line, working folder and environment, checks them, appends what it
// saw to the record file named by GRIMTEST_DOUBLES_RECORD (when set), and
// exits with 1 and a message on standard error on any mismatch.
//
// Record format, one block per run, one item per line:
//   run <tool>
//   arg <argument>        (argv[0] first)
//   cwd <working folder>
//   env <NAME=value>      (in the order the process got them)
//   <key> <text>          (lines of one double only, e.g. "rsp <line>")
//   error <problem>
//   end
//
// GRIMTEST_DOUBLES_FAIL names the doubles (by tool, separated by commas) that
// stand in for a failing program: such a double checks and records its run
// ("failed on request"), writes one line on standard error and exits with 3
// without producing anything.
#pragma once
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dbl {

inline std::string utf8(std::wstring_view w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

inline std::wstring wide(std::string_view s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

inline bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

inline bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

inline std::string dir_of(const std::string& p) {
    size_t at = p.find_last_of("\\/");
    return at == std::string::npos ? std::string() : p.substr(0, at);
}
inline std::string base_of(const std::string& p) {
    size_t at = p.find_last_of("\\/");
    return at == std::string::npos ? p : p.substr(at + 1);
}
inline std::string join(const std::string& a, const std::string& b) { return a + "\\" + b; }

// Absolute, normalised form (".." resolved), for comparing folders.
inline std::string full(const std::string& p) {
    wchar_t buf[32768];
    DWORD n = GetFullPathNameW(wide(p).c_str(), 32768, buf, nullptr);
    return n && n < 32768 ? utf8(std::wstring_view(buf, n)) : p;
}

inline DWORD attrs(const std::string& p) { return GetFileAttributesW(wide(p).c_str()); }
inline bool exists(const std::string& p) { return attrs(p) != INVALID_FILE_ATTRIBUTES; }
inline bool is_dir(const std::string& p) {
    DWORD a = attrs(p);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}
inline bool is_file(const std::string& p) {
    DWORD a = attrs(p);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

inline std::optional<std::string> read_file(const std::string& p) {
    FILE* f = _wfopen(wide(p).c_str(), L"rb");
    if (!f) return std::nullopt;
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

inline bool write_file(const std::string& p, std::string_view data) {
    FILE* f = _wfopen(wide(p).c_str(), L"wb");
    if (!f) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

inline std::string module_path() {
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    return utf8(std::wstring_view(buf, n));
}

inline std::string system_dir() {
    wchar_t buf[260];
    UINT n = GetSystemDirectoryW(buf, 260);
    return utf8(std::wstring_view(buf, n));
}

// Process id of the process that started this one, 0 when unknown.
inline unsigned long parent_pid() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W e;
    e.dwSize = sizeof e;
    unsigned long parent = 0;
    const DWORD self = GetCurrentProcessId();
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
        if (e.th32ProcessID == self) {
            parent = e.th32ParentProcessID;
            break;
        }
    CloseHandle(snap);
    return parent;
}

// The variables that point compilers, linkers and Python elsewhere than the
// pinned compiler and the release's translator; never passed to these tools.
inline constexpr const char* kBuildToolVars[] = {
    "INCLUDE", "LIB", "LIBPATH", "VCINSTALLDIR", "WindowsSdkDir", "CC", "CXX", "CFLAGS", "CXXFLAGS", "CPPFLAGS",
    "LDFLAGS", "CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "LIBRARY_PATH", "CCC_OVERRIDE_OPTIONS",
    "CLANG_CONFIG_FILE_USER_DIR", "PYTHONPATH", "PYTHONHOME", "CLANG_CONFIG_FILE_SYSTEM_DIR"};

struct run {
    std::string tool;
    std::vector<std::string> args;
    std::string cwd;
    std::vector<std::string> env;
    std::vector<std::string> extra;     // "<key> <text>" record lines
    std::vector<std::string> problems;

    explicit run(const char* name) : tool(name) {
        int n = 0;
        wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
        for (int i = 0; argv && i < n; i++) args.push_back(utf8(argv[i]));
        if (argv) LocalFree(argv);
        wchar_t buf[32768];
        DWORD len = GetCurrentDirectoryW(32768, buf);
        cwd = utf8(std::wstring_view(buf, len));
        wchar_t* block = GetEnvironmentStringsW();
        for (const wchar_t* s = block; s && *s; s += wcslen(s) + 1)
            if (*s != L'=') env.push_back(utf8(s));  // "=C:=..." entries are drive folders, not variables
        if (block) FreeEnvironmentStringsW(block);
    }

    std::optional<std::string> var(std::string_view name) const {
        for (const std::string& e : env) {
            size_t eq = e.find('=');
            if (eq != std::string::npos && ieq(std::string_view(e).substr(0, eq), name)) return e.substr(eq + 1);
        }
        return std::nullopt;
    }
    std::string arg(size_t i) const { return i < args.size() ? args[i] : std::string("<none>"); }

    void problem(const std::string& text) { problems.push_back(text); }
    void expect(bool ok, const std::string& text) {
        if (!ok) problem(text);
    }
    void expect_arg(size_t i, std::string_view want) {
        if (arg(i) != want) problem("argument " + std::to_string(i) + " is \"" + arg(i) + "\", expected \"" +
                                    std::string(want) + "\"");
    }
    void expect_argc(size_t n) {
        if (args.size() != n)
            problem(std::to_string(args.size()) + " arguments, expected " + std::to_string(n));
    }
    // argv[0] names this very program.
    void expect_self() {
        if (!ieq(full(arg(0)), full(module_path())))
            problem("argv[0] \"" + arg(0) + "\" is not this program (" + module_path() + ")");
    }
    void expect_cwd(const std::string& want) {
        if (!ieq(full(cwd), full(want))) problem("working folder is " + cwd + ", expected " + full(want));
    }
    void expect_no_build_tool_vars() {
        for (const char* v : kBuildToolVars)
            if (auto val = var(v)) problem(std::string("build-tool variable ") + v + "=" + *val + " was passed on");
    }
    // The compiler's programs: PATH is the compiler's bin folder and the
    // system folder, nothing inherited.
    void expect_compiler_path() {
        const std::string want = dir_of(arg(0)) + ";" + system_dir();
        auto path = var("PATH");
        if (!path) problem("no PATH");
        else if (*path != want) problem("PATH is \"" + *path + "\", expected \"" + want + "\"");
    }

    void note(const std::string& key, const std::string& text) { extra.push_back(key + " " + text); }

    // Appends the record under a named mutex (several compilers run at once).
    void record() const {
        auto path = var("GRIMTEST_DOUBLES_RECORD");
        if (!path || path->empty()) return;
        std::string text = "run " + tool + "\n";
        for (const std::string& a : args) text += "arg " + a + "\n";
        text += "cwd " + cwd + "\n";
        for (const std::string& e : env) text += "env " + e + "\n";
        for (const std::string& x : extra) text += x + "\n";
        for (const std::string& p : problems) text += "error " + p + "\n";
        text += "end\n";
        HANDLE m = CreateMutexW(nullptr, FALSE, L"Local\\grimtest-doubles-record");
        if (m) WaitForSingleObject(m, 30000);
        HANDLE f = CreateFileW(wide(*path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f != INVALID_HANDLE_VALUE) {
            SetFilePointer(f, 0, nullptr, FILE_END);
            DWORD done = 0;
            WriteFile(f, text.data(), DWORD(text.size()), &done, nullptr);
            CloseHandle(f);
        }
        if (m) {
            ReleaseMutex(m);
            CloseHandle(m);
        }
    }

    bool asked_to_fail() const {
        const std::string list = "," + var("GRIMTEST_DOUBLES_FAIL").value_or("") + ",";
        return list.find("," + tool + ",") != std::string::npos;
    }
    int fail_on_request() {
        note("failed", "on request");
        record();
        fprintf(stderr, "%s double: failing on request\n", tool.c_str());
        fflush(stderr);
        return 3;
    }

    // Records the run; on problems prints them and returns 1.
    int finish() const {
        record();
        for (const std::string& p : problems) fprintf(stderr, "%s double: %s\n", tool.c_str(), p.c_str());
        fflush(stderr);
        return problems.empty() ? 0 : 1;
    }
};

}  // namespace dbl
