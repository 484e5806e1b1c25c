// The compiler archive's unpacking, with ZIP archives written by the test.
// This program carries its own copy of the compiler stage whose pinned digest
// is the test's choice (see pinned_digest.h), so that these archives pass the
// digest check: the top-folder rule, entry names that must never be written,
// folder entries, progress, a damaged entry and a file that is no ZIP.
#include <minizip/zip.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "grimtest.h"
#include "setup.h"
#include "sha256.h"
#include "toolchain.h"

#ifdef _WIN32
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
std::string g_pinned = std::string(64, '0');
}
const char* grimtest_pinned_sha256() { return g_pinned.c_str(); }

namespace {

std::filesystem::path fsp(const std::string& p) {
    return std::filesystem::path(reinterpret_cast<const char8_t*>(p.c_str()));
}
std::string join(const std::string& a, const std::string& b) { return path_join(a, b); }
void put_file(const std::string& path, const std::string& text) {
    mkdir_p(path_dir(path));
    ASSERT_EQ(write_all(path, text), 0) << path;
}
std::string file_text(const std::string& path) { return read_all(path).value_or("<missing>"); }

struct zentry {
    std::string name;
    std::string data;
    bool dir = false;
    bool stored = false;  // no compression: the data lie in the file as they are
};

void write_zip(const std::string& path, const std::vector<zentry>& entries) {
    zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_TRUE(z) << path;
    for (const zentry& e : entries) {
        zip_fileinfo zi{};
        zi.external_fa = e.dir ? ((040755u << 16) | 0x10u) : (0100755u << 16);
        ASSERT_EQ(zipOpenNewFileInZip64(z, e.name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr,
                                        e.stored || e.dir ? 0 : Z_DEFLATED, e.stored ? 0 : Z_DEFAULT_COMPRESSION, 0),
                  ZIP_OK)
            << e.name;
        if (!e.data.empty()) {
            ASSERT_EQ(zipWriteInFileInZip(z, e.data.data(), unsigned(e.data.size())), ZIP_OK);
        }
        ASSERT_EQ(zipCloseFileInZip(z), ZIP_OK);
    }
    ASSERT_EQ(zipClose(z, nullptr), ZIP_OK);
}

using grimtest::lit;
using grimtest::stdout_to_stderr;

// Every file and folder below root, as relative paths with "/".
std::set<std::string> tree(const std::string& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(fsp(root), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::string rel =
            reinterpret_cast<const char*>(std::filesystem::relative(it->path(), fsp(root)).generic_u8string().c_str());
        out.insert(it->is_directory() ? rel + "/" : rel);
    }
    return out;
}

const std::string kClangEntry = "llvm-mingw-x64/bin/x86_64-w64-mingw32-clang.exe";

class Unpack : public ::testing::Test {
protected:
    std::string dir, cache, cached, zip, log;

    // Named after the test, not the process: a death test may run the case
    // again in a new process, which must use the same files.
    void SetUp() override {
        dir = join(grimtest::host_path(GRIM_TEST_TMP_DIR),
                   std::string("unpack-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::error_code ec;
        std::filesystem::remove_all(fsp(dir), ec);
        mkdir_p(dir);
        cache = join(dir, "cache");
        cached = join(join(cache, "toolchain"), TOOLCHAIN_ID);
        zip = join(dir, "compiler.zip");
        log = join(dir, "setup.log");
        G.cache_dir = cache;
        G.toolchain_arg = zip;
        G.toolchain_url.reset();
        G.toolchain_dir.clear();
        G.start_time = now_s();
        open_log(log);
    }
    void TearDown() override {
        close_log();
        G.toolchain_arg.reset();
    }
    // Writes the archive and pins its digest.
    void archive(const std::vector<zentry>& entries) {
        write_zip(zip, entries);
        char hex[65];
        ASSERT_EQ(sha256_file(zip, hex), 0);
        g_pinned = hex;
    }
};

TEST_F(Unpack, TheTopFolderIsRemovedOnlyWhereItIsExactlyThere) {
    archive({
        {"llvm-mingw-x64/", "", true},
        {"llvm-mingw-x64/bin/", "", true},
        {kClangEntry, "clang"},
        {"llvm-mingw-x64/include/sub/deep.h", "deep"},  // no folder entries for its parents
        {"llvm-mingw-x64/share/empty/", "", true},
        {"LLVM-MINGW-X64/case.txt", "case"},
        {"llvm-mingw-x64-extra/near.txt", "near"},
        {"other/readme.txt", "readme"},
        {"top.txt", "top"},
    });
    // Left over from an interrupted run: an unpack folder, and a compiler
    // folder without its marker.
    put_file(join(cached + ".tmp", "junk.txt"), "junk");
    put_file(join(cached, "stale.txt"), "stale");
    setup_toolchain();

    EXPECT_EQ(G.toolchain_dir, cached);
    EXPECT_EQ(G.toolchain_id, TOOLCHAIN_ID);
    const std::set<std::string> want = {
        ".grimhollow-toolchain",
        "bin/",
        "bin/x86_64-w64-mingw32-clang.exe",
        "include/",
        "include/sub/",
        "include/sub/deep.h",
        "share/",
        "share/empty/",
        "LLVM-MINGW-X64/",
        "LLVM-MINGW-X64/case.txt",
        "llvm-mingw-x64-extra/",
        "llvm-mingw-x64-extra/near.txt",
        "other/",
        "other/readme.txt",
        "top.txt",
    };
    EXPECT_EQ(tree(cached), want);
    EXPECT_EQ(file_text(join(join(cached, "bin"), "x86_64-w64-mingw32-clang.exe")), "clang");
    EXPECT_EQ(file_text(join(join(join(cached, "include"), "sub"), "deep.h")), "deep");
    EXPECT_EQ(file_text(join(cached, ".grimhollow-toolchain")), std::string(TOOLCHAIN_ID) + "\n");
    EXPECT_FALSE(path_exists(cached + ".tmp"));
    // An archive given on the command line stays where it is.
    EXPECT_TRUE(path_exists(zip));
#ifndef _WIN32
    // Programs packed with their executable bit keep it.
    struct stat st {};
    ASSERT_EQ(stat(join(join(cached, "bin"), "x86_64-w64-mingw32-clang.exe").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
#endif
}

TEST_F(Unpack, EntryNamesThatCouldLeaveTheFolderAreNeverWritten) {
    // Absolute names point into this test's folder, so a fault cannot write
    // anywhere else.
    std::string abs = join(dir, "abs.txt");
    for (char& c : abs)
        if (c == '\\') c = '/';
    archive({
        {kClangEntry, "clang"},
        {"llvm-mingw-x64/../up1.txt", "x"},
        {"../up2.txt", "x"},
        {"llvm-mingw-x64/bin/../../up3.txt", "x"},
        {"llvm-mingw-x64/bin\\..\\..\\up4.txt", "x"},
        {"llvm-mingw-x64/..", "x"},
        {"llvm-mingw-x64/..name.txt", "x"},
        {abs, "x"},
        {"llvm-mingw-x64/" + abs, "x"},
        {"llvm-mingw-x64//lead.txt", "x"},
        {"\\back.txt", "x"},
        {"llvm-mingw-x64/\\back2.txt", "x"},
        {"C:drive.txt", "x"},
        {"llvm-mingw-x64/c:/drive2.txt", "x"},
        {"llvm-mingw-x64/bin/ok.txt", "ok"},
    });
    setup_toolchain();
    EXPECT_EQ(tree(cached), (std::set<std::string>{".grimhollow-toolchain", "bin/", "bin/ok.txt",
                                                   "bin/x86_64-w64-mingw32-clang.exe"}));
    // Nothing beside the cache and the archive anywhere in the test's folder.
    for (const std::string& p : tree(dir))
        EXPECT_TRUE(p == "compiler.zip" || p == "setup.log" || p.rfind("cache/", 0) == 0) << p;
    EXPECT_EQ(tree(join(cache, "toolchain")).count("up1.txt"), 0u);
    EXPECT_FALSE(path_exists(abs));
}

TEST_F(Unpack, ProgressIsReportedEvery200Entries) {
    std::vector<zentry> entries = {{"llvm-mingw-x64/", "", true}};  // entry 0: nothing to unpack, no report
    for (int i = 1; i <= 400; i++) entries.push_back({"llvm-mingw-x64/f/" + std::to_string(i), "x"});
    archive(entries);
    setup_toolchain();
    EXPECT_EQ(tree(join(cached, "f")).size(), 400u);
    const std::string l = file_text(log);
    EXPECT_EQ(l.find("Unpacking the compiler (0 of"), std::string::npos) << l;
    EXPECT_NE(l.find("progress 0.295 Unpacking the compiler (200 of 401 files)"), std::string::npos) << l;
    EXPECT_NE(l.find("progress 0.320 Unpacking the compiler (400 of 401 files)"), std::string::npos) << l;
    EXPECT_EQ(l.find("of 401 files)", l.find("(400 of 401") + 20), std::string::npos) << "three reports at most";
    EXPECT_NE(l.find("progress 0.270 Checking the compiler download"), std::string::npos) << l;
}

TEST_F(Unpack, ADamagedEntryStopsTheUnpackingAndNothingIsPutInPlace) {
    const std::string data(3000, 'c');
    write_zip(zip, {{"llvm-mingw-x64/bin/", "", true}, {kClangEntry, data, false, true}, {"llvm-mingw-x64/z", "z"}});
    // Change one byte of the stored entry's data: its CRC no longer matches.
    std::string bytes = file_text(zip);
    size_t at = bytes.find(data);
    ASSERT_NE(at, std::string::npos);
    bytes[at + 100] = 'X';
    put_file(zip, bytes);
    char hex[65];
    ASSERT_EQ(sha256_file(zip, hex), 0);
    g_pinned = hex;
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            setup_toolchain();
        },
        ::testing::ExitedWithCode(1), lit("error: cannot unpack " + kClangEntry));
    EXPECT_FALSE(path_exists(cached));
    EXPECT_FALSE(path_exists(join(cached + ".tmp", "z")));
    EXPECT_TRUE(path_exists(zip));
}

TEST_F(Unpack, AFileThatIsNoZipIsRefused) {
    put_file(zip, "this is not a zip archive, though its digest is the pinned one");
    char hex[65];
    ASSERT_EQ(sha256_file(zip, hex), 0);
    g_pinned = hex;
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            setup_toolchain();
        },
        ::testing::ExitedWithCode(1), lit("error: " + path_abs(zip) + " is not a readable zip file"));
    EXPECT_FALSE(path_exists(cached));
    EXPECT_TRUE(path_exists(zip));
}

}  // namespace
