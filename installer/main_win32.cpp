// Entry of GRIMHOLLOW.exe: the wide command line as UTF-8 arguments, handed
// to the launcher's mode order (launcher.cpp).
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fs.h"
#include "installer.h"
#include "text.h"

namespace {

struct LocalFreeDeleter {
    void operator()(void* p) const { LocalFree(p); }
};

std::vector<std::string> command_line_args() {
    int argc = 0;
    std::unique_ptr<LPWSTR[], LocalFreeDeleter> argv(CommandLineToArgvW(GetCommandLineW(), &argc));
    std::vector<std::string> args;
    if (!argv) return args;
    for (int i = 1; i < argc; i++) args.push_back(w2u(argv[i]));
    return args;
}

// A GUI program started from a console has no standard output of its own:
// the headless modes then write to the console of the process that started
// it. Handles inherited from a pipe or a file are kept as they are.
void attach_parent_console() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != nullptr && out != INVALID_HANDLE_VALUE) return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    FILE* f = nullptr;
    _wfreopen_s(&f, L"CONOUT$", L"w", stdout);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    attach_parent_console();
    // The output lines are read by programs (the updater reads --check and
    // headless runs): exactly "\n" at their ends.
    stdout_binary();
    return launcher_main(command_line_args());
}
