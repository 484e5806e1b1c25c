// test-child: a small program the child-process tests start. Options run in
// order:
//   --out TEXT / --err TEXT   write TEXT to standard output / error (no newline)
//   --exit N                  end now with exit code N
//   --sleep MS                sleep
//   --env NAME                print NAME's value and "\n", or "<unset>\n"
//   --envall                  print every environment entry, each followed by NUL
//   --cwd                     print the current folder and "\n"
//   --stdin                   read standard input to its end, print the byte count and "\n"
//   --pidfile FILE            write this process's id to FILE
//   --spawn-grandchild FILE   start a copy of itself that sleeps 60 s, write its id to FILE
//   --argv ARGS...            print each following argument (as the system split
//                             the command line), each followed by NUL; ends the options
//   --cmdline                 print the raw command line (POSIX: argv joined by spaces)
// Output is binary (no newline translation). Exit code 0 at the end.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include "helper_text.h"
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

void put(FILE* f, const std::string& s) {
    fwrite(s.data(), 1, s.size(), f);
    fflush(f);
}

// Written under a temporary name and renamed, so a reader never sees half.
void write_pid_file(const std::string& path, long pid) {
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) exit(90);
    fprintf(f, "%ld\n", pid);
    fclose(f);
#ifdef _WIN32
    MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
#else
    rename(tmp.c_str(), path.c_str());
#endif
}

#ifdef _WIN32
using helper::utf8;
using helper::wide;
void sleep_for(long ms) { Sleep(DWORD(ms)); }
long self_pid() { return long(GetCurrentProcessId()); }
std::string env_value(const std::string& name, bool* set) {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(wide(name).c_str(), buf, 32768);
    *set = n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    return n ? utf8(buf) : std::string();
}
void print_envall() {
    wchar_t* env = GetEnvironmentStringsW();
    for (const wchar_t* s = env; s && *s; s += wcslen(s) + 1) put(stdout, utf8(s) + std::string(1, '\0'));
    if (env) FreeEnvironmentStringsW(env);
}
std::string current_dir() {
    wchar_t buf[32768];
    GetCurrentDirectoryW(32768, buf);
    return utf8(buf);
}
long spawn_grandchild() {
    wchar_t self[32768];
    GetModuleFileNameW(nullptr, self, 32768);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" --sleep 60000";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        exit(91);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return long(pi.dwProcessId);
}
#else
void sleep_for(long ms) { usleep(useconds_t(ms) * 1000); }
long self_pid() { return long(getpid()); }
std::string env_value(const std::string& name, bool* set) {
    const char* v = getenv(name.c_str());
    *set = v != nullptr;
    return v ? v : "";
}
extern "C" char** environ;
void print_envall() {
    for (char** e = environ; e && *e; e++) put(stdout, std::string(*e) + std::string(1, '\0'));
}
std::string current_dir() {
    char buf[8192];
    return getcwd(buf, sizeof buf) ? buf : "";
}
long spawn_grandchild() {
    pid_t pid = fork();
    if (pid < 0) exit(91);
    if (pid == 0) {
        execl("/proc/self/exe", "test-child", "--sleep", "60000", (char*)nullptr);
        _exit(92);
    }
    return long(pid);
}
#endif

int run(int argc, char** argv, const std::string& raw_cmdline, const std::vector<std::string>& split) {
    for (int i = 1; i < argc; i++) {
        std::string o = argv[i];
        std::string a = i + 1 < argc ? argv[i + 1] : "";
        if (o == "--out") {
            put(stdout, a), i++;
        } else if (o == "--err") {
            put(stderr, a), i++;
        } else if (o == "--exit") {
            exit(atoi(a.c_str()));
        } else if (o == "--sleep") {
            sleep_for(atol(a.c_str())), i++;
        } else if (o == "--env") {
            bool set = false;
            std::string v = env_value(a, &set);
            put(stdout, (set ? v : "<unset>") + "\n"), i++;
        } else if (o == "--envall") {
            print_envall();
        } else if (o == "--cwd") {
            put(stdout, current_dir() + "\n");
        } else if (o == "--stdin") {
            long n = 0;
            char buf[4096];
            size_t r;
            while ((r = fread(buf, 1, sizeof buf, stdin)) > 0) n += long(r);
            put(stdout, std::to_string(n) + "\n");
        } else if (o == "--pidfile") {
            write_pid_file(a, self_pid()), i++;
        } else if (o == "--spawn-grandchild") {
            write_pid_file(a, spawn_grandchild()), i++;
        } else if (o == "--argv") {
            // The system's split of the command line, from this option on.
            for (size_t k = size_t(i) + 1; k < split.size(); k++) put(stdout, split[k] + std::string(1, '\0'));
            return 0;
        } else if (o == "--cmdline") {
            put(stdout, raw_cmdline);
        } else {
            fprintf(stderr, "test-child: unknown option %s\n", o.c_str());
            return 99;
        }
    }
    return 0;
}

}  // namespace

#ifdef _WIN32
extern "C" int wmain(int, wchar_t**) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
    const wchar_t* raw = GetCommandLineW();
    int n = 0;
    wchar_t** wargv = CommandLineToArgvW(raw, &n);
    std::vector<std::string> split;
    for (int i = 0; i < n; i++) split.push_back(utf8(wargv[i]));
    LocalFree(wargv);
    std::vector<char*> argv;
    for (auto& s : split) argv.push_back(s.data());
    argv.push_back(nullptr);
    return run(int(split.size()), argv.data(), utf8(raw), split);
}
#else
int main(int argc, char** argv) {
    std::vector<std::string> split(argv, argv + argc);
    std::string raw;
    for (int i = 0; i < argc; i++) raw += (i ? " " : "") + std::string(argv[i]);
    return run(argc, argv, raw, split);
}
#endif
