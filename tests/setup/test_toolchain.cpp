// The compiler stage, mostly as runs of the real program: each run checks the
// synthetic disc, provides the compiler, and then stops at the translation
// because the test release carries no Python ("the bundled Python is
// missing"), which is the sign that the compiler stage passed. Downloads come
// from a loopback HTTP server inside this test. The pinned archive is the
// demo compiler archive that the build packs; the cases that need it are
// skipped when a release digest is pinned instead.
#include <minizip/zip.h>

#include <cstring>

#include "loopback_http.h"
#include "setup.h"
#include "setup_run.h"
#include "sha256.h"
#include "toolchain.h"

using namespace setuptest;

namespace {

std::string img(const std::string& rel) { return grimtest::fixture("images/" + rel); }

std::string demo_zip() { return grimtest::host_path(GRIM_DEMO_COMPILER_ZIP); }
std::string demo_bin() { return grimtest::host_path(GRIM_DEMO_COMPILER_BIN); }

// The demo archive is the pinned one (no release digest is set).
bool demo_is_pinned() { return ascii_ieq(sha_of(demo_zip()), toolchain_pinned_sha256()); }

#define NEED_PINNED_DEMO_ARCHIVE() \
    if (!demo_is_pinned()) GTEST_SKIP() << "the pinned digest is not the demo compiler archive's"

// A small archive of a compiler layout that is not the pinned archive.
void write_other_zip(const std::string& path) {
    zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_TRUE(z) << path;
    for (const char* name : {"llvm-mingw-x64/bin/x86_64-w64-mingw32-clang.exe", "llvm-mingw-x64/README"}) {
        zip_fileinfo zi{};
        ASSERT_EQ(zipOpenNewFileInZip(z, name, &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(z, name, unsigned(strlen(name))), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(z), ZIP_OK);
    }
    ASSERT_EQ(zipClose(z, nullptr), ZIP_OK);
}

// Runs the program with both output streams appended to a file rather than a
// pipe. Under Wine the first download of a prefix starts Wine's own helper
// processes from the downloading program, and they keep its standard handles
// open: a pipe would then never reach its end.
run_result run_to_file(const std::string& exe, const std::vector<std::string>& args, const std::string& out_file) {
    strbuf cmd;
    arg_add(&cmd, exe.c_str());
    for (const std::string& a : args) arg_add(&cmd, a.c_str());
    std::string block;
    for (const char* name : {"LOCALAPPDATA=", "HEARTHDOCK_DATA=", "USERPROFILE=", "USERNAME="})
        block += std::string(name) + '\0';
    block += '\0';
    delete_u(out_file);
    run_result r;
    child_proc p;
    if (child_start(&p, cmd.c_str(), nullptr, block.c_str(), nullptr, CHILD_ENV_KEEP, out_file.c_str(), 0) != 0) {
        ADD_FAILURE() << "cannot start " << exe;
        return r;
    }
    if (child_wait(&p, 120000, &r.code) == 1) {
        child_kill(&p);
        ADD_FAILURE() << "setup did not end";
    }
    child_close(&p);
    r.out = file_text(out_file);
    return r;
}

// A release folder, a game folder and a cache; runs stop at the translation.
struct release {
    std::string dir, exe, out, cache, tc, cached, default_zip;
    explicit release(const std::string& tag) {
        dir = grimtest::scratch_dir(tag);
        exe = make_release(join(dir, "release"), release_manifest());
        out = join(dir, "game");
        cache = join(dir, "cache");
        tc = join(cache, "toolchain");
        cached = join(tc, TOOLCHAIN_ID);
        default_zip = join(tc, std::string(TOOLCHAIN_ID) + ".zip");
    }
    run_result run(std::vector<std::string> extra) const {
        std::vector<std::string> args = {"--disc",  img("gdi/duskmire.gdi"),
                                         "--out",   out,
                                         "--cache", cache,
                                         "--keep-cache", "--disc-in-place"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_to_file(exe, args, join(dir, "output.txt"));
    }
    std::string log() const { return file_text(join(join(out, "logs"), "setup.log")); }
    // The run got past the compiler stage.
    void expect_past_compiler(const run_result& r) const {
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_EQ(last_line(r.out).rfind("error: the bundled Python is missing (", 0), 0u) << r.out;
    }
    // A compiler folder as an unpacked archive leaves it.
    void expect_unpacked() const {
        EXPECT_EQ(file_text(join(join(cached, "bin"), "x86_64-w64-mingw32-clang.exe")),
                  file_text(join(demo_bin(), "x86_64-w64-mingw32-clang.exe")));
        EXPECT_TRUE(path_exists(join(join(cached, "bin"), "x86_64-w64-mingw32-windres.exe")));
        EXPECT_EQ(file_text(join(cached, ".grimhollow-toolchain")), std::string(TOOLCHAIN_ID) + "\n");
        EXPECT_FALSE(path_exists(cached + ".tmp"));
        EXPECT_FALSE(path_exists(join(cached, "llvm-mingw-x64"))) << "the top folder is removed";
    }
};

// A folder that looks like a compiler: bin/x86_64-w64-mingw32-clang.exe and
// optionally a marker.
void fake_compiler(const std::string& dir, const std::optional<std::string>& marker) {
    mkdir_p(join(dir, "bin"));
    put_file(join(join(dir, "bin"), "x86_64-w64-mingw32-clang.exe"), "clang");
    if (marker) put_file(join(dir, ".grimhollow-toolchain"), *marker);
}

TEST(Toolchain, TheCachedCompilerIsReusedAndOneWithoutItsMarkerIsFetchedAgain) {
    NEED_PINNED_DEMO_ARCHIVE();
    const release e("tc-cached");
    loopback_http server({{"/tc.zip", {200, file_text(demo_zip())}}});
    ASSERT_TRUE(server.ok());
    const std::vector<std::string> url = {"--toolchain-url", server.url("/tc.zip")};

    // A complete cached compiler: no download, no digest check.
    fake_compiler(e.cached, std::string(TOOLCHAIN_ID) + "\n");
    run_result r = e.run(url);
    e.expect_past_compiler(r);
    EXPECT_EQ(server.hits("/tc.zip"), 0);
    EXPECT_TRUE(has(e.log(), "] compiler: " + e.cached + " (cached)")) << e.log();
    EXPECT_FALSE(has(r.out, "Downloading the compiler"));
    EXPECT_EQ(file_text(join(join(e.cached, "bin"), "x86_64-w64-mingw32-clang.exe")), "clang");

    // The same folder without its marker (an interrupted unpack) counts as
    // missing: the archive is downloaded, checked, unpacked and deleted.
    delete_u(join(e.cached, ".grimhollow-toolchain"));
    put_file(e.default_zip + ".part", "an interrupted download");
    r = e.run(url);
    e.expect_past_compiler(r);
    EXPECT_EQ(server.hits("/tc.zip"), 1);
    EXPECT_TRUE(has(r.out, "progress 0.260 Downloading the compiler (about 86 MB, once)")) << r.out;
    EXPECT_TRUE(has(r.out, "progress 0.260 Checking the compiler download")) << r.out;
    EXPECT_TRUE(has(e.log(), "] downloading " + server.url("/tc.zip"))) << e.log();
    e.expect_unpacked();
    EXPECT_FALSE(path_exists(e.default_zip));
    EXPECT_FALSE(path_exists(e.default_zip + ".part"));

    // And the next run uses it.
    r = e.run(url);
    e.expect_past_compiler(r);
    EXPECT_EQ(server.hits("/tc.zip"), 1);
}

TEST(Toolchain, ATruncatedDownloadIsDeletedAndTheNextRunDownloadsAgain) {
    NEED_PINNED_DEMO_ARCHIVE();
    const release e("tc-truncated");
    const std::string full = file_text(demo_zip());
    const std::string half = full.substr(0, full.size() / 2);
    loopback_http server({{"/short.zip", {200, half}}, {"/tc.zip", {200, full}}});
    ASSERT_TRUE(server.ok());

    run_result r = e.run({"--toolchain-url", server.url("/short.zip")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(last_line(r.out), "error: " + e.default_zip + " is not the pinned compiler " + TOOLCHAIN_ID +
                                    " (SHA-256 " + sha256_hex(half) + ", expected " + toolchain_pinned_sha256() + ")")
        << r.out;
    EXPECT_FALSE(path_exists(e.default_zip));
    EXPECT_FALSE(path_exists(e.default_zip + ".part"));
    EXPECT_FALSE(path_exists(e.cached));
    EXPECT_FALSE(path_exists(e.cached + ".tmp")) << "nothing of a failed archive is unpacked";

    r = e.run({"--toolchain-url", server.url("/tc.zip")});
    e.expect_past_compiler(r);
    EXPECT_EQ(server.hits("/short.zip"), 1);
    EXPECT_EQ(server.hits("/tc.zip"), 1);
    e.expect_unpacked();
    EXPECT_FALSE(path_exists(e.default_zip));
}

TEST(Toolchain, AFailedDownloadNamesTheAddressAndTheResultCode) {
    const release e("tc-404");
    loopback_http server({});
    ASSERT_TRUE(server.ok());
    const std::string url = server.url("/missing.zip");
    run_result r = e.run({"--toolchain-url", url});
    EXPECT_EQ(r.code, 1) << r.out;
    const std::string head = "error: The compiler could not be downloaded from " + url + " (error 0x";
    const std::string tail =
        "). Check the internet connection and try again, or pass --toolchain <folder or zip> with " +
        std::string(TOOLCHAIN_ID) + ".";
    const std::string last = last_line(r.out);
    EXPECT_GE(server.hits("/missing.zip"), 1);
    EXPECT_FALSE(path_exists(e.default_zip));
    EXPECT_FALSE(path_exists(e.default_zip + ".part"));
#ifdef _WIN32
    // The system's download may save the error page as the file and report
    // success; the digest check then refuses it.
    if (last.rfind("error: The compiler could not be downloaded", 0) != 0) {
        EXPECT_EQ(last, "error: " + e.default_zip + " is not the pinned compiler " + TOOLCHAIN_ID + " (SHA-256 " +
                            sha256_hex("not found\n") + ", expected " + toolchain_pinned_sha256() + ")");
        return;
    }
#endif
    ASSERT_EQ(last.size(), head.size() + 8 + tail.size()) << last;
    EXPECT_EQ(last.substr(0, head.size()), head);
    EXPECT_EQ(last.substr(head.size() + 8), tail);
    const std::string code = last.substr(head.size(), 8);
    EXPECT_EQ(code.find_first_not_of("0123456789ABCDEF"), std::string::npos) << code;
    EXPECT_NE(code, "00000000");
#ifndef _WIN32
    EXPECT_EQ(code, "00000194") << "the HTTP status 404";
#endif
}

TEST(Toolchain, AnArchiveGivenOrLeftInTheCacheIsUnpackedWithoutDownload) {
    NEED_PINNED_DEMO_ARCHIVE();
    // Given with --toolchain (a copy with a blank in its name): unpacked into
    // the cache and kept where it was.
    {
        const release e("tc-given-zip");
        const std::string given = join(e.dir, "my compiler.zip");
        ASSERT_EQ(copy_file_u(demo_zip(), given), 0);
        run_result r = e.run({"--toolchain", given});
        e.expect_past_compiler(r);
        e.expect_unpacked();
        EXPECT_EQ(sha_of(given), toolchain_pinned_sha256());
        EXPECT_FALSE(path_exists(e.default_zip));
        EXPECT_FALSE(has(r.out, "Downloading the compiler"));
        EXPECT_TRUE(has(e.log(), "toolchain step: ")) << e.log();
        EXPECT_TRUE(has(e.log(), " (" + e.cached + ")")) << e.log();
    }
    // Left in the cache by an earlier run that did not finish unpacking: used
    // as it is (the address would fail), then deleted.
    {
        const release e("tc-left-zip");
        mkdir_p(e.tc);
        ASSERT_EQ(copy_file_u(demo_zip(), e.default_zip), 0);
        run_result r = e.run({"--toolchain-url", "http://127.0.0.1:1/unused.zip"});
        e.expect_past_compiler(r);
        e.expect_unpacked();
        EXPECT_FALSE(path_exists(e.default_zip));
        EXPECT_FALSE(has(r.out, "Downloading the compiler"));
    }
}

TEST(Toolchain, AGivenArchiveThatIsNotThePinnedOneIsRefusedAndKept) {
    const release e("tc-other-zip");
    const std::string given = join(e.dir, "other.zip");
    write_other_zip(given);
    const std::string digest = sha_of(given);
    ASSERT_FALSE(ascii_ieq(digest, toolchain_pinned_sha256()));
    run_result r = e.run({"--toolchain", given});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(last_line(r.out), "error: " + path_abs(given) + " is not the pinned compiler " + TOOLCHAIN_ID +
                                    " (SHA-256 " + digest + ", expected " + toolchain_pinned_sha256() + ")")
        << r.out;
    EXPECT_TRUE(path_exists(given));
    EXPECT_FALSE(path_exists(e.cached));
    EXPECT_FALSE(path_exists(e.cached + ".tmp"));
}

TEST(Toolchain, AGivenFolderIsUsedAsItIs) {
    const release e("tc-folder");
    const std::string pinned_marker = std::string(TOOLCHAIN_ID) + "\n";
    const std::string note_tail =
        " as given (not the pinned " + std::string(TOOLCHAIN_ID) + ": the exe hash is not compared)";
    struct row {
        const char* name;
        std::optional<std::string> marker;
        bool custom;
    };
    const std::vector<row> rows = {
        {"no-marker", std::nullopt, true},
        {"pinned-marker", pinned_marker, false},
        {"marker-without-newline", std::string(TOOLCHAIN_ID), false},
        {"other-release", "llvm-mingw-20250101-ucrt-x86_64\n", true},
        {"shorter-marker", std::string(TOOLCHAIN_ID).substr(0, 36) + "\n", true},
    };
    for (const row& w : rows) {
        const std::string folder = join(e.dir, w.name);
        fake_compiler(folder, w.marker);
        run_result r = e.run({"--toolchain", folder});
        e.expect_past_compiler(r);
        EXPECT_EQ(has(r.out, "Using the compiler in " + folder + note_tail), w.custom) << w.name << "\n" << r.out;
        EXPECT_FALSE(path_exists(e.tc)) << w.name << ": nothing is downloaded or unpacked";
    }
    // A folder without the compiler program.
    const std::string empty = join(e.dir, "empty");
    mkdir_p(join(empty, "bin"));
    run_result r = e.run({"--toolchain", empty});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(last_line(r.out), "error: --toolchain " + empty + " has no bin\\x86_64-w64-mingw32-clang.exe");
}

// In-process: the identifier of a compiler of the user's own.
TEST(ToolchainFolder, ACustomCompilerIsNamedAfterItsMainPrograms) {
    const std::string dir = grimtest::scratch_dir("tc-custom-id");
    const std::string bin = join(dir, "bin");
    mkdir_p(bin);
    put_file(join(bin, "x86_64-w64-mingw32-clang.exe"), "clang driver");
    put_file(join(bin, "ld.lld.exe"), "linker");
    put_file(join(bin, "x86_64-w64-mingw32-windres.exe"), "not part of the identifier");
    G.cache_dir = join(dir, "cache");
    G.toolchain_url.reset();
    G.toolchain_arg = dir;
    auto id_now = [] {
        G.toolchain_id.clear();
        setup_toolchain();
        return G.toolchain_id;
    };

    // The programs that are there, in the fixed order; the missing ones left out.
    const std::string want = "custom-" + sha256_hex("x86_64-w64-mingw32-clang.exe " + sha256_hex("clang driver") +
                                                    "\nld.lld.exe " + sha256_hex("linker") + "\n")
                                             .substr(0, 16);
    const std::string id = id_now();
    EXPECT_EQ(id, want);
    EXPECT_EQ(G.toolchain_dir, path_abs(dir));
    EXPECT_FALSE(path_exists(G.cache_dir));

    put_file(join(bin, "x86_64-w64-mingw32-windres.exe"), "changed");
    EXPECT_EQ(id_now(), id) << "other programs do not count";
    put_file(join(bin, "clang.exe"), "clang");
    put_file(join(bin, "lld.exe"), "lld");
    const std::string all = "custom-" + sha256_hex("x86_64-w64-mingw32-clang.exe " + sha256_hex("clang driver") +
                                                   "\nclang.exe " + sha256_hex("clang") + "\nld.lld.exe " +
                                                   sha256_hex("linker") + "\nlld.exe " + sha256_hex("lld") + "\n")
                                            .substr(0, 16);
    EXPECT_EQ(id_now(), all);

    // With the pinned release's marker it is the pinned compiler.
    put_file(join(dir, ".grimhollow-toolchain"), std::string(TOOLCHAIN_ID) + "\n");
    EXPECT_EQ(id_now(), TOOLCHAIN_ID);
    EXPECT_EQ(G.toolchain_dir, path_abs(dir));
    G.toolchain_arg.reset();
}

}  // namespace
