// test-game: a stand-in for the built game in its headless test mode.
//
// It writes its command line, working folder and environment to
// "game-record.txt" in its working folder, one "arg=", "cwd=" or "env=" line
// each (environment in the order the process got it), prints one line on
// standard output and one on standard error, writes checkpoint lines to the
// file named by DUSKMIRE_HASH_OUT and exits with 0.
//
// GRIMTEST_GAME_MODE changes what it does:
//   (unset) or "ok"  two checkpoints, "title" and "route", each with " fb="
//   "fb"             the same states with other frame-buffer values
//   "state"          the "route" checkpoint in another state
//   "one"            only the "title" checkpoint
//   "nocyc"          "[hash] " lines whose state lacks "cyc=" on the line
//   "exit3"          exits with code 3 before any checkpoint
//   "hang"           never finishes (for the boot check's time limit)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include "helper_text.h"
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
using helper::utf8;
using helper::wide;
FILE* open_w(const std::string& path) { return _wfopen(wide(path).c_str(), L"wb"); }
std::string env_value(const char* name) {
    static wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(wide(name).c_str(), buf, 32768);
    return n ? utf8(buf) : std::string();
}
std::vector<std::string> env_entries() {
    std::vector<std::string> out;
    wchar_t* env = GetEnvironmentStringsW();
    for (const wchar_t* s = env; s && *s; s += wcslen(s) + 1)
        if (*s != L'=') out.push_back(utf8(s));  // "=C:=C:\..." entries are the shell's, not variables
    if (env) FreeEnvironmentStringsW(env);
    return out;
}
std::string current_dir() {
    wchar_t buf[32768];
    return GetCurrentDirectoryW(32768, buf) ? utf8(buf) : "";
}
#else
extern "C" char** environ;
FILE* open_w(const std::string& path) { return fopen(path.c_str(), "wb"); }
std::string env_value(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}
std::vector<std::string> env_entries() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; e++) out.push_back(*e);
    return out;
}
std::string current_dir() {
    char buf[8192];
    return getcwd(buf, sizeof buf) ? buf : "";
}
#endif

void write_file(const std::string& path, const std::string& text) {
    FILE* f = open_w(path);
    if (!f) exit(90);
    fwrite(text.data(), 1, text.size(), f);
    if (fclose(f) != 0) exit(91);
}

void sleep_seconds(unsigned s) {
#ifdef _WIN32
    Sleep(s * 1000);
#else
    sleep(s);
#endif
}

int run(const std::vector<std::string>& args) {
    std::string record;
    for (const std::string& a : args) record += "arg=" + a + "\n";
    record += "cwd=" + current_dir() + "\n";
    for (const std::string& e : env_entries()) record += "env=" + e + "\n";
    write_file("game-record.txt", record);

    const std::string mode = env_value("GRIMTEST_GAME_MODE");
    printf("test-game: mode %s\n", mode.empty() ? "ok" : mode.c_str());
    fflush(stdout);
    fprintf(stderr, "test-game: running headless\n");
    if (mode == "hang") {
        fprintf(stderr, "test-game: stuck on purpose\n");
        fflush(stderr);
        for (;;) sleep_seconds(60);
    }
    if (mode == "exit3") {
        fprintf(stderr, "test-game: cannot read the disc\n");
        return 3;
    }

    std::string hashes = "[info] boot program loaded\n";
    if (mode == "nocyc") {
        // Neither line has "cyc=" before its own end.
        hashes += "[hash] title pc=8c0100a0 fb=1f2e3d4c\n";
        hashes += "[hash] route pc=8c0200b0\ncyc=00098765\n";
    } else {
        hashes += std::string("[hash] title cyc=00012345 pc=8c0100a0 fb=") + (mode == "fb" ? "aaaa0000" : "1f2e3d4c") +
                  "\r\n";
        if (mode != "one")
            hashes += std::string("[hash] route cyc=") + (mode == "state" ? "00098766" : "00098765") +
                      " pc=8c0200b0 fb=" + (mode == "fb" ? "bbbb1111" : "5b6a7988") + "\r\n";
    }
    const std::string out = env_value("DUSKMIRE_HASH_OUT");
    if (out.empty()) {
        fprintf(stderr, "test-game: DUSKMIRE_HASH_OUT is not set\n");
        return 4;
    }
    write_file(out, hashes);
    return 0;
}

}  // namespace

#ifdef _WIN32
extern "C" int wmain(int, wchar_t**) {
    int n = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> args;
    for (int i = 0; i < n; i++) args.push_back(utf8(wargv[i]));
    LocalFree(wargv);
    return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
