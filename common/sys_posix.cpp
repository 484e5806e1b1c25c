/*
 * Answers questions about the system through POSIX and Linux calls: free disk space, process id,
 * executable permission and usable processors.
 */
#include <sys/statvfs.h>

#include <cstdio>

#include "fs.h"

int64_t disk_free_u(const std::string& path) {
    std::string p = path;
    struct statvfs st;
    while (!p.empty()) {
        // f_bavail leaves out blocks reserved for the superuser and is counted in units of
        // f_frsize.
        if (statvfs(p.c_str(), &st) == 0) return int64_t(st.f_bavail) * int64_t(st.f_frsize);
        std::string up = path_dir(p);
        // An empty parent of an absolute path becomes "/", so the root is still tried.
        if (up.empty() && p[0] == '/' && p != "/") up.assign(1, '/');
        if (up == p) break;
        p = up;
    }
    return -1;
}

void stdout_binary() {}

#include <unistd.h>
unsigned long current_process_id() { return (unsigned long)getpid(); }

#include <sys/stat.h>
int file_set_executable(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    // Existing mode bits are kept: 0644 becomes 0755.
    return chmod(path.c_str(), st.st_mode | S_IXUSR | S_IXGRP | S_IXOTH) == 0 ? 0 : -1;
}

#include <sched.h>
int cpu_count() {
    // The affinity mask, not the machine's processors online.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}
