// GRIMHOLLOW.exe run as a program: --check, the headless install from a
// release folder (copy, setup run with rescaled progress, registration,
// finish lines, the start of the game) and the double-click start of a ready
// install. The release carries the setup stand-in (tests/helpers/setup.cpp);
// the registry key and shortcut folders are the test's own.
#include <windows.h>

#include <algorithm>

#include "archive_writer.h"
#include "inst_support.h"
#include "installer.h"
#include "lock.h"
#include "sha256.h"

using namespace insttest;

namespace {

struct headless_env {
    std::string dir, release, lad, shortcuts, key, setup_log;
    std::vector<std::string> env;

    explicit headless_env(const std::string& tag, const std::string& version = "1.0.0") {
        dir = grimtest::scratch_dir(tag);
        release = join(dir, "Release");
        make_release(release, version);
        lad = join(dir, "LocalAppData");
        mkdir_p(lad);
        shortcuts = join(dir, "shortcuts");
        key = "Software\\GrimhollowTest\\" + tag + "-" + std::to_string(grimtest::current_pid());
        setup_log = join(dir, "setup-calls.txt");
        env = {"LOCALAPPDATA=" + lad, "GRIMHOLLOW_TEST_UNINSTALL_KEY=" + key, "GRIMHOLLOW_TEST_SHORTCUTS=" + shortcuts,
               "GRIMTEST_SETUP_LOG=" + setup_log, "GRIMHOLLOW_TOOLCHAIN=", "HEARTHDOCK_DATA="};
    }
    ~headless_env() { drop_key(key); }

    run_result gh(const std::string& program_dir, const std::vector<std::string>& args) const {
        return run(join(program_dir, "GRIMHOLLOW.exe"), args, env, program_dir);
    }
    std::string reg(const char* value) const { return reg_text(key, value); }
    // The variables of a run of the Windows demo release: its compiler
    // stand-ins, and the game they link.
    std::vector<std::string> demo_env(const std::string& release) const {
        const std::string compiler = release + ".compiler";
        std::vector<std::string> out;
        for (const std::string& v : env)
            if (v.rfind("GRIMHOLLOW_TOOLCHAIN=", 0) != 0) out.push_back(v);
        out.push_back("GRIMHOLLOW_TOOLCHAIN=" + compiler);
        out.push_back("GRIMTEST_LINK_GAME=" + join(compiler, "game.exe"));
        return out;
    }
    // A disc image file in the test's folder (the stand-in setup reads none).
    std::string disc(const std::string& name) const {
        const std::string path = join(dir, name);
        put(path, "not read by the stand-in");
        return path;
    }
};

TEST(Headless, InstallCopiesRunsRegistersAndStartsTheGame) {
    headless_env e("install");
    const std::string install = join(e.dir, "Games\\GRIMHOLLOW");
    const std::string disc = join(e.dir, "Duskmire (USA).gdi");
    put(disc, "not read by the stand-in");
    put(join(e.release, "notes.txt"), "not the release's");

    run_result fresh = e.gh(e.release, {"--check"});
    EXPECT_EQ(fresh.code, 10);
    EXPECT_EQ(fresh.out, "needs-setup\n");

    run_result r = e.gh(e.release, {"--headless", "--disc", disc, "--install-dir", install, "--shortcuts", "start,desktop"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(has(r.out, "install folder " + install + " (a new install)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "[  1%] Copying GRIMHOLLOW to " + install + "\n")) << r.out;
    EXPECT_TRUE(has(r.out, "copied GRIMHOLLOW.exe\n")) << r.out;
    EXPECT_TRUE(has(r.out, "copied setup\n")) << r.out;
    // The setup's 0.02, 0.30 and 1.00 in the last 97 % of the bar.
    EXPECT_TRUE(has(r.out, "[  5%] Checking the disc image\n")) << r.out;
    EXPECT_TRUE(has(r.out, "[ 32%] Translating the game\n")) << r.out;
    EXPECT_TRUE(has(r.out, "[100%] Done\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Done: GRIMHOLLOW is ready\n")) << r.out;
    EXPECT_TRUE(has(r.out, "setup exit code 0\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Added GRIMHOLLOW to Installed apps (Settings > Apps > Installed apps)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ready\nfinish: The game data is installed (0.0 MB in game\\data): your disc image is no longer needed.\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "finish: setup files 0.0 MB (1000 bytes) in " + join(e.lad, "GRIMHOLLOW") + "; kept\n"))
        << r.out;

    // The setup ran from the install, on the install's game folder.
    const std::string calls = text_of(e.setup_log);
    EXPECT_TRUE(has(calls, "--disc | " + disc + " | --install-data | --out | " + join(install, "game") + " | --cache | " +
                               join(e.lad, "GRIMHOLLOW")))
        << calls;
    EXPECT_FALSE(has(calls, "--update-check")) << calls;
    EXPECT_FALSE(has(calls, "--jobs")) << calls;

    // Copied by the release list, manifest written, registered.
    EXPECT_TRUE(path_exists(join(install, "GRIMHOLLOW.exe")));
    EXPECT_TRUE(path_exists(join(join(install, "setup"), "grimhollow-setup.exe")));
    EXPECT_TRUE(path_exists(join(install, "README.md")));
    EXPECT_TRUE(path_exists(join(install, "DISCLAIMER.md"))) << "a package name, listed or not";
    EXPECT_FALSE(path_exists(join(install, "notes.txt"))) << "a stray file of the release";
    EXPECT_TRUE(has(text_of(join(install, ".grimhollow-install")), "\nsetup\n"));
    EXPECT_EQ(e.reg("InstallLocation"), install);
    EXPECT_EQ(e.reg("DisplayVersion"), "1.0.0");
    EXPECT_TRUE(has(e.reg("UninstallString"), install + "\\GRIMHOLLOW.exe\" --uninstall"));
    EXPECT_TRUE(path_exists(join(join(e.shortcuts, "Programs"), "GRIMHOLLOW.lnk")));
    EXPECT_TRUE(path_exists(join(join(e.shortcuts, "Desktop"), "GRIMHOLLOW.lnk")));
    EXPECT_FALSE(path_exists(join(join(e.release, "game"), "build.json"))) << "the release itself stays unbuilt";

    // The game was started in its folder and nothing waited for it.
    const std::string started = join(join(install, "game"), "game-record.txt");
    ASSERT_TRUE(wait_for_file(started, 20000));
    delete_u(started);

    // The install is ready; a double-click there starts the game without a
    // window; the release beside it still needs its setup.
    run_result check = e.gh(install, {"--check"});
    EXPECT_EQ(check.code, 0);
    EXPECT_EQ(check.out, "ready\n");
    run_result click = e.gh(install, {});
    EXPECT_EQ(click.code, 0) << click.out;
    EXPECT_TRUE(wait_for_file(started, 20000));
    EXPECT_EQ(e.gh(e.release, {"--check"}).code, 10);

    // A newer release version makes the install not ready.
    put(join(join(install, "setup"), "expected.json"), "{\"version\": \"1.0.1\"}");
    run_result newer = e.gh(install, {"--check"});
    EXPECT_EQ(newer.code, 10);
    EXPECT_EQ(newer.out, "needs-setup\n");
}

TEST(Headless, OptionsReachTheSetupAndTheCacheIsCleared) {
    headless_env e("options");
    const std::string install = join(e.dir, "Portable");
    const std::string chd = e.disc("disc.chd");
    run_result r = e.gh(e.release, {"--headless", "--disc", chd, "--install-dir", install, "--portable",
                                    "--shortcuts", "start,desktop", "--no-launch", "--disc-in-place", "--fast", "--jobs",
                                    "3", "--update-check", "on", "--clear-cache"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(has(r.out, "install folder " + install + " (a new install, portable)\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Installed apps")) << r.out;
    EXPECT_FALSE(path_exists(join(e.shortcuts, "Programs"))) << "portable: no shortcuts even when asked";
    EXPECT_EQ(e.reg("InstallLocation"), "");
    EXPECT_TRUE(has(r.out, "finish: The game reads your disc image where it is: " + chd + " (keep it there).\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "; clearing\n")) << r.out;
    EXPECT_TRUE(has(r.out, "clear exit code 0; ready yes\n")) << r.out;
    const std::string calls = text_of(e.setup_log);
    EXPECT_TRUE(has(calls, "--disc | " + chd + " | --disc-in-place | --out | " + join(install, "game") +
                               " | --cache | " + join(e.lad, "GRIMHOLLOW") + " | --fast | --jobs | 3 | --update-check | on\n"))
        << calls;
    EXPECT_TRUE(has(calls, "--clear-cache-only | --out | " + join(install, "game"))) << calls;
    EXPECT_FALSE(path_exists(join(join(install, "game"), "game-record.txt"))) << "--no-launch";
}

TEST(Headless, RefusalsAndFailures) {
    headless_env e("refusals");
    const std::string d = e.disc("d.gdi"), other = e.disc("other.gdi"), first = e.disc("first.gdi");
    run_result drive = e.gh(e.release, {"--headless", "--disc", d, "--install-dir", "C:\\"});
    EXPECT_EQ(drive.code, 2);
    EXPECT_EQ(drive.out, "--install-dir: Choose a folder, not a whole drive.\n");
    // The refusals see the folder another spelling names: "." resolved, an
    // 8.3 short name expanded.
    const std::string inside = "--install-dir: That folder is inside the downloaded GRIMHOLLOW folder. Choose another folder.\n";
    for (const std::string& folder : {join(e.release, ".\\x"), short_path(e.release) + "\\x"}) {
        run_result r = e.gh(e.release, {"--headless", "--disc", d, "--install-dir", folder});
        EXPECT_EQ(r.code, 2) << folder;
        EXPECT_EQ(r.out, inside) << folder;
    }
    // Nor can a drive mapped to the folder above the release, a link into the
    // release or this computer's admin share lead into it; nothing is made.
    dir_links links;
    ASSERT_TRUE(links.make(join(e.dir, "to-release"), e.release));
    const mapped_drive above(e.dir, "QPO");
    ASSERT_NE(above.letter, 0) << "no drive letter could be mapped";
    for (const std::string& folder :
         {above.path("Release\\x"), join(e.dir, "to-release\\x"), admin_share_path(e.release) + "\\x"}) {
        run_result r = e.gh(e.release, {"--headless", "--disc", "X:\\d.gdi", "--install-dir", folder});
        EXPECT_EQ(r.code, 2) << folder;
        EXPECT_EQ(r.out, inside) << folder;
    }
    EXPECT_FALSE(path_exists(join(e.release, "x")));
    run_result nodisc = e.gh(e.release, {"--headless", "--install-dir", join(e.dir, "New")});
    EXPECT_EQ(nodisc.code, 2);
    EXPECT_TRUE(has(nodisc.out, "--headless needs --disc <image>\n")) << nodisc.out;
    EXPECT_FALSE(path_exists(join(e.dir, "New")));

    // In place (no --install-dir): the release itself is built.
    put(join(join(e.release, "setup"), "fake-setup-mode"), "wrong-disc\n");
    run_result wrong = e.gh(e.release, {"--headless", "--disc", other, "--no-launch"});
    EXPECT_EQ(wrong.code, 2);
    EXPECT_TRUE(has(wrong.out, "setup exit code 2\nsetup stopped: the disc image is not the supported USA disc (IP.BIN: T-9999N)\n"))
        << wrong.out;
    // The reason once, as the player reads it; not the setup's own line too.
    EXPECT_FALSE(has(wrong.out, "wrong-input disc")) << wrong.out;
    EXPECT_EQ(wrong.out.find("is not the supported USA disc"), wrong.out.rfind("is not the supported USA disc")) << wrong.out;
    // Control bytes in the setup's lines are shown as '?': every line of the
    // output stays one line.
    put(join(join(e.release, "setup"), "fake-setup-mode"), "odd-lines\n");
    run_result odd = e.gh(e.release, {"--headless", "--disc", d, "--no-launch"});
    EXPECT_EQ(odd.code, 1);
    for (const char* line : {"\n[ 40%] Compiling?game?[2K\n", "\nnote: a name?progress 0.99 Done\n",
                             "\nnote: a track?progress 0.98 Next?line?2J ??\n",
                             "\nsetup stopped: the file bad?name? is damaged\n"})
        EXPECT_TRUE(has(odd.out, line)) << line << "\n" << odd.out;
    const bool stray = std::any_of(odd.out.begin(), odd.out.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\n') || u == 0x7f;
    });
    EXPECT_FALSE(stray) << odd.out;
    for (const char* raw : {"\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x85", "\xC2\x9B", "\xFF"})
        EXPECT_FALSE(has(odd.out, raw)) << odd.out;
    EXPECT_FALSE(has(odd.out, "\nerror: ")) << odd.out;
    put(join(join(e.release, "setup"), "fake-setup-mode"), "not-ready\n");
    run_result unready = e.gh(e.release, {"--headless", "--disc", d, "--no-launch"});
    EXPECT_EQ(unready.code, 1);
    EXPECT_TRUE(has(unready.out, "setup finished but the build is not ready\n")) << unready.out;

    // A built release without a disc option reuses the recorded disc.
    put(join(join(e.release, "setup"), "fake-setup-mode"), "ok\n");
    run_result ok = e.gh(e.release, {"--headless", "--disc", first, "--no-launch"});
    EXPECT_EQ(ok.code, 0) << ok.out;
    put(join(join(e.release, "setup"), "expected.json"), "{\"version\": \"1.0.1\"}");
    // The release's short name is the release: a build in place, never a
    // copy of the release into itself.
    run_result again = e.gh(e.release, {"--headless", "--no-launch", "--install-dir", short_path(e.release)});
    EXPECT_TRUE(has(again.out, "install folder " + e.release + " (in place)\n")) << again.out;
    EXPECT_EQ(again.code, 0) << again.out;
    // So is a link to it, shown as written.
    const std::string link = join(e.dir, "to-release");
    run_result linked = e.gh(e.release, {"--headless", "--no-launch", "--install-dir", link});
    EXPECT_TRUE(has(linked.out, "install folder " + link + " (in place)\n")) << linked.out;
    EXPECT_EQ(linked.code, 0) << linked.out;
    EXPECT_TRUE(has(text_of(e.setup_log), "--disc | " + first + " | --install-data")) << text_of(e.setup_log);
}

// A headless install or uninstall with an argument it does not take stops
// before anything changes: exit 2, each argument named, the option meant
// where one is close. The other modes ignore what they do not know.
TEST(Headless, MistypedOptionsStopTheRunBeforeAnythingChanges) {
    headless_env e("typos");
    const std::string d = e.disc("d.gdi");
    const std::string install = join(e.dir, "Games\\GRIMHOLLOW");
    const std::string end = "Nothing was changed. GRIMHOLLOW.exe --help lists the options.\n";
    struct row {
        std::vector<std::string> args;
        std::string out;  // before the last line
    };
    const std::vector<row> rows = {
        {{"--headless", "--disc", d, "--instal-dir", install},
         "unknown option --instal-dir (did you mean --install-dir?)\n"},
        {{"--headless", "--disc", d, "--install-dir", install, "--no-lanch"},
         "unknown option --no-lanch (did you mean --no-launch?)\n"},
        {{"--headless", "--disc", d, "--install-dir", install, "--Portable", "--frobnicate"},
         "unknown option --Portable (did you mean --portable?)\nunknown option --frobnicate\n"},
        {{"--headless", "--disc", d, "--install-dir", install, "--fats"}, "unknown option --fats (did you mean --fast?)\n"},
        {{"--headless", d, "--install-dir", install}, "unexpected argument " + d + "\n"},
        {{"--headless", "--disc", d, "--install-dir", install, "--jobs", "abc"},
         "invalid value for --jobs: \"abc\" (it takes a number of compile jobs, such as 4)\n"},
        {{"--headless", "--disc", d, "--install-dir", install, "--jobs", "-2"},
         "invalid value for --jobs: \"-2\" (it takes a number of compile jobs, such as 4)\n"},
        {{"--headless", "--disc", d, "--install-dir", install, "--shortcuts", "foo"},
         "invalid value for --shortcuts: \"foo\" (it takes start, desktop or start,desktop)\n"},
        {{"--headless", "--disc", d, "--install-dir", install, "--shortcuts", "start,destkop"},
         "invalid value for --shortcuts: \"start,destkop\" (it takes start, desktop or start,desktop)\n"},
        {{"--headless", "--disc", d, "--install-dir", install, "--update-check", "sometimes"},
         "invalid value for --update-check: \"sometimes\" (it takes on or off)\n"},
        {{"--headless", "--disc", d, "--install-dir", install, "--install-dir", ""},
         "invalid value for --install-dir: \"\" (it takes a path)\n"},
        {{"--headless", "--disc", d, "--install-dir"}, "option --install-dir needs a value: --install-dir <folder>\n"},
        {{"--uninstall", "--headless", "--root", install, "--delete-save"},
         "unknown option --delete-save (did you mean --delete-saves?)\n"},
    };
    for (const row& r : rows) {
        std::string shown;
        for (const std::string& a : r.args) shown += "[" + a + "] ";
        run_result out = e.gh(e.release, r.args);
        EXPECT_EQ(out.code, 2) << shown << "\n" << out.out;
        EXPECT_EQ(out.out, r.out + end) << shown;
        EXPECT_FALSE(path_exists(path_dir(install))) << shown;
        EXPECT_FALSE(path_exists(e.setup_log)) << shown << ": the setup never ran";
    }
    // Good spellings of the same values pass.
    run_result ok = e.gh(e.release, {"--headless", "--no-launch", "--disc", d, "--install-dir", install, "--jobs", "2",
                                     "--shortcuts", "desktop, start", "--update-check", "off"});
    EXPECT_EQ(ok.code, 0) << ok.out;
    EXPECT_TRUE(path_exists(join(join(e.shortcuts, "Desktop"), "GRIMHOLLOW.lnk")));
    // --check ignores what it does not know, as the window does.
    run_result check = e.gh(e.release, {"--check", "--frobnicate", "--jobs", "abc"});
    EXPECT_EQ(check.code, 10) << check.out;
    EXPECT_EQ(check.out, "needs-setup\n");
}

// --help, -h and /? print every mode and option and the exit codes on
// standard output, exit 0, and change nothing, whatever else is given.
TEST(Headless, HelpPrintsTheUsage) {
    headless_env e("help");
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"/?"}, {"--headless", "--instal-dir", "x", "--help"}}) {
        run_result r = e.gh(e.release, args);
        EXPECT_EQ(r.code, 0) << args[0] << "\n" << r.out;
        EXPECT_EQ(r.out.rfind("usage: GRIMHOLLOW.exe ", 0), 0u) << r.out;
        for (const char* part : {"--headless --disc <image>", "--install-dir <folder>", "--check", "--uninstall",
                                 "--apply-update", "--report <file.zip>", "--ui-shot <folder>", "--version",
                                 "[--shortcuts start,desktop]", "Exit codes: 0 done; 1 an error",
                                 "10 --check: the game needs its setup"})
            EXPECT_TRUE(has(r.out, part)) << part << "\n" << r.out;
        EXPECT_EQ(r.out.back(), '\n');
    }
    EXPECT_FALSE(path_exists(join(e.release, "game")));
}

// A failed update of an install through the headless installer prints its
// reason once too: not as the new setup's line, the updater's error line and
// its closing line besides.
TEST(Headless, FailedUpdatePrintsItsReasonOnce) {
    headless_env e("updatefail");
    const std::string install = join(e.dir, "Games\\GRIMHOLLOW");
    ASSERT_EQ(e.gh(e.release, {"--headless", "--no-launch", "--disc", e.disc("d.gdi"), "--install-dir", install}).code, 0);
    put(join(join(e.release, "setup"), "expected.json"), "{\"version\": \"1.0.1\"}");
    put(join(join(e.release, "setup"), "fake-setup-mode"), "fail\n");
    run_result r = e.gh(e.release, {"--headless", "--no-launch", "--install-dir", install});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has(r.out, "(an update of the install there)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\nsetup stopped: the new version could not be built: the fake setup failed as asked\n"))
        << r.out;
    EXPECT_EQ(r.out.find("the fake setup failed as asked"), r.out.rfind("the fake setup failed as asked")) << r.out;
    EXPECT_EQ(e.gh(install, {"--check"}).code, 0) << "the installed version stays";
}

// A ZIP archive holding the named (empty) files.
void make_zip(const std::string& path, const std::vector<std::string>& names) {
    std::vector<arctest::item> items;
    for (const std::string& n : names) items.push_back(arctest::text_file(n, ""));
    ASSERT_TRUE(arctest::write_archive(path, arctest::form::zip_deflate, items)) << path;
}

// The disc arguments players give: each is checked before anything is
// copied; a wrong one gets directions, exit code 2 and no install folder.
TEST(Headless, DiscArgumentsAreCheckedBeforeTheCopy) {
    headless_env e("discargs");
    const std::string images = join(e.dir, "My Images");
    const std::string gdi = join(images, "duskmire.gdi");
    put(gdi, "not read by the stand-in");
    put(join(images, "track03.bin"), "one track");
    put(join(e.dir, "lonely\\track01.bin"), "one track");
    put(join(images, "duskmire.cdi"), "a DiscJuggler image");
    put(join(images, "duskmire.7z"), "7z");
    put(join(images, "duskmire.rar"), "rar");
    make_zip(join(images, "Duskmire (USA).zip"), {"Duskmire (USA)/duskmire.gdi", "Duskmire (USA)/track01.bin", "readme.txt"});
    mkdir_p(join(e.dir, "just a folder"));

    struct row {
        const char* what;
        std::string arg;   // as given to --disc
        std::string cwd;   // where GRIMHOLLOW.exe is started ("" the release)
        int code;
        std::string text;  // a line of the output (ok: the setup's --disc value)
    };
    const std::string not_kind = ": not a .gdi, .cue or .chd disc image.";
    const std::vector<row> rows = {
        {"relative to the start folder", "duskmire.gdi", images, 0, "--disc | " + gdi + " | "},
        {"quoted by Copy as path", "\"" + gdi + "\"", "", 0, "--disc | " + gdi + " | "},
        {"quoted with spaces around", "  \"" + gdi + "\" ", "", 0, "--disc | " + gdi + " | "},
        // A .zip or .7z goes to the setup, which reads the image inside.
        {"a zip holding the image", join(images, "Duskmire (USA).zip"), "", 0,
         "--disc | " + join(images, "Duskmire (USA).zip") + " | "},
        {"a 7z archive", join(images, "duskmire.7z"), "", 0, "--disc | " + join(images, "duskmire.7z") + " | "},
        {"a rar archive", join(images, "duskmire.rar"), "", 2,
         "--disc: " + join(images, "duskmire.rar") + not_kind +
             " It is an archive: extract it, then choose the .gdi, .cue or .chd file inside.\n"},
        {"a track with its sheet beside it", join(images, "track03.bin"), "", 2,
         "--disc: " + join(images, "track03.bin") + not_kind +
             " It is one track of an image: choose the .gdi or .cue file beside it (duskmire.gdi).\n"},
        {"a track alone", join(e.dir, "lonely\\track01.bin"), "", 2,
         "--disc: " + join(e.dir, "lonely\\track01.bin") + not_kind +
             " It is one track of an image: choose the .gdi or .cue file beside it.\n"},
        {"a DiscJuggler image", join(images, "duskmire.cdi"), "", 2,
         "--disc: " + join(images, "duskmire.cdi") + not_kind +
             " A .cdi image does not hold the whole GD-ROM: read your disc again as GDI, CUE or CHD.\n"},
        {"a folder of images", images, "", 2,
         "--disc: " + images + not_kind + " It is a folder: choose the .gdi, .cue or .chd file in it (duskmire.gdi).\n"},
        {"an empty folder", join(e.dir, "just a folder"), "", 2,
         "--disc: " + join(e.dir, "just a folder") + not_kind +
             " It is a folder, and it holds no .gdi, .cue or .chd file: choose your disc image.\n"},
        {"missing", join(images, "gone.gdi"), "", 2, "--disc: The disc image " + join(images, "gone.gdi") + " does not exist.\n"},
    };
    int n = 0;
    for (const row& r : rows) {
        const std::string install = join(e.dir, "Games" + std::to_string(n++) + "\\GRIMHOLLOW");
        delete_u(e.setup_log);
        run_result out = run(join(e.release, "GRIMHOLLOW.exe"),
                             {"--headless", "--no-launch", "--disc", r.arg, "--install-dir", "\"" + install + "\""}, e.env,
                             r.cwd.empty() ? e.release : r.cwd);
        EXPECT_EQ(out.code, r.code) << r.what << "\n" << out.out;
        if (r.code == 0) {
            EXPECT_TRUE(has(text_of(e.setup_log), r.text)) << r.what << "\n" << text_of(e.setup_log);
            EXPECT_TRUE(path_exists(join(install, "GRIMHOLLOW.exe"))) << r.what;
        } else {
            EXPECT_TRUE(has(out.out, r.text)) << r.what << "\n" << out.out;
            EXPECT_FALSE(path_exists(path_dir(install))) << r.what << ": nothing copied, no folder made";
            EXPECT_FALSE(path_exists(e.setup_log)) << r.what << ": the setup never ran";
        }
    }
}

// A new install that fails leaves the folder as it found it: a new folder
// (and the parents it made) goes, an empty one stays empty; the failed run's
// setup log waits in the build cache for a report.
TEST(Headless, FailedNewInstallLeavesTheFolderAsItWas) {
    headless_env e("failednew");
    const std::string d = e.disc("d.gdi");
    put(join(join(e.release, "setup"), "fake-setup-mode"), "fail\n");
    const std::string fresh = join(e.dir, "New Games\\GRIMHOLLOW");
    const std::string empty = join(e.dir, "Empty");
    mkdir_p(empty);
    for (const std::string& install : {fresh, empty}) {
        run_result r = e.gh(e.release, {"--headless", "--no-launch", "--disc", d, "--install-dir", install});
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_TRUE(has(r.out, "setup stopped: the fake setup failed as asked\n")) << r.out;
        EXPECT_TRUE(has(r.out, "Removed what this install had made in " + install + "\n")) << r.out;
    }
    EXPECT_FALSE(path_exists(join(e.dir, "New Games")));
    std::vector<dir_entry> left;
    EXPECT_EQ(list_dir(empty, left), 0);
    EXPECT_TRUE(left.empty()) << left.size() << " entries left, the first " << (left.empty() ? "" : left[0].name);
    // A folder that held an earlier install's saves keeps them and what the
    // failed install copied (it was not empty).
    const std::string saves = join(e.dir, "Saves only");
    put(join(saves, "game\\saves\\slot1.bin"), "save");
    run_result kept = e.gh(e.release, {"--headless", "--no-launch", "--disc", d, "--install-dir", saves});
    EXPECT_EQ(kept.code, 1) << kept.out;
    EXPECT_EQ(text_of(join(saves, "game\\saves\\slot1.bin")), "save");
}

// Space for the whole install is checked first: a release whose disc would
// give a pack larger than any drive is refused with both figures, and with
// the image kept in place it fits.
TEST(Headless, SpaceIsCheckedBeforeTheCopy) {
    headless_env e("space");
    const std::string d = e.disc("d.gdi");
    put(join(join(e.release, "setup"), "expected.json"),
        "{\"version\": \"1.0.0\", \"files\": [{\"path\": \"A.BIN\", \"size\": 900000000000000000}], "
        "\"toolchain\": {\"id\": \"llvm-mingw-test\"}}\n");
    const std::string install = join(e.dir, "Big");
    run_result r = e.gh(e.release, {"--headless", "--no-launch", "--disc", d, "--install-dir", install});
    EXPECT_EQ(r.code, 1) << r.out;
    // Both folders lie on the test's drive: one sum, with its two parts.
    EXPECT_TRUE(has(r.out, "The install needs 900000000.")) << r.out;
    EXPECT_TRUE(has(r.out, " on the drive of " + install + " (the game 900000000.")) << r.out;
    EXPECT_TRUE(has(r.out, " is free there. Free some space or choose a folder on another drive. Or keep using the disc "
                           "image where it is (the game data then stays on the disc image).\n"))
        << r.out;
    EXPECT_FALSE(path_exists(install));
    run_result in_place = e.gh(e.release, {"--headless", "--no-launch", "--disc-in-place", "--disc", d, "--install-dir", install});
    EXPECT_EQ(in_place.code, 0) << in_place.out;
    // An archive is extracted into the build cache while the pack is made
    // from it: the cache's part counts the image too, and it cannot stay in place.
    const std::string zip = join(e.dir, "Duskmire.zip");
    put(zip, "not read by the installer");
    r = e.gh(e.release, {"--headless", "--no-launch", "--disc", zip, "--install-dir", install});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has(r.out, " and the build cache 900000000.")) << r.out;
    EXPECT_FALSE(has(r.out, "Or keep using the disc image where it is")) << r.out;
}

// OneDrive: a notice, not a refusal.
TEST(Headless, SyncedFolderGetsANotice) {
    headless_env e("onedrive");
    const std::string d = e.disc("d.gdi");
    const std::string cloud = join(e.dir, "OneDrive - Contoso");
    std::vector<std::string> env = e.env;
    env.push_back("OneDriveCommercial=" + cloud);
    const std::string install = join(cloud, "Games\\GRIMHOLLOW");
    run_result r = run(join(e.release, "GRIMHOLLOW.exe"), {"--headless", "--no-launch", "--disc", d, "--install-dir", install},
                       env, e.release);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(has(r.out, "note: That folder is synced by OneDrive, which can move or lock the game's files. The default "
                           "folder, " + join(e.lad, "Programs\\GRIMHOLLOW") + ", is not synced.\n"))
        << r.out;
    run_result elsewhere = e.gh(e.release, {"--headless", "--no-launch", "--disc", d, "--install-dir", join(e.dir, "Plain")});
    EXPECT_FALSE(has(elsewhere.out, "OneDrive")) << elsewhere.out;
}

TEST(Headless, VersionAndReport) {
    headless_env e("version");
    run_result v = e.gh(e.release, {"--version"});
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, "GRIMHOLLOW 1.0.0\n");
    const std::string zip = join(e.dir, "out\\report.zip");
    run_result r = e.gh(e.release, {"--report", zip});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(has(r.out, "Saved the report to " + zip + ": send this file with your question.\n")) << r.out;
    EXPECT_GT(file_size_u(zip), 0);
    EXPECT_FALSE(path_exists(zip + ".part"));
    put(join(e.dir, "report.zip"), "a file where a folder would be");
    run_result bad = e.gh(e.release, {"--report", join(e.dir, "report.zip\\r.zip")});
    EXPECT_EQ(bad.code, 1) << bad.out;
    EXPECT_TRUE(has(bad.out, "The report could not be saved to ")) << bad.out;
}

// The demo release with the real setup program: the synthetic disc image
// verified, its data installed, the game "built" by the compiler stand-in
// and boot-checked, then registered.
TEST(Headless, RealSetupInstallsTheSyntheticDisc) {
    const std::string release = grimtest::fixture("win-release");
    if (!path_exists(join(release, "GRIMHOLLOW.exe"))) GTEST_SKIP() << "no Windows demo release in " << release;
    headless_env e("realsetup");
    const std::vector<std::string> env = e.demo_env(release);
    const std::string install = join(e.dir, "Duskmire Install");
    run_result r = run(join(release, "GRIMHOLLOW.exe"),
                       {"--headless", "--disc", grimtest::fixture("images\\gdi\\duskmire.gdi"), "--install-dir", install,
                        "--no-launch", "--jobs", "4"},
                       env, release, 600000);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(has(r.out, "install folder " + install + " (a new install)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Done: GRIMHOLLOW is ready\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\nready\nfinish: The game data is installed (")) << r.out;
    EXPECT_TRUE(has(r.out, "Added GRIMHOLLOW to Installed apps")) << r.out;
    EXPECT_TRUE(path_exists(join(join(join(install, "game"), "data"), "duskmire.ghd")));
    EXPECT_EQ(e.reg("InstallLocation"), install);
    // Every progress value printed stays within 0 to 100 and never goes back.
    int last = -1;
    size_t pos = 0;
    while ((pos = r.out.find("\n[", pos)) != std::string::npos) {
        int pct = atoi(r.out.c_str() + pos + 2);
        EXPECT_GE(pct, last) << r.out.substr(pos, 80);
        EXPECT_LE(pct, 100);
        last = pct;
        pos++;
    }
    EXPECT_EQ(last, 100) << r.out;
    run_result check = run(join(install, "GRIMHOLLOW.exe"), {"--check"}, e.env, install);
    EXPECT_EQ(check.code, 0) << check.out;
}

// A disc image in an archive: --disc-in-place is refused in one line before
// anything is copied; without it the real setup extracts the image, checks
// it and installs its data as the pack.
TEST(Headless, DiscImageInAnArchive) {
    headless_env e("archive");
    const std::string refused_dir = join(e.dir, "Refused");
    const std::string arc = join(e.dir, "Duskmire (USA).zip");
    run_result r = e.gh(e.release, {"--headless", "--disc", arc, "--disc-in-place", "--install-dir", refused_dir});
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(r.out, "--disc-in-place is not possible with an archive (" + arc +
                         "): the game cannot read a disc image inside one. Leave out --disc-in-place to install the "
                         "game data from it, or extract the archive and choose the .gdi, .cue or .chd file inside.\n");
    EXPECT_FALSE(path_exists(refused_dir));
    EXPECT_FALSE(path_exists(e.setup_log)) << "no setup ran";

    const std::string release = grimtest::fixture("win-release");
    if (!path_exists(join(release, "GRIMHOLLOW.exe"))) GTEST_SKIP() << "no Windows demo release in " << release;
    const std::string from = grimtest::fixture("images\\gdi");
    std::vector<arctest::item> items;
    for (const char* f : {"duskmire.gdi", "track01.bin", "track02.raw", "track03.bin"})
        items.push_back(arctest::file_from(std::string("Duskmire (USA)/") + f, join(from, f)));
    ASSERT_TRUE(arctest::write_archive(arc, arctest::form::zip_deflate, items));
    const std::vector<std::string> env = e.demo_env(release);
    const std::string install = join(e.dir, "Duskmire Install");
    r = run(join(release, "GRIMHOLLOW.exe"), {"--headless", "--disc", arc, "--install-dir", install, "--no-launch"}, env,
            release, 600000);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(has(r.out, "] Extracting your disc image (100%)\n")) << r.out;
    EXPECT_TRUE(has(r.out, "] Disc checked: every file matches the original\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\nready\nfinish: The game data is installed (")) << r.out;
    EXPECT_TRUE(path_exists(join(join(join(install, "game"), "data"), "duskmire.ghd")));
    EXPECT_FALSE(path_exists(join(join(join(e.lad, "GRIMHOLLOW"), "work"), "disc")));
}

}  // namespace

// ---------------------------------------------------------------------------
// Copies, versions and one run at a time

namespace {

// A second headless run that gives up at once when it has to wait, and that
// its parent (this test) hands no lock.
std::vector<std::string> no_wait(std::vector<std::string> env) {
    env.push_back("GRIMHOLLOW_LOCK_WAIT_MS=0");
    env.push_back("GRIMHOLLOW_HELD_LOCKS=");
    return env;
}

std::string busy_lines(const std::string& folder) {
    const std::string text = lock_busy_text(folder);
    return text + "\n" + "error: " + text + " took too long: try again when that run has finished\n";
}

// A run started now, read and waited for later.
struct started_run {
    child_proc p;
    started_run(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env) {
        EXPECT_EQ(insttest::start(&p, exe, args, env, path_dir(exe)), 0);
    }
    // Reads up to the end of the first line that holds `text`.
    std::string read_until(const std::string& text) {
        std::string out;
        char c = 0;
        while (child_read(&p, &c, 1) == 1) {
            out += c;
            if (c == '\n' && out.find(text) != std::string::npos) break;
        }
        return out;
    }
    run_result finish(std::string out = "") {
        run_result r;
        r.out = out + child_read_all(&p);
        if (child_wait(&p, 300000, &r.code) != 0) {
            child_kill(&p);
            r.code = -2;
        }
        return r;
    }
};

}  // namespace

// An install newer than the release is not replaced headless: exit 2 with
// the direction, and nothing of it changes.
TEST(Headless, ANewerInstallIsNotReplaced) {
    headless_env e("newer", "0.1.0");
    const std::string newer = join(e.dir, "Newer");
    make_release(newer, "0.7.32");
    const std::string install = join(e.dir, "Games\\GRIMHOLLOW");
    run_result made = e.gh(newer, {"--headless", "--disc", e.disc("d.gdi"), "--install-dir", install, "--no-launch"});
    ASSERT_EQ(made.code, 0) << made.out;
    const std::string record = text_of(join(install, "game\\build.json"));
    const std::string calls = text_of(e.setup_log);
    for (const std::string& spelling : {install, install + "\\"}) {
        run_result r = e.gh(e.release, {"--headless", "--disc", e.disc("d.gdi"), "--install-dir", spelling, "--no-launch"});
        EXPECT_EQ(r.code, 2) << r.out;
        EXPECT_TRUE(has(r.out, "--install-dir: GRIMHOLLOW 0.7.32 is installed in " + install +
                                   ", newer than this release 0.1.0: uninstall it first or choose another folder\n"))
            << r.out;
    }
    EXPECT_EQ(text_of(join(install, "game\\build.json")), record);
    EXPECT_EQ(text_of(e.setup_log), calls) << "no setup ran";
    EXPECT_FALSE(path_exists(join(install, "update")));
    EXPECT_EQ(e.reg("DisplayVersion"), "0.7.32");
}

// Two copies have two entries; uninstalling one removes its entry and its
// shortcuts only.
TEST(Headless, TwoCopiesTheirEntriesAndUninstallingOne) {
    headless_env e("copies");
    const std::string first = join(e.dir, "Games\\GRIMHOLLOW"), second = join(e.dir, "Games\\GRIMHOLLOW 2");
    for (const std::string& install : {first, second}) {
        run_result r = e.gh(e.release, {"--headless", "--disc", e.disc("d.gdi"), "--install-dir", install, "--no-launch",
                                        "--shortcuts", "start,desktop"});
        ASSERT_EQ(r.code, 0) << r.out;
    }
    const std::string own = e.key + "-" + sha256_hex(lock_key(second)).substr(0, 8);
    EXPECT_EQ(e.reg("InstallLocation"), first);
    EXPECT_EQ(e.reg("DisplayName"), "GRIMHOLLOW");
    EXPECT_EQ(reg_text(own, "InstallLocation"), second);
    EXPECT_EQ(reg_text(own, "DisplayName"), "GRIMHOLLOW (" + second + ")");
    const std::string programs = join(e.shortcuts, "Programs"), desktop = join(e.shortcuts, "Desktop");
    for (const std::string& d : {programs, desktop}) {
        EXPECT_TRUE(path_exists(join(d, "GRIMHOLLOW.lnk"))) << d;
        EXPECT_TRUE(path_exists(join(d, "GRIMHOLLOW (GRIMHOLLOW 2).lnk"))) << d;
    }

    run_result un = e.gh(e.release, {"--uninstall", "--root", second, "--headless"});
    EXPECT_EQ(un.code, 0) << un.out;
    EXPECT_TRUE(has(un.out, "Installed apps entry removed")) << un.out;
    EXPECT_EQ(reg_text(own, "InstallLocation"), "");
    EXPECT_EQ(e.reg("InstallLocation"), first) << "the first copy keeps its entry";
    for (const std::string& d : {programs, desktop}) {
        EXPECT_TRUE(path_exists(join(d, "GRIMHOLLOW.lnk"))) << d;
        EXPECT_FALSE(path_exists(join(d, "GRIMHOLLOW (GRIMHOLLOW 2).lnk"))) << d;
    }
    EXPECT_EQ(e.gh(first, {"--check"}).code, 0) << "the first copy is untouched";
    RegDeleteTreeW(HKEY_CURRENT_USER, u2w(own).c_str());
}

// While another run holds an install's lock, an install, an uninstall and an
// updater of that folder wait (and, with no time to wait, give up with exit
// 1) whatever spelling they are given, and change nothing.
TEST(Headless, RunsOfOneInstallWaitForEachOther) {
    headless_env e("locked");
    // The install on drive C:, so that under Wine its folder has a second
    // spelling through the Z: drive (the Unix path of the prefix's drive_c).
    const std::string base = "C:\\grimhollow-test-" + std::to_string(grimtest::current_pid());
    rm_rf(base);
    const std::string install = join(base, "GRIMHOLLOW");
    std::string other = install;
    using unix_name_fn = char*(CDECL*)(const wchar_t*);
    if (auto unix_name = reinterpret_cast<unix_name_fn>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")))) {
        mkdir_p(base);
        if (char* u = unix_name(u2w(base).c_str())) {
            other = join(std::string("Z:") + u, "GRIMHOLLOW");
            HeapFree(GetProcessHeap(), 0, u);
            for (char& c : other)
                if (c == '/') c = '\\';
        }
        EXPECT_NE(other, install) << "two spellings of one folder";
    }
    run_result made = e.gh(e.release, {"--headless", "--disc", e.disc("d.gdi"), "--install-dir", install, "--no-launch"});
    ASSERT_EQ(made.code, 0) << made.out;
    const std::string fresh = join(e.dir, "Fresh");
    run_lock held_install, held_fresh;
    ASSERT_EQ(lock_try(install, &held_install), 1);
    ASSERT_EQ(lock_try(fresh, &held_fresh), 1);
    const std::string calls = text_of(e.setup_log);
    auto second_run = [&](const std::vector<std::string>& args) {
        return run(join(e.release, "GRIMHOLLOW.exe"), args, no_wait(e.env), e.release);
    };

    run_result into_new = second_run({"--headless", "--disc", e.disc("d.gdi"), "--install-dir", fresh, "--no-launch"});
    EXPECT_EQ(into_new.code, 1);
    EXPECT_EQ(into_new.out, busy_lines(fresh));
    EXPECT_FALSE(path_exists(fresh)) << "nothing made";

    // An install, an uninstall and an updater of the held folder, the
    // updater and the install through its other spelling.
    for (const auto& [args, folder] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--headless", "--disc", e.disc("d.gdi"), "--install-dir", other, "--no-launch"}, other},
             {{"--uninstall", "--root", install, "--headless"}, install},
             {{"--apply-update", "--root", other, "--headless"}, other},
         }) {
        run_result r = second_run(args);
        EXPECT_EQ(r.code, 1) << args[0];
        EXPECT_EQ(r.out, busy_lines(folder)) << args[0];
    }
    EXPECT_TRUE(path_exists(join(install, "GRIMHOLLOW.exe")));
    EXPECT_TRUE(path_exists(join(install, "game\\build.json")));
    EXPECT_EQ(text_of(e.setup_log), calls) << "no setup ran";

    // Once the holder has gone the next run takes the lock at once.
    held_install.release();
    run_result again = second_run({"--headless", "--install-dir", install, "--no-launch"});
    EXPECT_EQ(again.code, 0) << again.out;
    rm_rf(base);
}

// Two installs into one new folder at once: one installs, the other waits
// and then updates what the first installed; neither fails, and every file
// of the release is there afterwards.
TEST(Headless, TwoInstallsIntoOneFolderAtOnce) {
    headless_env e("twice");
    put(join(join(e.release, "setup"), "fake-setup-mode"), "slow\n");
    const std::string install = join(e.dir, "Games\\GRIMHOLLOW");
    const std::vector<std::string> args = {"--headless", "--disc", e.disc("d.gdi"), "--install-dir", install, "--no-launch"};
    started_run a(join(e.release, "GRIMHOLLOW.exe"), args, e.env);
    started_run b(join(e.release, "GRIMHOLLOW.exe"), args, e.env);
    run_result ra = a.finish(), rb = b.finish();
    EXPECT_EQ(ra.code, 0) << ra.out;
    EXPECT_EQ(rb.code, 0) << rb.out;
    const int news = has(ra.out, "(a new install)") + has(rb.out, "(a new install)");
    EXPECT_EQ(news, 1) << ra.out << "\n----\n" << rb.out;
    for (const char* rel : {"GRIMHOLLOW.exe", "README.md", "setup\\expected.json", "game\\build.json"})
        EXPECT_TRUE(path_exists(join(install, rel))) << rel;
    EXPECT_EQ(e.gh(install, {"--check"}).code, 0);
}

// An uninstall started while an update runs waits for it, then removes the
// updated copy: no game folder is left behind without the program to remove
// it. The update is held in the middle of its setup run until the uninstall
// has said that it waits.
TEST(Headless, AnUninstallDuringAnUpdateWaitsForIt) {
    headless_env e("unupdate");
    const std::string older = join(e.dir, "Older");
    make_release(older, "0.9.0");
    const std::string install = join(e.dir, "Games\\GRIMHOLLOW");
    run_result made = e.gh(older, {"--headless", "--disc", e.disc("d.gdi"), "--install-dir", install, "--no-launch"});
    ASSERT_EQ(made.code, 0) << made.out;
    const std::string gate = join(e.dir, "gate");
    put(gate, "held");
    std::vector<std::string> env = e.env;
    env.push_back("GRIMTEST_SETUP_GATE=" + gate);
    started_run update(join(e.release, "GRIMHOLLOW.exe"), {"--headless", "--install-dir", install, "--no-launch"}, env);
    const std::string begun = update.read_until("Checking the disc image");
    ASSERT_TRUE(has(begun, "Checking the disc image")) << begun;   // the updater's setup, held at the gate
    started_run un(join(e.release, "GRIMHOLLOW.exe"), {"--uninstall", "--root", install, "--headless"}, e.env);
    const std::string waiting = un.read_until("waiting for it to finish");
    EXPECT_EQ(waiting, lock_busy_text(install) + "\n");
    delete_u(gate);
    run_result up = update.finish(begun);
    run_result removed = un.finish(waiting);
    EXPECT_EQ(up.code, 0) << up.out;
    EXPECT_TRUE(has(up.out, "update ok 1.0.0")) << up.out;
    EXPECT_EQ(removed.code, 0) << removed.out;
    EXPECT_FALSE(path_exists(join(install, "game\\duskmire.exe"))) << removed.out;
    EXPECT_FALSE(path_exists(join(install, "GRIMHOLLOW.exe")));
}
