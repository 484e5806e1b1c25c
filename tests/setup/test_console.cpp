// The console and log operations, called in-process with a log in a scratch
// folder: line formats, the progress clamp, redaction, the answer rule,
// children run with their output logged, file tails, and the small readers.
#include <cmath>
#include <string>

#include "setup.h"
#include "setup_run.h"

using namespace setuptest;

// Captured standard output is read back in text mode, so lines end in "\n" on
// every system here; the CR LF of the Windows protocol is checked by the runs
// of the real program.

namespace {

// The log's stamps read this clock in the tests: 0.04 s after the start.
double g_clock = 0;

class Console : public ::testing::Test {
protected:
    void SetUp() override {
        dir = grimtest::scratch_dir("console");
        log_path = join(dir, "setup.log");
        open_log(log_path);
        ASSERT_TRUE(G.log);
        G.start_time = 1000;
        g_clock = 1000.04;
        log_clock = [] { return g_clock; };
        G.work_dir = dir;
        bugrep_names_init(&g_names);
        bugrep_names_add_profile(&g_names, "C:\\Users\\kimtest");
    }
    void TearDown() override {
        close_log();
        log_clock = now_s;
        bugrep_names_init(&g_names);
        G.work_dir.clear();
    }
    std::string log() { return file_text(log_path); }
    // The log with each line's time stamp ("[%7.1f] ", a time the test does
    // not control) shown as "[t] "; a line without one is kept as it is.
    std::string log_unstamped() {
        const std::string text = log();
        std::string out;
        for (std::string_view rest = text; !rest.empty();) {
            const size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
            rest.remove_prefix(line.size());
            if (line.size() >= 10 && line[0] == '[' && line.substr(8, 2) == "] " &&
                line.substr(1, 7).find_first_not_of(" 0123456789.") == std::string_view::npos)
                line.remove_prefix(10), out += "[t] ";
            out += line;
        }
        return out;
    }
    std::string dir, log_path;
};

}  // namespace

TEST_F(Console, ProgressIsClampedOnConsoleAndInLog) {
    struct Case {
        double frac;
        const char* shown;
    } cases[] = {{1.7, "1.000"}, {-0.2, "0.000"}, {0.4567, "0.457"}, {1.0, "1.000"}, {0.0, "0.000"}, {NAN, "0.000"}};
    std::string want_out, want_log;
    testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        progress(c.frac, "step %d", 7);
        want_out += std::string("progress ") + c.shown + " step 7\n";
        want_log += std::string("[    0.0] progress ") + c.shown + " step 7\n";
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), want_out);
    EXPECT_EQ(log(), want_log);
}

TEST_F(Console, LinesAreRedactedOnConsoleAndInLog) {
    testing::internal::CaptureStdout();
    say("Game data: in %s", "c:/users/KIMTEST/Games/duskmire");
    logf_("only logged %s and %s", "C:\\Users\\kimtest\\x", "D:\\games\\kimtest\\y");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Game data: in %USERPROFILE%/Games/duskmire\n");
    EXPECT_EQ(log(),
              "[    0.0] Game data: in %USERPROFILE%/Games/duskmire\n"
              "[    0.0] only logged %USERPROFILE%\\x and D:\\games\\%USERNAME%\\y\n");
}

TEST_F(Console, StampFormatRightAlignsSeconds) {
    g_clock = G.start_time + 12345.67;
    logf_("late");
    g_clock = G.start_time + 3.04;
    logf_("early");
    g_clock = G.start_time + 1234567.0;
    logf_("wider than the field");
    EXPECT_EQ(log(), "[12345.7] late\n[    3.0] early\n[1234567.0] wider than the field\n");
}

TEST_F(Console, WithoutALogOnlyTheConsoleGetsLines) {
    close_log();
    testing::internal::CaptureStdout();
    logf_("not written");
    log_raw("not written either\n");
    say("still printed");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "still printed\n");
    EXPECT_EQ(log(), "");
}

TEST_F(Console, LongMessagesStayOneLine) {
    std::string big(5000, 'a');
    testing::internal::CaptureStdout();
    say("%s", big.c_str());
    progress(0.5, "%s", big.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    std::string nl = "\n";
    std::string first = out.substr(0, out.find(nl));
    std::string second = out.substr(first.size() + nl.size());
    EXPECT_EQ(first, std::string(2047, 'a'));
    EXPECT_EQ(second, "progress 0.500 " + std::string(511, 'a') + nl);
}

// Outside text (a name from the disc image, a manifest's text) with control
// bytes: every kind of line stays one line, on the console and in the log,
// the bytes shown as '?'.
TEST_F(Console, OutsideTextNeverSpansTwoLines) {
    struct Case {
        const char* text;
        const char* shown;
    } cases[] = {
        {"DATA/A\nprogress 0.990 Done", "DATA/A?progress 0.990 Done"},
        {"ends in CR LF\r\n", "ends in CR LF??"},
        {"lone\rCR", "lone?CR"},
        {"tab\tesc\x1b[2J del\x7f", "tab?esc?[2J del?"},
        {"caf\xc3\xa9 stays", "caf\xc3\xa9 stays"},
        // What a Unicode line splitter or a terminal takes as a line end or a
        // control: U+2028, U+2029, NEL, the 8-bit CSI; and bytes that are not
        // UTF-8 (a Latin-1 name, a sequence cut short).
        {"DATA/A\xe2\x80\xa8progress 0.990 Done\xe2\x80\xa9", "DATA/A?progress 0.990 Done?"},
        {"nel\xc2\x85" "csi\xc2\x9b" "2J", "nel?csi?2J"},
        {"caf\xe9 cut\xe2\x80", "caf? cut??"},
    };
    std::string want_log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string shown = c.shown;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        say("Disc: %s", c.text);
        progress(0.5, "%s", c.text);
        logf_("only logged %s", c.text);
        err_to(stderr, "unknown argument %s", c.text);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Disc: " + shown + "\nprogress 0.500 " + shown + "\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "unknown argument " + shown + "\n");
        want_log += "[t] Disc: " + shown + "\n[t] progress 0.500 " + shown + "\n[t] only logged " + shown + "\n";
        EXPECT_EQ(log_unstamped(), want_log);
    }
}

// A child's output in the log: each of its lines stays a line (CR LF from
// Windows programs ends a line like LF), any other control byte, a lone CR
// included, is shown as '?', and its command line is one line too.
TEST_F(Console, ChildOutputKeepsItsOwnLinesAndNoMore) {
    std::string child = grimtest::helper_exe("child");
    strbuf cmd;
    arg_add(&cmd, child.c_str());
    arg_add(&cmd, "--out");
    arg_add(&cmd, "one\r\ntwo\rstill two\n\x1b[31mred\x7f\r\n\r\n");
    arg_add(&cmd, "--err");
    arg_add(&cmd, "last\r");
    EXPECT_EQ(run_logged(cmd.c_str(), dir.c_str(), nullptr, nullptr, 60000), 0);
    const std::string child_lines = "+ " + one_line(cmd.c_str()) + "\none\ntwo?still two\n?[31mred?\n\nlast?\n";
    EXPECT_EQ(log(), child_lines);

    const std::string tail = join(dir, "tail.txt");
    put_file(tail, "a\r\nb\x01\r\n");
    log_file_tail(tail);
    EXPECT_EQ(log(), child_lines + "--- " + tail + " (all) ---\na\nb?\n\n--- end ---\n");
}

TEST(ConsoleAnswer, FirstNonBlankCharacterDecides) {
    struct Case {
        const char* typed;
        int def;
        int want;
    } cases[] = {
        {"  no thanks\r\n", 1, 0}, {"maybe\r\n", 1, 1}, {"maybe\n", 0, 0}, {"\r\n", 1, 1}, {"\n", 0, 0},
        {"", 1, 1},               {"Yes\r\n", 0, 1},   {"\t y", 0, 1},    {"N", 1, 0},    {" \t ", 0, 0},
        {"yn", 0, 1},             {"-y", 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(yes_no_answer(c.typed, c.def), c.want) << "[" << c.typed << "] " << c.def;
}

TEST_F(Console, RunLoggedAddsTheMissingNewline) {
    std::string child = grimtest::helper_exe("child");
    strbuf cmd;
    arg_add(&cmd, child.c_str());
    arg_add(&cmd, "--out");
    arg_add(&cmd, "made C:\\Users\\kimtest\\a.o");
    arg_add(&cmd, "--err");
    arg_add(&cmd, " and no newline");
    arg_add(&cmd, "--exit");
    arg_add(&cmd, "7");
    EXPECT_EQ(run_logged(cmd.c_str(), dir.c_str(), nullptr, nullptr, 60000), 7);
    std::string shown = redact(cmd.c_str());
    EXPECT_EQ(log(), "+ " + shown + "\nmade %USERPROFILE%\\a.o and no newline\n");
    EXPECT_FALSE(path_exists(join(dir, "child-output.tmp")));
}

TEST_F(Console, RunLoggedKeepsAFinalNewlineAndLogsSilentChildren) {
    std::string child = grimtest::helper_exe("child");
    strbuf a, b;
    arg_add(&a, child.c_str());
    arg_add(&a, "--out");
    arg_add(&a, "line\n");
    arg_add(&b, child.c_str());
    EXPECT_EQ(run_logged(a.c_str(), nullptr, nullptr, nullptr, 60000), 0);
    EXPECT_EQ(run_logged(b.c_str(), nullptr, nullptr, nullptr, 60000), 0);
    // The line end inside the argument does not break the command's line.
    EXPECT_EQ(log(), "+ " + one_line(a.c_str()) + "\nline\n+ " + b.c_str() + "\n");
}

TEST_F(Console, RunLoggedChildPastItsLimitIsKilled) {
    std::string child = grimtest::helper_exe("child");
    strbuf cmd;
    arg_add(&cmd, child.c_str());
    arg_add(&cmd, "--out");
    arg_add(&cmd, "started");
    arg_add(&cmd, "--sleep");
    arg_add(&cmd, "30000");
    double t0 = now_s();
    EXPECT_EQ(run_logged(cmd.c_str(), nullptr, nullptr, nullptr, 500), 65535);
    EXPECT_LT(now_s() - t0, 25.0);
    EXPECT_EQ(log(), "+ " + std::string(cmd.c_str()) + "\nstarted\n");
}

TEST_F(Console, RunLoggedStartFailure) {
    std::string cmd = "\"" + join(dir, "no-such-program.exe") + "\"";
    EXPECT_EQ(run_logged(cmd.c_str(), nullptr, nullptr, nullptr, 5000), -1);
}

TEST_F(Console, RunLoggedPassesTheEnvironment) {
    std::string child = grimtest::helper_exe("child");
    strbuf cmd;
    arg_add(&cmd, child.c_str());
    arg_add(&cmd, "--env");
    arg_add(&cmd, "GRIMTEST_EXTRA");
    const char block[] = "GRIMTEST_EXTRA=given\0";
    EXPECT_EQ(run_logged(cmd.c_str(), nullptr, block, nullptr, 60000), 0);
    EXPECT_EQ(log(), "+ " + std::string(cmd.c_str()) + "\ngiven\n");
}

TEST_F(Console, FileTailKeepsTheLastWholeLinesWithin8KB) {
    // 20000 bytes: 500 lines of 40 bytes.
    std::string text;
    for (int i = 0; i < 500; i++) {
        char line[41];
        snprintf(line, sizeof line, "line %03d %030d\n", i, i);
        text += line;
    }
    ASSERT_EQ(text.size(), 20000u);
    std::string big = join(dir, "big.txt");
    put_file(big, text);
    log_file_tail(big);
    // The last 8192 bytes begin 8 bytes into line 295; whole lines follow from 296.
    EXPECT_EQ(log(), "--- " + big + " (last 8 KB) ---\n" + text.substr(296 * 40) + "\n--- end ---\n");
}

TEST_F(Console, FileTailSmallFilesAndEdgeCases) {
    std::string small = join(dir, "small.txt"), flat = join(dir, "flat.txt"), exact = join(dir, "exact.txt");
    put_file(small, "one C:\\Users\\kimtest\\x\ntwo");
    put_file(flat, std::string(9000, 'z'));
    put_file(exact, std::string(8191, 'q') + "\n");
    log_file_tail(small);
    log_file_tail(flat);
    log_file_tail(exact);
    log_file_tail(join(dir, "missing.txt"));
    EXPECT_EQ(log(), "--- " + small + " (all) ---\none %USERPROFILE%\\x\ntwo\n--- end ---\n" +  //
                         "--- " + flat + " (last 8 KB) ---\n\n--- end ---\n" +                   //
                         "--- " + exact + " (all) ---\n" + std::string(8191, 'q') + "\n\n--- end ---\n");
}

TEST(SetupRecord, IniHasUpdateCheck) {
    std::string dir = grimtest::scratch_dir("ini");
    std::string ini = join(dir, "duskmire.ini");
    struct Case {
        const char* text;
        int want;
    } cases[] = {
        {"[game]\nvolume=3\nUpdate_Check=1\n", 1},
        {" \t update_check \t = 0\r\n", 1},
        {"update_check=", 1},
        {"update_checks=1\n", 0},
        {"update_check 1\n", 0},
        {"# update_check=1\n", 0},
        {"volume=3\nupdate_chec=1\n", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        put_file(ini, c.text);
        EXPECT_EQ(ini_has(ini.c_str()), c.want) << c.text;
    }
    EXPECT_EQ(ini_has(join(dir, "none.ini").c_str()), 0);
}

TEST(SetupRecord, PreviousBuildReading) {
    std::string dir = grimtest::scratch_dir("prev");
    std::string path = join(dir, "build.json");
    put_file(path,
             "{\"version\": \"1.2\", \"mode\": \"lto\", \"toolchain\": 5, \"exe_sha256\": \"aa\", \"disc\": \"d.gdi\","
             " \"game_data\": \"\", \"game_data_sha256\": null, \"game_data_size\": 1234, \"launcher\": true}");
    PreviousBuild p = read_previous_build(path);
    EXPECT_EQ(p.version.value_or("-"), "1.2");
    EXPECT_EQ(p.mode.value_or("-"), "lto");
    EXPECT_FALSE(p.toolchain);
    EXPECT_EQ(p.exe_sha256.value_or("-"), "aa");
    EXPECT_EQ(p.disc.value_or("-"), "d.gdi");
    EXPECT_EQ(p.game_data.value_or("-"), "");
    EXPECT_FALSE(p.game_data_sha256);
    EXPECT_FALSE(p.boot_sha256);
    EXPECT_EQ(p.game_data_size, 1234);
    EXPECT_TRUE(p.launcher);

    put_file(path, "{\"game_data_size\": \"1234\", \"launcher\": \"true\"}");
    p = read_previous_build(path);
    EXPECT_EQ(p.game_data_size, -1);
    EXPECT_FALSE(p.launcher);
    EXPECT_FALSE(p.version);

    put_file(path, "{\"version\": \"1.2\"");
    EXPECT_FALSE(read_previous_build(path).version);
    EXPECT_FALSE(read_previous_build(join(dir, "none.json")).version);
}
