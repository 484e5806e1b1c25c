// Child processes and the job: quoting, the environment builder, output
// routing, waits and kills, and the job's end, against the real test-child.
#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "fs.h"
#include "grimtest.h"

namespace childtest {
std::string self_exe();
bool pid_gone(int pid, unsigned timeout_ms);
void set_env(const char* name, const char* value);
std::string system_folder();
char path_list_sep();
// Holds a program file so that starting it fails as a passing hold does; null
// when it cannot be held.
void* hold_program(const std::string& path);
void release_program(void* held);
// child_start_error() for a held and for a missing program.
std::string held_failure();
std::string missing_failure();
}  // namespace childtest

namespace {

const std::string NUL(1, '\0');

std::string child_exe() { return grimtest::helper_exe("child"); }

// Sets a variable of this process for one scope, then restores it.
struct scoped_env {
    std::string name;
    std::optional<std::string> old;
    scoped_env(const char* n, const char* value) : name(n), old(env_get(n)) { childtest::set_env(n, value); }
    ~scoped_env() { childtest::set_env(name.c_str(), old ? old->c_str() : nullptr); }
};

// "test-child" plus the given arguments, quoted.
std::string child_cmd(const std::vector<std::string>& args) {
    strbuf b;
    arg_add(&b, child_exe().c_str());
    for (const std::string& a : args) arg_add(&b, a.c_str());
    return b.str();
}

std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find('\0', i);
        if (j == std::string::npos) j = s.size();
        out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

struct run_result {
    int start = -1;
    std::string out;
    int code = -1;
};

run_result run_captured(const std::string& cmd, const char* cwd = nullptr, const char* extra = nullptr,
                        const char* prepend = nullptr, int mode = 0) {
    run_result r;
    child_proc p;
    r.start = child_start(&p, cmd.c_str(), cwd, extra, prepend, mode, nullptr, 1);
    if (r.start != 0) return r;
    r.out = child_read_all(&p);
    child_wait(&p, CHILD_INFINITE, &r.code);
    child_close(&p);
    return r;
}

int read_pid(const std::string& path, unsigned timeout_ms) {
    double end = now_s() + timeout_ms / 1000.0;
    while (now_s() < end) {
        if (auto s = read_all(path)) return atoi(s->c_str());
        sleep_ms(20);
    }
    return 0;
}

class Child : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(job_init(), 0); }
};

}  // namespace

TEST(ChildArgs, QuotingTable) {
    struct {
        const char* arg;
        const char* quoted;
    } cases[] = {
        {"", "\"\""},
        {"plain", "plain"},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"C:\\Program Files\\x\\", "\"C:\\Program Files\\x\\\\\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},      // two backslashes, quote -> five, quote
        {"C:\\no\\space\\", "C:\\no\\space\\"},  // nothing to quote: kept as is
        {"x\\y z", "\"x\\y z\""},                // backslash before another character stays
    };
    for (const auto& c : cases) {
        strbuf b;
        EXPECT_STREQ(arg_add(&b, c.arg), c.quoted) << "argument [" << c.arg << "]";
    }
    strbuf b;
    arg_add(&b, "prog");
    arg_add(&b, "");
    arg_add(&b, "a");
    EXPECT_EQ(b.str(), "prog \"\" a");
}

TEST(ChildArgs, SplitUndoesQuoting) {
    std::vector<std::string> args = {"C:\\dir with space\\prog.exe", "", "a", "two words", "end\\",
                                     "sp ace\\", "q\"uote", "\\\\\"", "\\\\server\\share", "tab\tx", "\xc3\xa9t\xc3\xa9"};
    strbuf b;
    for (const std::string& a : args) arg_add(&b, a.c_str());
    EXPECT_EQ(cmdline_split(b.c_str()), args);
    // The splitter's own rules: the program name takes no backslash escapes,
    // "" inside quotes is a literal quote that ends the quoted part, blanks
    // between arguments collapse.
    std::vector<std::string> want = {"C:\\a\\", "x\"y", "a\\\\b", "c\"d", "e", "z \"", ""};
    EXPECT_EQ(cmdline_split("\"C:\\a\\\"   \"x\"\"y  a\\\\b c\\\"d\te \"z \"\"\"\" \"\""), want);
}

TEST(ChildEnv, BuilderRules) {
    std::vector<std::string> parent = {"=C:=C:\\x",  "include=lower",  "INCLUDEX=keep", "Path=/old",
                                       "CFLAGS=-O9", "DUSKMIRE_A=par", "duskmire_b=x",  "KEEP=1",
                                       "LIB",        "PythonPath=p"};
    std::vector<std::string> extra = {"DUSKMIRE_A=extra", "keep=2"};
    EXPECT_EQ(make_env<std::string>(parent, extra, "", 2, "SYS", ';'),
              (std::vector<std::string>{"=C:=C:\\x", "INCLUDEX=keep", "Path=/old", "LIB", "DUSKMIRE_A=extra", "keep=2"}));
    // Mode 0 with a prepend list: PATH (renamed) = list + inherited value.
    EXPECT_EQ(make_env<std::string>(parent, {}, "/new", 0, "SYS", ':'),
              (std::vector<std::string>{"=C:=C:\\x", "include=lower", "INCLUDEX=keep", "PATH=/new:/old", "CFLAGS=-O9",
                                        "DUSKMIRE_A=par", "duskmire_b=x", "KEEP=1", "LIB", "PythonPath=p"}));
    // Mode 1: list + system folder; the replacement wins over an extra PATH.
    auto m1 = make_env<std::string>({"PATH=/old", "CC=gcc"}, {"path=/extra"}, "/new", 1, "SYS", ';');
    EXPECT_EQ(m1, (std::vector<std::string>{"PATH=/new;SYS", "path=/extra"}));
    // No PATH in the parent: none is added.
    EXPECT_EQ(make_env<std::string>({"A=1"}, {}, "/new", 1, "SYS", ';'), (std::vector<std::string>{"A=1"}));
    EXPECT_EQ(env_block_entries(std::string("A=1\0B=\0\0", 8).c_str()), (std::vector<std::string>{"A=1", "B="}));
}

TEST_F(Child, ArgumentsReachTheChildUnchanged) {
    std::vector<std::string> args = {"",          "plain",    "two words", "C:\\Program Files\\x\\",
                                     "say \"hi\"", "a\\\\\"b", "trail\\\\", "tab\tx",
                                     "\xc3\xa9t\xc3\xa9", "--out"};
    std::vector<std::string> all = {"--argv"};
    all.insert(all.end(), args.begin(), args.end());
    run_result r = run_captured(child_cmd(all));
    ASSERT_EQ(r.start, 0);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(split_nul(r.out), args);

    // A line not made by arg_add splits as the system splits it ("" inside
    // quotes, backslash runs before quotes); under Windows this checks
    // cmdline_split against the system's own splitter.
    std::string raw = child_cmd({"--argv"}) + " \"x\"\"y z\" a\\\\b c\\\"d \"\"\"\" e\\\\\"f g\"";
    r = run_captured(raw);
    ASSERT_EQ(r.start, 0);
    auto want = cmdline_split(raw.c_str());
    want.erase(want.begin(), want.begin() + 2);
    EXPECT_EQ(split_nul(r.out), want) << raw;
}

TEST_F(Child, EnvironmentModes) {
    const char sep = childtest::path_list_sep();
    scoped_env e1("include", "lower"), e2("INCLUDEX", "keep"), e3("CFLAGS", "-O9"), e4("DUSKMIRE_FROM_PARENT", "p"),
        e5("DUSKMIRE_BOTH", "parent");
    std::string prepend = grimtest::scratch_dir("envpath");
    const char extra[] = "DUSKMIRE_BOTH=extra\0GRIM_EXTRA=1\0";

    auto env_of = [&](int mode, const char* pre) {
        run_result r = run_captured(child_cmd({"--envall"}), nullptr, extra, pre, mode);
        EXPECT_EQ(r.start, 0);
        std::vector<std::string> entries;
        for (const std::string& e : split_nul(r.out)) entries.push_back(e);
        return entries;
    };
    auto find = [](const std::vector<std::string>& env, const std::string& name) -> std::vector<std::string> {
        std::vector<std::string> vals;
        for (const std::string& e : env)
            if (e.size() > name.size() && e[name.size()] == '=' && ascii_ieq(e.substr(0, name.size()), name))
                vals.push_back(e.substr(name.size() + 1));
        return vals;
    };

    auto m1 = env_of(1, prepend.c_str());
    EXPECT_TRUE(find(m1, "include").empty());
    EXPECT_TRUE(find(m1, "CFLAGS").empty());
    EXPECT_EQ(find(m1, "INCLUDEX"), std::vector<std::string>{"keep"});
    EXPECT_EQ(find(m1, "DUSKMIRE_FROM_PARENT"), std::vector<std::string>{"p"});
    EXPECT_EQ(find(m1, "DUSKMIRE_BOTH"), std::vector<std::string>{"extra"});
    EXPECT_EQ(find(m1, "GRIM_EXTRA"), std::vector<std::string>{"1"});
    EXPECT_EQ(find(m1, "PATH"), std::vector<std::string>{prepend + sep + childtest::system_folder()});

    auto m2 = env_of(2, nullptr);
    EXPECT_TRUE(find(m2, "DUSKMIRE_FROM_PARENT").empty());
    EXPECT_EQ(find(m2, "DUSKMIRE_BOTH"), std::vector<std::string>{"extra"});
    EXPECT_TRUE(find(m2, "include").empty());
    EXPECT_EQ(find(m2, "PATH"), std::vector<std::string>{*env_get("PATH")});  // no list: kept

}

TEST_F(Child, LogFileGetsBothStreamsAppended) {
    std::string dir = grimtest::scratch_dir("log");
    std::string log = path_join(dir, "child-output.tmp");
    ASSERT_EQ(write_all(log, std::string("before\n")), 0);
    for (const char* word : {"one", "two"}) {
        child_proc p;
        ASSERT_EQ(child_start(&p, child_cmd({"--out", std::string("out-") + word, "--err", "+err", "--stdin"}).c_str(),
                              nullptr, nullptr, nullptr, 1, log.c_str(), 1),
                  0);
        EXPECT_EQ(child_read(&p, nullptr, 0), -1);  // nothing piped with a log file
        int code = -1;
        EXPECT_EQ(child_wait(&p, CHILD_INFINITE, &code), 0);
        EXPECT_EQ(code, 0);
    }
    // Standard input is the null device: the child reads 0 bytes.
    EXPECT_EQ(read_all(log).value_or(""), "before\nout-one+err0\nout-two+err0\n");

    child_proc p;
    EXPECT_EQ(child_start(&p, child_cmd({}).c_str(), nullptr, nullptr, nullptr, 0,
                          path_join(dir, "no-such-folder/x.log").c_str(), 0),
              -1);
    EXPECT_FALSE(p.held());
}

TEST_F(Child, PipeCaptureExitCodesAndFolder) {
    run_result r = run_captured(child_cmd({"--out", "hello ", "--err", "world", "--exit", "7"}));
    ASSERT_EQ(r.start, 0);
    EXPECT_EQ(r.out, "hello world");
    EXPECT_EQ(r.code, 7);
    for (int code : {0, 1, 255}) EXPECT_EQ(run_captured(child_cmd({"--exit", std::to_string(code)})).code, code);

    std::string dir = grimtest::scratch_dir("cwd");
    r = run_captured(child_cmd({"--cwd"}), dir.c_str());
    EXPECT_EQ(path_base(r.out.substr(0, r.out.size() - 1)), path_base(dir));

    // Start failures leave nothing held.
    child_proc p;
    EXPECT_EQ(child_start(&p, child_cmd({}).c_str(), path_join(dir, "missing").c_str(), nullptr, nullptr, 0, nullptr, 1), -1);
    EXPECT_EQ(child_start(&p, "\"no-such-program-h3\" x", nullptr, nullptr, nullptr, 0, nullptr, 1), -1);
    EXPECT_FALSE(p.held());
}

TEST_F(Child, TimeOutThenKill) {
    child_proc p;
    ASSERT_EQ(child_start(&p, child_cmd({"--sleep", "30000"}).c_str(), nullptr, nullptr, nullptr, 0, nullptr, 0), 0);
    int code = -1;
    double t0 = now_s();
    EXPECT_EQ(child_wait(&p, 200, &code), 1);
    EXPECT_GE(now_s() - t0, 0.15);
    child_kill(&p);
    EXPECT_EQ(child_wait(&p, 10000, &code), 0);
    EXPECT_EQ(code, 1);
}

TEST_F(Child, WaitAnyGivesTheFirstToEnd) {
    child_proc a, b, c;
    ASSERT_EQ(child_start(&a, child_cmd({"--sleep", "20000"}).c_str(), nullptr, nullptr, nullptr, 0, nullptr, 0), 0);
    ASSERT_EQ(child_start(&b, child_cmd({"--sleep", "100", "--exit", "4"}).c_str(), nullptr, nullptr, nullptr, 0, nullptr, 0), 0);
    ASSERT_EQ(child_start(&c, child_cmd({"--sleep", "20000"}).c_str(), nullptr, nullptr, nullptr, 0, nullptr, 0), 0);
    child_proc* all[] = {&a, &b, &c};
    EXPECT_EQ(child_wait_any(all, 3, 15000), 1);
    int code = -1;
    EXPECT_EQ(child_wait(&b, 0, &code), 0);
    EXPECT_EQ(code, 4);
    child_proc* rest[] = {&a, &c};
    EXPECT_EQ(child_wait_any(rest, 2, 100), -1);
    EXPECT_EQ(child_wait_any(rest, 0, 100), -1);
    child_kill(&a);
    child_kill(&c);
    EXPECT_GE(child_wait_any(rest, 2, 10000), 0);
}

// The parallel compile waits on up to 64 children at once.
TEST_F(Child, WaitAnyTakesSixtyFour) {
    std::vector<child_proc> procs(65);
    std::vector<child_proc*> ptrs;
    for (size_t i = 0; i < procs.size(); i++) {
        std::string cmd = i == 63 ? child_cmd({"--exit", "5"}) : child_cmd({"--sleep", "60000"});
        ASSERT_EQ(child_start(&procs[i], cmd.c_str(), nullptr, nullptr, nullptr, 0, nullptr, 0), 0);
        ptrs.push_back(&procs[i]);
    }
    EXPECT_EQ(child_wait_any(ptrs.data(), 65, 100), -1);  // more than the limit
    EXPECT_EQ(child_wait_any(ptrs.data(), 64, 30000), 63);
    int code = -1;
    EXPECT_EQ(child_wait(&procs[63], 0, &code), 0);
    EXPECT_EQ(code, 5);
    job_kill_all();
}

// job_kill_all ends the children and their children, but not a child
// started outside the job.
TEST_F(Child, KillAllReachesGrandchildrenButNotNojob) {
    std::string dir = grimtest::scratch_dir("killall");
    std::string gpid = path_join(dir, "grandchild.pid");
    child_proc in_job, outside;
    ASSERT_EQ(child_start(&in_job, child_cmd({"--spawn-grandchild", gpid, "--sleep", "60000"}).c_str(), nullptr, nullptr,
                          nullptr, 0, nullptr, 0),
              0);
    ASSERT_EQ(child_start_nojob(&outside, child_cmd({"--out", "x", "--sleep", "60000"}).c_str(), nullptr), 0);
    int grandchild = read_pid(gpid, 20000);
    ASSERT_GT(grandchild, 0);
    char ch = 0;
    EXPECT_EQ(child_read(&outside, &ch, 1), 1);  // running

    job_kill_all();
    int code = -1;
    EXPECT_EQ(child_wait(&in_job, 10000, &code), 0);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(childtest::pid_gone(grandchild, 10000));
    EXPECT_EQ(child_wait(&outside, 300, &code), 1);  // still running
    child_kill(&outside);
    EXPECT_EQ(child_wait(&outside, 10000, &code), 0);
}

// The parent role of the next test: run only when the variable names a folder.
TEST(ChildJobParent, Role) {
    auto dir = env_nonempty("GRIM_TEST_JOB_PARENT");
    if (!dir) GTEST_SKIP() << "run by ChildJob.EndsWithItsOwner";
    ASSERT_NE(job_init(), 0);
    child_proc p;
    ASSERT_EQ(child_start(&p,
                          child_cmd({"--pidfile", path_join(*dir, "child.pid"), "--spawn-grandchild",
                                     path_join(*dir, "grandchild.pid"), "--sleep", "60000"})
                              .c_str(),
                          nullptr, nullptr, nullptr, 0, nullptr, 0),
              0);
    sleep_ms(60000);
}

// A process that owns a job and is killed outright takes its children and
// their children with it.
TEST_F(Child, JobEndsWithItsOwner) {
    std::string dir = grimtest::scratch_dir("owner");
    strbuf cmd;
    arg_add(&cmd, childtest::self_exe().c_str());
    arg_add(&cmd, "--gtest_filter=ChildJobParent.Role");
    child_proc parent;
    int r;
    {
        scoped_env role("GRIM_TEST_JOB_PARENT", dir.c_str());
        r = child_start_nojob(&parent, cmd.c_str(), nullptr);
    }
    ASSERT_EQ(r, 0);
    int grandchild = read_pid(path_join(dir, "grandchild.pid"), 30000);
    int child = read_pid(path_join(dir, "child.pid"), 1000);
    ASSERT_GT(grandchild, 0);
    ASSERT_GT(child, 0);
    EXPECT_FALSE(childtest::pid_gone(child, 0));

    child_kill(&parent);
    int code = -1;
    EXPECT_EQ(child_wait(&parent, 10000, &code), 0);
    EXPECT_TRUE(childtest::pid_gone(child, 10000));
    EXPECT_TRUE(childtest::pid_gone(grandchild, 10000));
}

namespace {

// What a start reported through the log, and the waits it asked for.
std::vector<std::string> g_start_log;
std::vector<unsigned> g_start_waits;
void* g_held = nullptr;
bool g_release_at_first_retry = false;

}  // namespace

// A start that fails on purpose: the failing call and the error code are
// named; a passing failure (the program held for a moment by another
// process) is tried again with the back-off and starts once the hold ends; a
// lasting one gives up after the last wait; a missing program, or one that is
// no program at all, is not tried again. The waits are the test's own, so
// nothing here depends on time.
TEST(ChildStart, AFailedStartNamesTheCallAndRetriesOnlyWhatPasses) {
    const std::string dir = grimtest::scratch_dir("child-start");
#ifdef _WIN32
    const std::string exe = ".exe";
#else
    const std::string exe;
#endif
    const std::string copy = path_join(dir, "held-child" + exe);
    ASSERT_EQ(copy_file_u(child_exe(), copy), 0);
    file_set_executable(copy);
    struct row {
        const char* name;
        std::string program;
        bool hold, release;
        int want;
        std::string error;
        std::vector<unsigned> waits;
    };
    const std::vector<unsigned> all_waits(std::begin(child_detail::kStartBackoffMs),
                                          std::end(child_detail::kStartBackoffMs));
#ifndef _WIN32
    const std::string no_program = path_join(dir, "no-program");
    ASSERT_EQ(write_all(no_program, std::string_view("\x7f" "ELF but nothing more\n")), 0);
    file_set_executable(no_program);
#endif
    const std::vector<row> rows = {
        {"a missing program", path_join(dir, "no-such-program" + exe), false, false, -1,
         childtest::missing_failure(), {}},
#ifndef _WIN32
        {"a file that is no program", no_program, false, false, -1, "execve failed (error 8)", {}},
#endif
        {"held for a moment", copy, true, true, 0, "", {50}},
        {"held throughout", copy, true, false, -1, childtest::held_failure(), all_waits},
    };
    child_set_log([](uint64_t user, const char* line) { g_start_log.push_back(std::to_string(user) + " " + line); },
                  7);
    auto* const real_sleep = child_detail::retry_sleep;
    child_detail::retry_sleep = [](unsigned ms) {
        g_start_waits.push_back(ms);
        if (g_release_at_first_retry) {
            childtest::release_program(g_held);
            g_held = nullptr;
        }
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        g_start_log.clear();
        g_start_waits.clear();
        g_held = w.hold ? childtest::hold_program(w.program) : nullptr;
        ASSERT_EQ(g_held != nullptr, w.hold);
        g_release_at_first_retry = w.release;
        strbuf cmd;
        arg_add(&cmd, w.program.c_str());
        arg_add(&cmd, "--exit");
        arg_add(&cmd, "4");
        child_proc p;
        EXPECT_EQ(child_start(&p, cmd.c_str(), nullptr, nullptr, nullptr, 0, nullptr, 1), w.want);
        childtest::release_program(g_held);
        g_held = nullptr;
        EXPECT_EQ(child_start_error(), w.error);
        EXPECT_EQ(g_start_waits, w.waits);
        ASSERT_FALSE(g_start_log.empty());
        // One line per failed attempt, and one for the start that followed them.
        EXPECT_EQ(g_start_log.size(), w.waits.size() + 1) << g_start_log.back();
        if (w.want == 0) {
            EXPECT_EQ(g_start_log.front(), "7 child: cannot start " + w.program + " yet: " +
                                               childtest::held_failure() + "; trying again in 50 ms");
            EXPECT_EQ(g_start_log.back(), "7 child: " + w.program + " started at attempt 2");
            child_read_all(&p);
            int code = -1;
            EXPECT_EQ(child_wait(&p, CHILD_INFINITE, &code), 0);
            EXPECT_EQ(code, 4);
        } else {
            EXPECT_EQ(g_start_log.back(), "7 child: cannot start " + w.program + ": " + w.error);
            EXPECT_FALSE(p.held());
        }
    }
    child_detail::retry_sleep = real_sleep;
    child_set_log(nullptr, 0);
}
