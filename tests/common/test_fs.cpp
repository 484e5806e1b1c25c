// Paths and files on both backends: path composition, folder creation and
// removal (never through links), atomic replacement, whole-file reads.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <ctime>
#include <string>
#include <vector>

#include "fs.h"
#include "grimtest.h"
#include "retry_waits.h"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#include "text.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::string S(const char* p) {
    // Test paths are written with '/'; the backend's separator replaces it.
    std::string s(p);
    // With PATH_SEP a backslash, "a/b" comes out as "a\b"; where PATH_SEP is '/' the loop changes
    // nothing.
    for (char& c : s)
        if (c == '/') c = PATH_SEP;
    return s;
}

// ASSERT_EQ leaves only this function, not the test that called it, so after a failed write the
// test is marked failed but runs on.
void put(const std::string& path, std::string_view data) { ASSERT_EQ(write_all(path, data), 0) << path; }

// As in put, a failed assertion here ends the helper and not the calling test.
void set_read_only(const std::string& path) {
#ifdef _WIN32
    ASSERT_TRUE(SetFileAttributesW(u2w(path).c_str(), FILE_ATTRIBUTE_READONLY));
#else
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
#endif
}

#ifdef _WIN32
// A junction (mount point reparse point) from link to the folder target;
// 0, or the error code.
DWORD make_junction(const std::string& link, const std::string& target) {
    // The junction data is attached to an existing empty folder, so that is made first. When the
    // name is already taken this fails and leaves what is there alone.
    if (!CreateDirectoryW(u2w(link).c_str(), nullptr)) return GetLastError();
    std::wstring sub = L"\\??\\" + u2w(path_abs(target));
    std::wstring print = u2w(path_abs(target));
    // The fixed part is 16 bytes: the tag (4), two words (4) and four words (8). The names follow,
    // each with its terminator. For the target C:\a, print has 4 characters and sub 8, so the
    // buffer is 16 + (8 + 4 + 2) * 2 = 44 bytes. The vector starts zeroed, so the reserved word at
    // offset 6 needs no write.
    std::vector<unsigned char> buf(sizeof(DWORD) + 2 * sizeof(WORD) + 4 * sizeof(WORD) +
                                   (sub.size() + print.size() + 2) * sizeof(wchar_t));
    auto* p = buf.data();
    auto put16 = [&](size_t off, WORD v) { std::memcpy(p + off, &v, 2); };
    DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(p, &tag, 4);
    // The length leaves out the first 8 bytes (tag, this length, reserved word): 44 - 8 = 36 in
    // the example.
    put16(4, static_cast<WORD>(buf.size() - 8));  // data length
    put16(8, 0);                                   // substitute name offset
    // Name lengths are in bytes and exclude the terminator: 8 characters give 16.
    put16(10, static_cast<WORD>(sub.size() * 2));
    // Offsets count from byte 16, where the names begin. The display name comes after the first
    // name and its terminator: (8 + 1) * 2 = 18 in the example.
    put16(12, static_cast<WORD>((sub.size() + 1) * 2));  // print name offset
    put16(14, static_cast<WORD>(print.size() * 2));
    // One character more than the size is copied, so each name brings its terminator; the second
    // ends exactly at the buffer's end (34 + 10 = 44).
    std::memcpy(p + 16, sub.c_str(), (sub.size() + 1) * 2);
    std::memcpy(p + 16 + (sub.size() + 1) * 2, print.c_str(), (print.size() + 1) * 2);
    // A folder can be opened only with FILE_FLAG_BACKUP_SEMANTICS; the other flag opens the folder
    // itself and not what a reparse point leads to.
    HANDLE h = CreateFileW(u2w(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Read before the cleanup, because RemoveDirectoryW may replace the thread's last error.
        DWORD e = GetLastError();
        RemoveDirectoryW(u2w(link).c_str());
        return e;
    }
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0, &got,
                              nullptr);
    // Taken before CloseHandle for the same reason.
    DWORD e = ok ? 0 : GetLastError();
    CloseHandle(h);
    // The plain folder must go once the handle is closed, or the name would still be taken when
    // make_dir_link tries a symbolic link there.
    if (!ok) RemoveDirectoryW(u2w(link).c_str());
    return e;
}
#endif

// A link from `link` to the folder `target`: a symbolic link natively; on
// Windows a junction, else a directory symbolic link. Empty on success, else
// why it could not be made.
std::string make_dir_link(const std::string& link, const std::string& target) {
#ifdef _WIN32
    DWORD junction_err = make_junction(link, target);
    if (junction_err == 0 && path_is_link(link)) return {};
    // Some platforms report success without making the link: check it is there.
    if (CreateSymbolicLinkW(u2w(link).c_str(), u2w(target).c_str(),
                            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
        path_is_link(link))
        return {};
    return "this platform makes neither a junction (error " + std::to_string(junction_err) +
           ") nor a directory symbolic link";
#else
    // The target is stored as given: a relative one would be resolved from the link's folder, not
    // from the current folder.
    if (symlink(target.c_str(), link.c_str()) == 0) return {};
    return "symlink failed";
#endif
}

}  // namespace

TEST(Path, Join) {
    struct {
        const char *dir, *name, *want;
    } cases[] = {
        {"", "x", "x"},
        {"a\\", "b", "a\\b"},
        {"a/", "b", "a/b"},
        {"C:\\", "x.txt", "C:\\x.txt"},
    };
    // An empty folder adds nothing in front of the name, and a folder that already ends in either
    // kind of separator gets no second one, whichever backend runs.
    for (auto& c : cases) EXPECT_EQ(path_join(c.dir, c.name), c.want) << c.dir << " + " << c.name;
    EXPECT_EQ(path_join("a", "b"), std::string("a") + PATH_SEP + "b");
    // An empty name still gets the separator, so the result can serve as a prefix.
    EXPECT_EQ(path_join("a", ""), std::string("a") + PATH_SEP);
}

TEST(Path, DirAndBase) {
    struct {
        const char *path, *dir, *base;
    } cases[] = {
        {"file.txt", "", "file.txt"},          // bare name: no folder
        {"C:\\x", "C:", "x"},                  // file under a drive: drive and colon only
        {"\\x", "", "x"},                      // single leading backslash
        {"/x", "", "x"},
        {"a\\b/c", "a\\b", "c"},               // either separator, the last one counts
        {"a/b\\c", "a/b", "c"},
        {"dir\\", "dir", ""},
        {"", "", ""},
    };
    // The split is at the last separator, which belongs to neither half. As a result "/x" and "x"
    // give the same pair ("" and "x"), and a caller cannot tell them apart from these two results.
    for (auto& c : cases) {
        EXPECT_EQ(path_dir(c.path), c.dir) << c.path;
        EXPECT_EQ(path_base(c.path), c.base) << c.path;
    }
}

TEST(Path, AbsResolvesDotsAgainstCurrentFolder) {
    std::string here = path_abs(".");
    ASSERT_FALSE(here.empty());
    EXPECT_NE(here, ".");
    EXPECT_EQ(path_abs("x"), path_join(here, "x"));
    // "." drops out and ".." cancels "b", leaving a and c under the current folder.
    EXPECT_EQ(path_abs(S("a/./b/../c")), path_join(path_join(here, "a"), "c"));
    std::string root = grimtest::scratch_dir("abs");
    // Nothing creates p or q, so the dots have to cancel without those folders existing:
    // p/q/../../r leaves r.
    EXPECT_EQ(path_abs(root + S("/p/q/../../r")), path_join(root, "r"));
    EXPECT_EQ(path_abs(root), root);
    EXPECT_EQ(path_abs(""), "");  // resolution fails: unchanged
}

TEST(Path, ExeDirIsTheTestProgramsFolder) {
    std::string d = exe_dir();
    EXPECT_NE(d, ".");
    EXPECT_EQ(path_is_dir(d), 1);
    std::vector<dir_entry> es;
    ASSERT_EQ(list_dir(d, es), 0);
    bool found = false;
    // The test depends on the program's file name: a renamed test binary has to be added here.
    for (auto& e : es) found |= e.name == "test_common" || e.name == "test_common.exe";
    EXPECT_TRUE(found) << d;
}

TEST(Mkdir, CreatesNestedFoldersAndToleratesExisting) {
    std::string root = grimtest::scratch_dir("mkdir");
    std::string deep = root + S("/a/b/c");
    EXPECT_EQ(mkdir_p(deep), 0);
    EXPECT_EQ(path_is_dir(root + S("/a")), 1);
    EXPECT_EQ(path_is_dir(root + S("/a/b")), 1);
    EXPECT_EQ(path_is_dir(deep), 1);
    EXPECT_EQ(mkdir_p(deep), 0);                 // already there
    EXPECT_EQ(mkdir_p(deep + PATH_SEP), 0);      // trailing separator
    // path_dir gives "" for a bare file name, so making the parent folder of such a name has to
    // count as success.
    EXPECT_EQ(mkdir_p(""), 0);
}

TEST(Mkdir, FileInTheWayIsAFailure) {
    std::string root = grimtest::scratch_dir("mkdirfile");
    std::string f = path_join(root, "f");
    put(f, "x");
    // An existing folder is accepted, but an existing file of that name is not, either as the last
    // part or, below, as a parent. The file has to come through both attempts unchanged.
    EXPECT_EQ(mkdir_p(f), -1);
    EXPECT_EQ(mkdir_p(path_join(f, "sub")), -1);
    EXPECT_EQ(read_all(f).value_or(""), "x");
}

TEST(RmRf, MissingPathIsSuccess) {
    std::string root = grimtest::scratch_dir("rmmissing");
    EXPECT_EQ(rm_rf(path_join(root, "nothing")), 0);
}

TEST(RmRf, RemovesTreeWithReadOnlyFile) {
    std::string root = grimtest::scratch_dir("rmtree");
    std::string t = path_join(root, "t");
    ASSERT_EQ(mkdir_p(t + S("/sub/deeper")), 0);
    put(t + S("/a.txt"), "a");
    put(t + S("/sub/ro.bin"), "read only");
    // Windows refuses to delete a file with the read-only attribute, so rm_rf has to deal with the
    // attribute, here one level down in the tree.
    set_read_only(t + S("/sub/ro.bin"));
    put(t + S("/sub/deeper/z"), "");
    EXPECT_EQ(rm_rf(t), 0);
    EXPECT_EQ(path_exists(t), 0);
    // Removal stops at the path given; the parent folder stays.
    EXPECT_EQ(path_is_dir(root), 1);
}

TEST(RmRf, SingleReadOnlyFile) {
    std::string root = grimtest::scratch_dir("rmfile");
    std::string f = path_join(root, "f");
    put(f, "x");
    set_read_only(f);
    // The path is itself a file, so this takes the route without a folder walk and still has to
    // get past the read-only mark.
    EXPECT_EQ(rm_rf(f), 0);
    EXPECT_EQ(path_exists(f), 0);
}

TEST(RmRf, LinkToFolderRemovesOnlyTheLink) {
    std::string root = grimtest::scratch_dir("rmlink");
    std::string target = path_join(root, "target");
    ASSERT_EQ(mkdir_p(path_join(target, "inner")), 0);
    put(path_join(target, "keep1"), "1");
    put(target + S("/inner/keep2"), "2");
    std::string link = path_join(root, "link");
    std::string why = make_dir_link(link, target);
    if (!why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(path_is_link(link), 1);
    // path_is_dir follows the link while path_is_link looks at the link itself, so both are 1.
    // Removal code that asked only path_is_dir would walk into the target and delete its files.
    EXPECT_EQ(path_is_dir(link), 1);
    EXPECT_EQ(path_exists(path_join(link, "keep1")), 1);

    // The link itself.
    EXPECT_EQ(rm_rf(link), 0);
    EXPECT_EQ(path_exists(link), 0);
    EXPECT_EQ(path_exists(path_join(target, "keep1")), 1);
    EXPECT_EQ(path_exists(target + S("/inner/keep2")), 1);

    // A link inside a folder being removed.
    std::string outer = path_join(root, "outer");
    ASSERT_EQ(mkdir_p(outer), 0);
    put(path_join(outer, "own"), "o");
    // An assertion and not a skip: a link of this kind was already made in the same scratch folder
    // above.
    ASSERT_EQ(make_dir_link(path_join(outer, "link"), target), "");
    // Here the link is met during the walk and not as the starting path, which is a separate
    // chance to follow it by mistake.
    EXPECT_EQ(rm_rf(outer), 0);
    EXPECT_EQ(path_exists(outer), 0);
    EXPECT_EQ(path_exists(path_join(target, "keep1")), 1);
    EXPECT_EQ(path_exists(target + S("/inner/keep2")), 1);
}

TEST(MoveReplace, ReplacesTarget) {
    std::string root = grimtest::scratch_dir("move");
    std::string a = path_join(root, "a"), b = path_join(root, "b");
    put(a, "new");
    put(b, "old");
    EXPECT_EQ(move_replace(a, b, 0), 0);  // retry count 0: the one attempt succeeds
    EXPECT_EQ(path_exists(a), 0);
    EXPECT_EQ(read_all(b).value_or(""), "new");
}

TEST(MoveReplace, NegativeRetryCountMakesNoAttempt) {
    std::string root = grimtest::scratch_dir("moveneg");
    std::string a = path_join(root, "a"), b = path_join(root, "b");
    put(a, "new");
    // The number counts retries after the first attempt, so 0 means one attempt and -1 means none.
    // The call then reports failure with the source still in place and no target created.
    EXPECT_EQ(move_replace(a, b, -1), -1);
    EXPECT_EQ(path_exists(a), 1);
    EXPECT_EQ(path_exists(b), 0);
}

TEST(MoveReplace, OtherErrorsAreNotRetried) {
    std::string root = grimtest::scratch_dir("movemiss");
    grimtest::retry_waits waits;
    // Missing source: final at once, even with 20 retries.
    EXPECT_EQ(move_replace(path_join(root, "missing"), path_join(root, "b"), 20), -1);
    EXPECT_EQ(waits.count(), 0u);
}

TEST(WriteAtomic, ReplacesAndLeavesNoTemporary) {
    std::string root = grimtest::scratch_dir("atomic");
    std::string f = path_join(root, "build.json");
    // Longer than the new text on purpose: writing over it without truncation would leave a tail
    // that the comparison catches.
    put(f, "old contents that are longer");
    EXPECT_EQ(write_atomic(f, std::string_view("new")), 0);
    EXPECT_EQ(read_all(f).value_or(""), "new");
    // If the temporary's naming changes, this name has to change with it, or the check passes
    // without looking at the right file.
    EXPECT_EQ(path_exists(f + ".tmp"), 0);
}

TEST(WriteAtomic, MissingFolderFailsWithoutTemporary) {
    std::string root = grimtest::scratch_dir("atomicmiss");
    std::string f = root + S("/no/such/file.txt");
    // write_atomic does not create missing folders; the caller has to do that first.
    EXPECT_EQ(write_atomic(f, std::string_view("x")), -1);
    EXPECT_EQ(path_exists(f + ".tmp"), 0);
    EXPECT_EQ(path_exists(f), 0);
}

// A bare name is written in the current folder, whose entry is then flushed.
TEST(WriteAtomic, BareNameInTheCurrentFolder) {
    std::string root = grimtest::scratch_dir("atomicbare");
    std::error_code ec;
    const auto before = std::filesystem::current_path();
    // The char8_t view makes the path constructor read the bytes as UTF-8; plain char would be
    // taken in the native narrow encoding, which on Windows need not be UTF-8.
    std::filesystem::current_path(std::filesystem::path(reinterpret_cast<const char8_t*>(root.c_str())), ec);
    ASSERT_FALSE(ec) << ec.message();
    int rc = write_atomic("bare.json", std::string_view("{}"));
    // The current folder belongs to the whole process, so it is put back before any check; rc
    // carries the result across.
    std::filesystem::current_path(before, ec);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_all(path_join(root, "bare.json")).value_or(""), "{}");
}

// The durable forms give the plain forms' results (the flushes themselves
// show only at the system boundary: tests/trace) and fail without touching
// the target.
TEST(DurableWrites, MoveAndCopyReplaceTargetsAndFailCleanly) {
    std::string root = grimtest::scratch_dir("durable");
    std::string a = path_join(root, "a"), b = path_join(root, "b"), c = path_join(root, "c");
    put(a, "new");
    put(b, "old and longer");
    put(c, "old copy");
    EXPECT_EQ(move_durable(a, b, 0), 0);
    EXPECT_EQ(path_exists(a), 0);
    EXPECT_EQ(read_all(b).value_or(""), "new");
    EXPECT_EQ(copy_file_durable(b, c), 0);
    EXPECT_EQ(read_all(c).value_or(""), "new");
    EXPECT_EQ(read_all(b).value_or(""), "new");

    grimtest::retry_waits waits;
    EXPECT_EQ(move_durable(path_join(root, "missing"), b, 20), -1);  // final at once, no retries
    EXPECT_EQ(copy_file_durable(path_join(root, "missing"), c), -1);
    EXPECT_EQ(waits.count(), 0u);
    EXPECT_EQ(read_all(b).value_or(""), "new");
    EXPECT_EQ(read_all(c).value_or(""), "new");
    EXPECT_EQ(copy_file_durable(b, root + S("/no/such/c")), -1);
}

// Finds the file in its folder's listing. A name that is not listed also gives false, so a true
// result shows both that the file exists and that it is read-only.
bool is_read_only(const std::string& path) {
    std::vector<dir_entry> list;
    list_dir(path_dir(path), list);
    for (const dir_entry& e : list)
        if (e.name == path_base(path)) return e.read_only;
    return false;
}

// A read-only file is flushed, copied and moved durably like any other on
// both backends (the Windows copy keeps the attribute), and stays read-only.
TEST(DurableWrites, ReadOnlyFilesAreFlushedCopiedAndMoved) {
    std::string root = grimtest::scratch_dir("durable-ro");
    std::string ro = path_join(root, "ro"), copy = path_join(root, "copy"), moved = path_join(root, "moved");
    put(ro, "read only");
    set_read_only(ro);
    // The rows depend on their order: the second creates the copy that the third moves away. The
    // first names ro as both source and target, so the shared checks look at the flushed file
    // itself.
    struct row {
        const char* what;
        // One pointer type serves all rows; lambdas without captures adapt path_sync, which takes
        // one path, and move_durable, which also takes a retry count.
        int (*op)(const std::string&, const std::string&);
        std::string from, to;
    } rows[] = {
        {"path_sync", [](const std::string& p, const std::string&) { return path_sync(p); }, ro, ro},
        {"copy_file_durable", copy_file_durable, ro, copy},
        {"move_durable", [](const std::string& a, const std::string& b) { return move_durable(a, b, 0); }, copy, moved},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.op(r.from, r.to), 0);
        EXPECT_EQ(read_all(r.to).value_or(""), "read only");
        EXPECT_TRUE(is_read_only(r.to));
    }
    EXPECT_EQ(path_exists(copy), 0);
}

int failing_folder_sync(const std::string&) { return -1; }
// At file scope so that collect_warning, handed over as a bare function, can reach it. The test
// that uses it clears it first.
std::vector<std::string> g_warnings;
// The text is stored as a std::string, so it need not outlive the call.
void collect_warning(const char* text) { g_warnings.push_back(text); }

// A folder flush that fails after the move or copy is done: the operation
// counts as done, the file is in place, and one warning names the folder.
TEST(DurableWrites, AFailedFolderFlushAfterTheMoveIsAWarning) {
    std::string root = grimtest::scratch_dir("durable-folder");
    std::string a = path_join(root, "a"), b = path_join(root, "b"), c = path_join(root, "c");
    put(a, "moved");
    fs_folder_sync = failing_folder_sync;
    fs_set_warning_sink(collect_warning);
    g_warnings.clear();
    // The three initializers run from left to right. The copy needs the b that the move has just
    // made, and the warnings are matched to b, c and w in this order below.
    const int moved = move_durable(a, b, 0), copied = copy_file_durable(b, c),
              written = write_atomic(path_join(root, "w"), std::string_view("written"));
    // Both hooks are put back before the first check, and nothing that can leave the test stands
    // between setting and restoring them.
    fs_folder_sync = path_sync;
    fs_set_warning_sink(nullptr);
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(copied, 0);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(read_all(b).value_or(""), "moved");
    EXPECT_EQ(read_all(c).value_or(""), "moved");
    EXPECT_EQ(read_all(path_join(root, "w")).value_or(""), "written");
    // Asserted, since the loop reads entries 0 to 2.
    ASSERT_EQ(g_warnings.size(), 3u);
    for (const char* name : {"b", "c", "w"}) {
        // Picks the warning by the name's first letter: b is entry 0, c entry 1 and w entry 2, the
        // order of the operations.
        const std::string& w = g_warnings[name[0] == 'b' ? 0 : name[0] == 'c' ? 1 : 2];
        EXPECT_EQ(w, "the folder " + root + " could not be flushed to the device (" + name + " is in place)");
    }
}

TEST(DurableWrites, SyncOfStreamsFilesAndFolders) {
    std::string root = grimtest::scratch_dir("sync");
    std::string f = path_join(root, "f");
    unique_file out(ufopen(f, "wb"));
    ASSERT_TRUE(out);
    // So short a text normally stays in the stream's buffer, so reading it back through a second
    // handle below shows whether file_sync pushed it out.
    ASSERT_GE(fputs("still buffered", out.get()), 0);
    EXPECT_EQ(file_sync(out.get()), 0);
    EXPECT_EQ(read_all(f).value_or(""), "still buffered");  // the stream's buffer went out first
    // Closed first, so that path_sync works from the path alone with no stream still open for
    // writing.
    out.reset();
    EXPECT_EQ(path_sync(f), 0);
    EXPECT_EQ(path_sync(root), 0);
    EXPECT_EQ(path_sync(path_join(root, "missing")), -1);
}

TEST(ReadWriteAll, EmptyFileAndBinaryContents) {
    std::string root = grimtest::scratch_dir("readall");
    std::string e = path_join(root, "empty");
    put(e, "");
    auto r = read_all(e);
    // An empty file gives an empty value, not an absent one; absence is kept for failures such as
    // the missing file below.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 0u);
    EXPECT_EQ(r->c_str()[0], 0);

    // The length is given because the text holds a zero byte, where the one-argument constructor
    // would stop after "a".
    std::string bin("a\0b\r\n\xff", 6);
    std::string f = path_join(root, "bin");
    put(f, bin);
    EXPECT_EQ(read_all(f), bin);  // binary mode: no line-end translation
    // Confirms the writing side as well: text mode on Windows would turn "\n" into "\r\n" and make
    // the file 7 bytes long.
    EXPECT_EQ(file_size_u(f), 6);

    EXPECT_FALSE(read_all(path_join(root, "missing")).has_value());
    EXPECT_FALSE(read_all(root).has_value());  // a folder is not a file
    EXPECT_EQ(write_all(root + S("/no/such/f"), "x"), -1);
}

TEST(ReadBuffer, StartsOnA64ByteLineWhateverItsSize) {
    // The heap's own blocks start 16 bytes into a line, which some
    // processors' file-cache copies are several times slower into.
    for (size_t n : {size_t(0), size_t(1), size_t(2352), size_t(1) << 20, size_t(19) << 20}) {
        // Size 0 is among the cases, so even an empty request must give a real, aligned block and
        // not null. The largest is 19 MiB.
        read_buffer b = read_buffer_alloc(n);
        ASSERT_TRUE(b) << n;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.get()) % 64, 0u) << n;
    }
}

TEST(FileInfo, SizeAndTimeQueries) {
    std::string root = grimtest::scratch_dir("info");
    std::string f = path_join(root, "f");
    put(f, "12345");
    EXPECT_EQ(file_size_u(f), 5);
    EXPECT_EQ(file_size_u(path_join(root, "missing")), -1);
    EXPECT_EQ(file_mtime_u(path_join(root, "missing")), -1);
    // Windows file time: 100 ns units since 1601.
    int64_t now_ft = static_cast<int64_t>(time(nullptr)) * 10000000LL + 116444736000000000LL;
    int64_t mt = file_mtime_u(f);
    // One hour is 36,000,000,000 units of 100 ns. That leaves room for clocks that differ a
    // little, while a wrong epoch or unit would miss by far more.
    EXPECT_LT(std::llabs(mt - now_ft), 3600LL * 10000000LL) << mt << " vs " << now_ft;
    EXPECT_GE(file_mtime_u(root), 0);  // folders too
    // What size a folder reports depends on the platform, so only the failure value -1 is ruled
    // out.
    EXPECT_GE(file_size_u(root), 0);
}

TEST(FileInfo, SixtyFourBitSeekAndSize) {
    // A sparse file past 4 GiB: the high half of the size and 64-bit offsets.
    std::string root = grimtest::scratch_dir("big");
    std::string f = path_join(root, "sparse");
    // 5 << 30 is 5,368,709,120, above the 32-bit limit of 4,294,967,296. Cut to 32 bits it would
    // become 1,073,741,824, which the checks below would catch.
    const int64_t off = 5LL << 30;
    {
        // The block closes the file at its end, so the byte has left the buffer before the size is
        // asked for.
        unique_file fp(ufopen(f, "wb"));
        ASSERT_TRUE(fp);
        ASSERT_EQ(file_seek(fp.get(), off, SEEK_SET), 0);
        EXPECT_EQ(file_tell(fp.get()), off);
        // A single byte written at the offset makes the file off + 1 bytes long.
        ASSERT_EQ(fputc('z', fp.get()), 'z');
    }
    EXPECT_EQ(file_size_u(f), off + 1);
    unique_file fp(ufopen(f, "rb"));
    ASSERT_TRUE(fp);
    // One back from the end is (off + 1) - 1 = off, the place of the 'z'.
    ASSERT_EQ(file_seek(fp.get(), -1, SEEK_END), 0);
    EXPECT_EQ(file_tell(fp.get()), off);
    EXPECT_EQ(fgetc(fp.get()), 'z');
    // Closed before the deletion, since Windows normally refuses to delete a file that is open.
    fp.reset();
    delete_u(f);
    EXPECT_EQ(path_exists(f), 0);
}

TEST(FileCopy, OverwritesTarget) {
    std::string root = grimtest::scratch_dir("copy");
    std::string a = path_join(root, "a"), b = path_join(root, "b");
    put(a, "source data");
    put(b, "old target contents, longer");
    EXPECT_EQ(copy_file_u(a, b), 0);
    EXPECT_EQ(read_all(b).value_or(""), "source data");
    EXPECT_EQ(read_all(a).value_or(""), "source data");
    grimtest::retry_waits waits;
    EXPECT_EQ(copy_file_u(path_join(root, "missing"), b), -1);  // not retried
    EXPECT_EQ(waits.count(), 0u);
}

TEST(ListDir, EntriesAndAttributes) {
    std::string root = grimtest::scratch_dir("list");
    put(path_join(root, "file"), "abc");
    put(path_join(root, "ro"), "");
    set_read_only(path_join(root, "ro"));
    ASSERT_EQ(mkdir_p(path_join(root, "sub")), 0);
    std::vector<dir_entry> es;
    ASSERT_EQ(list_dir(root, es), 0);
    // Exactly the three made above: the "." and ".." entries that the system reports must not
    // appear.
    ASSERT_EQ(es.size(), 3u);
    for (auto& e : es) {
        EXPECT_FALSE(e.is_link) << e.name;
        if (e.name == "file") {
            EXPECT_FALSE(e.is_dir);
            EXPECT_FALSE(e.read_only);
            EXPECT_EQ(e.size, 3);
        } else if (e.name == "ro") {
            EXPECT_TRUE(e.read_only);
        } else {
            EXPECT_EQ(e.name, "sub");
            EXPECT_TRUE(e.is_dir);
        }
    }
    std::vector<dir_entry> none;
    EXPECT_EQ(list_dir(path_join(root, "missing"), none), -1);
    rm_rf(root);
}

TEST(ListDir, LinkIsListedAsLinkNotFollowed) {
    std::string root = grimtest::scratch_dir("listlink");
    std::string target = path_join(root, "target");
    ASSERT_EQ(mkdir_p(target), 0);
    std::string why = make_dir_link(path_join(root, "link"), target);
    if (!why.empty()) GTEST_SKIP() << why;
    std::vector<dir_entry> es;
    ASSERT_EQ(list_dir(root, es), 0);
    ASSERT_EQ(es.size(), 2u);
    for (auto& e : es) {
        // A link to a folder has is_dir set as well as is_link, so code that walks a tree has to
        // test is_link before it descends.
        EXPECT_TRUE(e.is_dir) << e.name;
        EXPECT_EQ(e.is_link, e.name == "link") << e.name;
    }
}

TEST(Env, GetAndNonEmpty) {
#ifdef _WIN32
    _wputenv(L"GRIM_H1_TEST=caf\u00e9");
#else
    setenv("GRIM_H1_TEST", "caf\xC3\xA9", 1);
    setenv("GRIM_H1_EMPTY", "", 1);
    // Set but empty differs from unset for env_get, while env_nonempty treats both as absent. This
    // is checked only here because the Windows runtime removes a variable that is given an empty
    // value.
    EXPECT_EQ(env_get("GRIM_H1_EMPTY"), std::string());
    EXPECT_FALSE(env_nonempty("GRIM_H1_EMPTY").has_value());
#endif
    EXPECT_EQ(env_get("GRIM_H1_TEST"), std::string("caf\xC3\xA9"));  // UTF-8 on both
    EXPECT_EQ(env_nonempty("GRIM_H1_TEST"), std::string("caf\xC3\xA9"));
    EXPECT_FALSE(env_get("GRIM_H1_SURELY_UNSET").has_value());
    EXPECT_FALSE(env_nonempty("GRIM_H1_SURELY_UNSET").has_value());
}

TEST(Clock, MonotonicSecondsAndProcessors) {
    double t0 = now_s();
    sleep_ms(30);
    double dt = now_s() - t0;
    // Slightly under the 30 ms asked for, to allow for coarse timers.
    EXPECT_GE(dt, 0.025);
    // Wide enough for a busy machine, yet a clock that counted milliseconds would give about 30
    // and fail.
    EXPECT_LT(dt, 5.0);
    EXPECT_GE(cpu_count(), 1);
}
