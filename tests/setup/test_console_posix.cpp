// The questions, the disclaimer and the progress of a run at a real
// terminal: the program runs under a pseudo-terminal, so its standard input
// and output are a console, and the test types the answers. And which stream
// --help and the argument errors use.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive_writer.h"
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
// " [y/N] " appears. columns: the terminal's width (0: unknown).
pty_result run_in_pty(const std::string& exe, const std::vector<std::string>& args, const std::string& answer,
                      unsigned short columns = 0) {
    pty_result r;
    int master = -1;
    winsize size{};
    size.ws_row = 25;
    size.ws_col = columns;
    pid_t pid = forkpty(&master, nullptr, nullptr, columns ? &size : nullptr);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed";
        return r;
    }
    if (pid == 0) {
        for (const char* v : {"LOCALAPPDATA", "HEARTHDOCK_DATA", "USERPROFILE", "USERNAME"}) unsetenv(v);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    double deadline = now_s() + 60;
    for (;;) {
        pollfd pfd{master, POLLIN, 0};
        int ready = poll(&pfd, 1, 200);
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
    pty_result r = run_in_pty(exe, {"--out", out, "--update-check", "off"}, "");
    EXPECT_FALSE(r.asked) << r.out;
    // A terminal shows LF as CR LF.
    EXPECT_NE(r.out.find("[  0%] GRIMHOLLOW 2.0 setup\r\n\r\nGRIMHOLLOW is an unofficial fan project, provided "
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

// At a terminal the progress reads as "[ 27%]" lines, a status once with its
// percentages rewriting its line where the terminal's width is known, and
// the failure as "error: " and its reason; the log keeps the protocol lines.
TEST(TerminalProgress, StatusOnceWithItsPercentagesOnOneLine) {
    compiler_stop_env e("ptyprogress");
    const std::string from = grimtest::fixture("images/gdi");
    std::vector<arctest::item> items;
    for (const char* f : {"duskmire.gdi", "track01.bin", "track02.raw", "track03.bin"})
        items.push_back(arctest::file_from(std::string("Duskmire (USA)/") + f, join(from, f)));
    const std::string zip = join(e.dir, "Duskmire (USA).zip");
    ASSERT_TRUE(arctest::write_archive(zip, arctest::form::zip_deflate, items));
    const std::vector<std::string> args = {"--disc", zip, "--out", e.out, "--cache", e.cache, "--keep-cache",
                                           "--toolchain", e.missing_zip, "--install-data", "--update-check", "off"};
    const std::regex extract(R"(\n\[  1%\] Extracting your disc image \(0%\)(\r\[  1%\] Extracting your disc image \(\d+%\) *)*\r\[  1%\] Extracting your disc image \(100%\)\r\n\[  1%\] Reading the disc image\r\n)");
    for (unsigned short columns : {120, 0}) {
        pty_result r = run_in_pty(e.exe, args, "", columns);
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_EQ(r.out.find("progress "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[  0%] GRIMHOLLOW 9.9.9 setup\r\n"), std::string::npos) << r.out;
        if (columns)
            EXPECT_TRUE(std::regex_search(r.out, extract)) << r.out;
        else
            EXPECT_NE(r.out.find("\n[  1%] Extracting your disc image (0%)\r\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[ 25%] Disc checked: every file matches the original\r\n"), std::string::npos) << r.out;
        // The run ends at the compiler stage, its reason on a line of its own.
        const size_t error = r.out.rfind("\r\nerror: ");
        ASSERT_NE(error, std::string::npos) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - 2), "\r\n") << r.out;
        const std::string log = file_text(join(join(e.out, "logs"), "setup.log"));
        EXPECT_NE(log.find("] progress 0.010 Extracting your disc image (100%)\n"), std::string::npos) << log;
        EXPECT_NE(log.find("] error: " + r.out.substr(error + 9, 20)), std::string::npos) << log;
    }
}

namespace {

struct streams {
    int code = -100;
    std::string out, err;
};

// Runs exe with standard output and standard error on pipes of their own.
streams run_split(const std::string& exe, const std::vector<std::string>& args) {
    streams s;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        ADD_FAILURE() << "pipe";
        return s;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    // The texts are far smaller than a pipe holds: read after the end.
    int status = 0;
    waitpid(pid, &status, 0);
    for (auto [fd, text] : {std::pair{out[0], &s.out}, std::pair{err[0], &s.err}}) {
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text->append(buf, size_t(n));
        close(fd);
    }
    s.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return s;
}

}  // namespace

// --help is an answer: standard output, exit 0. An argument error stays on
// the error stream, exit 1.
TEST(SetupStreams, HelpOnStandardOutputErrorsOnTheErrorStream) {
    for (const char* opt : {"--help", "-h"}) {
        streams h = run_split(setup_exe(), {opt});
        EXPECT_EQ(h.code, 0) << opt;
        EXPECT_EQ(h.err, "") << opt;
        EXPECT_EQ(h.out.size(), 1453u) << opt << h.out;
        EXPECT_EQ(h.out.rfind("usage: grimhollow-setup --disc <image.gdi|.cue|.chd> --out <game folder>", 0), 0u) << h.out;
    }
    streams bad = run_split(setup_exe(), {"--frobnicate"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err.substr(0, 6), "usage:");
    EXPECT_EQ(bad.err.substr(bad.err.size() - 30), "unknown argument --frobnicate\n");
}
