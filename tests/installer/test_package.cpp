// Release copy, install manifest, install size and removal, on scratch
// folders.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "inst_support.h"
#include "installer.h"
#include "sha256.h"
#include "update_support.h"

using namespace insttest;

namespace {

// The manifest header of earlier versions (still read) and of this one.
const char* const kHeader = "# GRIMHOLLOW: the package's top-level files in this folder (the uninstall removes these)\n";
const char* const kHeader2 =
    "# GRIMHOLLOW install manifest 2: the top-level entries this install made or brought with the release (the "
    "uninstall removes only these)\n";

struct log_sink {
    std::vector<std::string> lines;
    static void cb(uint64_t user, const char* msg) { reinterpret_cast<log_sink*>(user)->lines.push_back(msg); }
    uint64_t user() { return reinterpret_cast<uintptr_t>(this); }
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    int count_prefix(const std::string& prefix) const {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.compare(0, prefix.size(), prefix) == 0;
        }));
    }
    std::string all() const {
        std::string s;
        for (const std::string& l : lines) s += l + "\n";
        return s;
    }
};

// A file opened without sharing, as a running program holds it.
struct held_file {
    HANDLE h;
    explicit held_file(const std::string& path)
        : h(CreateFileW(u2w(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)) {}
    ~held_file() { close(); }
    void close() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
};

std::string at(const std::string& dir, const std::string& rel) { return join(dir, rel); }

// An unpacked release: the fixed names, an extra listed folder, a listed
// `game` (never copied), a stray file no list names, and a manifest (never
// copied either).
std::string make_release(const std::string& tag) {
    std::string r = grimtest::scratch_dir(tag);
    put(at(r, "GRIMHOLLOW.exe"), "program v2");
    put(at(r, "setup\\grimhollow-setup.exe"), "setup v2");
    put(at(r, "setup\\expected.json"), "{\"version\": \"2.0\"}\n");
    put(at(r, "setup\\runtime\\lib\\libgame.a"), "runtime");
    put(at(r, "setup\\package-files.txt"), "# release files\r\nGRIMHOLLOW.exe\r\nsetup\r\nREADME.md\r\nextras\r\ngame\r\n");
    put(at(r, "README.md"), "# GRIMHOLLOW 2\n");
    put(at(r, "LICENSE"), "license\n");
    put(at(r, "hearthdock.json"), "{}\n");
    put(at(r, "extras\\maps\\m1.txt"), "map");
    put(at(r, "stray.txt"), "not listed");
    put(at(r, "game\\duskmire.exe"), "built elsewhere");
    put(at(r, ".grimhollow-install"), kHeader);
    return r;
}

// An install made the way a new install is made, then built: the game
// folder with the user's saves, settings and a bug report.
std::string make_install(const std::string& release, const std::string& tag) {
    std::string i = join(grimtest::scratch_dir(tag), "GRIMHOLLOW");
    EXPECT_EQ(mkdir_p(i), 0);
    EXPECT_EQ(inst_write_manifest(i, release), 0);
    EXPECT_EQ(inst_copy_package(release, i, nullptr, nullptr, 0), 0);
    EXPECT_EQ(inst_write_manifest(i, release), 0);
    put(at(i, "game\\duskmire.exe"), "game");
    put(at(i, "game\\build.json"), "{}");
    put(at(i, "game\\data\\duskmire.ghd"), "pack");
    put(at(i, "game\\duskmire.ini"), "[video]\n");
    put(at(i, "game\\saves\\vmu0.bin"), "card");
    put(at(i, "game\\bugreports\\r1\\shot.png"), "png");
    put(at(i, "update\\result.txt"), "ok");
    return i;
}

TEST(CopyPackage, CopiesTheReleaseNames) {
    std::string rel = make_release("copy-rel");
    std::string target = at(grimtest::scratch_dir("copy-dst"), "new\\GRIMHOLLOW");  // parents made too
    log_sink log;
    ASSERT_EQ(inst_copy_package(rel, target, nullptr, log_sink::cb, log.user()), 0) << log.all();
    for (const char* f : {"GRIMHOLLOW.exe", "setup\\grimhollow-setup.exe", "setup\\runtime\\lib\\libgame.a",
                          "setup\\package-files.txt", "README.md", "LICENSE", "hearthdock.json", "extras\\maps\\m1.txt"})
        EXPECT_TRUE(path_exists(at(target, f))) << f;
    EXPECT_EQ(text_of(at(target, "extras\\maps\\m1.txt")), "map");
    for (const char* f : {"stray.txt", "game", ".grimhollow-install"}) EXPECT_FALSE(path_exists(at(target, f))) << f;
    for (const char* line : {"copied GRIMHOLLOW.exe", "copied setup", "copied README.md", "copied extras",
                             "copied LICENSE", "copied hearthdock.json"})
        EXPECT_TRUE(log.has(line)) << line << "\n" << log.all();
    EXPECT_EQ(log.count_prefix("copied "), 6) << log.all();
}

TEST(CopyPackage, ReplacesFoldersWholeAndLeavesOthers) {
    std::string rel = make_release("replace-rel");
    std::string target = grimtest::scratch_dir("replace-dst");
    put(at(target, "setup\\old-translator.py"), "from the older release");
    put(at(target, "setup\\grimhollow-setup.exe"), "setup v1");
    put(at(target, "README.md"), "# GRIMHOLLOW 1\n");
    put(at(target, "mods\\mine.txt"), "the user's");
    put(at(target, "game\\saves\\vmu0.bin"), "card");
    ASSERT_EQ(inst_copy_package(rel, target, nullptr, nullptr, 0), 0);
    EXPECT_FALSE(path_exists(at(target, "setup\\old-translator.py")));
    EXPECT_EQ(text_of(at(target, "setup\\grimhollow-setup.exe")), "setup v2");
    EXPECT_EQ(text_of(at(target, "README.md")), "# GRIMHOLLOW 2\n");
    EXPECT_EQ(text_of(at(target, "mods\\mine.txt")), "the user's");
    EXPECT_EQ(text_of(at(target, "game\\saves\\vmu0.bin")), "card");
}

TEST(CopyPackage, Errors) {
    std::string base = grimtest::scratch_dir("copy-err");
    std::string rel = make_release("copy-err-rel");
    put(at(base, "a-file"), "x");

    log_sink log;
    EXPECT_EQ(inst_copy_package(rel, at(base, "a-file\\GRIMHOLLOW"), nullptr, log_sink::cb, log.user()), -1);
    EXPECT_TRUE(log.has("error: cannot create the folder " + at(base, "a-file\\GRIMHOLLOW"))) << log.all();

    // A release folder that cannot be listed.
    EXPECT_EQ(inst_copy_package(at(base, "no-release"), at(base, "t1"), nullptr, nullptr, 0), -1);

    log.lines.clear();
    EXPECT_EQ(copy_tree(at(rel, "extras"), at(base, "a-file\\extras"), nullptr, log_sink::cb, log.user()), -1);
    EXPECT_TRUE(log.has("error: cannot create " + at(base, "a-file\\extras"))) << log.all();
    // A source that cannot be listed counts as empty.
    EXPECT_EQ(copy_tree(at(base, "no-such"), at(base, "t2"), nullptr, nullptr, 0), 0);
    EXPECT_TRUE(path_is_dir(at(base, "t2")));

    // A release file held open by another program (retried, then reported).
    log.lines.clear();
    held_file hold(at(rel, "README.md"));
    ASSERT_NE(hold.h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(inst_copy_package(rel, at(base, "t3"), nullptr, log_sink::cb, log.user()), -1);
    EXPECT_TRUE(log.has("error: cannot copy README.md (error 32; is it open?)")) << log.all();
    EXPECT_FALSE(log.has("copied README.md"));
}

// On a full drive the copy says so, asks nothing about open files, and
// leaves no partial or empty file (the system's copy leaves one behind).
TEST(CopyPackage, FullDriveSaysSoAndLeavesNoPartialFile) {
    const std::string drive = grimtest::fixture("small-drive");
    const int64_t free = disk_free_u(drive);
    if (!path_is_dir(drive) || free < 0 || free > 2000000) GTEST_SKIP() << "no small file system at " << drive;
    std::string rel = make_release("full-rel");
    put(at(rel, "CHANGELOG.md"), std::string(3000000, 'c'));
    const std::string target = at(drive, "GRIMHOLLOW-" + std::to_string(grimtest::current_pid()));
    log_sink log;
    EXPECT_EQ(inst_copy_package(rel, target, nullptr, log_sink::cb, log.user()), -1);
    EXPECT_TRUE(log.has("error: cannot copy CHANGELOG.md to " + target +
                        ": the disk is full (error 112). Free some space on that drive, then try again."))
        << log.all();
    EXPECT_FALSE(path_exists(at(target, "CHANGELOG.md")));
    // A file inside a copied folder the same.
    log.lines.clear();
    put(at(rel, "extras\\big.bin"), std::string(3000000, 'b'));
    EXPECT_EQ(copy_tree(at(rel, "extras"), at(target, "extras"), nullptr, log_sink::cb, log.user()), -1);
    EXPECT_TRUE(log.has("error: cannot copy big.bin to " + at(target, "extras") +
                        ": the disk is full (error 112). Free some space on that drive, then try again."))
        << log.all();
    EXPECT_FALSE(path_exists(at(target, "extras\\big.bin")));
    rm_rf(target);
}

TEST(CopyPackage, Cancel) {
    std::string rel = make_release("cancel-rel");
    std::string base = grimtest::scratch_dir("cancel-dst");
    std::atomic<int> cancel{1};
    log_sink log;
    EXPECT_EQ(inst_copy_package(rel, at(base, "pkg"), &cancel, log_sink::cb, log.user()), -2);
    // At most the first listed entry went over.
    EXPECT_LE(log.count_prefix("copied "), 1) << log.all();
    std::vector<dir_entry> copied;
    ASSERT_EQ(list_dir(at(base, "pkg"), copied), 0);
    EXPECT_LE(copied.size(), 1u);

    EXPECT_EQ(copy_tree(at(rel, "setup"), at(base, "tree"), &cancel, nullptr, 0), -2);
    copied.clear();
    ASSERT_EQ(list_dir(at(base, "tree"), copied), 0);
    EXPECT_TRUE(copied.empty());

    cancel = 0;
    EXPECT_EQ(inst_copy_package(rel, at(base, "pkg"), &cancel, nullptr, 0), 0);
    EXPECT_TRUE(path_exists(at(base, "pkg\\extras\\maps\\m1.txt")));
}

TEST(Links, NeverFollowed) {
    std::string outside = grimtest::scratch_dir("link-outside");
    put(at(outside, "secret.txt"), "not GRIMHOLLOW's");
    std::string rel = make_release("link-rel");
    put(at(rel, "setup\\package-files.txt"), "setup\r\nextras\r\nlinked\r\n");
    dir_links links;
    if (!links.make(at(rel, "extras\\outside"), outside) || !links.make(at(rel, "linked"), outside))
        GTEST_SKIP() << "no folder link can be made here";

    // The copy skips links at the top and below.
    std::string target = grimtest::scratch_dir("link-dst");
    log_sink log;
    ASSERT_EQ(inst_copy_package(rel, target, nullptr, log_sink::cb, log.user()), 0) << log.all();
    EXPECT_TRUE(path_exists(at(target, "extras\\maps\\m1.txt")));
    EXPECT_FALSE(path_exists(at(target, "extras\\outside")));
    EXPECT_FALSE(path_exists(at(target, "linked")));
    EXPECT_FALSE(log.has("copied linked"));

    // The size does not count what links lead to.
    std::string sized = grimtest::scratch_dir("link-size");
    put(at(sized, "a.bin"), "12345");
    ASSERT_TRUE(links.make(at(sized, "elsewhere"), outside));
    EXPECT_EQ(inst_dir_size(sized), 5);

    // A link among kept saves is not user data, and is not walked (it
    // leads to an empty folder here, which would pass).
    std::string kept = grimtest::scratch_dir("link-kept");
    std::string empty = grimtest::scratch_dir("link-empty");
    put(at(kept, "game\\saves\\vmu0.bin"), "card");
    ASSERT_TRUE(links.make(at(kept, "game\\more"), empty));
    EXPECT_EQ(inst_dir_state(kept), 3);

    // Removal takes the link itself, never what it leads to. (Wine cannot
    // remove such a link: there it is reported instead.)
    std::string inst = make_install(rel, "link-inst");
    ASSERT_TRUE(links.make(at(inst, "game\\data\\outside"), outside));
    inst_remove_counts c;
    log.lines.clear();
    inst_remove_files(inst, 0, log_sink::cb, log.user(), &c);
    EXPECT_EQ(text_of(at(outside, "secret.txt")), "not GRIMHOLLOW's");
    if (path_exists(at(inst, "game\\data\\outside"))) {
        EXPECT_EQ(c.failed, 1);
        EXPECT_TRUE(log.has("could not remove game\\data\\outside")) << log.all();
    } else {
        EXPECT_EQ(c.failed, 0) << log.all();
        EXPECT_EQ(c.folder_removed, 1);
    }
}

TEST(Manifest, WrittenBeforeAndAfterTheCopy) {
    std::string rel = make_release("man-rel");
    std::string inst = grimtest::scratch_dir("man-inst");
    ASSERT_EQ(inst_write_manifest(inst, rel), 0);
    EXPECT_EQ(text_of(at(inst, ".grimhollow-install")), kHeader2);
    ASSERT_EQ(inst_copy_package(rel, inst, nullptr, nullptr, 0), 0);
    ASSERT_EQ(inst_write_manifest(inst, rel), 0);
    EXPECT_EQ(text_of(at(inst, ".grimhollow-install")),
              std::string(kHeader2) + "GRIMHOLLOW.exe\nsetup\nREADME.md\nextras\nLICENSE\nhearthdock.json\n");
    // Read back by the package list rules: the header is a comment.
    strbuf names;
    names_read(at(inst, ".grimhollow-install"), &names);
    EXPECT_EQ(names.str(), "GRIMHOLLOW.exe\nsetup\nREADME.md\nextras\nLICENSE\nhearthdock.json\n");

    EXPECT_EQ(inst_write_manifest(at(inst, "missing\\folder"), rel), -1);
}

TEST(Manifest, ForgetsNamesNoReleaseUses) {
    std::string rel = make_release("forget-rel");
    std::string inst = grimtest::scratch_dir("forget-inst");
    // The install's own (older) release listed legacy; the old manifest also
    // lists oldtool, which no release names now, and extras out of order.
    put(at(inst, "setup\\package-files.txt"), "GRIMHOLLOW.exe\nsetup\nlegacy\n");
    put(at(inst, ".grimhollow-install"), std::string(kHeader) + "oldtool\nextras\nlegacy\nsetup\n");
    for (const char* d : {"oldtool", "extras", "legacy"}) mkdir_p(at(inst, d));
    put(at(inst, "README.md"), "x");
    ASSERT_EQ(inst_write_manifest(inst, rel), 0);
    EXPECT_EQ(text_of(at(inst, ".grimhollow-install")), std::string(kHeader2) + "extras\nlegacy\nsetup\nREADME.md\n");
}

TEST(Manifest, AddOnlyReleaseNamesNotListed) {
    std::string inst = grimtest::scratch_dir("add-inst");
    put(at(inst, "setup\\package-files.txt"), "GRIMHOLLOW.exe\nsetup\nvoices\n");
    std::string start = std::string(kHeader) + "GRIMHOLLOW.exe\nsetup";  // no line feed at the end
    put(at(inst, ".grimhollow-install"), start);
    inst_manifest_add(inst, "voices");
    inst_manifest_add(inst, "SETUP");     // listed already
    inst_manifest_add(inst, "VOICES");    // listed now
    inst_manifest_add(inst, "mods");      // not a release name
    inst_manifest_add(inst, "game");      // never a release name
    inst_manifest_add(inst, "LICENSE");   // a package name
    inst_manifest_add(inst, nullptr);
    EXPECT_EQ(text_of(at(inst, ".grimhollow-install")), start + "\nvoices\nLICENSE\n");

    std::string none = grimtest::scratch_dir("add-none");
    inst_manifest_add(none, "LICENSE");
    EXPECT_FALSE(path_exists(at(none, ".grimhollow-install")));
}

TEST(DirSize, CountsAllFilesBelow) {
    std::string d = grimtest::scratch_dir("size");
    put(at(d, "a.bin"), std::string(1000, 'a'));
    put(at(d, "sub\\b.bin"), std::string(20, 'b'));
    put(at(d, "sub\\deeper\\c.bin"), std::string(3, 'c'));
    mkdir_p(at(d, "empty"));
    EXPECT_EQ(inst_dir_size(d), 1023);
    EXPECT_EQ(inst_dir_size(at(d, "missing")), 0);
}

TEST(Remove, KeepsUserDataAndOtherPeoplesFiles) {
    std::string rel = make_release("keep-rel");
    std::string inst = make_install(rel, "keep");
    put(at(inst, "mods\\mine.txt"), "the user's");
    put(at(inst, "notes.txt"), "the user's");
    // Listed in the manifest but no release name: still not ours.
    put(at(inst, ".grimhollow-install"), text_of(at(inst, ".grimhollow-install")) + "mods\n");
    // A name of the package list that the manifest does not list.
    put(at(inst, "setup\\package-files.txt"), text_of(at(inst, "setup\\package-files.txt")) + "voices\r\n");
    mkdir_p(at(inst, "voices"));

    log_sink log;
    inst_remove_counts c;
    c.removed = 99;
    EXPECT_EQ(inst_remove_files(inst, 1, log_sink::cb, log.user(), &c), 0) << log.all();
    EXPECT_EQ(c.failed, 0) << log.all();
    EXPECT_EQ(c.kept, 3);  // game\duskmire.ini, game\saves, game\bugreports
    EXPECT_EQ(c.left, 3);
    EXPECT_EQ(c.folder_removed, 0);
    for (const char* n : {"mods", "notes.txt"})
        EXPECT_TRUE(log.has(std::string("left ") + n + " (not GRIMHOLLOW's)")) << n << "\n" << log.all();
    // A release name that the install record does not name may be the
    // player's: kept, and named for the summary.
    EXPECT_TRUE(log.has("kept voices (the install record does not name it, so it may not be GRIMHOLLOW's)"))
        << log.all();
    EXPECT_EQ(c.unsure, std::vector<std::string>{"voices"});

    for (const char* f : {"game\\duskmire.ini", "game\\saves\\vmu0.bin", "game\\bugreports\\r1\\shot.png",
                          "mods\\mine.txt", "notes.txt", "voices"})
        EXPECT_TRUE(path_exists(at(inst, f))) << f;
    for (const char* f : {"GRIMHOLLOW.exe", "setup", "README.md", "extras", "LICENSE", "hearthdock.json", "update",
                          ".grimhollow-install", "game\\duskmire.exe", "game\\build.json", "game\\data"})
        EXPECT_FALSE(path_exists(at(inst, f))) << f;

    // Without the user's own files the folder is recognised as kept saves;
    // any other file makes it a folder with other files.
    rm_rf(at(inst, "mods"));
    delete_u(at(inst, "notes.txt"));
    rm_rf(at(inst, "voices"));
    EXPECT_EQ(inst_dir_state(inst), 5);
    put(at(inst, "game\\other.txt"), "x");
    EXPECT_EQ(inst_dir_state(inst), 3);
}

TEST(Remove, EverythingAndTheFolder) {
    std::string base = grimtest::scratch_dir("all");
    std::string inst = at(base, "GRIMHOLLOW");
    put(at(inst, "GRIMHOLLOW.exe"), "program");
    put(at(inst, "setup\\a.txt"), "a");
    put(at(inst, "README.md"), "readme");
    SetFileAttributesW(u2w(at(inst, "README.md")).c_str(), FILE_ATTRIBUTE_READONLY);
    put(at(inst, "game\\saves\\vmu0.bin"), "card");
    // A manifest of an earlier version: what it lists goes.
    put(at(inst, ".grimhollow-install"), std::string(kHeader) + "GRIMHOLLOW.exe\nsetup\nREADME.md\n");

    log_sink log;
    inst_remove_counts c;
    remove_sel(inst, "no-such-entry", 0, log_sink::cb, log.user(), &c);
    EXPECT_EQ(c.removed + c.failed + c.kept, 0);

    EXPECT_EQ(inst_remove_files(inst, 0, log_sink::cb, log.user(), &c), 0) << log.all();
    // Files: program, a.txt, README.md, vmu0.bin, manifest; folders: setup,
    // game, saves.
    EXPECT_EQ(c.removed, 8);
    EXPECT_EQ(c.failed, 0);
    EXPECT_EQ(c.kept, 0);
    EXPECT_EQ(c.left, 0);
    EXPECT_EQ(c.folder_removed, 1);
    EXPECT_FALSE(path_exists(inst));
    EXPECT_TRUE(log.lines.empty()) << log.all();
}

TEST(Remove, HeldFileKeepsWhatRunsTheUninstallAgain) {
    std::string rel = make_release("held-rel");
    std::string inst = make_install(rel, "held");
    held_file hold(at(inst, "game\\duskmire.exe"));
    ASSERT_NE(hold.h, INVALID_HANDLE_VALUE);

    log_sink log;
    inst_remove_counts c;
    EXPECT_EQ(inst_remove_files(inst, 1, log_sink::cb, log.user(), &c), -1);
    EXPECT_EQ(c.failed, 1);
    EXPECT_EQ(c.folder_removed, 0);
    EXPECT_TRUE(log.has("could not remove game\\duskmire.exe (error 32; is it open?)")) << log.all();
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back(), "kept GRIMHOLLOW.exe, so the uninstall can run again");
    for (const char* f : {"setup\\grimhollow-setup.exe", "setup\\runtime\\lib\\libgame.a", "GRIMHOLLOW.exe",
                          ".grimhollow-install", "game\\duskmire.exe", "game\\saves\\vmu0.bin"})
        EXPECT_TRUE(path_exists(at(inst, f))) << f;
    for (const char* f : {"README.md", "extras", "LICENSE", "update", "game\\build.json", "game\\data"})
        EXPECT_FALSE(path_exists(at(inst, f))) << f;

    // Once the file is free, the kept program and manifest finish the job.
    hold.close();
    log.lines.clear();
    EXPECT_EQ(inst_remove_files(inst, 0, log_sink::cb, log.user(), &c), 0) << log.all();
    EXPECT_EQ(c.failed, 0);
    EXPECT_EQ(c.folder_removed, 1);
    EXPECT_FALSE(path_exists(inst));
}

TEST(Remove, UnreadableFolderIsAFailure) {
    // A path that exists but cannot be listed (here a file) is not reported
    // as an empty, removed install.
    std::string base = grimtest::scratch_dir("unreadable");
    put(at(base, "GRIMHOLLOW"), "a file");
    log_sink log;
    inst_remove_counts c;
    EXPECT_EQ(inst_remove_files(at(base, "GRIMHOLLOW"), 1, log_sink::cb, log.user(), &c), -1);
    EXPECT_EQ(c.failed, 1);
    EXPECT_EQ(c.folder_removed, 0);
    EXPECT_TRUE(path_exists(at(base, "GRIMHOLLOW")));
    // A folder that is already gone has nothing left to fail.
    EXPECT_EQ(inst_remove_files(at(base, "gone"), 1, log_sink::cb, log.user(), &c), 0);
    EXPECT_EQ(c.failed, 0);
}

TEST(Logf, CutsAndForwards) {
    logf_(nullptr, 0, "%s", "nobody listens");  // no callback: nothing happens
    log_sink log;
    logf_(log_sink::cb, log.user(), "copied %s", "setup");
    logf_(log_sink::cb, log.user(), "%s", std::string(5000, 'x').c_str());
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], "copied setup");
    EXPECT_EQ(log.lines[1], std::string(2047, 'x'));
}

}  // namespace

namespace {

// A new install cancelled during the copy leaves no folder behind: the
// first "copied" line presses Cancel.
std::vector<std::string> job_seen;
void cancel_on_copy(const char* line) {
    job_seen.push_back(line);
    if (strncmp(line, "copied ", 7) == 0) S.cancel.store(1);
}

// Runs a new install from a release in dir into `install`, cancelled at
// its first copied entry; the job's lines.
std::string cancelled_new_install(const std::string& dir, const std::string& install) {
    const std::string release = join(dir, "Release");
    insttest::make_release(release, "1.0");
    launcher_startup(release);
    S.cache_dir = join(dir, "cache");
    EXPECT_EQ(choose_job(install.c_str()), nullptr);
    EXPECT_EQ(S.install_state, JOB_NEW_INSTALL);
    S.disc = join(dir, "d.gdi");
    job_seen.clear();
    J.line = cancel_on_copy;
    EXPECT_EQ(run_job(), 1);
    J.line = nullptr;
    std::string all;
    for (const std::string& l : job_seen) all += l + "\n";
    EXPECT_TRUE(has(all, "Removed what this install had made in " + install + "\n")) << all;
    return all;
}

TEST(NewInstall, CancelledCopyLeavesNoFolder) {
    const std::string dir = grimtest::scratch_dir("cancel-new");
    const std::string install = join(dir, "Games\\GRIMHOLLOW");
    const std::string all = cancelled_new_install(dir, install);
    EXPECT_TRUE(has(all, "\nerror: cancelled\n")) << all;
    EXPECT_FALSE(path_exists(join(dir, "Games")));
    EXPECT_TRUE(path_exists(join(dir, "Release\\GRIMHOLLOW.exe"))) << "the release itself stays";
}

// A new install cancelled into an empty folder link: the clean-up empties
// the link's target and keeps the link (Wine's Unix links show as links to
// folders, so the same decision runs there).
TEST(NewInstall, CancelledCopyIntoAFolderLinkKeepsTheLink) {
    const std::string dir = grimtest::scratch_dir("cancel-link");
    const std::string target = join(dir, "Elsewhere");
    mkdir_p(target);
    put(join(dir, "canary.txt"), "beside");
    const std::string install = join(dir, "Linked");
    dir_links links;
    if (!links.make(install, target)) GTEST_SKIP() << "no folder link can be made here";
    cancelled_new_install(dir, install);
    EXPECT_TRUE(path_is_link(install)) << "the link stays a link";
    std::vector<dir_entry> left;
    ASSERT_EQ(list_dir(target, left), 0);
    EXPECT_TRUE(left.empty()) << left.size() << " entries left in the target";
    EXPECT_EQ(text_of(join(dir, "canary.txt")), "beside");
}

// What was in the folder before the first manifest and is not the
// release's is marked, and the uninstall keeps it (the player's own cache
// and notes beside a release unpacked in place). In the release's own
// folders only what the release's file list names, unchanged, goes: the
// player's files that were in a folder of the release's name (setup), and a
// README.md the unpacking did not replace, stay and are named, however far
// an earlier uninstall got. Canary files beside and above stay byte for byte.
TEST(Remove, InPlaceTakesOnlyWhatTheReleaseBrought) {
    const std::string base = grimtest::scratch_dir("before");
    const std::string folder = join(base, "Stuff");
    // The release as unpacked, and its list.
    const std::vector<std::pair<std::string, std::string>> release = {
        {"GRIMHOLLOW.exe", "program"},
        {"setup\\grimhollow-setup.exe", "setup"},
        {"setup\\translator\\recomp.py", "translator"},
        {"README.md", "the release's readme"},
    };
    std::string list = "# GRIMHOLLOW release files\n";
    for (const auto& [rel, text] : release) {
        std::string shown = rel;
        std::replace(shown.begin(), shown.end(), '\\', '/');
        list += sha256_hex(text) + " " + std::to_string(text.size()) + " " + shown + "\n";
    }
    list += "not-a-sum 3 setup/mine.ini\n";   // a line of another form names nothing
    const std::string made_order = "GRIMHOLLOW.exe\nsetup\nREADME.md\n";
    // An uninstall stopped after each of its removals, then run again, ends
    // the same way as one run through.
    const std::vector<std::string> order = {"setup\\grimhollow-setup.exe", "setup\\translator\\recomp.py",
                                            "GRIMHOLLOW.exe"};
    for (size_t done = 0; done <= order.size(); done++) {
        SCOPED_TRACE("removed before: " + std::to_string(done));
        rm_rf(base);
        put(join(base, "canary-above.txt"), "above");
        put(join(folder, "canary-beside.txt"), "beside");
        put(join(folder, "cache\\photos\\cat.jpg"), "the player's cache");
        put(join(folder, "game\\mine.txt"), "the player's game folder");
        put(join(folder, "setup\\mine.ini"), "the player's setup folder");
        put(join(folder, "setup\\tools\\tool.exe"), "the player's tool");
        put(join(folder, "README.md"), "the player's readme");   // kept by the unpacking
        for (const auto& [rel, text] : release)
            if (rel != "README.md") put(join(folder, rel), text);
        put(join(folder, "setup\\release-files.txt"), list);
        ASSERT_EQ(inst_write_manifest(folder, folder), 0);
        const std::string manifest = text_of(join(folder, ".grimhollow-install"));
        const std::string made = std::string(kHeader2) + made_order + "#before ";
        EXPECT_EQ(manifest.compare(0, made.size(), made), 0) << manifest;
        for (const char* mark : {"\n#before canary-beside.txt\n", "\n#before cache\n", "\n#before game\n"})
            EXPECT_TRUE(has(manifest, mark)) << mark << "\n" << manifest;
        EXPECT_EQ(manifest.substr(manifest.size() - 11), "\n#in-place\n") << manifest;
        EXPECT_EQ(std::count(manifest.begin(), manifest.end(), '\n'), 8) << manifest;
        // The build writes its files into game; a later rewrite keeps the marks.
        put(join(folder, "game\\duskmire.exe"), "built");
        put(join(folder, "game\\build.json"), "{}");
        put(join(folder, "game\\logs\\setup.log"), "log");
        put(join(folder, "game\\saves\\vmu0.bin"), "card");
        ASSERT_EQ(inst_write_manifest(folder, folder), 0);
        EXPECT_EQ(text_of(join(folder, ".grimhollow-install")), manifest);
        // What an update replacing these entries must keep: the player's.
        EXPECT_EQ(inst_players_files_in(folder, "setup"),
                  (std::vector<std::string>{"setup\\mine.ini", "setup\\tools\\tool.exe"}));
        EXPECT_EQ(inst_players_files_in(folder, "README.md"), std::vector<std::string>{"README.md"});
        EXPECT_TRUE(inst_players_files_in(folder, "GRIMHOLLOW.exe").empty());
        // The removals of a run that was stopped, in its order.
        for (size_t i = 0; i < done; i++) delete_u(join(folder, order[i]));

        log_sink log;
        inst_remove_counts c;
        EXPECT_EQ(inst_remove_files(folder, 1, log_sink::cb, log.user(), &c), 0) << log.all();
        for (const char* gone : {"GRIMHOLLOW.exe", "setup\\grimhollow-setup.exe", "setup\\translator",
                                 "setup\\release-files.txt", ".grimhollow-install", "game\\duskmire.exe",
                                 "game\\build.json", "game\\logs"})
            EXPECT_FALSE(path_exists(join(folder, gone))) << gone << "\n" << log.all();
        for (const auto& [rel, text] :
             std::vector<std::pair<std::string, std::string>>{{"cache\\photos\\cat.jpg", "the player's cache"},
                                                              {"game\\mine.txt", "the player's game folder"},
                                                              {"game\\saves\\vmu0.bin", "card"},
                                                              {"setup\\mine.ini", "the player's setup folder"},
                                                              {"setup\\tools\\tool.exe", "the player's tool"},
                                                              {"README.md", "the player's readme"},
                                                              {"canary-beside.txt", "beside"},
                                                              {"..\\canary-above.txt", "above"}})
            EXPECT_EQ(text_of(join(folder, rel)), text) << rel;
        EXPECT_TRUE(log.has("left canary-beside.txt (it was there before GRIMHOLLOW was installed)")) << log.all();
        EXPECT_TRUE(log.has("kept game\\mine.txt (the setup did not write it)")) << log.all();
        EXPECT_TRUE(log.has("kept setup\\mine.ini (the release did not bring it)")) << log.all();
        EXPECT_TRUE(log.has("kept README.md (it is not the release's copy)")) << log.all();
        std::sort(c.unsure.begin(), c.unsure.end());
        EXPECT_EQ(c.unsure, (std::vector<std::string>{"README.md", "cache", "game\\mine.txt", "setup\\mine.ini",
                                                      "setup\\tools\\tool.exe"}))
            << log.all();
        EXPECT_EQ(c.failed, 0);
        EXPECT_EQ(c.folder_removed, 0);
    }
}

// An install in place whose release carries no file list: nothing of the
// release's names can be told from the player's, so only the program that
// made the install goes, and the rest is kept and named. A copied install
// rebuilt later in its own folder is no install in place: its release
// entries go whole.
TEST(Remove, InPlaceWithoutAListKeepsTheReleasesNamesAndACopyStaysACopy) {
    const std::string base = grimtest::scratch_dir("nolist");
    const std::string folder = join(base, "Stuff");
    put(join(folder, "GRIMHOLLOW.exe"), "program");
    put(join(folder, "setup\\grimhollow-setup.exe"), "setup");
    put(join(folder, "README.md"), "a readme");
    ASSERT_EQ(inst_write_manifest(folder, folder), 0);
    EXPECT_TRUE(inst_players_files_in(folder, "setup").empty());
    log_sink log;
    inst_remove_counts c;
    EXPECT_EQ(inst_remove_files(folder, 1, log_sink::cb, log.user(), &c), 0) << log.all();
    EXPECT_FALSE(path_exists(join(folder, "GRIMHOLLOW.exe")));
    EXPECT_FALSE(path_exists(join(folder, ".grimhollow-install")));
    EXPECT_EQ(text_of(join(folder, "setup\\grimhollow-setup.exe")), "setup");
    EXPECT_EQ(text_of(join(folder, "README.md")), "a readme");
    std::sort(c.unsure.begin(), c.unsure.end());
    EXPECT_EQ(c.unsure, (std::vector<std::string>{"README.md", "setup"})) << log.all();
    EXPECT_TRUE(log.has("kept setup (the release has no list of its files, so they cannot be told from yours)"))
        << log.all();

    const std::string rel = make_release("nolist-rel");
    const std::string inst = make_install(rel, "nolist-copy");
    put(at(inst, "setup\\written-later.txt"), "by the release's tools");
    ASSERT_EQ(inst_write_manifest(inst, inst), 0);
    EXPECT_TRUE(inst_players_files_in(inst, "setup").empty());
    EXPECT_FALSE(has(text_of(at(inst, ".grimhollow-install")), "#in-place")) << text_of(at(inst, ".grimhollow-install"));
    log.lines.clear();
    EXPECT_EQ(inst_remove_files(inst, 0, log_sink::cb, log.user(), &c), 0) << log.all();
    EXPECT_FALSE(path_exists(at(inst, "setup")));
    EXPECT_FALSE(path_exists(at(inst, "GRIMHOLLOW.exe")));
}

// A manifest of an earlier version is read conservatively: only the names
// it lists go; a release name it does not list, and anything in game and
// update that GRIMHOLLOW did not write, stay and are named.
TEST(Remove, AnOlderManifestRemovesOnlyWhatItLists) {
    const std::string base = grimtest::scratch_dir("older");
    const std::string folder = join(base, "Stuff");
    put(join(folder, ".grimhollow-install"), std::string(kHeader) + "GRIMHOLLOW.exe\nsetup\n");
    put(join(folder, "GRIMHOLLOW.exe"), "program");
    put(join(folder, "setup\\grimhollow-setup.exe"), "setup");
    put(join(folder, "README.md"), "the player's readme");
    put(join(folder, "LICENSE"), "the player's licence");
    put(join(folder, "update\\result.txt"), "ok 1.0\n");
    put(join(folder, "update\\todo.txt"), "the player's");
    put(join(folder, "game\\duskmire.exe"), "built");
    log_sink log;
    inst_remove_counts c;
    EXPECT_EQ(inst_remove_files(folder, 1, log_sink::cb, log.user(), &c), 0) << log.all();
    for (const char* gone : {"GRIMHOLLOW.exe", "setup", ".grimhollow-install", "update\\result.txt", "game"})
        EXPECT_FALSE(path_exists(join(folder, gone))) << gone << "\n" << log.all();
    EXPECT_EQ(text_of(join(folder, "README.md")), "the player's readme");
    EXPECT_EQ(text_of(join(folder, "LICENSE")), "the player's licence");
    EXPECT_EQ(text_of(join(folder, "update\\todo.txt")), "the player's");
    std::sort(c.unsure.begin(), c.unsure.end());
    EXPECT_EQ(c.unsure, (std::vector<std::string>{"LICENSE", "README.md", "update\\todo.txt"})) << log.all();
}

// A link to a file outside, where GRIMHOLLOW removes: Windows marks it as a
// link and it goes as a link; Wine shows a Unix link as a plain file, and
// there it is kept and named (removing it would remove what it leads to).
TEST(Remove, AFileLinkNeverTakesItsTarget) {
    const std::string base = grimtest::scratch_dir("filelink");
    const std::string outside = join(base, "outside.txt");
    put(outside, "not GRIMHOLLOW's");
    const std::string folder = join(base, "GRIMHOLLOW");
    put(join(folder, ".grimhollow-install"), std::string(kHeader2) + "setup\ngame\n");
    put(join(folder, "setup\\grimhollow-setup.exe"), "setup");
    const std::string link = join(folder, "game\\logs\\update.log");
    mkdir_p(path_dir(link));
    if (!updtest::file_link(link, outside)) GTEST_SKIP() << "no file link can be made here";
    EXPECT_NE(inst_link_kind(link), 0);
    EXPECT_EQ(inst_link_kind(outside), 0);
    log_sink log;
    inst_remove_counts c;
    inst_remove_files(folder, 0, log_sink::cb, log.user(), &c);
    EXPECT_EQ(text_of(outside), "not GRIMHOLLOW's") << log.all();
    if (path_exists(link)) {
        EXPECT_TRUE(log.has("kept game\\logs\\update.log (it leads outside the install; remove the link yourself)"))
            << log.all();
    }
}

// A release unpacked straight into the profile or one of its known folders
// is not installed there in place, however the run starts.
TEST(NewInstall, NoInstallInPlaceInThePlayersOwnPlaces) {
    const std::string dir = grimtest::scratch_dir("inplace-places");
    const std::string profile = join(dir, "Profile");
    const std::string old_profile = env_get("USERPROFILE").value_or("");
    _wputenv_s(L"USERPROFILE", u2w(profile).c_str());
    for (const char* place : {"Downloads", "Desktop", ""}) {
        SCOPED_TRACE(place);
        const std::string release = *place ? join(profile, place) : profile;
        insttest::make_release(release, "1.0");
        put(join(release, "notes.txt"), "the player's");
        launcher_startup(release);
        S.cache_dir = join(dir, "cache");
        EXPECT_NE(choose_job(release.c_str()), nullptr);
        S.install_state = JOB_IN_PLACE;
        S.disc = join(dir, "d.gdi");
        job_seen.clear();
        J.line = cancel_on_copy;
        EXPECT_EQ(run_job(), 1);
        J.line = nullptr;
        EXPECT_FALSE(path_exists(join(release, ".grimhollow-install")));
        EXPECT_FALSE(path_exists(join(release, "game")));
        EXPECT_EQ(text_of(join(release, "notes.txt")), "the player's");
    }
    // A folder of its own below them is fine.
    const std::string own = join(profile, "Downloads\\GRIMHOLLOW-1.0");
    insttest::make_release(own, "1.0");
    launcher_startup(own);
    EXPECT_EQ(choose_job(own.c_str()), nullptr);
    EXPECT_EQ(S.install_state, JOB_IN_PLACE);
    _wputenv_s(L"USERPROFILE", u2w(old_profile).c_str());
}

}  // namespace
