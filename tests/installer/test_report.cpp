// The support report: which files it holds, that every line went through the
// name redaction, and that nothing of the disc, the game or the saves is in it.
#include <windows.h>

#include <map>

// (unzip.h first: iowin32.h needs its declarations)
#include <minizip/unzip.h>
#include <minizip/iowin32.h>

#include "inst_support.h"
#include "installer.h"
#include "update_support.h"

using namespace insttest;

namespace {

// Walks the archive once and returns its texts by entry name. A zip that cannot be opened gives an
// empty map, so the caller's check of the names fails instead of the reader.
std::map<std::string, std::string> read_zip(const std::string& path) {
    std::map<std::string, std::string> files;
    zlib_filefunc64_def io;
    // These file functions take the path as UTF-16, which is why a wchar_t string goes to
    // unzOpen2_64 below.
    fill_win32_filefunc64W(&io);
    std::wstring w = u2w(path);
    unzFile zip = unzOpen2_64(w.c_str(), &io);
    if (!zip) return files;
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        char name[512];
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
        std::string text(static_cast<size_t>(info.uncompressed_size), '\0');
        if (unzOpenCurrentFile(zip) == UNZ_OK) {
            int n = text.empty() ? 0 : unzReadCurrentFile(zip, text.data(), static_cast<unsigned>(text.size()));
            // The read returns the byte count or a negative error. Either an error or no bytes
            // leaves an empty text, and the entry's name is still recorded.
            text.resize(n > 0 ? static_cast<size_t>(n) : 0);
            unzCloseCurrentFile(zip);
        }
        files[name] = text;
    }
    unzClose(zip);
    return files;
}

// The process's user name and profile, set for the test and put back after.
struct fake_user {
    std::wstring old_profile, old_name;
    static std::wstring get(const wchar_t* var) {
        wchar_t buf[1024];
        DWORD n = GetEnvironmentVariableW(var, buf, 1024);
        // On success n is the length without the terminator; for a value that does not fit it is
        // the size needed, so n of 1024 or more means buf is not usable.
        return n > 0 && n < 1024 ? buf : L"";
    }
    // The old values are read in the initializer list, before the body overwrites them.
    fake_user(const std::string& profile, const std::string& name)
        : old_profile(get(L"USERPROFILE")), old_name(get(L"USERNAME")) {
        SetEnvironmentVariableW(L"USERPROFILE", u2w(profile).c_str());
        SetEnvironmentVariableW(L"USERNAME", u2w(name).c_str());
    }
    ~fake_user() {
        // A null value deletes the variable, so one that was unset before the test is unset again.
        SetEnvironmentVariableW(L"USERPROFILE", old_profile.empty() ? nullptr : old_profile.c_str());
        SetEnvironmentVariableW(L"USERNAME", old_name.empty() ? nullptr : old_name.c_str());
    }
};

TEST(Report, HoldsTheLogsAndRecordsWithNamesRedacted) {
    const std::string dir = grimtest::scratch_dir("report");
    const std::string install = join(dir, "Install");
    make_release(install, "1.2.3");
    const std::string profile = "C:\\Users\\Kestrel.Quill";
    fake_user user(profile, "Kestrel.Quill");
    const std::string game = join(install, "game");
    // The lines hold the profile as written, the profile in lower case with forward slashes, the
    // user name as a plain folder together with its first part alone, and an error for the
    // summary.
    put(join(game, "logs\\setup.log"),
        "[    0.0] disc C:\\Users\\Kestrel.Quill\\Downloads\\duskmire.gdi\r\n"
        "[    0.1] cache c:/users/kestrel.quill/AppData/Local/GRIMHOLLOW\n"
        "[    0.2] copy D:\\games\\Kestrel.Quill\\x and D:\\games\\Kestrel\\y\n"
        "[    0.3] error: the disc image D:\\games\\Kestrel.Quill\\d.gdi is damaged\n");
    put(join(game, "logs\\setup.prev.log"), "[    0.0] earlier run\n");
    // JSON doubles the backslashes, so the profile path has a different spelling here and still
    // has to be redacted.
    put(join(game, "build.json"), "{\"version\": \"1.2.3\", \"disc\": \"C:\\\\Users\\\\Kestrel.Quill\\\\d.gdi\"}\n");
    put(join(install, "update\\result.txt"), "ok 1.2.3\n");
    put(join(install, ".grimhollow-install"), "# GRIMHOLLOW\nGRIMHOLLOW.exe\nsetup\n");
    // Never part of a report: the game, its data and the saves.
    put(join(game, "duskmire.exe"), "MZ game");
    put(join(game, "data\\duskmire.ghd"), "pack");
    put(join(game, "saves\\card1.bin"), "save");
    launcher_startup(install);
    S.cache_dir = join(dir, "cache");
    // With no window error set, the first report has to take its summary from the error line of
    // setup.log.
    S.last_error[0] = '\0';

    const std::string zip = join(dir, "out\\GRIMHOLLOW report.zip");
    std::string error;
    ASSERT_EQ(report_write(zip, &error), 0) << error;
    EXPECT_FALSE(path_exists(zip + ".part"));
    std::map<std::string, std::string> files = read_zip(zip);
    std::vector<std::string> names;
    for (const auto& [name, text] : files) names.push_back(name);
    // The map iterates in byte order, so "." comes before "R" and both before lower case.
    // Comparing the whole list also proves that the program, data and save files put above were
    // left out.
    const std::vector<std::string> expected = {".grimhollow-install", "README.txt", "game/build.json", "game/logs/setup.log",
                                               "game/logs/setup.prev.log", "system.txt", "update/result.txt"};
    EXPECT_EQ(names, expected);

    for (const auto& [name, text] : files) {
        EXPECT_FALSE(has(text, "Kestrel")) << name << ":\n" << text;
        EXPECT_FALSE(has(text, "kestrel")) << name << ":\n" << text;
    }
    // A missing entry would be inserted here as an empty text and fail the checks below.
    // References into a map stay valid when later lookups insert.
    const std::string& log = files["game/logs/setup.log"];
    EXPECT_TRUE(has(log, "[    0.0] disc %USERPROFILE%\\Downloads\\duskmire.gdi\r\n")) << log;
    EXPECT_TRUE(has(log, "[    0.2] copy D:\\games\\%USERNAME%\\x and D:\\games\\%USERNAME%\\y\n")) << log;
    const std::string& sys = files["system.txt"];
    EXPECT_TRUE(has(sys, "release version: 1.2.3\n")) << sys;
    EXPECT_TRUE(has(sys, "expected.json: {\"version\": \"1.2.3\", \"toolchain\": {\"id\": \"llvm-mingw-test\"}}\n")) << sys;
    EXPECT_TRUE(has(sys, "\nWindows: ")) << sys;
    EXPECT_TRUE(has(sys, " cores\n")) << sys;
    EXPECT_TRUE(has(sys, "\nfree on the install drive: ")) << sys;
    EXPECT_TRUE(has(sys, "\nfree on the build cache drive: ")) << sys;
    EXPECT_TRUE(has(sys, "\nlast run: [    0.3] error: the disc image D:\\games\\%USERNAME%\\d.gdi is damaged\n")) << sys;
    EXPECT_TRUE(has(files["README.txt"], "  game/logs/setup.log\n")) << files["README.txt"];

    // The window's last error is the summary once a job has failed there.
    copy_cut(S.last_error, sizeof S.last_error, "cannot copy C:\\Users\\Kestrel.Quill\\x: the disk is full");
    // The same path is written a second time, so an existing report has to be replaced.
    ASSERT_EQ(report_write(zip, &error), 0) << error;
    EXPECT_TRUE(has(read_zip(zip)["system.txt"], "\nlast run: stopped: cannot copy %USERPROFILE%\\x: the disk is full\n"));
    S.last_error[0] = '\0';
}

// A new install that failed was removed again; its setup logs were kept in
// the build cache, and the report takes them from there.
TEST(Report, TakesTheKeptLogsOfARemovedInstall) {
    const std::string dir = grimtest::scratch_dir("report-kept");
    const std::string release = join(dir, "Release");
    make_release(release, "1.0");
    launcher_startup(release);
    S.cache_dir = join(dir, "cache");
    // This is the one log the test puts anywhere, and it lies under the cache, not under the
    // release folder.
    put(join(S.cache_dir, "logs\\setup.log"), "[    0.0] error: the fake setup failed as asked\n");
    const std::string zip = join(dir, "r.zip");
    std::string error;
    ASSERT_EQ(report_write(zip, &error), 0) << error;
    std::map<std::string, std::string> files = read_zip(zip);
    // The kept log appears under the same entry name as the log of an existing install.
    EXPECT_EQ(files["game/logs/setup.log"], "[    0.0] error: the fake setup failed as asked\n");
    // count is used because operator[] would add the entry it looks for.
    EXPECT_EQ(files.count("game/build.json"), 0u);
}

// A log that is a link to a file outside the install is left out (Windows
// marks it as a link; Wine shows a Unix link as a plain file, and there its
// final path gives it away), and so is a logs folder that leads outside.
TEST(Report, LeavesOutWhatLinksLeadTo) {
    const std::string dir = grimtest::scratch_dir("report-links");
    const std::string install = join(dir, "Install");
    make_release(install, "1.0");
    const std::string outside = join(dir, "outside.txt");
    put(outside, "a secret outside the install");
    put(join(install, "game\\build.json"), "{}\n");
    const std::string link = join(install, "game\\logs\\update.log");
    mkdir_p(path_dir(link));
    if (!updtest::file_link(link, outside)) GTEST_SKIP() << "no file link can be made here";
    launcher_startup(install);
    S.cache_dir = join(dir, "cache");
    S.last_error[0] = '\0';
    const std::string zip = join(dir, "r.zip");
    std::string error;
    ASSERT_EQ(report_write(zip, &error), 0) << error;
    std::map<std::string, std::string> files = read_zip(zip);
    EXPECT_EQ(files.count("game/logs/update.log"), 0u);
    EXPECT_EQ(files.count("game/build.json"), 1u);
    for (const auto& [name, text] : files) EXPECT_FALSE(has(text, "a secret")) << name;
}

}  // namespace
