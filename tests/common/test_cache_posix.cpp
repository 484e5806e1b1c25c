// POSIX pieces of the cache tests: links, the environment, the home folder,
// and entries that cannot be removed.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cache.h"
#include "fs.h"
#include "grimtest.h"
#include "retry_waits.h"

namespace cachetest {

bool make_dir_link(const std::string& target, const std::string& link) {
    return symlink(target.c_str(), link.c_str()) == 0;
}

void set_env(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

std::vector<std::pair<std::string, std::string>> os_refusal_cases() {
    const std::string root = "it is a drive or network share root";
    return {{"/", root}, {"//", root}, {"/tmp/..", root}, {"~/cache", "it is not a full path"}};
}

}  // namespace cachetest

TEST(CachePosix, HomeIsProtected) {
    std::string base = grimtest::scratch_dir("home");
    std::string home = path_join(base, "me");
    mkdir_p(home);
    auto old = env_get("HOME");
    setenv("HOME", home.c_str(), 1);
    const char* parent = cc_refusal_env(base.c_str(), nullptr, 0);
    const char* inside = cc_refusal_env(path_join(home, "cache").c_str(), nullptr, 0);
    if (old)
        setenv("HOME", old->c_str(), 1);
    else
        unsetenv("HOME");
    EXPECT_STREQ(parent, "it is (or contains) the user profile, LOCALAPPDATA, a system folder or the game folder");
    EXPECT_EQ(inside, nullptr);
}

// Files in a folder without write permission cannot be removed: each is tried
// four times, counted as failed and, up to the twentieth, reported. As root
// the clearing runs in a child process that has dropped to an unprivileged
// user, since permissions do not stop root.
TEST(CachePosix, UnremovableFilesCountedAndReportedUpToTwenty) {
    std::string root = grimtest::scratch_dir("ro");
    std::string obj = path_join(root, "obj");
    mkdir_p(obj);
    const std::string hex(64, 'a');
    for (int i = 0; i < 21; i++)
        ASSERT_EQ(write_all(path_join(obj, hex + ".o." + std::to_string(i) + ".tmp"), std::string("x")), 0);
    chmod(obj.c_str(), 0555);
    for (std::string d = root; d.size() > 1; d = path_dir(d)) {
        struct stat st {};
        if (stat(d.c_str(), &st) == 0 && !(st.st_mode & S_IXOTH)) GTEST_SKIP() << d << " is closed to other users";
    }

    // Runs the clearing (in a child without privileges when root) and returns
    // "<result> <failed> <left> <reported> <with error 13> <waits of 250 ms>
    // <waits of 150 ms> <other waits>" (the waits counted, not slept).
    auto run = [&]() {
        std::vector<std::string> msgs;
        cc_stats st;
        grimtest::retry_waits waits;
        int r = cc_clear(root.c_str(), CC_TOOLCHAIN_ID, 0,
                         [](uint64_t u, const char* m) { reinterpret_cast<std::vector<std::string>*>(u)->push_back(m); },
                         reinterpret_cast<uint64_t>(&msgs), &st);
        int reported = 0, eacces = 0;
        for (const std::string& m : msgs)
            if (m.rfind("could not remove ", 0) == 0) {
                reported++;
                if (m.find(" (in use or read-only, error 13)") != std::string::npos) eacces++;
            }
        return std::to_string(r) + " " + std::to_string(st.failed) + " " + std::to_string(st.left) + " " +
               std::to_string(reported) + " " + std::to_string(eacces) + " " + [&] {
                   int file = 0, folder = 0, other = 0;
                   for (unsigned ms : waits.take()) (ms == 250 ? file : ms == 150 ? folder : other)++;
                   return std::to_string(file) + " " + std::to_string(folder) + " " + std::to_string(other);
               }();
    };
    std::string got;
    if (geteuid() != 0) {
        got = run();
    } else {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            std::string out = run();
            ssize_t w = write(fds[1], out.data(), out.size());
            _exit(w == ssize_t(out.size()) ? 0 : 3);
        }
        close(fds[1]);
        char buf[256];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    chmod(obj.c_str(), 0755);
    int r = 0, failed = 0, left = 0, reported = 0, eacces = 0, file_waits = 0, folder_waits = 0, other = 0;
    ASSERT_EQ(sscanf(got.c_str(), "%d %d %d %d %d %d %d %d", &r, &failed, &left, &reported, &eacces, &file_waits,
                     &folder_waits, &other),
              8)
        << got;
    EXPECT_EQ(r, 1);
    EXPECT_EQ(failed, 21);
    EXPECT_EQ(left, 21);
    EXPECT_EQ(reported, 20);
    EXPECT_EQ(eacces, 20);
    EXPECT_EQ(file_waits, 21 * 4) << "21 files, 4 tries each, a 250 ms wait after each";
    EXPECT_EQ(folder_waits, 6) << "obj\\, not empty: 6 tries, a 150 ms wait after each";
    EXPECT_EQ(other, 0);
}
