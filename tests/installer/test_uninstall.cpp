// The uninstaller (--uninstall) run as a program on installs made by the
// headless installer: what counts as an install, the removal with saves
// kept or deleted and the build cache freed or kept, a running game and a
// locked file, the hand-over of the installed program to a temporary copy
// that removes itself afterwards, and the uninstall page of the window. The
// registry key and shortcut folders are the test's own.
#include <windows.h>

#include "inst_support.h"
#include "installer.h"

using namespace insttest;

namespace {

// A file opened without sharing, as a running program holds it.
struct held_file {
    HANDLE h;
    // A share mode of 0 makes another open of the file fail while the handle lives, and deleting
    // it needs such an open. A missing file leaves the handle invalid, so callers check open()
    // before they rely on the lock.
    explicit held_file(const std::string& path)
        : h(CreateFileW(u2w(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)) {}
    ~held_file() { close(); }
    bool open() const { return h != INVALID_HANDLE_VALUE; }
    // May be called more than once: the handle is reset, so the destructor does nothing after an
    // early close().
    void close() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
};

// A release and, on request, an install of it with both shortcuts, saves
// and settings, and one setup file in the build cache.
struct uninstall_env {
    std::string dir, release, install, lad, cache_obj, shortcuts, key;
    std::vector<std::string> env;

    explicit uninstall_env(const std::string& tag) {
        dir = grimtest::scratch_dir(tag);
        release = join(dir, "Release");
        make_release(release, "1.0.0");
        install = join(dir, "Games\\GRIMHOLLOW");
        lad = join(dir, "LocalAppData");
        mkdir_p(lad);
        cache_obj = join(lad, "GRIMHOLLOW\\obj\\" + std::string(64, 'a') + ".o");
        shortcuts = join(dir, "shortcuts");
        key = "Software\\GrimhollowTest\\" + tag + "-" + std::to_string(grimtest::current_pid());
        env = {"LOCALAPPDATA=" + lad, "GRIMHOLLOW_TEST_UNINSTALL_KEY=" + key, "GRIMHOLLOW_TEST_SHORTCUTS=" + shortcuts,
               "GRIMHOLLOW_TOOLCHAIN=", "HEARTHDOCK_DATA=", "GRIMTEST_SETUP_MODE="};
    }
    ~uninstall_env() { drop_key(key); }

    run_result gh(const std::string& program_dir, const std::vector<std::string>& args,
                  const std::vector<std::string>& more_env = {}) const {
        std::vector<std::string> all;
        for (const std::string& v : env) {
            bool replaced = false;
            // Entries are matched by the text before "=", so "HEARTHDOCK_DATA=C:\x" pushes out
            // "HEARTHDOCK_DATA=" instead of standing beside it. The comparison minds case, so an
            // override has to be spelled as in env.
            for (const std::string& m : more_env) replaced = replaced || m.substr(0, m.find('=')) == v.substr(0, v.find('='));
            if (!replaced) all.push_back(v);
        }
        // Names that env does not have, such as TMP and TEMP in the hand-over test, are simply
        // added.
        all.insert(all.end(), more_env.begin(), more_env.end());
        return run(join(program_dir, "GRIMHOLLOW.exe"), args, all, program_dir);
    }
    // Returns void because the ASSERT macros need that; a failed one leaves this function, not the
    // calling test.
    void make_install() const {
        run_result r = gh(release, {"--headless", "--disc", disc_image(), "--install-dir", install, "--no-launch",
                                    "--shortcuts", "start,desktop"});
        ASSERT_EQ(r.code, 0) << r.out;
        put(join(install, "game\\saves\\card1.bin"), "memory card");
        put(join(install, "game\\duskmire.ini"), "update_check = 0\r\n");
        // The checks from here on give the later ones their meaning: a test that the cache file,
        // the registry value or a link is gone would also pass if it had never existed.
        ASSERT_TRUE(path_exists(cache_obj));
        ASSERT_EQ(reg("InstallLocation"), install);
        ASSERT_TRUE(path_exists(start_link()) && path_exists(desktop_link()));
    }
    // The uninstall run from the release folder (outside the install).
    run_result uninstall(std::vector<std::string> extra = {}) const {
        // --root lets the release's program work on another folder. It then does the removal
        // itself, so its exit code and output can be checked directly, unlike in the hand-over
        // test.
        std::vector<std::string> args = {"--uninstall", "--root", install, "--headless"};
        args.insert(args.end(), extra.begin(), extra.end());
        return gh(release, args);
    }
    std::string start_link() const { return join(shortcuts, "Programs\\GRIMHOLLOW.lnk"); }
    std::string desktop_link() const { return join(shortcuts, "Desktop\\GRIMHOLLOW.lnk"); }
    std::string reg(const char* value) const { return reg_text(key, value); }
};

// The summary for a removal that keeps the saves. It ends with a line break; the caller adds the
// blank line and the cache sentence when the cache was freed too.
std::string saves_kept_summary(const std::string& install) {
    return "GRIMHOLLOW was removed. Your saves and settings are kept in:\r\n" + install +
           "\\game\r\n(duskmire.ini, saves\\ with the memory cards and quick saves, and bugreports\\). Install GRIMHOLLOW "
           "into the same folder to use them again, or delete the folder.\r\n";
}

bool wait_for_pid(int pid, unsigned ms) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return true;   // already gone
    // A timeout and a failed wait both count as "not ended", so the caller's ASSERT reports a
    // hanging process.
    bool ended = WaitForSingleObject(h, ms) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

// Names in a folder that begin with the temporary copy's prefix.
std::vector<std::string> copies_in(const std::string& folder) {
    std::vector<dir_entry> list;
    list_dir(folder, list);
    std::vector<std::string> out;
    // The prefix has 21 characters (10 + 1 + 9 + 1). A shorter name is compared whole and cannot
    // match; upper and lower case count as equal.
    for (const dir_entry& e : list)
        if (ascii_ieq(e.name.substr(0, 21), "GRIMHOLLOW-uninstall-")) out.push_back(e.name);
    return out;
}

TEST(Uninstall, RefusesFoldersThatAreNotInstalls) {
    uninstall_env e("refuse");
    const std::string empty = join(e.dir, "Empty");
    mkdir_p(empty);
    const std::string short_digest = join(e.dir, "ShortDigest");
    // One digit short of a SHA-256 in hex. The next test uses 64 digits and is accepted, so the
    // two together fix the limit.
    put(join(short_digest, "game\\build.json"), "{\"exe_sha256\": \"" + std::string(63, 'a') + "\"}");
    put(join(short_digest, "README.md"), "kept");
    const std::string by_launcher = join(e.dir, "ByLauncher");
    // The marker lists README.md as part of the install, yet the launcher flag in the build record
    // decides, and the file has to stay.
    put(join(by_launcher, ".grimhollow-install"), "# GRIMHOLLOW\nREADME.md\n");
    put(join(by_launcher, "README.md"), "kept");
    put(join(by_launcher, "game\\build.json"), "{\"launcher\": true}");
    const std::string marked = join(e.dir, "Marked");
    // Nothing in this folder speaks of a launcher, so the refusal of its row comes from the
    // environment alone.
    put(join(marked, ".grimhollow-install"), "# GRIMHOLLOW\nREADME.md\n");
    put(join(marked, "README.md"), "kept");
    const std::string managed = "uninstall: this copy is managed by a launcher; remove it there\n";

    struct row {
        const char* what;
        std::string folder;
        std::vector<std::string> env;
        std::string out;
    } rows[] = {
        {"a drive root", "C:\\", {}, "uninstall: C:\\ is not a GRIMHOLLOW folder\n"},
        {"an empty folder", empty, {}, "uninstall: " + empty + " is not a GRIMHOLLOW folder\n"},
        {"a digest of 63 characters", short_digest, {}, "uninstall: " + short_digest + " is not a GRIMHOLLOW folder\n"},
        {"a launcher's build", by_launcher, {}, managed},
        {"the launcher's environment", marked, {"HEARTHDOCK_DATA=" + join(e.dir, "hearthdock")}, managed},
    };
    for (const row& r : rows) {
        run_result out = e.gh(e.release, {"--uninstall", "--root", r.folder, "--headless"}, r.env);
        EXPECT_EQ(out.code, 2) << r.what;
        // The whole output is compared, not a part of it, so a refusal that also reported some
        // removal would fail.
        EXPECT_EQ(out.out, r.out) << r.what;
    }
    for (const std::string& f : {short_digest, by_launcher, marked})
        EXPECT_EQ(text_of(join(f, "README.md")), "kept") << f;
    EXPECT_TRUE(path_exists(empty));
}

// Without the install record nothing says what in a folder is GRIMHOLLOW's:
// a build record or an Installed-apps entry alone does not make an install.
TEST(Uninstall, ABuildRecordOrAnEntryAloneIsNoInstall) {
    uninstall_env e("record");
    const std::string folder = join(e.dir, "Copied");
    put(join(folder, "game\\build.json"), "{\"exe_sha256\": \"" + std::string(64, 'a') + "\"}");
    put(join(folder, "README.md"), "the player's");
    put(join(folder, "cache\\notes.txt"), "the player's");
    HKEY hk_ = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u2w(e.key).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hk_, nullptr),
              ERROR_SUCCESS);
    const std::wstring loc = u2w(folder);
    RegSetValueExW(hk_, L"InstallLocation", 0, REG_SZ, reinterpret_cast<const BYTE*>(loc.c_str()),
                   static_cast<DWORD>((loc.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(hk_);
    run_result r = e.gh(e.release, {"--uninstall", "--root", folder, "--headless", "--keep-cache"});
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(r.out, "uninstall: " + folder + " is not a GRIMHOLLOW folder\n");
    EXPECT_EQ(text_of(join(folder, "README.md")), "the player's");
    EXPECT_EQ(text_of(join(folder, "cache\\notes.txt")), "the player's");
    EXPECT_TRUE(path_exists(join(folder, "game\\build.json")));
}

// The player's own places are refused whatever a record says: a planted
// install record in the Desktop and in Downloads, and the profile itself
// (as the install in the registry, with the temporary folder inside it,
// which once made every copy hand over again). The profile here is the
// test's own (the known folders follow USERPROFILE under Wine).
TEST(Uninstall, RefusesTheProfileAndItsKnownFolders) {
    uninstall_env e("places");
    const std::string profile = join(e.dir, "Profile");
    const std::string temp = join(profile, "AppData\\Local\\Temp");
    mkdir_p(temp);
    put(join(e.dir, "canary-above.txt"), "above");
    const std::vector<std::string> env = {"USERPROFILE=" + profile, "TMP=" + temp, "TEMP=" + temp};
    for (const char* place : {"Desktop", "Downloads", ""}) {
        SCOPED_TRACE(place);
        const std::string folder = *place ? join(profile, place) : profile;
        put(join(folder, ".grimhollow-install"), "# GRIMHOLLOW\nGRIMHOLLOW.exe\nsetup\nREADME.md\n");
        put(join(folder, "GRIMHOLLOW.exe"), "not the program");
        put(join(folder, "setup\\mine.txt"), "the player's");
        put(join(folder, "README.md"), "the player's");
        put(join(folder, "cache\\photo.jpg"), "the player's");
        run_result r = e.gh(e.release, {"--uninstall", "--root", folder, "--headless"}, env);
        EXPECT_EQ(r.code, 2) << r.out;
        // (The profile's path is printed redacted.)
        EXPECT_TRUE(has(r.out, std::string("uninstall: GRIMHOLLOW never removes files from %USERPROFILE%") +
                                   (*place ? "\\" : "") + place + " (it is (or holds) the user's profile"))
            << r.out;
        for (const char* f : {".grimhollow-install", "GRIMHOLLOW.exe", "setup\\mine.txt", "README.md", "cache\\photo.jpg"})
            EXPECT_TRUE(path_exists(join(folder, f))) << f;
    }
    // The installed program in the profile: refused before any hand-over.
    ASSERT_EQ(copy_file_u(grimtest::host_path(GRIM_INSTALLER_EXE), join(profile, "GRIMHOLLOW.exe")), 0);
    run_result r = e.gh(profile, {"--uninstall", "--headless"}, env);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_FALSE(has(r.out, "continues in pid")) << r.out;
    EXPECT_TRUE(copies_in(temp).empty());
    EXPECT_EQ(text_of(join(e.dir, "canary-above.txt")), "above");
}

// A release unpacked into a folder that already held the player's own
// cache, setup and README.md (the unpacking kept the player's README), then
// installed there in place and uninstalled by its own program: the
// release's files go, the player's stay byte for byte and are named, and so
// do the canaries beside and above.
TEST(Uninstall, InPlaceKeepsThePlayersFilesAmongTheReleasesNames) {
    uninstall_env e("inplace");
    const std::string base = join(e.dir, "Games");
    const std::string folder = join(base, "Stuff");
    put(join(base, "canary-above.txt"), "above");
    make_release(folder, "1.0.0");
    const std::vector<std::pair<const char*, const char*>> players = {
        {"cache\\photo.jpg", "the player's cache"},
        {"setup\\mine.ini", "the player's setup file"},
        {"README.md", "the player's readme"},
        {"canary-beside.txt", "beside"},
    };
    for (const auto& [rel, text] : players) put(join(folder, rel), text);
    run_result in = e.gh(folder, {"--headless", "--disc", disc_image(), "--install-dir", folder, "--no-launch"});
    ASSERT_EQ(in.code, 0) << in.out;
    ASSERT_TRUE(has(in.out, "(in place)")) << in.out;

    // Run as the player runs it: the installed program, which hands over to
    // a temporary copy.
    run_result r = e.gh(folder, {"--uninstall", "--headless", "--keep-cache"});
    EXPECT_EQ(r.code, 0) << r.out;
    for (const auto& [rel, text] : players) EXPECT_EQ(text_of(join(folder, rel)), text) << rel;
    EXPECT_EQ(text_of(join(base, "canary-above.txt")), "above");
    for (const char* gone : {"GRIMHOLLOW.exe", "setup\\grimhollow-setup.exe", "setup\\expected.json",
                             "setup\\release-files.txt", "DISCLAIMER.md", ".grimhollow-install", "game\\build.json"})
        EXPECT_FALSE(path_exists(join(folder, gone))) << gone << "\n" << r.out;
    EXPECT_TRUE(has(r.out, "Kept in " + folder + ", because GRIMHOLLOW cannot be sure they are its own: ")) << r.out;
    for (const char* named : {"README.md", "cache", "setup\\mine.ini"}) EXPECT_TRUE(has(r.out, named)) << named;
}

TEST(Uninstall, RemovesTheInstallKeepingSavesAndFreesTheCache) {
    uninstall_env e("saves");
    e.make_install();
    run_result r = e.uninstall();
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(has(r.out, "removed GRIMHOLLOW from Installed apps\n")) << r.out;
    // The one cache file is far too small to show in megabytes, hence 0.0. The sentence shows that
    // the freeing was reported; the path checks below show that it happened.
    EXPECT_TRUE(has(r.out, saves_kept_summary(e.install) + "\r\nThe build cache: 0.0 MB freed.\n")) << r.out;
    EXPECT_TRUE(has(r.out, " kept 2, left 0, failed 0; folder kept; Installed apps entry removed; shortcuts removed 2\n"))
        << r.out;
    EXPECT_EQ(text_of(join(e.install, "game\\saves\\card1.bin")), "memory card");
    EXPECT_TRUE(path_exists(join(e.install, "game\\duskmire.ini")));
    // game\data and the built program go although the game folder itself has to stay for the saves
    // and settings in it.
    for (const char* gone : {"GRIMHOLLOW.exe", "setup", "README.md", ".grimhollow-install", "game\\build.json",
                             "game\\duskmire.exe", "game\\data"})
        EXPECT_FALSE(path_exists(join(e.install, gone))) << gone;
    EXPECT_EQ(e.reg("InstallLocation"), "");
    EXPECT_FALSE(path_exists(e.start_link()));
    EXPECT_FALSE(path_exists(e.desktop_link()));
    EXPECT_FALSE(path_exists(e.cache_obj));
    EXPECT_FALSE(path_exists(join(e.lad, "GRIMHOLLOW"))) << "the cache root is the program's own";
}

// The cache is not touched with --keep-cache or without setup files in it,
// and then the summary says nothing about it.
TEST(Uninstall, LeavesTheCacheWhenAskedOrEmpty) {
    struct row {
        const char* what;
        bool keep_cache;
        bool empty_cache;
    } rows[] = {{"--keep-cache", true, false}, {"no setup files", false, true}};
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        uninstall_env e(c.keep_cache ? "keepcache" : "nocache");
        e.make_install();
        const std::string other_file = join(e.lad, "GRIMHOLLOW\\notes.txt");
        // A foreign file in the cache root. It has to survive in both rows, and in the second one
        // it is all that the cache root still holds of what the test knows.
        put(other_file, "not setup's");
        if (c.empty_cache) delete_u(e.cache_obj);
        // Without the saves nothing of the install is left to keep, so the folder goes as well and
        // the short summary is printed.
        std::vector<std::string> extra = {"--delete-saves"};
        if (c.keep_cache) extra.push_back("--keep-cache");
        run_result r = e.uninstall(extra);
        EXPECT_EQ(r.code, 0) << r.out;
        // The match runs from the end of the summary into the closing line, so no cache sentence
        // can stand between them.
        EXPECT_TRUE(has(r.out, "GRIMHOLLOW was removed from this computer (" + e.install + ").\r\n\nuninstall: removed "))
            << r.out;
        EXPECT_FALSE(has(r.out, "build cache")) << r.out;
        EXPECT_TRUE(has(r.out, "; folder removed; Installed apps entry removed; shortcuts removed 2\n")) << r.out;
        EXPECT_FALSE(path_exists(e.install));
        // In the second row the file is missing because the test deleted it before the uninstall,
        // not because the uninstaller freed it.
        EXPECT_EQ(path_exists(e.cache_obj), c.keep_cache ? 1 : 0);
        EXPECT_TRUE(path_exists(other_file));
    }
}

// Three runs on one install, each relying on what the one before left: refused with code 3 before
// anything is removed, stopped partway with code 1, then finished with code 0.
TEST(Uninstall, ARunningGameOrALockedFileStopsIt) {
    uninstall_env e("locked");
    e.make_install();
    {
        // No game is started: holding its program file open is enough for the uninstaller to take
        // it as running.
        held_file game(join(e.install, "game\\duskmire.exe"));
        ASSERT_TRUE(game.open());
        run_result r = e.uninstall();
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.out, "uninstall: GRIMHOLLOW is running; close it first\n");
        EXPECT_TRUE(path_exists(join(e.install, "README.md")));
        EXPECT_TRUE(path_exists(e.cache_obj));
    }
    {
        // The handle on the game was closed at the end of the block above, so this run gets past
        // the check for a running game and fails on a single file instead.
        held_file readme(join(e.install, "README.md"));
        ASSERT_TRUE(readme.open());
        run_result r = e.uninstall({"--keep-cache"});
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(has(r.out, "could not remove README.md (error ")) << r.out;
        // The program, the registry entry and the shortcuts are what the user needs to start the
        // uninstall again, so they have to outlast a failed removal. The checks at the end of this
        // block look for all of them.
        EXPECT_TRUE(has(r.out, "kept GRIMHOLLOW.exe, so the uninstall can run again\n")) << r.out;
        EXPECT_TRUE(has(r.out, "kept the shortcuts and the Installed apps entry (some files could not be removed)\n"))
            << r.out;
        EXPECT_TRUE(has(r.out, "Some files could not be removed (1): is GRIMHOLLOW still running? Close it and uninstall "
                               "again, or delete the folder yourself:\r\n" +
                                   e.install + "\r\n\n"))
            << r.out;
        // "Entry none" means that none was removed here, not that there is none: the registry
        // value is still found below.
        EXPECT_TRUE(has(r.out, " failed 1; folder kept; Installed apps entry none; shortcuts removed 0\n")) << r.out;
        EXPECT_TRUE(path_exists(join(e.install, "GRIMHOLLOW.exe")));
        EXPECT_EQ(e.reg("InstallLocation"), e.install);
        EXPECT_TRUE(path_exists(e.start_link()));
        EXPECT_TRUE(path_exists(e.desktop_link()));
    }
    // Once the file is free, the uninstall runs again to its end.
    run_result again = e.uninstall();
    EXPECT_EQ(again.code, 0) << again.out;
    EXPECT_EQ(e.reg("InstallLocation"), "");
    EXPECT_FALSE(path_exists(e.start_link()));
    EXPECT_FALSE(path_exists(join(e.install, "GRIMHOLLOW.exe")));
}

// The Installed-apps entry starts the installed program: it copies itself
// into the temporary folder (here one whose name holds %PATH%, & and
// parentheses) and exits; the copy keeps the options, does the work and
// disappears with its folder a few seconds after it ends.
TEST(Uninstall, TheInstalledProgramHandsOverToATemporaryCopy) {
    uninstall_env e("handover");
    e.make_install();
    put(join(e.dir, "Games\\canary-beside.txt"), "beside");
    const std::string tmp = join(e.dir, "tmp %PATH% & (x) ^y");
    mkdir_p(tmp);
    put(join(tmp, "keep.txt"), "not the uninstaller's");
    run_result r = e.gh(e.install, {"--uninstall", "--headless", "--delete-saves"}, {"TMP=" + tmp, "TEMP=" + tmp});
    // Headless, the installed program waits for its copy and returns its
    // exit code and its lines: the uninstall is over when it returns.
    EXPECT_EQ(r.code, 0) << r.out;
    ASSERT_EQ(r.out.compare(0, 27, "uninstall continues in pid "), 0) << r.out;
    const int pid = atoi(r.out.c_str() + 27);
    ASSERT_GT(pid, 0) << r.out;
    EXPECT_TRUE(has(r.out, "GRIMHOLLOW was removed from this computer (" + e.install + ").")) << r.out;
    EXPECT_TRUE(has(r.out, " failed 0; folder removed; Installed apps entry removed; shortcuts removed 2\n")) << r.out;

    // Headless and --delete-saves reached the copy: everything went, saves
    // included.
    std::vector<dir_entry> left;
    list_dir(e.install, left);
    EXPECT_FALSE(path_exists(e.install)) << (left.empty() ? "" : left[0].name);
    EXPECT_EQ(e.reg("InstallLocation"), "");
    EXPECT_FALSE(path_exists(e.start_link()));
    EXPECT_EQ(text_of(join(e.dir, "Games\\canary-beside.txt")), "beside");
    ASSERT_TRUE(wait_for_pid(pid, 120000)) << "the copy hangs";

    bool removed = false;
    for (int i = 0; i < 150 && !removed; i++) {
        removed = copies_in(tmp).empty();
        if (!removed) sleep_ms(100);
    }
    std::vector<dir_entry> in_copy;
    if (!copies_in(tmp).empty()) list_dir(join(tmp, copies_in(tmp)[0]), in_copy);
    EXPECT_TRUE(removed) << "left: " << (copies_in(tmp).empty() ? "" : copies_in(tmp)[0]) << " holding "
                         << (in_copy.empty() ? "" : in_copy[0].name);
    EXPECT_EQ(text_of(join(tmp, "keep.txt")), "not the uninstaller's");
}

// A failing uninstall says so through the waiting program: a locked file
// keeps the program (put back when the hand-over moved it) for another run.
TEST(Uninstall, AHeadlessHandOverReturnsTheCopysFailure) {
    uninstall_env e("handfail");
    e.make_install();
    const std::string tmp = join(e.dir, "tmp");
    mkdir_p(tmp);
    held_file readme(join(e.install, "README.md"));
    ASSERT_TRUE(readme.open());
    run_result r = e.gh(e.install, {"--uninstall", "--headless", "--keep-cache"}, {"TMP=" + tmp, "TEMP=" + tmp});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has(r.out, "could not remove README.md (error ")) << r.out;
    EXPECT_TRUE(has(r.out, " failed 1; folder kept; Installed apps entry none; shortcuts removed 0\n")) << r.out;
    EXPECT_TRUE(path_exists(join(e.install, "GRIMHOLLOW.exe")));
    readme.close();
    // The temporary folder inside the install: no copy is made there.
    const std::string inner = join(e.install, "game\\tmp");
    mkdir_p(inner);
    r = e.gh(e.install, {"--uninstall", "--headless"}, {"TMP=" + inner, "TEMP=" + inner});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has(r.out, "uninstall: the temporary folder lies inside " + e.install)) << r.out;
    EXPECT_TRUE(copies_in(inner).empty());
    EXPECT_TRUE(path_exists(join(e.install, "GRIMHOLLOW.exe")));
    // A hand-over copy that finds itself inside the install never hands
    // over again.
    const std::string copy_dir = join(inner, "GRIMHOLLOW-uninstall-7");
    mkdir_p(copy_dir);
    ASSERT_EQ(copy_file_u(grimtest::host_path(GRIM_INSTALLER_EXE), join(copy_dir, "GRIMHOLLOW.exe")), 0);
    r = e.gh(copy_dir, {"--uninstall", "--root", e.install, "--headless"}, {"TMP=" + inner, "TEMP=" + inner});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.out, "uninstall: this copy of GRIMHOLLOW.exe runs inside " + e.install + " itself; nothing was removed\n");
    EXPECT_EQ(copies_in(inner), std::vector<std::string>{"GRIMHOLLOW-uninstall-7"});
    EXPECT_TRUE(path_exists(join(e.install, "README.md")));
}

// Only a temporary copy removes itself, and only when the command can name
// it without any character the shell acts on.
TEST(Uninstall, OnlyATemporaryCopyRemovesItself) {
    uninstall_env e("selfremove");
    const std::string parent = join(e.dir, "tmp %PATH% & (x) ^y");
    // An empty folder as the root ends each run at once with code 2, so the self-removal is tested
    // without an uninstall, and after a refusal too.
    const std::string nothing = join(e.dir, "Nothing");
    mkdir_p(nothing);
    struct row {
        const char* folder;
        // The parent folder has shell characters in all four rows and the first two copies still
        // go, so it is the copy's own folder name that has to be free of them.
        bool removed;
    } rows[] = {{"GRIMHOLLOW-uninstall-5", true},
                {"grimhollow-UNINSTALL-6", true},
                {"GRIMHOLLOW-uninstall-7 & x", false},
                {"Uninstall-8", false}};
    for (const row& c : rows) {
        const std::string folder = join(parent, c.folder);
        mkdir_p(folder);
        ASSERT_EQ(copy_file_u(grimtest::host_path(GRIM_INSTALLER_EXE), join(folder, "GRIMHOLLOW.exe")), 0);
        run_result r = e.gh(folder, {"--uninstall", "--root", nothing, "--headless"});
        EXPECT_EQ(r.code, 2) << c.folder;
        EXPECT_EQ(r.out, "uninstall: " + nothing + " is not a GRIMHOLLOW folder\n") << c.folder;
    }
    // All copies have run before the waiting starts, and the folders that must stay are looked at
    // last. Checked right after its run, such a folder would pass even if its removal were still
    // to come.
    for (const row& c : rows) {
        if (!c.removed) continue;
        const std::string folder = join(parent, c.folder);
        for (int i = 0; i < 150 && path_exists(folder); i++) sleep_ms(100);
        EXPECT_FALSE(path_exists(folder)) << c.folder;
    }
    for (const row& c : rows)
        if (!c.removed) {
            EXPECT_TRUE(path_exists(join(join(parent, c.folder), "GRIMHOLLOW.exe"))) << c.folder;
        }
    EXPECT_TRUE(path_exists(nothing));
}

// The uninstall page: the window confirms, removes, shows the summary and
// closes, driven by the messages its buttons send. The window calls are
// looked up at run time: under Wine, a test program that loads user32 no
// longer sees the end of its children's output pipes, so only this test,
// the last one, loads it, and its child's output is not piped.
struct user32_calls {
    // Has to stay the first member: members are initialized in the order they are declared, and
    // each get() below reads dll.
    HMODULE dll = LoadLibraryW(L"user32.dll");
    template <class F>
    F get(const char* name) const {
        // The step through void* keeps compilers from warning about a cast between unlike function
        // types. A name that is not found gives null, which the test checks before any call.
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
    }
    // decltype takes only the type from the header and does not use the function, so the test
    // program gets no import of user32 from it.
    decltype(&EnumWindows) enum_windows = get<decltype(&EnumWindows)>("EnumWindows");
    decltype(&GetWindowThreadProcessId) window_pid = get<decltype(&GetWindowThreadProcessId)>("GetWindowThreadProcessId");
    decltype(&GetClassNameW) class_name = get<decltype(&GetClassNameW)>("GetClassNameW");
    decltype(&GetDlgItem) item = get<decltype(&GetDlgItem)>("GetDlgItem");
    decltype(&SendMessageW) send = get<decltype(&SendMessageW)>("SendMessageW");
    decltype(&IsWindowVisible) visible = get<decltype(&IsWindowVisible)>("IsWindowVisible");
};

struct found_window {
    const user32_calls* u;
    DWORD pid;
    HWND hwnd;
};
// Called for each top-level window until it returns FALSE. Process and class both have to match,
// since a process can own other windows and another setup can show the same class. Without a match
// hwnd stays null and the caller tries again.
BOOL CALLBACK find_window(HWND w, LPARAM lp) {
    auto* f = reinterpret_cast<found_window*>(lp);
    DWORD pid = 0;
    f->u->window_pid(w, &pid);
    wchar_t cls[64] = {};
    f->u->class_name(w, cls, 64);
    if (pid == f->pid && wcscmp(cls, L"GrimhollowSetup") == 0) {
        f->hwnd = w;
        return FALSE;
    }
    return TRUE;
}

TEST(Uninstall, TheWindowRemovesOnConfirmation) {
    uninstall_env e("window");
    e.make_install();
    strbuf cmd;
    // Without --headless the program shows its window.
    for (const std::string& a : {join(e.release, "GRIMHOLLOW.exe"), std::string("--uninstall"), std::string("--root"),
                                 e.install})
        arg_add(&cmd, a.c_str());
    // An environment block is a row of NAME=value texts, each ended by a zero, with one more zero
    // after the last: "A=1", 0, "B=2", 0, 0.
    std::string block;
    for (const std::string& v : e.env) block += v + '\0';
    block += '\0';
    child_proc p;
    ASSERT_EQ(child_start(&p, cmd.c_str(), e.release.c_str(), block.data(), nullptr, CHILD_ENV_KEEP, nullptr, 0), 0);

    user32_calls u;
    ASSERT_TRUE(u.enum_windows && u.window_pid && u.class_name && u.item && u.send && u.visible);
    // The system carries WM_GETTEXT over to the other process and back, so a buffer of this
    // process will do. The 4096 characters include the closing zero.
    auto text = [&](HWND window, int id) {
        wchar_t buf[4096] = {};
        u.send(u.item(window, id), WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(buf));
        return w2u(buf);
    };
    found_window f{&u, static_cast<DWORD>(child_pid(&p)), nullptr};
    // The child needs time to put up its window: up to 300 tries 100 ms apart, about 30 seconds.
    for (int i = 0; i < 300 && !f.hwnd; i++) {
        u.enum_windows(find_window, reinterpret_cast<LPARAM>(&f));
        if (!f.hwnd) sleep_ms(100);
    }
    ASSERT_NE(f.hwnd, nullptr);
    for (int i = 0; i < 100 && !u.visible(f.hwnd); i++) sleep_ms(100);

    // The window answers WM_USER with its id, the lowest bit set on the uninstall page and clear
    // on the summary page. The cast drops the upper half of the 64-bit result.
    EXPECT_EQ(static_cast<uint32_t>(u.send(f.hwnd, WM_USER, 0, 0)), UI_WINDOW_ID | 1u) << "the uninstall page shows";
    EXPECT_EQ(text(f.hwnd, ID_SUMMARY),
              "This removes GRIMHOLLOW from this computer: the game in the folder below, its shortcuts and its entry in "
              "Installed apps.\r\n\r\n" +
                  e.install);
    EXPECT_EQ(text(f.hwnd, ID_DELETE_CACHE), "Also delete the build cache (0.0 MB in " + join(e.lad, "GRIMHOLLOW") +
                                                 ": the compiler and build files setup downloaded and made)");
    EXPECT_EQ(text(f.hwnd, ID_NEXT), "Uninstall");

    // Tick "Also delete my saves", then Uninstall.
    HWND saves = u.item(f.hwnd, ID_DELETE_SAVES);
    // The same message a real click sends to the parent: the control's id in the low word,
    // BN_CLICKED in the high word and the control's handle in lParam.
    u.send(f.hwnd, WM_COMMAND, MAKEWPARAM(ID_DELETE_SAVES, BN_CLICKED), reinterpret_cast<LPARAM>(saves));
    // SendMessageW returns once the window has handled the click. Nothing polls afterwards, so the
    // removal has to be done and the summary up when the next message is answered.
    u.send(f.hwnd, WM_COMMAND, MAKEWPARAM(ID_NEXT, BN_CLICKED), 0);
    EXPECT_EQ(static_cast<uint32_t>(u.send(f.hwnd, WM_USER, 0, 0)), UI_WINDOW_ID) << "the summary page shows";
    // The window's text has no line break at the end, unlike the headless output.
    EXPECT_EQ(text(f.hwnd, ID_SUMMARY),
              "GRIMHOLLOW was removed from this computer (" + e.install + ").\r\n\r\nThe build cache: 0.0 MB freed.");
    EXPECT_FALSE(path_exists(e.install));
    EXPECT_FALSE(path_exists(e.cache_obj));
    EXPECT_EQ(e.reg("InstallLocation"), "");

    // Close.
    u.send(f.hwnd, WM_COMMAND, MAKEWPARAM(ID_NEXT, BN_CLICKED), 0);
    // Starts at -1 so that a code that was never filled in cannot pass for success.
    int code = -1;
    ASSERT_EQ(child_wait(&p, 60000, &code), 0);
    EXPECT_EQ(code, 0);
}

}  // namespace
