// Entry point of grimhollow-setup: the command line as UTF-8, then the driver.
#include <string>
#include <vector>

#include "setup.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

int wmain(int, wchar_t**) {
    // The process's wide command line split the way the shell splits it.
    int n = 0;
    wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> args;
    for (int i = 0; w && i < n; i++) args.push_back(w2u(w[i]));
    if (w) LocalFree(w);
    return setup_main(args);
}
#else
int main(int argc, char** argv) { return setup_main(std::vector<std::string>(argv, argv + argc)); }
#endif
