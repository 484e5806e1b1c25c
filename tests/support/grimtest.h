// Shared helpers of the test programs: where fixtures, scratch folders and
// helper programs are. The locations are compiled in by the build (Linux
// paths); a Windows test under Wine reaches them through the Z: drive.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace grimtest {

#ifdef _WIN32
// Under Wine the first program that needs the desktop while none is open
// starts Wine's desktop process, and that process keeps the program's
// standard handles (at the Unix level) for as long as it lives. When that
// program is a child whose output a test reads through a pipe (a headless
// GRIMHOLLOW.exe making its shortcuts through COM, say), the pipe never ends
// and the test waits for ever. So every test program takes the desktop
// itself before it starts anything: Wine's desktop then holds only the test
// program's own output files, and stays open while the test program runs.
inline const bool desktop_taken = GetDesktopWindow() != nullptr;
#endif

// A Linux path as the running program sees it.
inline std::string host_path(std::string p) {
#ifdef _WIN32
    if (!p.empty() && p[0] == '/') {
        for (char& c : p)
            if (c == '/') c = '\\';
        p = "Z:" + p;
    }
#endif
    return p;
}

inline std::string fixtures_dir() { return host_path(GRIM_FIXTURES_DIR); }
inline std::string fixture(const std::string& name) {
#ifdef _WIN32
    return fixtures_dir() + "\\" + name;
#else
    return fixtures_dir() + "/" + name;
#endif
}
inline std::string source_dir() { return host_path(GRIM_SOURCE_DIR); }

// A test helper program from tests/helpers (test-<name>, .exe on Windows).
inline std::string helper_exe(const std::string& name) {
#ifdef _WIN32
    return host_path(GRIM_TEST_BIN_DIR) + "\\test-" + name + ".exe";
#else
    return std::string(GRIM_TEST_BIN_DIR) + "/test-" + name;
#endif
}

inline int current_pid() {
#ifdef _WIN32
    return (int)GetCurrentProcessId();
#else
    return (int)getpid();
#endif
}

// A fresh, empty scratch folder for one test: <build>/testtmp/<pid>-<n>-<tag>
// (UTF-8 path). The whole testtmp folder is disposable.
inline std::string scratch_dir(const std::string& tag) {
    static std::atomic<int> n{0};
    std::string p = host_path(GRIM_TEST_TMP_DIR);
    p += (p.find('\\') != std::string::npos) ? "\\" : "/";
    p += std::to_string(current_pid()) + "-" + std::to_string(n++) + "-" + tag;
    std::error_code ec;
    auto fp = std::filesystem::path(reinterpret_cast<const char8_t*>(p.c_str()));
    std::filesystem::remove_all(fp, ec);
    std::filesystem::create_directories(fp, ec);
    return p;
}

// Death tests match standard error; the setup's "error: " lines go to
// standard output. Sends standard output to standard error.
inline void stdout_to_stderr() {
    fflush(stdout);
#ifdef _WIN32
    _dup2(_fileno(stderr), _fileno(stdout));
#else
    dup2(STDERR_FILENO, STDOUT_FILENO);
#endif
}

// A pattern that matches the text literally, for both of GoogleTest's regular
// expression engines.
inline std::string lit(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// Damages a block stored in a file's bytes (a compressed hunk, say) the way
// rot would: `count` bytes in the middle of the `length` bytes at `offset`
// are flipped with `mask`.
inline void damage_middle(std::vector<uint8_t>& bytes, uint64_t offset, uint32_t length, uint8_t mask,
                          uint32_t count = 8) {
    for (uint64_t k = offset + length / 2; k < offset + length / 2 + count; k++) bytes.at(size_t(k)) ^= mask;
}

}  // namespace grimtest
