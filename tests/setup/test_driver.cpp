// Runs of the real grimhollow-setup: the command line, the preparation of a
// run, the logs, --update and the choice of the disc image.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "setup_run.h"
#include "discimg.h"
#include "json.h"
#include "lock.h"
#include "pack.h"
#include "sha256.h"

using namespace setuptest;

namespace {

// Also the point where the tests split the output: what comes before is compared by hash, what
// follows as plain text. A change to the usage text needs a new length and a new hash together.
constexpr size_t kUsageBytes = 1453;
// SHA-256 of the exact usage text (LF line ends).
constexpr const char* kUsageSha = "6b3088567fc9da1ca7fd19793c7cbe138625d76fac8654e1dc86ae47982ecf04";

// The log's lines without their "[%7.1f] " stamps.
std::vector<std::string> log_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::string text = file_text(path);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // A stamp is ten characters long: in "[    1.0] " the bracket closes at index 8 and the
        // blank is at index 9. Lines without that shape, such as text copied from a child program,
        // are kept whole, so tests can compare them as they were written.
        if (line.size() > 10 && line[0] == '[' && line[8] == ']' && line[9] == ' ') line = line.substr(10);
        lines.push_back(line);
        // A last line without a line end is still returned, while a text that ends in one gives no
        // empty extra line.
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
}

std::string usage_of(const run_result& r) { return r.out.substr(0, std::min(r.out.size(), kUsageBytes)); }

int expected_jobs(int asked) {
    // Anything below 1 means one job per processor, and the limit of 64 applies to that number as
    // well. So 3 stays 3, 500 becomes 64, and -4 gives the processor count or 64, whichever is
    // less.
    int j = asked < 1 ? cpu_count() : asked;
    return j > 64 ? 64 : j;
}

}  // namespace

TEST(SetupArgs, HelpPrintsTheUsageTextExactly) {
    for (const char* opt : {"--help", "-h"}) {
        run_result r = run_setup({opt});
        EXPECT_EQ(r.code, 0) << opt;
        // The size is compared before the hash, so a stray line before or after the text stops the
        // test here and shows the output.
        ASSERT_EQ(r.out.size(), kUsageBytes) << opt << "\n" << r.out;
        EXPECT_EQ(sha256_hex(r.out), kUsageSha) << r.out;
        EXPECT_EQ(r.out.find('\r'), std::string::npos);
    }
}

// Argument errors: exit code, the message after the usage text, and no
// folder created.
TEST(SetupArgs, CommandLineRulesAndMessages) {
    std::string dir = grimtest::scratch_dir("args");
    std::string out = join(dir, "game");
    // Arguments are taken from left to right and the first one that decides ends the run: "--bogus
    // -h" is an error, "-h --bogus" is help. Repeating an option is harmless, and contradicting
    // ones are refused in either order, even before a missing --out is noticed. An option whose
    // value is missing or not accepted is reported as an unknown argument, but an empty folder
    // name has its own message. Without --out the usage text stands alone, with exit code 1.
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* message;  // after the usage text
    } cases[] = {
        {{"--out", out, "--keep-cache", "--keep-cache", "-h"}, 0, ""},
        {{"--out", out, "--clear-cache", "--clear-cache", "--help"}, 0, ""},
        {{"--out", out, "--keep-cache", "--clear-cache"}, 1, "--clear-cache and --keep-cache contradict each other\n"},
        {{"--clear-cache", "--out", out, "--keep-cache"}, 1, "--clear-cache and --keep-cache contradict each other\n"},
        {{"--install-data", "--disc-in-place", "--out", out}, 1,
         "--install-data and --disc-in-place contradict each other\n"},
        {{"--disc-in-place", "--disc-in-place", "--install-data"}, 1,
         "--install-data and --disc-in-place contradict each other\n"},
        {{"--out", ""}, 1, "--out needs a folder\n"},
        {{"--out", out, "--cache", ""}, 1, "--cache needs a folder\n"},
        {{"--out"}, 1, "unknown argument --out\n"},
        {{"--cache"}, 1, "unknown argument --cache\n"},
        {{"--out", out, "--disc"}, 1, "unknown argument --disc\n"},
        {{"--out", out, "--jobs"}, 1, "unknown argument --jobs\n"},
        {{"--make-manifest"}, 1, "unknown argument --make-manifest\n"},
        {{"--out", out, "--update-check", "yes"}, 1, "unknown argument --update-check\n"},
        {{"--out", out, "--update-check", "ON"}, 1, "unknown argument --update-check\n"},
        {{"--out", out, "--update-check"}, 1, "unknown argument --update-check\n"},
        {{"--out", out, "--frobnicate"}, 1, "unknown argument --frobnicate\n"},
        {{"--bogus", "-h"}, 1, "unknown argument --bogus\n"},
        {{"--out", out, "--disc", "x.gdi", "-h", "--bogus"}, 0, ""},
        {{"--keep-cache"}, 1, ""},
        {{}, 1, ""},
        {{"--out", out, "--update", "--launcher"}, 1, "--update is not for launchers (they update themselves)\n"},
        {{"--launcher", "--out", out, "--update"}, 1, "--update is not for launchers (they update themselves)\n"},
    };
    for (const Case& c : cases) {
        std::string shown;
        // The brackets make empty arguments visible in a failure report, as in "[--out] [] ".
        for (const std::string& a : c.args) shown += "[" + a + "] ";
        run_result r = run_setup(c.args);
        EXPECT_EQ(r.code, c.code) << shown << "\n" << r.out;
        // Has to stop the test on short output, because substr below throws when its start lies
        // past the end of the string.
        ASSERT_GE(r.out.size(), kUsageBytes) << shown << "\n" << r.out;
        EXPECT_EQ(sha256_hex(usage_of(r)), kUsageSha) << shown;
        EXPECT_EQ(r.out.substr(kUsageBytes), c.message) << shown;
        // The folder is shared by the cases, so one that creates it makes the later ones fail too;
        // look at the first failure.
        EXPECT_FALSE(path_exists(out)) << shown;
    }
}

// The manifest mode runs as soon as it is met: later arguments are not looked
// at and no folder is made, even when the image cannot be read.
TEST(SetupArgs, ManifestModeRunsAtOnce) {
    std::string dir = grimtest::scratch_dir("mkman");
    std::string out = join(dir, "game");
    run_result r = run_setup({"--out", out, "--make-manifest", join(dir, "none.gdi"), "--bogus"});
    // Exit code 2 stands for an unusable image. Had --bogus been looked at, the run would have
    // ended with the usage text and code 1.
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(r.out.find("usage:"), std::string::npos) << r.out;
    EXPECT_FALSE(path_exists(out));
}

// A normal run without expected.json gets as far as the log's first line,
// which shows the resolved jobs and cache root, then fails on the manifest.
TEST(SetupRun, JobsAndCacheRootDefaults) {
    std::string dir = grimtest::scratch_dir("defaults");
    // These runs start the setup program where it was built, so its folder must not hold an
    // expected.json.
    std::string setup_dir = path_dir(setup_exe());
    std::string local = join(dir, "local");
    std::string sep(1, PATH_SEP);
    // The cache root is taken from --cache first, then HEARTHDOCK_DATA, then LOCALAPPDATA with
    // GRIMHOLLOW added, and last from a cache folder beside the game folder. An empty
    // HEARTHDOCK_DATA counts as not set. A job count that is no number, such as "abc", acts like
    // 0. The suffix names fast before launcher.
    struct Case {
        std::vector<std::string> extra_args;
        std::vector<std::string> env;
        std::string cache;  // relative to the game folder's parent when it starts with '@'
        int jobs;
        const char* suffix;
    } cases[] = {
        {{}, {}, "@game" + sep + ".." + sep + "cache", expected_jobs(0), ""},
        {{"--jobs", "0"}, {"LOCALAPPDATA=" + local}, local + sep + "GRIMHOLLOW", expected_jobs(0), ""},
        {{"--jobs", "abc"}, {"HEARTHDOCK_DATA=hd", "LOCALAPPDATA=" + local}, "@hd", expected_jobs(0), ""},
        {{"--jobs", "500", "--fast"}, {"HEARTHDOCK_DATA="}, "@game" + sep + ".." + sep + "cache", 64, "; fast"},
        {{"--jobs", "3", "--launcher", "--cache", "c"}, {"LOCALAPPDATA=" + local}, "@c", 3, "; launcher"},
        {{"--jobs", "-4", "--fast", "--launcher"}, {}, "@game" + sep + ".." + sep + "cache", expected_jobs(0),
         "; fast; launcher"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A working folder per case gives the relative names something to resolve against and
        // keeps the logs of the cases apart.
        std::string cwd = join(dir, std::to_string(n++));
        mkdir_p(cwd);
        std::vector<std::string> args = {"--out", "game"};
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        run_result r = run_setup(args, c.env, cwd);
        std::string out = join(cwd, "game");
        // "@hd" becomes hd inside this case's working folder. The ".." in the default is expected
        // literally, since the program logs that path without shortening it.
        std::string cache = c.cache[0] == '@' ? join(cwd, c.cache.substr(1)) : c.cache;
        EXPECT_EQ(r.code, 1) << r.out;
        // Comparing the complete output also proves that the log's first line, with its folders
        // and job count, is not shown on the console.
        EXPECT_EQ(r.out, "error: " + join(setup_dir, "expected.json") + " is missing or unreadable" + NL);
        std::vector<std::string> lines = log_lines(join(join(out, "logs"), "setup.log"));
        ASSERT_GE(lines.size(), 2u) << r.out;
        EXPECT_EQ(lines[0], "grimhollow-setup in " + setup_dir + "; out " + out + "; cache " + cache + "; jobs " +
                                std::to_string(c.jobs) + c.suffix);
        EXPECT_EQ(lines[1], "error: " + join(setup_dir, "expected.json") + " is missing or unreadable");
    }
}

TEST(SetupRun, GameFolderThatCannotBeCreated) {
    std::string dir = grimtest::scratch_dir("nofolder");
    // A plain file in place of the parent folder makes the creation fail whatever rights the test
    // runs with; a write-protected folder would not stop root.
    std::string blocker = join(dir, "file");
    put_file(blocker, "x");
    std::string out = join(blocker, "game");
    run_result r = run_setup({"--out", out});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "error: cannot create " + out + NL);
}

// A log that cannot be opened is no error: the run goes on with the console.
TEST(SetupRun, RunWithoutALog) {
    std::string dir = grimtest::scratch_dir("nolog");
    std::string out = join(dir, "game");
    mkdir_p(out);
    put_file(join(out, "logs"), "a file where the log folder belongs");
    run_result r = run_setup({"--out", out});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "error: " + join(path_dir(setup_exe()), "expected.json") + " is missing or unreadable" + NL);
    // The run must leave the blocking file as it was, neither replacing it nor writing into it.
    EXPECT_EQ(file_text(join(out, "logs")), "a file where the log folder belongs");
}

TEST(SetupRun, ManifestProblems) {
    std::string dir = grimtest::scratch_dir("manifest");
    // The version has to be a string in an object, so the number 3 and the array are refused as
    // having none. Broken JSON and an empty file are reported like a missing file. A leading '@'
    // stands for the path of expected.json, which is known only once the release folder has been
    // made.
    struct Case {
        const char* manifest;
        std::string message;
    } cases[] = {
        {"{\"version\": 3}", "expected.json has no version"},
        {"[\"version\"]", "expected.json has no version"},
        {"{\"version\": \"1.0\"", "@ is missing or unreadable"},
        {"", "@ is missing or unreadable"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string rel = join(dir, "rel" + std::to_string(n++));
        std::string exe = make_release(rel, std::string(c.manifest));
        run_result r = run_program(exe, {"--out", join(rel, "game")});
        std::string msg = c.message[0] == '@' ? join(rel, "expected.json") + c.message.substr(1) : c.message;
        EXPECT_EQ(r.code, 1) << c.manifest;
        EXPECT_EQ(r.out, "error: " + msg + NL) << c.manifest;
    }
}

// The user's name and profile folder never reach the console or the log.
TEST(SetupRun, NamesAreRedactedOnConsoleAndInLog) {
    std::string dir = grimtest::scratch_dir("redact");
    std::string profile = join(join(dir, "profiles"), "kimtest");
    // The program lies outside the profile but under a folder that bears the user's name. That
    // exercises both replacements: the profile's path turns into %USERPROFILE%, and the name
    // elsewhere turns into %USERNAME%.
    std::string bin = join(join(join(dir, "other"), "kimtest"), "bin");
    // Without a manifest the run ends early with an error that contains the program's path, which
    // puts the name into the console output as well as into the log.
    std::string exe = make_release(bin, std::nullopt);
    std::string out = join(profile, "game");
    run_result r = run_program(exe, {"--out", out, "--cache", join(bin, "cache")},
                               {"USERPROFILE=" + profile, "USERNAME=kimtest"});
    EXPECT_EQ(r.code, 1);
    std::string bin_shown = join(join(join(dir, "other"), "%USERNAME%"), "bin");
    EXPECT_EQ(r.out, "error: " + join(bin_shown, "expected.json") + " is missing or unreadable" + NL);
    std::vector<std::string> lines = log_lines(join(join(out, "logs"), "setup.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "grimhollow-setup in " + bin_shown + "; out " + join("%USERPROFILE%", "game") + "; cache " +
                            join(bin_shown, "cache") + "; jobs " + std::to_string(expected_jobs(0)));
    // Searching the complete texts also catches the name in places that the comparisons above do
    // not cover.
    EXPECT_EQ(r.out.find("kimtest"), std::string::npos);
    EXPECT_EQ(file_text(join(join(out, "logs"), "setup.log")).find("kimtest"), std::string::npos);
}

// A normal run keeps the previous log as setup.prev.log (redacted) and clears
// the leftovers of older runs; the clear-only mode appends to setup.log.
TEST(SetupRun, LogRotationAndLeftovers) {
    std::string dir = grimtest::scratch_dir("rotate");
    std::string out = join(dir, "game"), logs = join(out, "logs");
    mkdir_p(logs);
    put_file(join(logs, "setup.log"), "[    1.0] old run in C:\\Users\\kimtest\\game\nchild text\n");
    put_file(join(logs, "setup.prev.log"), "older\n");
    // With at most 64 jobs the compile logs are numbered 0 to 63. compile-64.log sits just outside
    // that range and other.log has a foreign name, so both must survive the cleaning.
    for (const char* f : {"child-output.tmp", "compile-0.log", "compile-63.log", "compile-64.log", "other.log"})
        put_file(join(logs, f), "x");
    run_result r = run_setup({"--out", out});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(file_text(join(logs, "setup.prev.log")), "[    1.0] old run in %USERPROFILE%\\game\nchild text\n");
    std::string now = file_text(join(logs, "setup.log"));
    // The old text must be in the previous log only; finding it here would mean that the run
    // appended instead of starting anew.
    EXPECT_EQ(now.find("old run"), std::string::npos);
    // A stamped line of this run (its seconds depend on the machine's load).
    EXPECT_TRUE(std::regex_search(now, std::regex(R"(^\[ *[0-9]+\.[0-9]\] grimhollow-setup in )"))) << now;
    for (const char* f : {"child-output.tmp", "compile-0.log", "compile-63.log"})
        EXPECT_FALSE(path_exists(join(logs, f))) << f;
    EXPECT_TRUE(path_exists(join(logs, "compile-64.log")));
    EXPECT_TRUE(path_exists(join(logs, "other.log")));

    // Without a readable setup.log the stale setup.prev.log goes too.
    delete_u(join(logs, "setup.log"));
    run_setup({"--out", out});
    EXPECT_FALSE(path_exists(join(logs, "setup.prev.log")));
    EXPECT_TRUE(path_exists(join(logs, "setup.log")));
}

TEST(SetupRun, ClearOnlyModeAppendsToTheLog) {
    std::string dir = grimtest::scratch_dir("clearonly");
    std::string out = join(dir, "game"), logs = join(out, "logs"), cache = join(dir, "cache");
    mkdir_p(logs);
    put_file(join(logs, "setup.log"), "earlier run\n");
    run_result r = run_setup({"--clear-cache-only", "--out", out, "--cache", cache});
    // The test does not create the cache folder, so this also shows that having nothing to clear
    // counts as success.
    EXPECT_EQ(r.code, 0) << r.out;
    std::vector<std::string> lines = log_lines(join(logs, "setup.log"));
    ASSERT_GE(lines.size(), 2u);
    // The earlier line has no stamp, so log_lines returns it whole. Its place before the new line
    // shows that the log was extended, and the absence of setup.prev.log that it was not rotated.
    EXPECT_EQ(lines[0], "earlier run");
    EXPECT_EQ(lines[1], "grimhollow-setup --clear-cache-only; out " + out + "; cache " + cache);
    EXPECT_FALSE(path_exists(join(logs, "setup.prev.log")));
}

// Runs a release whose manifest is valid, so that they get past the version check and reach the
// update and disc decisions. The tests imitate an earlier install by hand: build.json describes
// it, and pack is the path where its game data would lie. Both start out absent.
class SetupRelease : public ::testing::Test {
protected:
    void SetUp() override {
        dir = grimtest::scratch_dir("release");
        exe = make_release(join(dir, "setup"), std::string("{\"version\": \"2.0\"}"));
        out = join(dir, "game");
        mkdir_p(join(out, "data"));
        pack = join(join(out, "data"), "duskmire.ghd");
    }
    void build_json(const std::string& text) { put_file(join(out, "build.json"), text); }
    run_result run(std::vector<std::string> args) {
        // Options go in front of the test's own arguments, which is why args is a copy. The run
        // starts in dir, so a bare name such as "gone.gdi" means the file there.
        args.insert(args.begin(), {"--out", out, "--cache", join(dir, "cache")});
        return run_program(exe, args, {}, dir);
    }
    // The line printed once the version is known. The tests remove or prepend it to compare what
    // follows.
    std::string start() const { return std::string("progress 0.000 GRIMHOLLOW 2.0 setup") + NL; }
    std::string dir, exe, out, pack;
};

TEST_F(SetupRelease, UpdateRefusals) {
    std::string no_install = "error: --update: " + out + " has no earlier install (build.json)" + NL;
    // An install counts only if build.json gives both version and exe_sha256, the version as a
    // string. The last case passes that test and is then refused because launcher is true.
    struct Case {
        const char* build;  // null: no build.json
        std::string expected;
    } cases[] = {
        {nullptr, no_install},
        {"not json", no_install},
        {"{\"version\": \"1.0\"}", no_install},
        {"{\"exe_sha256\": \"ab\"}", no_install},
        {"{\"version\": 1, \"exe_sha256\": \"ab\"}", no_install},
        {"{\"version\": \"1.0\", \"exe_sha256\": \"ab\", \"launcher\": true}",
         std::string("error: --update: this install is managed by a launcher; update it there") + NL},
    };
    for (const Case& c : cases) {
        // Removes the file of the previous case; otherwise the case without a build.json would not
        // really be without one.
        delete_u(join(out, "build.json"));
        if (c.build) build_json(c.build);
        run_result r = run({"--update"});
        EXPECT_EQ(r.code, 1) << (c.build ? c.build : "none");
        EXPECT_EQ(r.out, start() + c.expected) << (c.build ? c.build : "none");
    }
}

TEST_F(SetupRelease, UpdateInheritsTheLastDisc) {
    std::string gone = join(dir, "gone.gdi");
    strbuf disc;
    // Escaping matters for the backslashes of Windows paths. The quotes come from json_esc too, as
    // the result is put into the object without any.
    json_esc(&disc, gone.c_str());
    // Here launcher is a string and not the value true, so the install is not taken for one
    // managed by a launcher and the update goes on.
    build_json("{\"version\": \"1.0\", \"exe_sha256\": \"ab\", \"launcher\": \"yes\", \"mode\": \"fast\", "
               "\"disc\": " + disc.str() + "}");
    run_result r = run({"--update"});
    // A disc that cannot be used gives exit code 2 and a "wrong-input disc" line, unlike the
    // general errors with code 1. The path comes from build.json, as no --disc is passed.
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, start() + "Updating GRIMHOLLOW 1.0 to 2.0" + NL + "Using the disc image of the last build: " +
                         gone + NL + "wrong-input disc The disc image " + gone + " does not exist." + NL);
    std::vector<std::string> lines = log_lines(join(join(out, "logs"), "setup.log"));
    EXPECT_TRUE(has_line(lines, "Updating GRIMHOLLOW 1.0 to 2.0"));
    EXPECT_TRUE(has_line(lines, "wrong-input disc The disc image " + gone + " does not exist."));
}

TEST_F(SetupRelease, NoDiscKnown) {
    run_result r = run({});
    EXPECT_EQ(r.code, 1);
    // The output is checked in three pieces: start line, usage text, error line. This guard keeps
    // the substr calls below within the string.
    ASSERT_GE(r.out.size(), start().size() + kUsageBytes);
    EXPECT_EQ(r.out.substr(0, start().size()), start());
    EXPECT_EQ(sha256_hex(r.out.substr(start().size(), kUsageBytes)), kUsageSha);
    EXPECT_EQ(r.out.substr(start().size() + kUsageBytes),
              std::string("error: --disc <image> is required (a .gdi, .cue or .chd of your Duskmire disc)") + NL);
    std::vector<std::string> lines = log_lines(join(join(out, "logs"), "setup.log"));
    // The disclaimer reaches only the log in this run; the pieces compared above leave no room for
    // it in the output.
    EXPECT_TRUE(has_line(lines,
                         "notice: GRIMHOLLOW is an unofficial fan project, provided as is, without warranty of any "
                         "kind. Use it at your own risk. It is not affiliated with or endorsed by the rights holders "
                         "of Duskmire. You need your own copy of the game disc."));
    EXPECT_TRUE(has_line(lines, "progress 0.000 GRIMHOLLOW 2.0 setup"));
}

TEST_F(SetupRelease, DiscImageMissingOrUnreadable) {
    std::string gone = join(dir, "gone.gdi");
    std::string bad = join(dir, "bad.gdi");
    put_file(bad, "this is not a sheet\n");
    // The two builds differ in game_data alone: a file name marks installed game data, an empty
    // string marks an install that plays from the disc image in place.
    const char* installed = "{\"version\": \"1.0\", \"game_data\": \"duskmire.ghd\"}";
    const char* in_place = "{\"version\": \"1.0\", \"game_data\": \"\"}";
    const std::string again = ". Choose your disc image (the .gdi, .cue or .chd) and run setup again to install it again.";
    // The program falls back to the installed pack only if build.json names game data and the pack
    // exists. So in_place with a pack, and installed without one, both end at the missing image.
    // When the pack itself is passed as --disc there is nothing to fall back to, and the message
    // lacks the word "either".
    struct Case {
        const char* build;
        bool pack_exists;
        std::string disc_arg;
        std::string expected_start;  // the output after the start line begins with this
    } cases[] = {
        {nullptr, false, "gone.gdi", "wrong-input disc The disc image " + gone + " does not exist." + NL},
        // Never installed: a pack left lying there is not used.
        {in_place, true, gone, "wrong-input disc The disc image " + gone + " does not exist." + NL},
        {nullptr, false, bad, "wrong-input disc The disc image cannot be read: "},
        {installed, true, gone,
         "The disc image " + gone + " is not there any more; using the installed game data" + NL +
             "wrong-input disc The installed game data cannot be read either ("},
        {installed, true, bad, "The disc image " + bad + " cannot be read ("},
        {installed, false, gone, "wrong-input disc The disc image " + gone + " does not exist." + NL},
        {installed, true, pack, "wrong-input disc The installed game data cannot be read ("},
    };
    for (const Case& c : cases) {
        delete_u(join(out, "build.json"));
        if (c.build) build_json(c.build);
        delete_u(pack);
        // The text cannot be opened as a pack, so even the cases that fall back end in exit code
        // 2.
        if (c.pack_exists) put_file(pack, "not a pack");
        run_result r = run({"--disc", c.disc_arg});
        EXPECT_EQ(r.code, 2) << c.disc_arg << "\n" << r.out;
        ASSERT_EQ(r.out.substr(0, start().size()), start());
        std::string rest = r.out.substr(start().size());
        EXPECT_EQ(rest.substr(0, c.expected_start.size()), c.expected_start) << rest;
        // Exactly one failure line, the last one.
        EXPECT_EQ(rest.find("wrong-input disc "), rest.rfind("wrong-input disc ")) << rest;
        // Holds when the last line end is also the end of the output, so no unfinished line
        // follows.
        EXPECT_EQ(rest.size() - rest.rfind(NL), std::string(NL).size()) << rest;
        // Covers the cases that end at the installed data. There the failure line closes with the
        // advice to choose the image and install again.
        if (c.expected_start.find("either") != std::string::npos || c.disc_arg == pack) {
            EXPECT_NE(rest.find(again + NL), std::string::npos) << rest;
        }
        // The expected start stops at the reason the image was refused, whose wording is left
        // open. The rest of the fallback, from the closing bracket on, is checked here. The bad
        // image without a build has no fallback and is left out.
        if (c.disc_arg == bad && c.build) {
            EXPECT_NE(rest.find("); using the installed game data" + std::string(NL) +
                                "wrong-input disc The installed game data cannot be read either ("),
                      std::string::npos)
                << rest;
        }
    }
}

// An image that opens is handed over to the build decision: none of the disc
// choice's messages appear.
TEST_F(SetupRelease, ReadableImageIsHandedOver) {
    // Four raw sectors of 2352 bytes, 9408 in all, filled with zeros. The sheet lists them as a
    // single data track that starts at sector 0. That is enough for the image to open, though it
    // holds no game.
    put_file(join(dir, "t1.bin"), std::string(2352 * 4, '\0'));
    put_file(join(dir, "disc.gdi"), "1\n1 0 4 2352 t1.bin 0\n");
    run_result r = run({"--disc", "disc.gdi"});
    ASSERT_EQ(r.out.substr(0, start().size()), start()) << r.out;
    // Only the absence of these messages is checked. The exit code and the later output belong to
    // the build step and are left open.
    for (const char* text : {"wrong-input disc The disc image ", "installed game data cannot be read",
                             "; using the installed game data", "--disc <image> is required"})
        EXPECT_EQ(r.out.find(text), std::string::npos) << r.out;
}

// An installed build whose disc image is gone goes on from the installed game
// data: the pack is opened as the image and handed over.
TEST_F(SetupRelease, GoneImageFallsBackToTheInstalledPack) {
    put_file(join(dir, "t1.bin"), std::string(2352 * 4, 'd'));
    std::string sheet = join(dir, "disc.gdi");
    put_file(sheet, "1\n1 0 4 2352 t1.bin 0\n");
    char err[1200] = "";
    // Builds a real pack from a tiny image with the disc library itself, so the fallback finds
    // data it can open, unlike the "not a pack" text used above.
    discimg* img = discimg_open(sheet.c_str(), err, sizeof err);
    ASSERT_TRUE(img) << err;
    ASSERT_EQ(discdata_write(img, pack.c_str(), nullptr, nullptr, nullptr, err, sizeof err), 0) << err;
    discimg_close(img);
    std::string gone = join(dir, "gone.gdi");
    strbuf disc;
    json_esc(&disc, gone.c_str());
    build_json("{\"version\": \"1.0\", \"game_data\": \"duskmire.ghd\", \"disc\": " + disc.str() + "}");
    // Without --disc the path comes from build.json. As that image is gone, the run goes on to the
    // pack named by game_data, so both messages are expected, in this order.
    run_result r = run({});
    std::string want = start() + "Using the disc image of the last build: " + gone + NL + "The disc image " + gone +
                       " is not there any more; using the installed game data" + NL;
    // Compares only the beginning, because what the build makes of the pack afterwards is not part
    // of this test.
    EXPECT_EQ(r.out.substr(0, want.size()), want) << r.out;
    EXPECT_EQ(r.out.find("cannot be read"), std::string::npos) << r.out;
}

// One run at a time per install and per build cache: while another run holds
// either lock a run says so and waits; with no time to wait it gives up with
// exit 1 before it touches the game folder (no log, nothing made). An
// install's game folder is guarded by the install's lock, which the
// installer, the updater and the uninstaller take.
TEST(SetupRun, ARunWaitsForAnotherRunOfItsInstallOrCache) {
    const std::string dir = grimtest::scratch_dir("locked");
    const std::string install = join(dir, "install"), out = join(install, "game"), cache = join(dir, "cache");
    const std::vector<std::string> env = {"GRIMHOLLOW_LOCK_WAIT_MS=0", "GRIMHOLLOW_HELD_LOCKS="};
    const std::string own = join(dir, "mygame");
    struct row {
        std::string held;   // as the other run spelled it
        std::vector<std::string> args;
        std::string busy;   // the folder the waiting run names
    } rows[] = {
        {install, {"--out", out, "--cache", cache}, install},
        {cache, {"--out", out, "--cache", cache}, cache},
        {own + PATH_SEP + "." + PATH_SEP, {"--out", own, "--cache", cache}, own},
        {cache, {"--clear-cache-only", "--out", out, "--cache", cache + PATH_SEP}, cache + PATH_SEP},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.held);
        run_lock held;
        ASSERT_EQ(lock_try(r.held, &held), 1);
        run_result res = run_program(setup_exe(), r.args, env, dir);
        EXPECT_EQ(res.code, 1) << res.out;
        const std::string busy = lock_busy_text(r.busy);
        EXPECT_EQ(res.out, busy + NL + "error: " + busy + " took too long: try again when that run has finished" + NL);
        EXPECT_FALSE(path_exists(out)) << "nothing made";
        EXPECT_FALSE(path_exists(own)) << "nothing made";
    }
    // Free again: the run goes on at once (to the missing manifest here).
    run_result free_run = run_program(setup_exe(), {"--out", out, "--cache", cache}, env, dir);
    EXPECT_EQ(free_run.code, 1);
    EXPECT_EQ(free_run.out.find("another GRIMHOLLOW run"), std::string::npos) << free_run.out;
    EXPECT_TRUE(path_exists(join(out, "logs")));
}

// A game folder never goes inside the Windows folder or Program Files (as
// the environment names them, in any spelling): refused with the
// installer's text before anything is made.
TEST(SetupRun, GameFolderInProgramFilesOrWindowsIsRefused) {
    const std::string dir = grimtest::scratch_dir("places");
#ifdef _WIN32
    // Windows (and Wine) sets these for every process: the real places.
    const std::string pf = env_nonempty("ProgramFiles").value_or("C:\\Program Files");
    const std::string pf86 = env_nonempty("ProgramFiles(x86)").value_or("C:\\Program Files (x86)");
    const std::string win = env_nonempty("SystemRoot").value_or("C:\\Windows");
    const std::vector<std::string> env;
#else
    const std::string pf = join(dir, "Program Files"), pf86 = join(dir, "Program Files (x86)"), win = join(dir, "Windows");
    for (const std::string& d : {pf, pf86, win}) mkdir_p(d);
    const std::vector<std::string> env = {"ProgramFiles=" + pf, "ProgramFiles(x86)=" + pf86, "SystemRoot=" + win};
#endif
    const std::string mine = "GRIMHOLLOW-test-" + std::to_string(grimtest::current_pid());
    const std::string program_files =
        "Program Files needs administrator rights, and GRIMHOLLOW keeps its saves and settings in its own folder. "
        "Choose a folder of your own, such as the one suggested.";
    struct row {
        std::string out, text;
    } rows[] = {
        {join(join(pf, mine), "game"), program_files},
        {join(join(pf86, mine), "game"), program_files},
        {join(join(join(pf, "x"), ".."), mine), program_files},
        {pf, program_files},
        {join(join(win, mine), "game"), "The Windows folder cannot hold games. Choose another folder."},
    };
    for (const row& r : rows) {
        run_result res = run_program(setup_exe(), {"--out", r.out, "--cache", join(dir, "cache")}, env, dir);
        EXPECT_EQ(res.code, 1) << r.out;
        EXPECT_EQ(res.out, "error: --out " + path_abs(r.out) + ": " + r.text + NL) << r.out;
    }
    for (const std::string& d : {pf, pf86, win}) EXPECT_FALSE(path_exists(join(d, mine))) << d;
    EXPECT_FALSE(path_exists(join(dir, "cache")));
    // Beside those places a game folder is fine.
    run_result beside = run_program(setup_exe(), {"--out", join(dir, "Program Files 2"), "--cache", join(dir, "cache")},
                                    env, dir);
    EXPECT_EQ(beside.out.find("administrator"), std::string::npos) << beside.out;
}
