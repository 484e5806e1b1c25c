// The questions and the disclaimer of a run at a real terminal: the program
// runs under a pseudo-terminal, so its standard input and output are a
// console, and the test types the answers.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "setup_run.h"

using namespace setuptest;

namespace {

// Must match the program's wording byte for byte: it is looked for before " [y/N] " on the
// terminal and after "asked: " in the log.
const char kQuestion[] =
    "Automatically check for updates? The game then asks GitHub for a new release of GRIMHOLLOW once a day when "
    "it starts (nothing about you is sent; Settings > Help changes it, and has a Check for updates button either "
    "way).";

struct pty_result {
    // Stays at -100 when no terminal could be made; -1 means the program was ended by a signal,
    // anything else is its exit status.
    int code = -100;
    std::string out;   // everything the terminal showed, echoed answers included
    bool asked = false;
};

// Runs exe under a pseudo-terminal; types `answer` and Enter once the prompt
// " [y/N] " appears.
pty_result run_in_pty(const std::string& exe, const std::vector<std::string>& args, const std::string& answer) {
    pty_result r;
    int master = -1;
    // The child gets the terminal as its standard input, output and error, while the parent reads
    // and types through master.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed";
        return r;
    }
    if (pid == 0) {
        // These variables steer the cache folder and the hiding of names, so the caller's own
        // values must not leak into the run.
        for (const char* v : {"LOCALAPPDATA", "HEARTHDOCK_DATA", "USERPROFILE", "USERNAME"}) unsetenv(v);
        std::vector<char*> argv;
        // The pointers borrow from exe and args, which outlive the execv call; the list has to end
        // with a null pointer.
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and buffered output copied
        // from the test process.
        _exit(127);
    }
    double deadline = now_s() + 60;
    for (;;) {
        pollfd pfd{master, POLLIN, 0};
        int ready = poll(&pfd, 1, 200);
        // Tested before the result of poll, so both a silent program (poll wakes after 200 ms) and
        // one that keeps printing run into the limit. The break still leads to waitpid, which
        // reaps the killed child.
        if (now_s() > deadline) {
            ADD_FAILURE() << "no end of the run; output so far:\n" << r.out;
            kill(pid, SIGKILL);
            break;
        }
        if (ready <= 0) continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO once the program and its terminal are gone
        r.out.append(buf, size_t(n));
        // Searches the whole output so far, as the prompt may be split over two reads. The flag
        // keeps the answer from being typed again on later reads.
        if (!r.asked && r.out.find(" [y/N] ") != std::string::npos) {
            std::string typed = answer + "\n";
            if (write(master, typed.data(), typed.size()) != ssize_t(typed.size())) ADD_FAILURE() << "write";
            r.asked = true;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class Terminal : public ::testing::Test {
protected:
    void SetUp() override {
        dir = grimtest::scratch_dir("pty");
        exe = make_release(join(dir, "setup"), std::string("{\"version\": \"2.0\"}"));
        out = join(dir, "game");
    }
    // Cuts the ten characters of a stamp such as "[    1.0] " from lines longer than that; shorter
    // lines stay whole.
    std::vector<std::string> log_text() {
        std::vector<std::string> lines;
        std::string t = file_text(join(join(out, "logs"), "setup.log"));
        size_t pos = 0;
        while (pos < t.size()) {
            size_t nl = t.find('\n', pos);
            std::string l = t.substr(pos, nl - pos);
            lines.push_back(l.size() > 10 ? l.substr(10) : l);
            pos = nl == std::string::npos ? t.size() : nl + 1;
        }
        return lines;
    }
    std::string dir, exe, out;
};

}  // namespace

TEST_F(Terminal, UpdateCheckQuestionAnswers) {
    struct Case {
        const char* typed;
        const char* logged;
    } cases[] = {
        {"  no thanks", "answer: no"}, {"maybe", "answer: no"}, {"", "answer: no"},
        {"Yes", "answer: yes"},        {" \ty", "answer: yes"},
    };
    // The runs share one game folder, and find stops at the first "asked: " line, so this relies
    // on a fresh setup.log per run. It also shows that an answer given in a failed run does not
    // settle the question for the next one.
    for (const Case& c : cases) {
        pty_result r = run_in_pty(exe, {"--out", out, "--cache", join(dir, "cache")}, c.typed);
        EXPECT_TRUE(r.asked) << r.out;
        // The run then stops for want of a disc image.
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find(std::string(kQuestion) + " [y/N] "), std::string::npos) << r.out;
        std::vector<std::string> log = log_text();
        auto asked = std::find(log.begin(), log.end(), std::string("asked: ") + kQuestion);
        ASSERT_NE(asked, log.end()) << c.typed;
        ASSERT_NE(asked + 1, log.end());
        EXPECT_EQ(asked[1], c.logged) << "[" << c.typed << "]";
    }
}

TEST_F(Terminal, DisclaimerAtAConsole) {
    // The --update-check option settles the question beforehand, so an empty answer is passed but
    // not typed.
    pty_result r = run_in_pty(exe, {"--out", out, "--update-check", "off"}, "");
    EXPECT_FALSE(r.asked) << r.out;
    // A terminal shows LF as CR LF.
    EXPECT_NE(r.out.find("progress 0.000 GRIMHOLLOW 2.0 setup\r\n\r\nGRIMHOLLOW is an unofficial fan project, provided "
                         "as is, without warranty of any kind. Use it at your own risk. It is not affiliated with or "
                         "endorsed by the rights holders of Duskmire. You need your own copy of the game disc.\r\n\r\n"),
              std::string::npos)
        << r.out;
}

TEST_F(Terminal, NoQuestionWhenTheSettingIsKnown) {
    mkdir_p(out);
    // The odd section, indentation, capitals and tab are deliberate input: the setting must still
    // be recognised.
    put_file(join(out, "duskmire.ini"), "[x]\n  Update_Check\t= 1\n");
    pty_result r = run_in_pty(exe, {"--out", out}, "");
    EXPECT_FALSE(r.asked) << r.out;
    EXPECT_EQ(r.code, 1);
    // Runs for a launcher never ask, nor show the disclaimer.
    delete_u(join(out, "duskmire.ini"));
    // With the ini file gone, --launcher alone has to keep the question away.
    r = run_in_pty(exe, {"--out", out, "--launcher"}, "");
    EXPECT_FALSE(r.asked) << r.out;
    EXPECT_EQ(r.out.find("unofficial fan project"), std::string::npos);
}
