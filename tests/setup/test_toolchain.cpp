// The compiler stage, mostly as runs of the real program: each run checks the
// synthetic disc, provides the compiler, and then stops at the translation
// because the test release carries no Python ("the bundled Python is
// missing"), which is the sign that the compiler stage passed. Downloads come
// from a loopback HTTP server inside this test. The pinned archive is the
// demo compiler archive that the build packs; the cases that need it are
// skipped when a release digest is pinned instead.
#include <minizip/zip.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <regex>

#include "download.h"
#include "loopback_http.h"
#ifdef _WIN32
#include <shlobj.h>
#endif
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
run_result run_to_file(const std::string& exe, const std::vector<std::string>& args, const std::string& out_file,
                       const std::vector<std::string>& env = {}) {
    strbuf cmd;
    arg_add(&cmd, exe.c_str());
    for (const std::string& a : args) arg_add(&cmd, a.c_str());
    std::string block;
    for (const char* name : {"LOCALAPPDATA=", "HEARTHDOCK_DATA=", "USERPROFILE=", "USERNAME=", "GRIMHOLLOW_TOOLCHAIN="})
        if (std::none_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; }))
            block += std::string(name) + '\0';
    for (const std::string& e : env) block += e + '\0';
    block += '\0';
    delete_u(out_file);
    run_result r;
    child_proc p;
    if (child_start(&p, cmd.c_str(), nullptr, block.c_str(), nullptr, CHILD_ENV_KEEP, out_file.c_str(), 0) != 0) {
        ADD_FAILURE() << "cannot start " << exe << ": " << child_start_error();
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
struct release : release_dirs {
    std::string tc, cached, default_zip;
    explicit release(const std::string& tag)
        : release_dirs(tag),
          tc(join(cache, "toolchain")),
          cached(join(tc, TOOLCHAIN_ID)),
          default_zip(join(tc, std::string(TOOLCHAIN_ID) + ".zip")) {}
    run_result run(std::vector<std::string> extra, const std::vector<std::string>& env = {}) const {
        std::vector<std::string> args = {"--disc",  img("gdi/duskmire.gdi"),
                                         "--out",   out,
                                         "--cache", cache,
                                         "--keep-cache", "--disc-in-place"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_to_file(exe, args, join(dir, "output.txt"), env);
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
    EXPECT_TRUE(has(r.out, "progress 0.270 Checking the compiler download")) << r.out;
    EXPECT_TRUE(has(e.log(), "] downloading " + server.url("/tc.zip"))) << e.log();
    e.expect_unpacked();
    EXPECT_FALSE(path_exists(e.default_zip));
    EXPECT_FALSE(path_exists(e.default_zip + ".part"));

    // And the next run uses it.
    r = e.run(url);
    e.expect_past_compiler(r);
    EXPECT_EQ(server.hits("/tc.zip"), 1);
}

// The run's last line when the download from url failed with code (eight
// hex digits).
std::string download_failed_line(const std::string& url, const std::string& code) {
    return "error: The compiler could not be downloaded from " + url + " (error 0x" + code +
           "). Check the internet connection and try again, or pass --toolchain <folder or zip> with " +
           TOOLCHAIN_ID + ".";
}

// The run's last line when the download's body ended early: amounts is the
// "<got> of <expected>" part.
std::string ended_early_line(const std::string& amounts) {
    return "error: The download of the compiler ended early (" + amounts +
           "). Check the internet connection and run the setup again.";
}

TEST(Toolchain, ATruncatedDownloadIsDeletedAndTheNextRunDownloadsAgain) {
    NEED_PINNED_DEMO_ARCHIVE();
    const release e("tc-truncated");
    const std::string full = file_text(demo_zip());
    const std::string half = full.substr(0, full.size() / 2);
    // Without a length: the connection simply ends early.
    loopback_http server({{"/short.zip", {200, half, true}}, {"/tc.zip", {200, full}}});
    ASSERT_TRUE(server.ok());

    run_result r = e.run({"--toolchain-url", server.url("/short.zip")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(last_line(r.out),
              ended_early_line(std::to_string(half.size()) + " bytes of " + std::to_string(full.size()) + " bytes"))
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
    EXPECT_GE(server.hits("/missing.zip"), 1);
    EXPECT_FALSE(path_exists(e.default_zip));
    EXPECT_FALSE(path_exists(e.default_zip + ".part"));
    // The HTTP status 404 on every system (the error page is never taken as the archive).
    EXPECT_EQ(last_line(r.out), download_failed_line(url, "00000194")) << r.out;
}

// The download's amount lines of a run, in order.
struct amount_line {
    double fraction;
    int got;
    int total;  // -1: the "(12 MB)" form, without a length
};
std::vector<amount_line> amount_lines(const std::string& out) {
    static const std::regex re(R"(progress (\d\.\d{3}) Downloading the compiler \((\d+)(?: of (\d+))? MB\)\r?\n)");
    std::vector<amount_line> lines;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
        lines.push_back({std::stod((*it)[1]), std::stoi((*it)[2]), (*it)[3].matched ? std::stoi((*it)[3]) : -1});
    return lines;
}

// A body of the pinned archive's size (or n times it) that is not the
// pinned archive: the run downloads it whole, and its digest check then
// names the digest of what arrived.
std::string junk_body(size_t times = 1) {
    std::string body(size_t(toolchain_pinned_size()) * times, '\0');
    for (size_t i = 0; i < body.size(); i++) body[i] = char((i * 7919) >> 8);
    return body;
}

// What the pinned archive's size shows as in the amount lines.
int pinned_mb() { return int(std::max<uint64_t>(1, (toolchain_pinned_size() + 500000) / 1000000)); }

TEST(ToolchainDownload, AThrottledDownloadShowsItsAmountsAsItGoes) {
    const std::string body = junk_body();
    for (const bool length : {true, false}) {
        SCOPED_TRACE(length ? "with a length" : "without a length");
        const release e(length ? "tc-slow" : "tc-slow-nolength");
        loopback_http::answer slow{200, body};
        slow.no_length = !length;
        slow.chunk = std::max<size_t>(1, body.size() / 40);  // 40 pieces, 1.6 s
        slow.chunk_ms = 40;
        loopback_http server({{"/tc.zip", slow}});
        ASSERT_TRUE(server.ok());
        const run_result r = e.run({"--toolchain-url", server.url("/tc.zip")});

        // The whole body arrived (and is refused as not the pinned archive).
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(last_line(r.out), "error: " + e.default_zip + " is not the pinned compiler " + TOOLCHAIN_ID +
                                        " (SHA-256 " + sha256_hex(body) + ", expected " +
                                        toolchain_pinned_sha256() + ")")
            << r.out;
        EXPECT_FALSE(path_exists(e.default_zip + ".part"));

        // After the first line come several lines with growing amounts, between
        // it and the digest check, their fractions from 0.26 towards the check's.
        const size_t first = r.out.find("progress 0.260 Downloading the compiler (about 86 MB, once)");
        const size_t check = r.out.find("progress 0.270 Checking the compiler download");
        ASSERT_NE(first, std::string::npos) << r.out;
        ASSERT_NE(check, std::string::npos) << r.out;
        const std::string during = r.out.substr(first, check - first);
        const std::vector<amount_line> lines = amount_lines(during);
        EXPECT_EQ(amount_lines(r.out).size(), lines.size()) << "all of them before the check";
        ASSERT_GE(lines.size(), 3u) << r.out;
        EXPECT_GT(lines.back().fraction, lines.front().fraction) << r.out;
        for (size_t i = 0; i < lines.size(); i++) {
            EXPECT_EQ(lines[i].total, length ? pinned_mb() : -1) << during;
            EXPECT_GE(lines[i].fraction, 0.26) << during;
            EXPECT_LE(lines[i].fraction, 0.27) << during;
            if (i) {
                EXPECT_GE(lines[i].got, lines[i - 1].got) << during;
                EXPECT_GE(lines[i].fraction, lines[i - 1].fraction) << during;
            }
        }
        EXPECT_EQ(lines.back().got, pinned_mb()) << during;
        // Without a length the pinned archive's size stands in: the bar ends
        // (as printed) where it does with one.
        EXPECT_DOUBLE_EQ(lines.back().fraction, 0.27) << during;
    }
}

TEST(ToolchainDownload, AStalledOrUnreachableServerEndsTheRunWithTheDownloadError) {
    const std::string body = junk_body();
    const std::string code = "800705B4";  // the time-out code, on every system
    const std::vector<std::string> limits = {std::string(DOWNLOAD_LIMITS_ENV) + "=2,2"};
    struct row {
        const char* name;
        bool reachable;
        const char* log_line;
    };
    for (const row& w : {row{"stops mid-body", true, "] download: nothing received for 2 s, stopped (error 0x"},
                         row{"takes no connection", false, "] download: no connection within 2 s, stopped (error 0x"}}) {
        SCOPED_TRACE(w.name);
        const release e(w.reachable ? "tc-stall" : "tc-noconnect");
        loopback_http::answer half{200, body};
        half.stall_after = body.size() / 4;
        loopback_http server({{"/tc.zip", half}});
        loopback_full_port full;
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(full.ok());
        const std::string url = w.reachable ? server.url("/tc.zip") : full.url("/tc.zip");

        const double t0 = now_s();
        const run_result r = e.run({"--toolchain-url", url}, limits);
        const double took = now_s() - t0;
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_EQ(last_line(r.out), download_failed_line(url, code)) << r.out;
        EXPECT_LT(took, 20.0) << "the 2 s limit plus a few seconds, not a wait for ever";
        EXPECT_TRUE(has(e.log(), w.log_line + code)) << e.log();
        EXPECT_FALSE(path_exists(e.default_zip + ".part"));
        EXPECT_FALSE(path_exists(e.default_zip));
        if (w.reachable) {
            // What came before the stall was shown.
            const std::vector<amount_line> lines = amount_lines(r.out);
            ASSERT_FALSE(lines.empty()) << r.out;
            EXPECT_EQ(lines.back().got, 1) << r.out;
            EXPECT_EQ(lines.back().total, pinned_mb()) << r.out;
            EXPECT_EQ(server.hits("/tc.zip"), 1);
        }
    }
}

#ifdef _WIN32
// The files of the system's URL cache whose names begin with stem (the
// system names its copy after the address's last part), with their sizes.
std::vector<std::pair<std::string, int64_t>> url_cache_files(const std::string& stem) {
    std::vector<std::pair<std::string, int64_t>> found;
    PWSTR root = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_InternetCache, 0, nullptr, &root) != S_OK) return found;
    std::vector<std::string> todo = {w2u(root)};
    CoTaskMemFree(root);
    while (!todo.empty()) {
        const std::string dir = todo.back();
        todo.pop_back();
        std::vector<dir_entry> entries;
        list_dir(dir, entries);
        for (const dir_entry& e : entries) {
            if (e.is_dir)
                todo.push_back(join(dir, e.name));
            else if (e.name.rfind(stem, 0) == 0)
                found.push_back({join(dir, e.name), e.size});
        }
    }
    return found;
}
#endif

// Servers that would keep a download going for ever or fill the disk: each
// run ends within a bounded time with the download error and its log line,
// exit 1, and nothing left of the download, in the cache or (on Windows) in
// the system's URL cache.
TEST(ToolchainDownload, AServerThatNeverEndsWellIsStoppedInBoundedTime) {
    const size_t size = size_t(toolchain_pinned_size());
    struct row {
        const char* name;
        loopback_http::answer answer;
        const char* code;
        std::string log_line;
    };
    loopback_http::answer trickle{200, junk_body()};
    trickle.chunk = 1;
    trickle.chunk_ms = 1500;
    // About 30 MB a second, without a length: far past the archive's size at
    // once (a pause between the pieces, so that a loopback server does not
    // flood the downloading thread with its data).
    loopback_http::answer endless{200, "", true};
    endless.endless = true;
    endless.chunk_ms = 2;
    loopback_http::answer longer{200, junk_body(3)};
    longer.length = (long long)(size / 2);
    loopback_http::answer announced_more{200, junk_body()};
    announced_more.length = (long long)(size * 2);
    loopback_http::answer loop{302, "moved\n"};
    const std::string tail = ", stopped (error 0x";
    std::vector<row> rows = {
        {"a byte every 1.5 s", trickle, "800705B4", "less than 10000 bytes a second for 3 s" + tail},
        {"endless zeros without a length", endless, "800700DF",
         "more than the pinned archive's " + std::to_string(size) + " bytes" + tail},
        {"a longer body than announced", longer, "8007000D",
         "the server's length is not the pinned archive's " + std::to_string(size) + " bytes" + tail},
        {"a longer length than the archive", announced_more, "8007000D",
         "the server's length is not the pinned archive's " + std::to_string(size) + " bytes" + tail},
        {"a redirect loop", loop, "800C0014", "more than 10 redirects" + tail},
    };
    // The stall limit longer than the rate's window, so that the trickle
    // ends by the rate.
    const std::vector<std::string> limits = {std::string(DOWNLOAD_LIMITS_ENV) + "=10,3,3"};
    int n = 0;
    for (row& w : rows) {
        SCOPED_TRACE(w.name);
        const std::string stem = "grimtest-bad-server-" + std::to_string(++n);
#ifdef _WIN32
        // The URL cache outlives test runs: what earlier runs left goes first.
        for (const auto& [file, bytes] : url_cache_files(stem)) delete_u(file);
#endif
        const std::string path = "/" + stem + ".zip";
        if (w.answer.status == 302) w.answer.location = path;  // to itself
        const release e(stem);
        loopback_http server({{path, w.answer}});
        ASSERT_TRUE(server.ok());
        const std::string url = server.url(path);

        const double t0 = now_s();
        const run_result r = e.run({"--toolchain-url", url}, limits);
        const double took = now_s() - t0;
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_EQ(last_line(r.out), download_failed_line(url, w.code)) << r.out;
        EXPECT_TRUE(has(e.log(), "] download: " + w.log_line + w.code)) << e.log();
        EXPECT_LT(took, 60.0) << "a bounded time, not a wait for ever";
        EXPECT_FALSE(path_exists(e.default_zip + ".part"));
        EXPECT_FALSE(path_exists(e.default_zip));
        EXPECT_FALSE(path_exists(e.cached));
#ifdef _WIN32
        EXPECT_TRUE(url_cache_files(stem).empty()) << "left in the system's URL cache\n" << e.log();
#endif
    }
}

// Addresses and redirects of another scheme than http and https, bodies that
// end before their length, and a server that refuses the connection: each
// run ends with its own text, the same on every system, nothing reaches a
// listener of a refused scheme, and nothing of the download is left.
TEST(ToolchainDownload, OtherSchemesAndShortBodiesAreRefusedWithTheirOwnText) {
    const std::string body = junk_body();
    const uint64_t size = toolchain_pinned_size();
    // The listener of the refused scheme: it must never see a connection.
    loopback_http other({});
    ASSERT_TRUE(other.ok());
    const std::string ftp = "ftp://127.0.0.1:" + other.url("").substr(std::string("http://127.0.0.1:").size()) +
                            "/tc.zip";
    std::string closed_port;
    {
        const loopback_listener gone(1);
        ASSERT_TRUE(gone.ok());
        closed_port = gone.url("/tc.zip");
    }
    auto amount = [](uint64_t b) { return b < 1000000 ? std::to_string(b) + " bytes" : size_text(int64_t(b)); };
    struct row {
        const char* name;
        loopback_http::answer answer;
        std::string url;       // the address given, when not the server's
        const char* code;      // the code in the text ("": the ended-early text)
        std::string text;      // for the ended-early text: the amounts
        std::string log_line;
    };
    auto redirect = [](const std::string& to) {
        loopback_http::answer a{302, "moved\n"};
        a.location = to;
        return a;
    };
    loopback_http::answer half{200, body};
    half.cut_after = body.size() / 2;
    loopback_http::answer headers_only{200, body};
    headers_only.cut_after = 0;
    const std::vector<row> rows = {
        {"a redirect to ftp", redirect(ftp), "", "800C000D", "",
         "download: a redirect to " + ftp + " is not http or https, refused (error 0x800C000D, refused scheme)"},
        {"a redirect to a local file", redirect("file:///etc/passwd"), "", "800C000D", "",
         "download: a redirect to file:///etc/passwd is not http or https, refused (error 0x800C000D"},
        {"an ftp address", {}, ftp, "800C000D", "",
         "download: " + ftp + " is not an http or https address (error 0x800C000D, refused scheme)"},
        {"a body cut at half", half, "", "", amount(body.size() / 2) + " of " + amount(size),
         "download: the body ended after " + std::to_string(body.size() / 2) + " of " + std::to_string(size) +
             " bytes (error 0x80070026, ended early)"},
        {"a body cut at the end of the headers", headers_only, "", "", amount(0) + " of " + amount(size),
         "download: the body ended after 0 of " + std::to_string(size) + " bytes (error 0x80070026, ended early)"},
        {"a port that refuses the connection", {}, closed_port, "800C0004", "", "download: "},
    };
    int n = 0;
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        const std::string stem = "grimtest-refused-" + std::to_string(++n);
#ifdef _WIN32
        for (const auto& [file, bytes] : url_cache_files(stem)) delete_u(file);
#endif
        const std::string path = "/" + stem + ".zip";
        const release e(stem);
        loopback_http server({{path, w.answer}});
        ASSERT_TRUE(server.ok());
        const std::string url = w.url.empty() ? server.url(path) : w.url;

        const run_result r = e.run({"--toolchain-url", url});
        EXPECT_EQ(r.code, 1) << r.out;
        if (*w.code) {
            EXPECT_EQ(last_line(r.out), download_failed_line(url, w.code)) << r.out;
        } else {
            EXPECT_EQ(last_line(r.out), ended_early_line(w.text)) << r.out;
        }
        EXPECT_TRUE(has(e.log(), "] " + w.log_line)) << e.log();
        EXPECT_EQ(other.connections(), 0) << "a connection reached the listener of a refused scheme";
        EXPECT_FALSE(path_exists(e.default_zip + ".part"));
        EXPECT_FALSE(path_exists(e.default_zip));
        EXPECT_FALSE(path_exists(e.cached));
#ifdef _WIN32
        EXPECT_TRUE(url_cache_files(stem).empty()) << "left in the system's URL cache";
#endif
    }
}

TEST(ToolchainDownload, AfterAStalledDownloadTheNextRunDownloadsAgain) {
    NEED_PINNED_DEMO_ARCHIVE();
    const release e("tc-stall-again");
    const std::string full = file_text(demo_zip());
    loopback_http::answer half{200, full};
    half.stall_after = full.size() / 2;
    loopback_http server({{"/half.zip", half}, {"/tc.zip", {200, full}}});
    ASSERT_TRUE(server.ok());
    const std::vector<std::string> limits = {std::string(DOWNLOAD_LIMITS_ENV) + "=1"};
    run_result r = e.run({"--toolchain-url", server.url("/half.zip")}, limits);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(last_line(r.out), "error: The compiler could not be downloaded from ")) << r.out;
    EXPECT_FALSE(path_exists(e.default_zip + ".part"));

    r = e.run({"--toolchain-url", server.url("/tc.zip")}, limits);
    e.expect_past_compiler(r);
    EXPECT_EQ(server.hits("/tc.zip"), 1);
    e.expect_unpacked();
    // Even the demo's tiny archive gets its amount line.
    EXPECT_TRUE(has(r.out, "progress 0.270 Downloading the compiler (1 of 1 MB)")) << r.out;
}

// In-process: which progress lines the download's amounts give, on a clock
// of the test's own.
TEST(ToolchainDownload, ProgressLinesComeEveryWholePerCentOr250msAndNeverTwiceTheSame) {
    struct row {
        const char* name;
        uint64_t size;
        bool length;
        double seconds;  // the download's duration, in updates every 10 ms
    };
    for (const row& w : {row{"fast, 86 MB in 1 s", 86000000, true, 1.0},
                         row{"slow, 3 MB in 60 s", 3000000, true, 60.0},
                         row{"no length, 12 MB in 5 s", 12000000, false, 5.0}}) {
        SCOPED_TRACE(w.name);
        double clock = 100.0;
        struct line {
            double at, fraction;
            std::string text;
        };
        std::vector<line> lines;
        download_meter m([&] { return clock; },
                         [&](double f, const std::string& t) { lines.push_back({clock, f, t}); }, 86000000);
        const uint64_t total = w.length ? w.size : 0;
        m.update(0, total);
        EXPECT_TRUE(lines.empty()) << "no line before the first byte";
        const int steps = int(w.seconds * 100);
        for (int i = 1; i <= steps; i++) {
            clock += 0.01;
            m.update(w.size * uint64_t(i) / uint64_t(steps), total);
        }
        m.finish();
        ASSERT_FALSE(lines.empty());
        for (size_t i = 1; i < lines.size(); i++) {
            const double pc_now = lines[i].fraction, pc_before = lines[i - 1].fraction;
            const bool a_new_per_cent = std::floor((pc_now - 0.26) * 10000 + 1e-6) >
                                        std::floor((pc_before - 0.26) * 10000 + 1e-6);
            EXPECT_TRUE(lines[i].at - lines[i - 1].at >= 0.25 - 1e-9 || a_new_per_cent)
                << lines[i - 1].text << " then " << lines[i].text;
            EXPECT_FALSE(lines[i].text == lines[i - 1].text &&
                         std::lround(pc_now * 1000) == std::lround(pc_before * 1000))
                << "the same line twice: " << lines[i].text;
            EXPECT_GE(pc_now, pc_before);
        }
        const unsigned mb = unsigned((w.size + 500000) / 1000000);
        const std::string last = w.length ? "Downloading the compiler (" + std::to_string(mb) + " of " +
                                                std::to_string(mb) + " MB)"
                                          : "Downloading the compiler (" + std::to_string(mb) + " MB)";
        EXPECT_EQ(lines.back().text, last);
        // (as printed, with three decimals)
        if (w.length) {
            EXPECT_EQ(std::lround(lines.back().fraction * 1000), 270);
        } else {
            EXPECT_LT(std::lround(lines.back().fraction * 1000), 270);
        }
        EXPECT_GE(lines.front().fraction, 0.26);
        // At most a line per per cent and four a second.
        EXPECT_LE(lines.size(), size_t(101 + w.seconds * 4));
    }
}

// In-process: the limits a test may set, and that they only ever shorten.
TEST(ToolchainDownload, TheLimitsSettingOnlyShortensTheLimits) {
    struct row {
        const char* setting;
        double stall, connect, window;
    };
    for (const row& w : {row{nullptr, 60, 30, 60}, row{"", 60, 30, 60}, row{"2", 2, 30, 60},
                         row{"2,1.5", 2, 1.5, 60}, row{"0.5,0.25", 0.5, 0.25, 60}, row{"120,90", 60, 30, 60},
                         row{"-1,0", 60, 30, 60}, row{"fast", 60, 30, 60}, row{"3,x", 3, 30, 60},
                         row{",4", 60, 30, 60}, row{"3,3,3", 3, 3, 3}, row{"3,3,600", 3, 3, 60},
                         row{"3,,2", 3, 30, 60}, row{"1,2,0.5,9", 1, 2, 0.5}}) {
        SCOPED_TRACE(w.setting ? w.setting : "(unset)");
        const download_limits l = download_limits_from(w.setting);
        EXPECT_EQ(l.stall_s, w.stall);
        EXPECT_EQ(l.connect_s, w.connect);
        EXPECT_EQ(l.rate_window_s, w.window);
        EXPECT_EQ(l.min_rate, download_limits{}.min_rate) << "the rate itself is not a test setting";
    }
}

// In-process, on a clock of the test's own: when the watcher ends a
// transfer, and why. Each row is a script of events, one per step of
// `every` seconds, run until the watcher says stop or the script ends.
TEST(DownloadWatch, EndsATransferForTheFirstLimitItBreaks) {
    enum ev { tick, connect, redirect, bytes };
    struct row {
        const char* name;
        uint64_t size;        // the archive's size (0: no bound)
        uint64_t total;       // the length the server gives
        uint64_t per_step;    // bytes arriving at each step once connected
        double every;         // seconds between steps
        int connect_at;       // step of the connection (-1: never)
        int redirects;        // redirects before the body
        download_stop want;
        double at;            // seconds on the clock when it stops (or the script ends)
    };
    const download_limits l;  // 60 s stall, 30 s connect, 10000 bytes/s over 60 s, 10 redirects
    const uint64_t mb = 1000000;
    const std::vector<row> rows = {
        {"never connects", 0, 0, 0, 1, -1, 0, download_stop::connect, 30},
        {"connects after 29 s, then flows", 86 * mb, 86 * mb, 2 * mb, 1, 29, 0, download_stop::none, 100},
        {"connects, then nothing", 86 * mb, 86 * mb, 0, 1, 0, 0, download_stop::stall, 60},
        {"a byte every 1.5 s", 86 * mb, 86 * mb, 1, 1.5, 0, 0, download_stop::slow, 60},
        {"9999 bytes a second", 86 * mb, 86 * mb, 9999, 1, 0, 0, download_stop::slow, 60},
        {"10000 bytes a second", 86 * mb, 86 * mb, 10000, 1, 0, 0, download_stop::none, 300},
        {"more than the archive, no length", 1000, 0, 600, 1, 0, 0, download_stop::too_large, 2},
        {"exactly the archive, no length", 1200, 0, 600, 1, 0, 0, download_stop::none, 300},
        {"a length other than the archive's", 1000, 1001, 1, 1, 0, 0, download_stop::wrong_length, 1},
        {"no bound, no length", 0, 0, mb, 1, 0, 0, download_stop::none, 300},
        {"10 redirects", 1000, 1000, 1000, 1, 0, 10, download_stop::none, 11},
        {"11 redirects", 1000, 1000, 1000, 1, 0, 11, download_stop::redirects, 11},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        double clock = 1000;
        uint64_t seen = 0;
        download_watch watch(l, w.size, [&] { return clock; }, [&](uint64_t got, uint64_t) { seen = got; });
        uint64_t got = 0;
        bool stopped = false;
        int redirects = 0;
        for (int step = 0; !stopped && clock - 1000 < 300 - 1e-9; step++) {
            if (step) clock += w.every;
            if (w.connect_at < 0 || step < w.connect_at) {
                stopped = watch.tick();
            } else if (step == w.connect_at) {
                stopped = watch.connected();
            } else if (redirects < w.redirects) {
                redirects++;
                stopped = watch.redirected();
            } else {
                got += w.per_step;
                stopped = watch.update(got, w.total);
                if (w.size && got >= w.size) break;  // all there: the transfer ends
            }
        }
        EXPECT_EQ(int(watch.why()), int(w.want));
        EXPECT_EQ(stopped, w.want != download_stop::none);
        if (w.want != download_stop::none) {
            EXPECT_NEAR(clock - 1000, w.at, w.every);
        }
        if (w.per_step && w.connect_at >= 0 && w.want != download_stop::connect) {
            EXPECT_EQ(seen, got);
        }
    }
}

// In-process, on a clock of the test's own: what a download that stalls, or
// whose body ends short or grows past the archive after its last amount,
// gives as its result and writes to the log, from the events of the transfer.
TEST(DownloadWatch, ATransfersEndingGivesItsCodeAndTheLogSaysWhatHappened) {
    const std::string dir = grimtest::scratch_dir("download-result");
    const std::string log_path = join(dir, "setup.log");
    open_log(log_path);
    auto log_since = [&](int64_t before) {
        return std::regex_replace(file_text(log_path).substr(size_t(before)),
                                  std::regex(R"((^|\n)\[ *[0-9]+\.[0-9]\] )"), "$1");
    };

    // A stall under a limit shortened to 2.5 s: 100 bytes arrive at 0.5 s,
    // then nothing; ticks every 0.25 s until the watcher ends it at 3 s.
    {
        double clock = 0;
        download_watch watch(download_limits_from("2.5"), 1000, [&] { return clock; }, nullptr);
        EXPECT_FALSE(watch.connected());
        clock = 0.5;
        EXPECT_FALSE(watch.update(100, 1000));
        while (!watch.tick() && clock < 10) clock += 0.25;
        EXPECT_DOUBLE_EQ(clock, 3.0);
        const int64_t before = file_size_u(log_path);
        // The aborted transfer's own code goes to the log; the player gets the time-out.
        EXPECT_EQ(download_result(watch, 0x80004004ul, -1), DOWNLOAD_TIMED_OUT);
        EXPECT_EQ(log_since(before), "download: nothing received for 2.5 s, stopped (error 0x800705B4, timed out)\n"
                                     "download: the transfer itself ended with 0x80004004\n");
    }
    // The transfer called it complete: the file's size decides.
    struct row {
        const char* name;
        uint64_t told;     // the last amount the transfer told (of an announced 1000)
        int64_t file_size;
        unsigned long want;
        const char* log;   // what the log gains ("" nothing)
    };
    for (const row& w : {row{"all there", 1000, 1000, 0, ""},
                         row{"ended at 400", 400, 400, DOWNLOAD_ENDED_EARLY,
                             "download: the body ended after 400 of 1000 bytes (error 0x80070026, ended early)\n"},
                         row{"grew after the last amount", 1000, 1001, DOWNLOAD_TOO_LARGE,
                             "download: 1001 bytes arrived, more than the pinned archive's 1000 (error 0x800700DF, "
                             "too large)\n"}}) {
        SCOPED_TRACE(w.name);
        download_watch watch(download_limits{}, 1000, [] { return 0.0; }, nullptr);
        EXPECT_FALSE(watch.update(w.told, 1000));
        const int64_t before = file_size_u(log_path);
        EXPECT_EQ(download_result(watch, 0, w.file_size), w.want);
        EXPECT_EQ(log_since(before), w.log);
    }
    close_log();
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

// GRIMHOLLOW_TOOLCHAIN gives the setup its compiler as --toolchain does, and
// --toolchain, when given too, wins.
TEST(Toolchain, TheToolchainVariableStandsInForTheOptionAndTheCommandLineWins) {
    const release e("tc-variable");
    const std::string good = join(e.dir, "compiler"), empty = join(e.dir, "empty");
    fake_compiler(good, std::nullopt);
    mkdir_p(join(empty, "bin"));
    const std::string note = "Using the compiler in " + good + " as given";
    const std::string var = std::string(TOOLCHAIN_ENV) + "=";

    run_result r = e.run({}, {var + good});
    e.expect_past_compiler(r);
    EXPECT_TRUE(has(r.out, note)) << r.out;
    EXPECT_FALSE(path_exists(e.tc)) << "nothing is downloaded or unpacked";

    r = e.run({"--toolchain", good}, {var + empty});
    e.expect_past_compiler(r);
    EXPECT_TRUE(has(r.out, note)) << r.out;

    r = e.run({}, {var + empty});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(last_line(r.out), std::string("error: ") + TOOLCHAIN_ENV + " " + empty +
                                    " has no bin\\x86_64-w64-mingw32-clang.exe")
        << r.out;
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
