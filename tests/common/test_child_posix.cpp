// POSIX pieces of the child-process tests: process probes, the environment,
// and the cases only this backend has (program lookup, Windows programs
// through Wine).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "child.h"
#include "fs.h"
#include "grimtest.h"

namespace childtest {

std::string self_exe() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Gone: no such process, or only its zombie is left.
bool pid_gone(int pid, unsigned timeout_ms) {
    double end = now_s() + timeout_ms / 1000.0;
    for (;;) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        if (!f) return true;
        std::string st((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t rp = st.rfind(')');
        if (rp != std::string::npos && rp + 2 < st.size() && (st[rp + 2] == 'Z' || st[rp + 2] == 'X')) return true;
        if (now_s() > end) return false;
        sleep_ms(10);
    }
}

void set_env(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

std::string system_folder() { return "/usr/bin:/bin"; }
char path_list_sep() { return ':'; }

// Open for writing, a program cannot be run (ETXTBSY), as one just written.
void* hold_program(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    return fd < 0 ? nullptr : new int(fd);
}
void release_program(void* held) {
    if (!held) return;
    close(*static_cast<int*>(held));
    delete static_cast<int*>(held);
}
std::string held_failure() { return "execve failed (error 26)"; }
std::string missing_failure() { return "execve failed (error 2)"; }

}  // namespace childtest

// A program named without a folder is found along PATH.
TEST(ChildPosix, ProgramFoundAlongPath) {
    strbuf cmd;
    arg_add(&cmd, "sh");
    arg_add(&cmd, "-c");
    arg_add(&cmd, "printf 'a b'; exit 3");
    child_proc p;
    ASSERT_EQ(child_start(&p, cmd.c_str(), nullptr, nullptr, nullptr, 0, nullptr, 1), 0);
    EXPECT_EQ(child_read_all(&p), "a b");
    int code = -1;
    EXPECT_EQ(child_wait(&p, CHILD_INFINITE, &code), 0);
    EXPECT_EQ(code, 3);
}

// A file that begins with "MZ" runs as `<wine> <program> <args>`; the Wine
// program is GRIMHOLLOW_WINE when set. A script stands in for Wine here and
// prints the arguments it got.
TEST(ChildPosix, WindowsProgramRunsThroughWine) {
    std::string dir = grimtest::scratch_dir("wine");
    std::string fake_wine = dir + "/fake-wine";
    ASSERT_EQ(write_all(fake_wine, std::string("#!/bin/sh\nprintf '%s\\0' \"$@\"\n")), 0);
    chmod(fake_wine.c_str(), 0755);
    std::string exe = dir + "/game.exe";
    ASSERT_EQ(write_all(exe, std::string("MZ\x90\0", 4)), 0);
    chmod(exe.c_str(), 0755);

    childtest::set_env("GRIMHOLLOW_WINE", fake_wine.c_str());
    strbuf cmd;
    arg_add(&cmd, exe.c_str());
    arg_add(&cmd, "--test");
    arg_add(&cmd, "two words");
    child_proc p;
    int r = child_start(&p, cmd.c_str(), nullptr, nullptr, nullptr, 0, nullptr, 1);
    childtest::set_env("GRIMHOLLOW_WINE", nullptr);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(child_read_all(&p), exe + std::string(1, '\0') + "--test" + std::string(1, '\0') + "two words" +
                                      std::string(1, '\0'));
    int code = -1;
    child_wait(&p, CHILD_INFINITE, &code);
    EXPECT_EQ(code, 0);

    // No Wine to be found: a start failure.
    childtest::set_env("GRIMHOLLOW_WINE", (dir + "/no-such-wine").c_str());
    EXPECT_EQ(child_start(&p, cmd.c_str(), nullptr, nullptr, nullptr, 0, nullptr, 1), -1);
    childtest::set_env("GRIMHOLLOW_WINE", nullptr);
    EXPECT_FALSE(p.held());
}
