// The boot check, called in-process with the stand-in game test-game (see
// tests/helpers/game.cpp): what the game is given (command line, folder,
// environment), how its checkpoint lines are read, and every way the check
// fails. A failing check ends the process, so those cases run as death tests
// (their standard output, where the "error: " line goes, is sent to standard
// error for the death test to match).
#include <cstdlib>
#include <regex>
#include <sstream>

#include "setup.h"
#include "setup_run.h"

#ifdef _WIN32
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace setuptest;

namespace {

// ---- the checkpoint hashes text ----

TEST(BootHashesText, ReadsTheCheckpointLines) {
    struct row {
        const char* name;
        std::string file;
        std::string text;
        int count;
    };
    const std::vector<row> rows = {
        {"one line, no fb", "[hash] title cyc=12 pc=4\n", "title cyc=12 pc=4", 1},
        {"fb part cut", "[hash] title cyc=12 pc=4 fb=ffee\n", "title cyc=12 pc=4", 1},
        {"LF, CR and CRLF ends; no end at the last line",
         "[hash] a cyc=1 fb=9\r\n[hash] b cyc=2\r[hash] c cyc=3 fb=8\n[hash] d cyc=4",
         "a cyc=1 | b cyc=2 | c cyc=3 | d cyc=4", 4},
        {"other lines ignored", "noise\n[info] cyc=5\n [hash] x cyc=6\n[hash]y cyc=7\n[hash] z cyc=8\n", "z cyc=8", 1},
        {"no cyc= on the line", "[hash] a pc=1 fb=2\n[hash] b pc=3\ncyc=4\n", "", 0},
        {"cyc= after the line end, then a good line", "[hash] a pc=1\rcyc=2\n[hash] b cyc=3\n", "b cyc=3", 1},
        {"state starts at cyc= even after other words", "[hash] a pc=1 cyc=2 fb=3\n", "a cyc=2", 1},
        {"fb= without a blank in front stays", "[hash] a cyc=2xfb=3\n", "a cyc=2xfb=3", 1},
        {"only the first fb cut", "[hash] a cyc=2 fb=3 fb=4\n", "a cyc=2", 1},
        {"name is the first word", "[hash] boot.menu cyc=9\n", "boot.menu cyc=9", 1},
        {"empty lines between", "\n\n[hash] a cyc=1\n\n\r\n[hash] b cyc=2\n\n", "a cyc=1 | b cyc=2", 2},
        {"empty file", "", "", 0},
    };
    for (const row& r : rows) {
        int count = -1;
        EXPECT_EQ(boot_hashes_text(r.file, &count), r.text) << r.name;
        EXPECT_EQ(count, r.count) << r.name;
    }
    // A null count is allowed.
    EXPECT_EQ(boot_hashes_text("[hash] a cyc=1\n", nullptr), "a cyc=1");
}

TEST(BootHashesText, ATextLongerThan4095CharactersCountsAsEmpty) {
    // One line of exactly 4095 characters of text, then one more character.
    const std::string name = "n";
    const std::string state_4095 = "cyc=" + std::string(4095 - name.size() - 1 - 4, '7');
    int count = 0;
    EXPECT_EQ(boot_hashes_text("[hash] " + name + " " + state_4095 + "\n", &count).size(), 4095u);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(boot_hashes_text("[hash] " + name + " " + state_4095 + "7\n", &count), "");
    // Many short checkpoints add up the same way; the count stays.
    std::string many;
    for (int i = 0; i < 400; i++) many += "[hash] c" + std::to_string(i) + " cyc=" + std::to_string(i) + "\n";
    EXPECT_EQ(boot_hashes_text(many, &count), "");
    EXPECT_EQ(count, 400);
}

// ---- the boot check with the stand-in game ----

void set_env(const char* name, const char* value) {
#ifdef _WIN32
    SetEnvironmentVariableW(u2w(name).c_str(), value ? u2w(value).c_str() : nullptr);
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

using grimtest::lit;
using grimtest::stdout_to_stderr;

const char kOkText[] = "title cyc=00012345 pc=8c0100a0 | route cyc=00098765 pc=8c0200b0";

// The lines of game-record.txt with the given prefix ("arg=", "cwd=", "env="),
// prefix removed, in order.
std::vector<std::string> record(const std::string& check_dir, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(file_text(join(check_dir, "game-record.txt")));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    return out;
}

class BootCheck : public ::testing::Test {
protected:
    std::string dir, setup, work, check, exe, boot, data, log;

    // A folder named after the test, not the process: a death test may run its
    // case again in a new process, which must use the same files.
    void SetUp() override {
        dir = host_path_join(GRIM_TEST_TMP_DIR, std::string("bootcheck-") +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::error_code ec;
        std::filesystem::remove_all(fsp(dir), ec);
        setup = join(dir, "setup");
        work = join(dir, "work");
        check = join(work, "bootcheck");
        mkdir_p(setup);
        mkdir_p(check);
        put_file(join(check, "old-run.txt"), "from an earlier check");
        exe = grimtest::helper_exe("game");
        boot = join(work, "1ST_READ.BIN");
        put_file(boot, "boot program");
        data = join(join(dir, "disc image"), "duskmire.gdi");
        log = join(dir, "setup.log");
        G.setup_dir = setup;
        G.work_dir = work;
        G.record_reference = 0;
        G.start_time = now_s();
        open_log(log);
        set_env("GRIMTEST_GAME_MODE", nullptr);
    }
    void TearDown() override {
        close_log();
        G.manifest.reset();
        G.record_reference = 0;
        set_env("GRIMTEST_GAME_MODE", nullptr);
    }

    static std::string host_path_join(const std::string& a, const std::string& b) {
        return join(grimtest::host_path(a), b);
    }

    void manifest(const std::string& boot_check_json) {
        std::string text = "{\"version\": \"1.0\", \"boot_check\": " + boot_check_json + "}";
        G.manifest = json_parse(text.c_str());
        ASSERT_TRUE(G.manifest) << text;
    }

    std::string run() {
        char hashes[4096] = "unchanged";
        boot_check(exe.c_str(), boot.c_str(), data.c_str(), check.c_str(), hashes, sizeof hashes);
        return hashes;
    }
    // Runs the check expecting it to end the process with the given error.
    void expect_error(const std::string& message) {
        EXPECT_EXIT(
            {
                stdout_to_stderr();
                run();
            },
            ::testing::ExitedWithCode(1), lit("error: " + message));
    }
    std::string err_txt() const { return join(check, "stderr.txt"); }
};

TEST_F(BootCheck, StartsTheGameInItsTestModeAndAcceptsTheReference) {
    manifest(std::string("{\"hash\": \"") + kOkText + "\"}");
    // Variables the game must not inherit, and one it may.
    set_env("DUSKMIRE_WINDOW", "1");
    set_env("DUSKMIRE_STALE", "x");
    set_env("INCLUDE", "/inc");
    set_env("CC", "cc");
    set_env("CFLAGS", "-O0");
    set_env("GRIMTEST_KEPT", "kept");
    const std::string hashes = run();
    for (const char* v : {"DUSKMIRE_WINDOW", "DUSKMIRE_STALE", "INCLUDE", "CC", "CFLAGS", "GRIMTEST_KEPT"})
        set_env(v, nullptr);
    EXPECT_EQ(hashes, kOkText);

    // The check folder was made anew.
    EXPECT_FALSE(path_exists(join(check, "old-run.txt")));
    // "<exe> <boot program> <data path>" (the data path has a blank), in the check folder.
    const auto args = record(check, "arg=");
    ASSERT_EQ(args.size(), 3u) << file_text(join(check, "game-record.txt"));
    EXPECT_EQ(args[1], boot);
    EXPECT_EQ(args[2], data);
    const auto cwd = record(check, "cwd=");
    ASSERT_EQ(cwd.size(), 1u);
    EXPECT_TRUE(same_path(cwd[0], check)) << cwd[0];

    // The DUSKMIRE_ variables, exactly and in this order.
    std::vector<std::string> duskmire, other;
    for (const std::string& e : record(check, "env=")) (e.rfind("DUSKMIRE_", 0) == 0 ? duskmire : other).push_back(e);
    EXPECT_EQ(duskmire, boot_check_vars(check, data));
    bool kept = false;
    std::string path_seen;
    for (const std::string& e : other) {
        std::string name = e.substr(0, e.find('='));
        for (const char* gone : {"INCLUDE", "CC", "CFLAGS"}) EXPECT_FALSE(ascii_ieq(name, gone)) << e;
        if (e == "GRIMTEST_KEPT=kept") kept = true;
        if (ascii_ieq(name, "PATH")) path_seen = e.substr(e.find('=') + 1);
    }
    EXPECT_TRUE(kept) << "the rest of the environment is passed on";
    // Nothing is put in front of the search path.
    EXPECT_EQ(path_seen, env_get("PATH").value_or("")) << "PATH";

    // The game's standard output and error both land in stderr.txt.
    const std::string err = file_text(err_txt());
    EXPECT_NE(err.find("test-game: mode ok"), std::string::npos) << err;
    EXPECT_NE(err.find("test-game: running headless"), std::string::npos) << err;
    // The log has the command line and the result.
    const std::string l = file_text(log);
    EXPECT_NE(l.find("+ "), std::string::npos) << l;
    EXPECT_NE(l.find("duskmire.gdi"), std::string::npos) << l;
    EXPECT_TRUE(std::regex_search(
        l, std::regex(lit("] boot check: exit 0, ") + "[0-9]+\\.[0-9] s, 2 checkpoint\\(s\\): " + lit(kOkText))))
        << l;
}

TEST_F(BootCheck, AFrameBufferThatDiffersStillPasses) {
    manifest(std::string("{\"hash\": \"") + kOkText + "\"}");
    set_env("GRIMTEST_GAME_MODE", "fb");
    EXPECT_EQ(run(), kOkText);
}

TEST_F(BootCheck, WithoutARouteOneCheckpointIsEnough) {
    manifest("{\"hash\": \"title cyc=00012345 pc=8c0100a0\"}");
    set_env("GRIMTEST_GAME_MODE", "one");
    EXPECT_EQ(run(), "title cyc=00012345 pc=8c0100a0");
}

TEST_F(BootCheck, ARouteScriptIsPlayedForLongerAndNeedsTwoCheckpoints) {
    put_file(join(setup, "boot.route"), "route");
    manifest(std::string("{\"script\": \"boot.route\", \"hash\": \"") + kOkText + "\"}");
    EXPECT_EQ(run(), kOkText);
    std::vector<std::string> duskmire;
    for (const std::string& e : record(check, "env="))
        if (e.rfind("DUSKMIRE_", 0) == 0) duskmire.push_back(e);
    ASSERT_EQ(duskmire.size(), 14u);
    EXPECT_EQ(duskmire[9], "DUSKMIRE_EXIT_AFTER_VBLANKS=6000");
    EXPECT_EQ(duskmire[12], "DUSKMIRE_BUGREPORT_DIR=" + check);
    EXPECT_EQ(duskmire[13], "DUSKMIRE_INPUT_SCRIPT=" + join(setup, "boot.route"));

    set_env("GRIMTEST_GAME_MODE", "one");
    expect_error("the built game did not reach the boot check's checkpoints (1 reached; see " + err_txt() + ")");
}

TEST_F(BootCheck, AMissingRouteScriptFailsBeforeTheGameStarts) {
    manifest(std::string("{\"script\": \"boot.route\", \"hash\": \"") + kOkText + "\"}");
    expect_error("the boot check's route boot.route is missing from the setup folder");
    EXPECT_FALSE(path_exists(join(check, "game-record.txt")));
}

TEST_F(BootCheck, AGameThatStopsEarlyFailsWithItsExitCode) {
    manifest(std::string("{\"hash\": \"") + kOkText + "\"}");
    set_env("GRIMTEST_GAME_MODE", "exit3");
    expect_error("the built game stopped with exit code 3 during the headless check (see " + err_txt() + ")");
    // The game's error output was copied into the log.
    const std::string l = file_text(log);
    EXPECT_NE(l.find("--- " + err_txt() + " (all) ---"), std::string::npos) << l;
    EXPECT_NE(l.find("test-game: cannot read the disc"), std::string::npos) << l;
    EXPECT_NE(l.find("boot check: exit 3, "), std::string::npos) << l;
    EXPECT_NE(l.find("boot check: exit 3 is the game's own"), std::string::npos) << l;
    EXPECT_NE(l.find("0 checkpoint(s): (no hash)"), std::string::npos) << l;
}

// A game that never finishes is killed at the limit: three minutes, which
// the test shortens to a second (the text stays the product's).
TEST_F(BootCheck, AGameThatNeverFinishesIsStoppedAfterThreeMinutes) {
    manifest(std::string("{\"hash\": \"") + kOkText + "\"}");
    set_env("GRIMTEST_GAME_MODE", "hang");
    set_env(BOOT_CHECK_LIMIT_ENV, "1000");
    const double t0 = now_s();
    expect_error("the built game did not finish its headless check (the title screen) within 3 minutes (see " +
                 err_txt() + ")");
    set_env(BOOT_CHECK_LIMIT_ENV, nullptr);
    EXPECT_GE(now_s() - t0, 0.9) << "the game was given its (shortened) time";
    const std::string l = file_text(log);
    EXPECT_NE(l.find("test-game: stuck on purpose"), std::string::npos) << l;
    EXPECT_NE(l.find(std::string("boot check: limit 1000 ms (set by ") + BOOT_CHECK_LIMIT_ENV + ")"),
              std::string::npos)
        << l;
}

// The limit a test may set: only ever shorter than the real one.
TEST(BootCheckLimit, ATestSettingOnlyShortensTheThreeMinutes) {
    EXPECT_EQ(BOOT_CHECK_LIMIT_MS, 180000u);
    const struct {
        const char* setting;
        unsigned ms;
    } rows[] = {{nullptr, 180000}, {"1000", 1000}, {"179999", 179999}, {"180000", 180000}, {"900000", 180000},
                {"0", 180000},     {"", 180000},   {"1s", 180000},     {"-5", 180000},     {"99999999999999999999", 180000}};
    for (const auto& r : rows) EXPECT_EQ(boot_check_limit_ms(r.setting), r.ms) << (r.setting ? r.setting : "(unset)");
}

TEST(BootCheckWine, ItsOwnStartFailuresAreToldFromTheGamesOutput) {
    const struct {
        const char* text;
        bool wine;
    } rows[] = {
        {"wine: a wine server seems to be running, but I cannot connect to it.\n", true},
        {"duskmire: starting\r\nwine: could not load kernel32.dll, status c0000135\r\n", true},
        {"wine client error:0: version mismatch 760/761.\n", true},
        {"wine-run.sh: wineboot failed for /tmp/p (see /tmp/p.boot.log)\n", true},
        {"duskmire: cannot read the boot program x\n", false},
        {"test-game: says wine: inside a line\n", false},
        {"", false},
    };
    for (const auto& r : rows) EXPECT_EQ(wine_start_failed(r.text), r.wine) << r.text;
}

#ifndef _WIN32
// A Windows game is started through Wine; when Wine itself cannot start it,
// the log says that the exit code is Wine's, not the game's.
TEST_F(BootCheck, AWineThatCannotStartTheGameIsNamedInTheLog) {
    manifest(std::string("{\"hash\": \"") + kOkText + "\"}");
    exe = join(dir, "duskmire.exe");
    put_file(exe, "MZ not really a program");
    const std::string wine = join(dir, "fake-wine.sh");
    put_file(wine, "#!/bin/sh\necho 'wine: a wine server seems to be running, but I cannot connect to it.' >&2\nexit 1\n");
    ASSERT_EQ(chmod(wine.c_str(), 0755), 0);
    set_env("GRIMHOLLOW_WINE", wine.c_str());
    expect_error("the built game stopped with exit code 1 during the headless check (see " + err_txt() + ")");
    set_env("GRIMHOLLOW_WINE", nullptr);
    const std::string l = file_text(log);
    EXPECT_NE(l.find("boot check: exit 1 is Wine's: Wine could not start the game (its message is in " + err_txt() +
                     ")"),
              std::string::npos)
        << l;
}
#endif

TEST_F(BootCheck, LinesWithoutCycDoNotCount) {
    manifest(std::string("{\"hash\": \"") + kOkText + "\"}");
    set_env("GRIMTEST_GAME_MODE", "nocyc");
    expect_error("the built game did not reach the boot check's checkpoints (0 reached; see " + err_txt() + ")");
    EXPECT_NE(file_text(log).find("test-game: running headless"), std::string::npos);
}

TEST_F(BootCheck, AStateThatDiffersFromTheReferenceFails) {
    manifest(std::string("{\"hash\": \"") + kOkText + "\"}");
    set_env("GRIMTEST_GAME_MODE", "state");
    expect_error(
        "the built game does not behave like the reference build (guest-state hashes differ; see logs\\setup.log)");
    const std::string l = file_text(log);
    EXPECT_NE(l.find(std::string("boot check: expected ") + kOkText), std::string::npos) << l;
    EXPECT_NE(l.find("2 checkpoint(s): title cyc=00012345 pc=8c0100a0 | route cyc=00098766 pc=8c0200b0"),
              std::string::npos)
        << l;
}

TEST_F(BootCheck, WithoutAReferenceOnlyTheReleaseToolingPasses) {
    manifest("{}");
    expect_error(
        "expected.json has no reference boot hash: this setup cannot check the game it built (a broken release "
        "package)");
    G.record_reference = 1;
    EXPECT_EQ(run(), kOkText);
    EXPECT_NE(file_text(log).find("] Recording the reference boot hashes (--record-reference)"), std::string::npos);
}

}  // namespace
