// The update application (--apply-update) run as a program: an install of
// release A (made by the headless installer) updated to release B from
// <install>\update\staging, directly and through the installer's update job;
// the rollbacks that must leave the install byte for byte as it was; the
// refusals; and a run killed halfway, followed by a second update and an
// uninstall. Releases carry the setup stand-in (tests/helpers/setup.cpp); the
// registry key and shortcut folders are the test's own.
#include <functional>

#include "update_support.h"

using namespace updtest;

namespace {

TEST(ApplyUpdate, InstallsTheStagedReleaseAndStartsTheGame) {
    update_env e("direct");
    e.install_a();
    // The installed release ships a compiler archive; B has none.
    put(join(e.install, "setup\\toolchain.zip"), "archive");
    e.stage_b();
    put(join(e.staging, "extras\\maps.txt"), "new in B");
    put(join(e.staging, "setup\\package-files.txt"), "GRIMHOLLOW.exe\r\nsetup\r\nREADME.md\r\nextras\r\n");
    put(join(e.install, "game\\saves\\card1.bin"), "memory card");
    char a_exe[65];
    ASSERT_EQ(sha256_file(join(e.install, "GRIMHOLLOW.exe"), a_exe), 0);

    // The game that was running has already ended.
    child_proc ended;
    strbuf cmd;
    arg_add(&cmd, join(e.release_a, "GRIMHOLLOW.exe").c_str());
    arg_add(&cmd, "--check");
    ASSERT_EQ(child_start(&ended, cmd.c_str(), e.release_a.c_str(), nullptr, nullptr, CHILD_ENV_KEEP, nullptr, 1), 0);
    const int pid = child_pid(&ended);
    child_read_all(&ended);
    int code = 0;
    ASSERT_EQ(child_wait(&ended, 60000, &code), 0);
    child_close(&ended);

    run_result r = e.gh(e.staging, {"--apply-update", "--root", e.install, "--headless", "--wait-pid", std::to_string(pid),
                                    "--jobs", "3"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(has(r.out, "[  1%] Waiting for the game to close\n")) << r.out;
    EXPECT_TRUE(has(r.out, "the game (pid " + std::to_string(pid) + ") has closed\n")) << r.out;
    EXPECT_TRUE(has(r.out, "[  3%] Backing up the installed version\n")) << r.out;
    // The setup's 0.02 and 1.00 in this run's 5 % to 90 %.
    EXPECT_TRUE(has(r.out, "[  7%] Checking the disc image\n")) << r.out;
    EXPECT_TRUE(has(r.out, "[ 90%] Done\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Done: GRIMHOLLOW is ready\n")) << r.out;
    EXPECT_TRUE(has(r.out, "[ 92%] Installing the new release's files\n")) << r.out;
    EXPECT_TRUE(has(r.out, "[ 96%] Checking the installed version\n")) << r.out;
    EXPECT_TRUE(has(r.out, "release files swapped in (5 entries; the old ones in update\\backup\\root)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Installed apps: GRIMHOLLOW 2.0.0\n")) << r.out;
    EXPECT_TRUE(has(r.out, "updated to GRIMHOLLOW 2.0.0\nupdate ok 2.0.0\n")) << r.out;
    EXPECT_EQ(e.result(), "ok 2.0.0\n");

    // The new setup rebuilt the install's game, with the installed archive.
    const std::string calls = text_of(e.setup_log);
    EXPECT_TRUE(has(calls, "--update | --out | " + join(e.install, "game") + " | --cache | " + join(e.lad, "GRIMHOLLOW") +
                               " | --toolchain | " + join(e.install, "setup\\toolchain.zip") + " | --jobs | 3\n"))
        << calls;
    // B's files are in place, the old ones in the backup, the saves kept.
    EXPECT_EQ(text_of(join(e.install, "README.md")), "# GRIMHOLLOW 2.0.0\n");
    EXPECT_TRUE(has(text_of(join(e.install, "setup\\expected.json")), "\"2.0.0\""));
    EXPECT_TRUE(has(text_of(join(e.install, "game\\build.json")), "\"2.0.0\""));
    EXPECT_EQ(text_of(join(e.install, "extras\\maps.txt")), "new in B");
    EXPECT_EQ(text_of(join(e.install, "game\\saves\\card1.bin")), "memory card");
    EXPECT_TRUE(has(text_of(join(e.install, "update\\backup\\root\\setup\\expected.json")), "\"1.0.0\""));
    EXPECT_TRUE(has(text_of(join(e.install, "update\\backup\\game\\build.json")), "\"1.0.0\""));
    EXPECT_FALSE(path_exists(join(e.install, "update\\backup\\unfinished")));
    char b_exe[65], staged_exe[65];
    ASSERT_EQ(sha256_file(join(e.install, "GRIMHOLLOW.exe"), b_exe), 0);
    ASSERT_EQ(sha256_file(join(e.staging, "GRIMHOLLOW.exe"), staged_exe), 0) << "the staged program stays";
    EXPECT_STREQ(b_exe, staged_exe);
    EXPECT_STRNE(b_exe, a_exe);
    EXPECT_TRUE(has(text_of(join(e.install, ".grimhollow-install")), "\nextras\n"));
    EXPECT_EQ(e.reg("DisplayVersion"), "2.0.0");
    EXPECT_EQ(e.gh(e.install, {"--check"}).code, 0);

    // The log: time-stamped events and the setup's own lines.
    const std::string log = e.log();
    EXPECT_TRUE(has(log, " GRIMHOLLOW.exe --apply-update: installing GRIMHOLLOW 2.0.0\n")) << log;
    EXPECT_TRUE(has(log, "\n  setup: progress 0.02 Checking the disc image\n")) << log;
    EXPECT_TRUE(has(log, " running the new release's setup (--update)\n")) << log;
    EXPECT_TRUE(has(log, " setup exit code 0\n")) << log;
    EXPECT_TRUE(has(log, " updated to GRIMHOLLOW 2.0.0\n")) << log;
    EXPECT_EQ(log[2], ':');
    EXPECT_EQ(log[5], ':');

    // Without --no-launch the game was started in its folder.
    EXPECT_TRUE(wait_for_file(join(e.install, "game\\game-record.txt"), 20000));
}

// A release unpacked into a folder of the player's and installed there in
// place: the player's files that ended up in the release's folders (setup)
// are kept in the new release's folders, through a second update too (which
// clears the first one's backup), and when a kill stops the keeping, the
// next start puts the old folders back whole. What the new release would
// replace of the player's (a README of theirs, a file of theirs at a path
// the new release brings, an entry that was there before the install) stops
// the update before the install changes, naming it.
TEST(ApplyUpdate, InPlaceKeepsThePlayersFilesInTheReleasesFolders) {
    update_env e("inplace");
    e.install = join(e.dir, "Stuff");
    e.staging = join(e.install, "update\\staging");
    copy_dir(e.release_a, e.install);
    write_release_list(e.install);
    put(join(e.install, "notes.txt"), "the player's notes");
    put(join(e.install, "setup\\mine.ini"), "the player's settings");
    put(join(e.install, "setup\\tools\\tool.txt"), "the player's tool");
    put(join(e.dir, "canary-above.txt"), "above");
    run_result in = e.gh(e.install, {"--headless", "--disc", disc_image(), "--install-dir", e.install, "--no-launch"});
    ASSERT_EQ(in.code, 0) << in.out;
    ASSERT_TRUE(has(in.out, "(in place)")) << in.out;
    auto players_kept = [&] {
        EXPECT_EQ(text_of(join(e.install, "notes.txt")), "the player's notes");
        EXPECT_EQ(text_of(join(e.install, "setup\\mine.ini")), "the player's settings");
        EXPECT_EQ(text_of(join(e.install, "setup\\tools\\tool.txt")), "the player's tool");
        EXPECT_EQ(text_of(join(e.dir, "canary-above.txt")), "above");
    };

    // Stopped while it keeps the player's files: the next start puts A back.
    e.stage_b();
    run_result stopped = e.apply_stopped("kept setup\\mine.ini");
    EXPECT_NE(stopped.code, 0) << stopped.out;
    EXPECT_EQ(e.gh(e.install, {"--check"}).code, 0);
    EXPECT_FALSE(path_exists(join(e.install, "update\\backup\\unfinished")));
    EXPECT_TRUE(has(text_of(join(e.install, "setup\\expected.json")), "\"1.0.0\""));
    players_kept();

    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE("update " + std::to_string(round));
        e.stage_b();
        run_result r = e.apply();
        ASSERT_EQ(r.code, 0) << r.out;
        EXPECT_TRUE(has(r.out, "kept setup\\mine.ini (it is not the release's) in the new release's folder\n")) << r.out;
        EXPECT_TRUE(has(text_of(join(e.install, "setup\\expected.json")), "\"2.0.0\""));
        players_kept();
    }

    struct row {
        const char* what;
        std::function<void()> make;
        const char* named;
    };
    const row rows[] = {
        {"a README of the player's", [&] { put(join(e.install, "README.md"), "the player's readme"); }, "README.md"},
        {"the new release brings the player's path",
         [&] { put(join(e.staging, "setup\\mine.ini"), "B's settings"); }, "setup\\mine.ini"},
        {"an entry that was there before the install",
         [&] {
             put(join(e.staging, "setup\\package-files.txt"), "GRIMHOLLOW.exe\r\nsetup\r\nREADME.md\r\nnotes.txt\r\n");
             put(join(e.staging, "notes.txt"), "B's notes");
         },
         "notes.txt"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        const std::string readme = text_of(join(e.install, "README.md"));
        e.stage_b();
        w.make();
        const auto before = snapshot(e.install);
        run_result r = e.apply();
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_TRUE(has(r.out, std::string("update failed: ") + w.named +
                                   " in the install folder is not GRIMHOLLOW's, and the new release has an entry of "
                                   "that name: move it elsewhere, then update again\n"))
            << r.out;
        EXPECT_FALSE(has(r.out, "running the new release's setup")) << "refused before the install changed";
        EXPECT_EQ(diff(before, snapshot(e.install)), "");
        players_kept();
        put(join(e.install, "README.md"), readme);
    }

    // B's list leaves the player's files out: the uninstall keeps them.
    run_result gone = e.gh(e.release_b, {"--uninstall", "--root", e.install, "--headless", "--keep-cache"});
    EXPECT_EQ(gone.code, 0) << gone.out;
    players_kept();
    EXPECT_FALSE(path_exists(join(e.install, "setup\\expected.json"))) << gone.out;
}

// Each way an update can fail after the install was touched, applied to the
// same install of A in turn: every one must leave it as it was.
TEST(ApplyUpdate, FailuresRollBackToTheInstalledVersion) {
    update_env e("rollback");
    e.install_a();
    put(join(e.install, "game\\saves\\card1.bin"), "memory card");
    put(join(e.install, "game\\duskmire.ini"), "update_check = 0\r\n");
    const auto before = snapshot(e.install);

    std::string extra_list = "GRIMHOLLOW.exe\r\nsetup\r\nREADME.md\r\n";
    for (int i = 1; i <= 61; i++) extra_list += xprintf("extra%02d\r\n", i);

    struct row {
        const char* what;
        const char* mode;
        int many_entries;      // 65 release entries in the staging folder
        int hold_readme;       // the install's README.md held open
        const char* reason;
        const char* log_line;
    } rows[] = {
        {"the new setup fails", "fail", 0, 0, "the new version could not be built: the fake setup failed as asked",
         " setup exit code 1\n"},
        {"the new build is not ready", "not-ready", 0, 0,
         "the installed version does not start (GRIMHOLLOW.exe --check: 10)", "put back setup"},
        {"a file of the install is open", "", 0, 1, "cannot move README.md aside (is a file of it open?)",
         "restored game\\build.json"},
        {"too many top-level entries", "", 1, 0, "the release has too many top-level entries",
         "(new in that release)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        e.stage_b(r.mode);
        if (r.many_entries) {
            put(join(e.staging, "setup\\package-files.txt"), extra_list);
            for (int i = 1; i <= 61; i++) put(join(e.staging, xprintf("extra%02d", i)), "an entry of B");
        }
        delete_u(join(e.install, "game\\logs\\update.log"));
        held_file readme(r.hold_readme ? join(e.install, "README.md") : std::string());
        run_result out = e.apply();
        readme.close();
        EXPECT_EQ(out.code, 1) << out.out;
        EXPECT_TRUE(has(out.out, std::string("update failed: ") + r.reason + "\n")) << out.out;
        EXPECT_EQ(e.result(), std::string("failed 2.0.0\n") + r.reason + "\n");
        const std::string log = e.log();
        EXPECT_TRUE(has(log, std::string(" error: ") + r.reason + "\n")) << log;
        EXPECT_TRUE(has(log, r.log_line)) << log;
        EXPECT_TRUE(has(log, std::string(" the update did not install (") + r.reason + "); the previous version stays\n"))
            << log;
        EXPECT_EQ(diff(before, snapshot(e.install)), "");
        EXPECT_FALSE(path_exists(join(e.install, "update\\backup\\unfinished")));
        EXPECT_EQ(e.gh(e.install, {"--check"}).code, 0);
        if (r.many_entries) {
            // 64 entries swapped, every one taken out or put back again.
            EXPECT_EQ(count_of(log, " put back ") + count_of(log, " took out "), 64) << log;
            EXPECT_FALSE(path_exists(join(e.install, "extra01")));
        }
    }
    EXPECT_EQ(e.reg("DisplayVersion"), "1.0.0");
}

// Read-only files in the install and in the staged release (a copy keeps
// the attribute): the update replaces them, and its rollback puts the old
// ones back, byte for byte and still read-only. A second update clears a
// backup that holds them.
TEST(ApplyUpdate, ReadOnlyFilesAreReplacedAndPutBack) {
    struct row {
        const char* what;
        const char* mode;   // the setup stand-in's mode
        bool installs;
    } rows[] = {
        {"the update installs", "", true},
        {"the update rolls back", "not-ready", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        update_env e(std::string("read-only-") + (r.installs ? "ok" : "back"));
        // The scratch folder goes at the end: a later run of the same
        // process id could not clear its read-only files.
        struct removed_at_end {
            std::string dir;
            ~removed_at_end() { rm_rf(dir); }
        } scratch{e.dir};
        e.install_a();
        const std::string kept_ro[] = {join(e.install, "README.md"), join(e.install, "setup\\expected.json")};
        for (const std::string& f : kept_ro) ASSERT_TRUE(SetFileAttributesW(u2w(f).c_str(), FILE_ATTRIBUTE_READONLY));
        const auto before = snapshot(e.install);
        e.stage_b(r.mode);
        for (const char* f : {"README.md", "GRIMHOLLOW.exe", "setup\\package-files.txt"})
            ASSERT_TRUE(SetFileAttributesW(u2w(join(e.staging, f)).c_str(), FILE_ATTRIBUTE_READONLY));

        run_result out = e.apply();
        if (r.installs) {
            EXPECT_EQ(out.code, 0) << out.out;
            EXPECT_EQ(e.result(), "ok 2.0.0\n");
            EXPECT_EQ(text_of(join(e.install, "README.md")), "# GRIMHOLLOW 2.0.0\n");
            EXPECT_TRUE(has(text_of(join(e.install, "setup\\expected.json")), "\"2.0.0\""));
            EXPECT_EQ(e.gh(e.install, {"--check"}).code, 0);
            // The next update clears the backup of read-only files first.
            e.stage_b();
            run_result again = e.apply();
            EXPECT_EQ(again.code, 0) << again.out;
            EXPECT_EQ(e.result(), "ok 2.0.0\n");
        } else {
            EXPECT_EQ(out.code, 1) << out.out;
            EXPECT_EQ(e.result(), "failed 2.0.0\nthe installed version does not start (GRIMHOLLOW.exe --check: 10)\n");
            EXPECT_FALSE(has(e.log(), "warning:")) << e.log();
            EXPECT_EQ(diff(before, snapshot(e.install)), "");
            for (const std::string& f : kept_ro)
                EXPECT_TRUE(GetFileAttributesW(u2w(f).c_str()) & FILE_ATTRIBUTE_READONLY) << f;
            EXPECT_FALSE(path_exists(join(e.install, "update\\backup\\unfinished")));
            EXPECT_EQ(e.gh(e.install, {"--check"}).code, 0);
        }
    }
}

// The account name never reaches the result file or the log, even where a
// reason holds a path into the user's folder.
TEST(ApplyUpdate, ResultAndLogCarryNoAccountName) {
    update_env e("names");
    e.install_a();
    e.stage_b();
    // The built game cannot be replaced (open for reading only): the new
    // setup names the file it could not write, and fails.
    held_file exe(join(e.install, "game\\duskmire.exe"), FILE_SHARE_READ);
    ASSERT_TRUE(exe.open());
    run_result r = e.apply();
    exe.close();
    EXPECT_EQ(r.code, 1) << r.out;
    const std::string result = e.result();
    const std::string log = e.log();
    EXPECT_EQ(result.compare(0, 13, "failed 2.0.0\n"), 0) << result;
    EXPECT_TRUE(has(result, "\\%USERNAME%\\GRIMHOLLOW\\game\\duskmire.exe")) << result;
    EXPECT_TRUE(has(log, "\\%USERNAME%\\GRIMHOLLOW\\game\\duskmire.exe")) << log;
    EXPECT_FALSE(has(result, kAccount)) << result;
    EXPECT_FALSE(has(log, kAccount)) << log;
    EXPECT_FALSE(has(r.out, kAccount)) << r.out;
}

TEST(ApplyUpdate, RefusesToRunFromAnywhereButTheStagingFolder) {
    update_env e("refuse");
    e.install_a();
    e.stage_b();
    // Another folder that looks like an install.
    const std::string other = join(e.dir, "Other");
    put(join(other, "game\\build.json"), text_of(join(e.install, "game\\build.json")));
    const auto before = snapshot(e.install);
    const std::string not_here = "--apply-update: this is not an unpacked release in <install>\\update\\staging\n";

    struct row {
        const char* what;
        std::string program_dir;
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        {"no --root", e.staging, {"--apply-update", "--headless"}, "--apply-update needs --root <install folder>\n"},
        {"the unpacked release itself", e.release_b, {"--apply-update", "--root", e.install, "--headless"}, not_here},
        {"the staging folder of another install", e.staging, {"--apply-update", "--root", other, "--headless"}, not_here},
    };
    for (const row& r : rows) {
        run_result out = e.gh(r.program_dir, r.args);
        EXPECT_EQ(out.code, 2) << r.what;
        EXPECT_EQ(out.out, r.out) << r.what;
    }
    // An install without a build record, and a staging folder without the
    // setup program.
    std::string record = join(e.install, "game\\build.json");
    ASSERT_EQ(move_replace(record, record + ".away", 0), 0);
    EXPECT_EQ(e.apply().code, 2);
    ASSERT_EQ(move_replace(record + ".away", record, 0), 0);
    rm_rf(join(e.staging, "setup"));
    EXPECT_EQ(e.apply().out, not_here);

    EXPECT_EQ(diff(before, snapshot(e.install)), "");
    EXPECT_FALSE(path_exists(join(e.install, "update\\result.txt")));
    EXPECT_FALSE(path_exists(join(e.install, "game\\logs\\update.log")));
    EXPECT_FALSE(path_exists(join(e.install, "update\\backup")));
    EXPECT_FALSE(path_exists(join(other, "update")));
}

// The installer of release B pointed at the install: it stages B and starts
// the staged updater, no disc needed.
TEST(ApplyUpdate, ThroughTheInstallersUpdateJob) {
    update_env e("job");
    e.install_a();
    run_result r = e.gh(e.release_b, {"--headless", "--install-dir", e.install, "--no-launch", "--jobs", "2"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(has(r.out, "install folder " + join(join(e.dir, "%USERNAME%"), "GRIMHOLLOW") +
                               " (an update of the install there)\n"))
        << r.out;
    // The updater's own percentages, shifted once more by the job.
    EXPECT_TRUE(has(r.out, "[  6%] Backing up the installed version\n")) << r.out;
    EXPECT_TRUE(has(r.out, "update ok 2.0.0\n")) << r.out;
    EXPECT_TRUE(has(r.out, "setup exit code 0\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\nready\n")) << r.out;
    EXPECT_EQ(e.result(), "ok 2.0.0\n");
    EXPECT_EQ(text_of(join(e.staging, ".grimhollow-update")), "2.0.0\n");
    EXPECT_TRUE(path_exists(join(e.staging, "GRIMHOLLOW.exe")));
    EXPECT_EQ(text_of(join(e.install, "README.md")), "# GRIMHOLLOW 2.0.0\n");
    EXPECT_EQ(e.reg("DisplayVersion"), "2.0.0");
    EXPECT_TRUE(has(text_of(e.setup_log), "--update | --out | " + join(e.install, "game") + " | --cache | " +
                                               join(e.lad, "GRIMHOLLOW") + " | --jobs | 2\n"))
        << text_of(e.setup_log);
    EXPECT_EQ(e.gh(e.install, {"--check"}).code, 0);
}

// The progress window instead of the headless output: the same update.
TEST(ApplyUpdate, WindowModeInstalls) {
    update_env e("window");
    e.install_a();
    e.stage_b("slow");
    run_result r = e.gh(e.staging, {"--apply-update", "--root", e.install, "--no-launch"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "") << "the window prints nothing";
    EXPECT_EQ(e.result(), "ok 2.0.0\n");
    EXPECT_TRUE(has(e.log(), " updated to GRIMHOLLOW 2.0.0\n")) << e.log();
    EXPECT_EQ(e.gh(e.install, {"--check"}).code, 0);
}

// An updater killed while the new setup runs leaves an install that still
// works; the next update first puts back whatever the killed run had
// changed (here: a half-written build record and a half-done swap), and a
// later update and the uninstall both work.
TEST(ApplyUpdate, AKilledUpdateIsUndoneByTheNextOne) {
    update_env e("killed");
    // B has a top-level entry more than A.
    put(join(e.release_b, "setup\\package-files.txt"), "GRIMHOLLOW.exe\r\nsetup\r\nREADME.md\r\nextra01\r\n");
    e.install_a();
    put(join(e.install, "game\\saves\\card1.bin"), "memory card");
    put(join(e.install, "notes.txt"), "the player's own");
    const auto before = snapshot(e.install);
    e.stage_b("hang");

    child_proc updater;
    ASSERT_TRUE(e.start_apply(&updater));
    bool running = false;
    for (int i = 0; i < 600 && !running; i++) {
        running = has(e.log(), "  setup: progress 0.02 ");
        if (!running) sleep_ms(100);
    }
    ASSERT_TRUE(running) << e.log();
    child_kill(&updater);
    int code = 0;
    child_wait(&updater, 30000, &code);
    child_close(&updater);

    // The killed run changed nothing the game needs: A still starts, and
    // that start finished the rollback first.
    EXPECT_EQ(e.gh(e.install, {"--check"}).code, 0);
    EXPECT_FALSE(path_exists(join(e.install, "update\\backup\\unfinished")));
    EXPECT_TRUE(has(e.log(), " the previous version is back\n")) << e.log();
    // What a run killed later would have left: a build record half written
    // by the new setup, README.md swapped, a new entry put in; and journal
    // lines that are damaged or name what is not the release's: they are
    // ignored, the game folder, the saves and the player's file stay.
    put(join(e.install, "game\\build.json"), "{\"version\": \"2.0");
    mkdir_p(join(e.install, "update\\backup\\root"));
    ASSERT_EQ(move_replace(join(e.install, "README.md"), join(e.install, "update\\backup\\root\\README.md"), 0), 0);
    put(join(e.install, "README.md"), "# GRIMHOLLOW 2.0.0\n");
    put(join(e.install, "extra01"), "an entry of B");
    if (FILE* f = ufopen(join(e.install, "update\\backup\\unfinished"), "wb")) {
        fputs("GRIMHOLLOW update under way; the next update puts the previous version back first\n", f);
        fputs("old README.md\nnew extra01\nnew game\nnew .grimhollow-install\nnew setup\\..\\game\nnew bad\x1b[2Jname\x07\n"
              "rubbish\n",
              f);
        fclose(f);
    }

    // The staging folder can be made anew: the killed setup is gone too.
    e.stage_b("fail");
    run_result failing = e.apply();
    EXPECT_EQ(failing.code, 1) << failing.out;
    EXPECT_TRUE(has(failing.out, "an earlier update did not finish: putting the previous version back first\n"))
        << failing.out;
    EXPECT_TRUE(has(failing.out, "took out extra01 (new in that release)\n")) << failing.out;
    for (const char* line : {"new game", "new .grimhollow-install", "new setup\\..\\game", "new bad?[2Jname?", "rubbish"})
        EXPECT_TRUE(has(failing.out, std::string("note: ignored a line of update\\backup\\unfinished that names no "
                                                 "top-level release entry: ") +
                                         line + "\n"))
            << line << "\n"
            << failing.out;
    EXPECT_TRUE(has(failing.out, "running the new release's setup (--update)\n")) << "the update goes on";
    EXPECT_FALSE(has(e.log(), "\x1b")) << "every log line stays one line";
    EXPECT_TRUE(has(failing.out, "put back README.md\n")) << failing.out;
    EXPECT_TRUE(has(failing.out, "restored game\\build.json\n")) << failing.out;
    EXPECT_EQ(diff(before, snapshot(e.install)), "");
    EXPECT_EQ(e.gh(e.install, {"--check"}).code, 0);

    run_result ok = e.gh(e.release_b, {"--headless", "--install-dir", e.install, "--no-launch"});
    EXPECT_EQ(ok.code, 0) << ok.out;
    EXPECT_EQ(e.result(), "ok 2.0.0\n");
    EXPECT_FALSE(has(ok.out, "an earlier update did not finish")) << ok.out;
    EXPECT_EQ(e.gh(e.install, {"--check"}).code, 0);

    delete_u(join(e.install, "notes.txt"));
    run_result gone = e.gh(e.release_b, {"--uninstall", "--root", e.install, "--headless", "--delete-saves"});
    EXPECT_EQ(gone.code, 0) << gone.out;
    EXPECT_FALSE(path_exists(e.install)) << gone.out;
    EXPECT_EQ(e.reg("InstallLocation"), "");
}

// A link at update, update\\staging or update\\backup of the install that
// points outside it: nothing behind the link is read, cleared or written.
// The link itself is removed (a new release is then staged inside the
// install) or, where the platform cannot remove it without following it,
// the update stops with the install as it was. A link inside a real
// update\\backup that an update stopped halfway left (its journal, and the
// previous README.md in backup\\root) stops the update on every platform:
// nothing of that backup is thrown away, and once the link is gone the next
// update puts README.md back and installs. The updater refuses to run from
// a staging folder reached through a link.
TEST(ApplyUpdate, LinksInTheUpdateFolderAreNeverFollowed) {
    struct row {
        const char* what;
        const char* rel;       // the link, in the install
        const char* target;    // what it points at, in the outside folder
        bool updater;          // the staged updater started directly, else the installer's update job
        const char* error;     // the reason when the link cannot be removed (printed once, on its own line)
        bool in_real_backup;   // the link is inside a real update\\backup left by a stopped update
    } rows[] = {
        {"update, the installer's job", "update", "", false,
         "setup stopped: the folder update in %s is a link that cannot be removed; remove it, then try again", false},
        {"update\\staging, the installer's job", "update\\staging", "staging", false,
         "setup stopped: the folder update\\staging in %s is a link that cannot be removed; remove it, then try again", false},
        {"update\\backup, the updater", "update\\backup", "backup", true,
         "update failed: cannot clear the old backup in update\\backup", false},
        {"update\\backup\\game in a real backup, the updater", "update\\backup\\game", "backup\\game", true,
         "update failed: update\\backup\\game is a link; remove it, then try again (update\\backup keeps the "
         "previous files)",
         true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        update_env e(std::string("link-") + r.target);
        e.install_a();
        // The outside folder: a staged release, and a backup whose journal
        // and saved entries would change the install if they were used.
        const std::string outside = join(e.dir, "Outside");
        copy_dir(e.release_b, join(outside, "staging"));
        put(join(outside, "keep.txt"), "not the install's");
        put(join(outside, "backup\\unfinished"), "GRIMHOLLOW update under way\nnew README.md\nnew setup\nold LICENSE\n");
        put(join(outside, "backup\\root\\LICENSE"), "someone else's");
        put(join(outside, "backup\\game\\build.json"), "{}");
        if (r.updater) e.stage_b();
        const std::string a_readme = text_of(join(e.install, "README.md"));
        const std::string journal = join(e.install, "update\\backup\\unfinished");
        const std::string journal_text = "GRIMHOLLOW update under way; the next update puts the previous version back "
                                         "first\nold README.md\n";
        if (r.in_real_backup) {
            // Stopped after README.md was swapped: the old one in the backup.
            put(journal, journal_text);
            put(join(e.install, "update\\backup\\root\\README.md"), a_readme);
            put(join(e.install, "README.md"), "# GRIMHOLLOW 2.0.0\n");
        }
        const auto outside_before = snapshot(outside);
        const auto install_before = snapshot(e.install);

        dir_links links;
        mkdir_p(path_dir(join(e.install, r.rel)));
        ASSERT_TRUE(links.make(join(e.install, r.rel), r.target[0] ? join(outside, r.target) : outside));
        run_result out = r.updater ? e.apply() : e.gh(e.release_b, {"--headless", "--install-dir", e.install, "--no-launch"});

        EXPECT_EQ(diff(outside_before, snapshot(outside)), "") << out.out;
        EXPECT_FALSE(has(out.out, "an earlier update did not finish")) << out.out;
        // Windows removes a folder link as a link; Wine cannot (its
        // RemoveDirectoryW removes what the link points to, or nothing).
        const bool link_removable = !ui_is_wine() && !r.in_real_backup;
        if (link_removable) {
            EXPECT_EQ(out.code, 0) << out.out;
            // The link went: the release was staged inside the install.
            EXPECT_FALSE(path_is_link(join(e.install, r.rel)));
            EXPECT_TRUE(has(out.out, "update ok 2.0.0\n")) << out.out;
            EXPECT_EQ(e.result(), "ok 2.0.0\n");
            EXPECT_EQ(text_of(join(e.install, "README.md")), "# GRIMHOLLOW 2.0.0\n");
        } else {
            EXPECT_EQ(out.code, 1) << out.out;
            // (the account name in the path is redacted)
            const std::string shown = join(join(e.dir, "%USERNAME%"), "GRIMHOLLOW");
            EXPECT_TRUE(has(out.out, xprintf(r.error, shown.c_str()) + "\n")) << out.out;
            EXPECT_EQ(diff(install_before, snapshot(e.install)), "");
            EXPECT_EQ(e.gh(e.install, {"--check"}).code, 0);
        }
        if (r.in_real_backup) {
            EXPECT_EQ(text_of(journal), journal_text);
            EXPECT_EQ(text_of(join(e.install, "update\\backup\\root\\README.md")), a_readme);
            links.remove_all();
            ASSERT_FALSE(path_exists(join(e.install, r.rel)));
            run_result next = e.apply();
            EXPECT_EQ(next.code, 0) << next.out;
            EXPECT_TRUE(has(next.out, "put back README.md\n")) << next.out;
            EXPECT_EQ(e.result(), "ok 2.0.0\n");
            EXPECT_EQ(text_of(join(e.install, "update\\backup\\root\\README.md")), a_readme);
            EXPECT_EQ(diff(outside_before, snapshot(outside)), "");
        } else if (r.updater) {
            EXPECT_TRUE(has(e.log(), " note: update\\backup holds a link; what it points to is neither read nor changed\n"))
                << e.log();
        }
    }

    // The updater started through a link at update: not a staging folder of
    // this install.
    update_env e("link-run");
    e.install_a();
    const std::string outside = join(e.dir, "Outside");
    copy_dir(e.release_b, join(outside, "staging"));
    const auto outside_before = snapshot(outside);
    const auto install_before = snapshot(e.install);
    dir_links links;
    ASSERT_TRUE(links.make(join(e.install, "update"), outside));
    run_result out = e.apply();
    EXPECT_EQ(out.code, 2) << out.out;
    EXPECT_EQ(out.out, "--apply-update: this is not an unpacked release in <install>\\update\\staging\n");
    EXPECT_EQ(diff(outside_before, snapshot(outside)), "");
    EXPECT_EQ(diff(install_before, snapshot(e.install)), "");
}

// Journal lines that no update of this install writes never lock the
// player out: device names (with any extension), names Windows trims, "."
// and "..", the program itself as "new", a release entry the install had
// (setup), a player's file the release does not list. Each is set aside,
// nothing is taken out for it, and the program starts; --version does not
// even look at the journal.
TEST(Recovery, AJournalLineItCannotApplyNeverLocksThePlayerOut) {
    update_env e("badjournal");
    e.install_a();
    put(join(e.install, "mynotes.txt"), "the player's own");
    put(join(e.dir, "canary.txt"), "beside");
    const auto before = snapshot(e.install);
    const std::string journal = join(e.install, "update\\backup\\unfinished");
    const char* const head = "GRIMHOLLOW update under way; the next update puts the previous version back first\n";
    for (const char* line : {"new CON", "new NUL.txt", "new con .txt", "new COM1", "new LPT9.log", "new GRIMHOLLOW.exe",
                             "new ...", "new . ", "new ..", "new setup", "new mynotes.txt", "old README.md."}) {
        SCOPED_TRACE(line);
        put(journal, std::string(head) + line + "\n");
        run_result v = e.gh(e.install, {"--version"});
        EXPECT_EQ(v.code, 0) << v.out;
        EXPECT_EQ(v.out, "GRIMHOLLOW 1.0.0\n");
        EXPECT_TRUE(path_exists(journal)) << "--version waits on no recovery";

        run_result start = e.gh(e.install, {"--check"});
        EXPECT_EQ(start.code, 0) << start.out;
        EXPECT_FALSE(path_exists(journal));
        EXPECT_TRUE(has(e.log(), std::string("note: ignored a line of update\\backup\\unfinished that names no "
                                             "top-level release entry: ") +
                                     line + "\n"))
            << e.log();
        EXPECT_EQ(text_of(join(e.install, "update\\backup\\unfinished.set-aside")), std::string(head) + line + "\n");
        rm_rf(join(e.install, "update\\backup"));
        EXPECT_EQ(diff(before, snapshot(e.install)), "");
    }
    EXPECT_EQ(text_of(join(e.dir, "canary.txt")), "beside");
}

// A backup that no longer is what was backed up (here cut short) is never
// put back: the current file stays, and the log says so.
TEST(Recovery, ADamagedBackupIsNeverPutBack) {
    struct row {
        const char* stop;
        const char* backup;   // below update\backup
        const char* live;     // below the install
    } rows[] = {{"placed GRIMHOLLOW.exe", "root\\GRIMHOLLOW.exe", "GRIMHOLLOW.exe"},
                {"setup-done", "game\\duskmire.exe", "game\\duskmire.exe"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.stop);
        update_env e(std::string("damaged-") + (r.backup[0] == 'r' ? "root" : "game"));
        e.install_a();
        e.stage_b();
        ASSERT_EQ(e.apply_stopped(r.stop).code, 9);
        const std::string saved = join(join(e.install, "update\\backup"), r.backup);
        ASSERT_TRUE(path_exists(saved));
        const std::string whole = text_of(saved);
        put(saved, whole.substr(0, whole.size() / 2));
        const std::string current = text_of(join(e.install, r.live));
        ASSERT_FALSE(current.empty());

        run_result start = e.gh(e.install, {"--check"});
        EXPECT_NE(start.code, 1) << start.out;
        EXPECT_EQ(text_of(join(e.install, r.live)), current) << "the current file stays";
        EXPECT_TRUE(has(e.log(), std::string("warning: the backup update\\backup\\") + r.backup +
                                     " is damaged (not the size and SHA-256 recorded when it was made): the current "
                                     "file stays\n"))
            << e.log();
        EXPECT_FALSE(path_exists(join(e.install, "update\\backup\\unfinished")));
    }
}

// A link to a file outside, left in update\backup\root (Wine shows a Unix
// link as a plain file): clearing the old backup stops there instead of
// deleting through it, and the uninstall removes it only as a link, or
// keeps it and names it. The outside file stays byte for byte.
TEST(ApplyUpdate, AFileLinkInTheBackupIsNeverFollowed) {
    update_env e("backup-filelink");
    e.install_a();
    const std::string outside = join(e.dir, "outside.txt");
    put(outside, "not the install's");
    const std::string link = join(e.install, "update\\backup\\root\\README.md");
    mkdir_p(path_dir(link));
    if (!file_link(link, outside)) GTEST_SKIP() << "no file link can be made here";
    e.stage_b();
    run_result out = e.apply();
    EXPECT_EQ(out.code, 1) << out.out;
    EXPECT_TRUE(has(out.out, "update failed: update\\backup\\root\\README.md is a link; remove it, then try again "
                             "(update\\backup keeps the previous files)\n"))
        << out.out;
    EXPECT_EQ(text_of(outside), "not the install's");
    EXPECT_EQ(e.gh(e.install, {"--check"}).code, 0);

    run_result gone = e.gh(e.release_b, {"--uninstall", "--root", e.install, "--headless", "--keep-cache"});
    EXPECT_EQ(gone.code, 0) << gone.out;
    EXPECT_EQ(text_of(outside), "not the install's") << gone.out;
    if (path_exists(link)) {
        EXPECT_TRUE(has(gone.out, "kept update\\backup\\root\\README.md (it leads outside the install; remove the link "
                                  "yourself)\n"))
            << gone.out;
    }
}

// The journal's own rules, in the program: which names a line may carry,
// and that what it writes it reads back.
TEST(Journal, NamesAndRoundTrip) {
    for (const char* bad : {"", ".", "..", "...", ". ", "CON", "con", "NUL.txt", "nul.tar.gz", "con .txt", "COM1",
                            "lpt9.log", "CONIN$", "AUX.", "name.", "name ", "a\\b", "a/b", "c:", "a*b", "a?b", "a|b",
                            "bad\x1b[2J"})
        EXPECT_FALSE(upd_name_ok(bad)) << bad;
    for (const char* good : {"GRIMHOLLOW.exe", "setup", "README.md", "CONSOLE.txt", "COM10", "nul-notes", ".hidden"})
        EXPECT_TRUE(upd_name_ok(good)) << good;
    for (const char* reserved : {"game", "Update", "CACHE", ".grimhollow-install"}) EXPECT_FALSE(upd_top_name_ok(reserved));

    upd_journal j;
    j.release = {"GRIMHOLLOW.exe", "setup", "README.md", "extras"};
    j.present = {"GRIMHOLLOW.exe", "setup", "README.md"};
    j.sums = {{"game\\duskmire.exe", 12, std::string(64, 'a')}, {"root\\README.md", 0, std::string(64, 'B')}};
    j.entries = {{true, "GRIMHOLLOW.exe"}, {true, "setup"}, {false, "extras"}};
    upd_journal back;
    std::vector<std::string> bad;
    EXPECT_EQ(upd_journal_parse(upd_journal_text(j), {}, {}, &back, &bad), 0);
    EXPECT_EQ(upd_journal_text(back), upd_journal_text(j));

    // Each line that no update writes is left out and named, the others kept.
    const std::string text = upd_journal_text(j) +
                             "new setup\nnew GRIMHOLLOW.exe\nnew mynotes.txt\nnew CON\nold extras.\n"
                             "sum 12 abc game\\duskmire.exe\nsum -1 " + std::string(64, 'a') + " root\\x\n"
                             "sum 1 " + std::string(64, 'a') + " root\\..\\..\\x\nrelease NUL\nhad a/b\nrubbish\n";
    bad.clear();
    EXPECT_EQ(upd_journal_parse(text, {}, {}, &back, &bad), 11);
    EXPECT_EQ(upd_journal_text(back), upd_journal_text(j));
    EXPECT_EQ(bad.size(), 11u);
    // A journal of an earlier version: the staged release's names, and the
    // install's record for what it had.
    bad.clear();
    EXPECT_EQ(upd_journal_parse("old README.md\nnew extras\nnew setup\n", {"README.md", "extras", "setup"}, {"setup"},
                                &back, &bad),
              1);
    ASSERT_EQ(back.entries.size(), 2u);
    EXPECT_EQ(bad, std::vector<std::string>{"new setup"});
}

}  // namespace
