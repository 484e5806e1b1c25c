#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "fs.h"
#include "text.h"

int64_t disk_free_u(const std::string& path) {
    // GetDiskFreeSpaceExW needs an existing folder: walk up to one.
    std::string p = path;
    while (!p.empty()) {
        ULARGE_INTEGER avail;
        std::wstring w = u2w(p);
        if (GetDiskFreeSpaceExW(w.c_str(), &avail, nullptr, nullptr)) return int64_t(avail.QuadPart);
        std::string up = path_dir(p);
        if (up == p) break;
        p = up;
    }
    return -1;
}

void stdout_binary() {
    fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}

unsigned long current_process_id() { return GetCurrentProcessId(); }

int file_set_executable(const std::string&) { return 0; }

int cpu_count() {
    // The process affinity mask (one processor group, as a process starts
    // in), else every active processor.
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process) {
        int n = 0;
        for (DWORD_PTR m = process; m; m &= m - 1) n++;
        return n;
    }
    const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return n > 0 ? static_cast<int>(n) : 1;
}
