// Why a file operation failed, and what a failure on a full disk leaves:
// the cause in words ("the disk is full" only when the system says so), and
// no partial file. The full disk is a small real file system (see
// small_disk.h), natively and under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fs.h"
#include "grimtest.h"
#include "small_disk.h"
#include "space.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

namespace {

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<dir_entry> es;
    list_dir(dir, es);
    std::vector<std::string> names;
    for (const dir_entry& e : es) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

}  // namespace

TEST(FailureCauses, EachCodeHasItsCauseAndWords) {
    struct row {
        long code;
        fs_cause cause;
        const char* starts;
    };
#ifdef _WIN32
    const row rows[] = {
        {ERROR_DISK_FULL, fs_cause::disk_full, "the disk is full (free some space"},
        {ERROR_HANDLE_DISK_FULL, fs_cause::disk_full, "the disk is full (free some space"},
        {ERROR_SHARING_VIOLATION, fs_cause::in_use, "another program has the file open"},
        {ERROR_LOCK_VIOLATION, fs_cause::in_use, "another program has the file open"},
        {ERROR_ACCESS_DENIED, fs_cause::in_use, "access is denied"},
        {ERROR_PATH_NOT_FOUND, fs_cause::other, ""},
        {ERROR_WRITE_FAULT, fs_cause::other, ""},
    };
#else
    const row rows[] = {
        {ENOSPC, fs_cause::disk_full, "the disk is full (free some space"},
        {EDQUOT, fs_cause::disk_full, "the disk is full (free some space"},
        {EBUSY, fs_cause::in_use, "another program has the file open"},
        {EACCES, fs_cause::in_use, "access is denied"},
        {ENOENT, fs_cause::other, ""},
        {EIO, fs_cause::other, ""},
        {EFBIG, fs_cause::other, ""},
    };
#endif
    for (const row& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(fs_cause_of(r.code), r.cause);
        const std::string text = fs_reason(r.code);
        if (r.cause == fs_cause::other)
            EXPECT_NE(text.find("(error " + std::to_string(r.code) + ")"), std::string::npos) << text;
        else
            EXPECT_TRUE(starts_with(text, r.starts)) << text;
    }
}

// A failure the system reports is recorded for the message after the
// clean-up; a copy of a missing source keeps the target it would replace.
TEST(FailureCauses, RecordedByTheFailedOperation) {
    const std::string root = grimtest::scratch_dir("causes");
    const std::string target = path_join(root, "target");
    ASSERT_EQ(write_all(target, "kept"), 0);
    fs_set_last_error(0);
    EXPECT_EQ(copy_file_u(path_join(root, "missing"), target), -1);
    EXPECT_NE(fs_last_error(), 0);
    EXPECT_EQ(fs_cause_of(fs_last_error()), fs_cause::other);
    EXPECT_EQ(read_all(target).value_or(""), "kept");
    fs_set_last_error(0);
    EXPECT_EQ(write_all(path_join(path_join(root, "no-folder"), "f"), "x"), -1);
    EXPECT_NE(fs_last_error(), 0);
    EXPECT_EQ(write_atomic(path_join(path_join(root, "no-folder"), "f"), "x"), -1);
    EXPECT_EQ(fs_cause_of(fs_last_error()), fs_cause::other);
    fs_set_last_error(0);
    EXPECT_EQ(fs_last_reason(), "the reason is not known");
}

TEST(PathUnquote, PastedPathsLoseOnePairOfQuotesAndTheSpacesAround) {
    const struct {
        const char* in;
        const char* out;
    } rows[] = {
        {"C:\\Games\\duskmire.gdi", "C:\\Games\\duskmire.gdi"},
        {"\"C:\\Games\\duskmire.gdi\"", "C:\\Games\\duskmire.gdi"},
        {"  \"C:\\My Games\\duskmire.gdi\"  ", "C:\\My Games\\duskmire.gdi"},
        {"  C:\\Games\\duskmire.gdi ", "C:\\Games\\duskmire.gdi"},
        {"\"\"C:\\x.gdi\"\"", "\"C:\\x.gdi\""},  // one pair only
        {"\"C:\\x.gdi", "\"C:\\x.gdi"},          // no pair: kept as it is
        {"\"", "\""},
        {"\"\"", ""},
        {"", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(path_unquote(r.in), r.out) << r.in;
}

// Every way of writing a file, on a full disk: the failure names the full
// disk, nothing partial stays, and a file replaced atomically keeps its old
// contents.
TEST(SmallDisk, WritesAndCopiesNameTheFullDiskAndLeaveNothing) {
    grimtest::small_disk disk("full-fs");
    if (disk.root.empty()) GTEST_SKIP() << disk.why;
    const std::string big = path_join(grimtest::scratch_dir("full-src"), "big");
    const std::string data(1 << 20, 'g');
    ASSERT_EQ(write_all(big, data), 0);
    const std::string old_copy = path_join(disk.root, "old-copy");
    const std::string old_atomic = path_join(disk.root, "settings.json");
    ASSERT_EQ(write_all(old_copy, "old"), 0);
    ASSERT_EQ(write_all(old_atomic, "old settings"), 0);
    ASSERT_TRUE(disk.fill(64 * 1024)) << "free: " << disk_free_u(disk.root);

    const struct {
        const char* name;
        std::function<int()> op;
    } rows[] = {
        {"copy to a new file", [&] { return copy_file_u(big, path_join(disk.root, "CHANGELOG.md")); }},
        {"copy over a file", [&] { return copy_file_u(big, old_copy); }},
        {"durable copy", [&] { return copy_file_durable(big, path_join(disk.root, "libsh4rt.a")); }},
        {"whole-file write", [&] { return write_all(path_join(disk.root, "link.rsp"), data); }},
        {"atomic write", [&] { return write_atomic(old_atomic, data); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fs_set_last_error(0);
        EXPECT_EQ(r.op(), -1);
        EXPECT_EQ(fs_cause_of(fs_last_error()), fs_cause::disk_full) << fs_last_reason();
        EXPECT_TRUE(starts_with(fs_last_reason(), "the disk is full")) << fs_last_reason();
    }
    // The copy over a file removed the target it had cut short; the atomic
    // write kept the old file and left no temporary.
    EXPECT_EQ(names_in(disk.root), (std::vector<std::string>{"filler", "settings.json"}));
    EXPECT_EQ(read_all(old_atomic).value_or(""), "old settings");

    // With room again, the same copy works.
    disk.empty_filler();
    EXPECT_EQ(copy_file_u(big, path_join(disk.root, "CHANGELOG.md")), 0);
    EXPECT_EQ(read_all(path_join(disk.root, "CHANGELOG.md")).value_or(""), data);
}

// The check of the space a run needs names the short drive with both
// figures; on one drive the needs add up.
TEST(SmallDisk, SpaceCheckNamesWhatIsNeededAndWhatIsFree) {
    grimtest::small_disk disk("space-fs");
    if (disk.root.empty()) GTEST_SKIP() << disk.why;
    const std::string elsewhere = grimtest::scratch_dir("space-other");
    const std::string install = path_join(disk.root, "GRIMHOLLOW");  // not made yet: its drive counts
    space_inputs in;
    in.pack_bytes = 1200000000;
    const space_needs needs = space_needed(in);
    EXPECT_EQ(needs.install_bytes, 1200000000 + SPACE_GAME_FILES);
    EXPECT_EQ(needs.cache_bytes, SPACE_BUILD_FILES + SPACE_COMPILER_UNPACKED + SPACE_COMPILER_ARCHIVE);

    space_check c = space_check_for(install, elsewhere, needs);
    EXPECT_FALSE(c.same_drive);
    EXPECT_FALSE(c.fits);
    EXPECT_GT(c.install_free, 0);
    EXPECT_TRUE(starts_with(c.text, "The install needs 1.26 GB on the drive of " + install + " (")) << c.text;
    EXPECT_NE(c.text.find(" is free). Free some space or choose a folder on another drive."), std::string::npos)
        << c.text;
    EXPECT_EQ(c.text.find("build cache"), std::string::npos) << "the cache's drive has room: " << c.text;

    c = space_check_for(install, path_join(disk.root, "cache"), needs);
    EXPECT_TRUE(c.same_drive);
    EXPECT_FALSE(c.fits);
    EXPECT_NE(c.text.find("(the game 1.26 GB and the build cache 436 MB)"), std::string::npos) << c.text;

    // What fits says nothing.
    c = space_check_for(install, elsewhere, space_needs{1000, 1000});
    EXPECT_TRUE(c.fits);
    EXPECT_EQ(c.text, "");
}
