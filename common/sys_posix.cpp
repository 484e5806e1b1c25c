#include <sys/statvfs.h>

#include <cstdio>

#include "fs.h"

int64_t disk_free_u(const std::string& path) {
    std::string p = path;
    struct statvfs st;
    while (!p.empty()) {
        if (statvfs(p.c_str(), &st) == 0) return int64_t(st.f_bavail) * int64_t(st.f_frsize);
        std::string up = path_dir(p);
        if (up.empty() && p[0] == '/' && p != "/") up = "/";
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
    return chmod(path.c_str(), st.st_mode | S_IXUSR | S_IXGRP | S_IXOTH) == 0 ? 0 : -1;
}
