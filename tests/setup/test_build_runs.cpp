// Whole runs of grimhollow-setup from a demo release, natively: the build
// decision ("Already built", a repair of the game data, a full build), the
// installation of the result, build.json and update_check, the cache
// finishing, and runs killed in the middle of a stage. Every case works in a
// scratch folder of its own with a copy of the release; the built game is
// boot-checked through Wine. In the Windows tree the cases skip.
#include <cerrno>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "cache.h"
#include "directions.h"
#include "json.h"
#include "lock.h"
#include "setup_run.h"
#include "small_disk.h"
#include "sha256.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace setuptest;
namespace stdfs = std::filesystem;

#ifndef _WIN32
namespace {

constexpr const char* kToolchainId = "llvm-mingw-20261202-ucrt-x86_64-trim1";

std::string small_release() { return grimtest::fixture("demo-release"); }
std::string big_release() { return grimtest::fixture("demo-release-big"); }
std::string small_image() { return grimtest::fixture("images/gdi/duskmire.gdi"); }
std::string big_image() { return grimtest::fixture("demo-big-image/duskmire.gdi"); }
// A cache filled by one build of the small release (fixture_demo_build_cache).
std::string warm_cache() { return grimtest::fixture("demo-build/cache"); }

// Why the runs of a release cannot be made here; empty when they can.
std::string missing_demo(const std::string& release) {
    const std::string runtime = std::string(GRIM_TEST_WIN_BUILD) + "/demo/runtime";
    if (!path_is_dir(runtime))
        return "no demo runtime in " + runtime + " (build demo_runtime in the Windows tree, GRIM_WIN_BUILD)";
    if (!path_exists(join(join(release, "setup"), "expected.json")))
        return "the demo release " + release + " is missing (its fixture did not run)";
    return "";
}

#define SKIP_WITHOUT(release)                                                           \
    do {                                                                                \
        if (std::string why = missing_demo(release); !why.empty()) GTEST_SKIP() << why; \
    } while (0)

struct compile_stats {
    int files = -1, cached = -1;
};
// The "compile: N files (M from the cache)" line of a log; -1s without one.
compile_stats compile_line(const std::string& log) {
    std::smatch m;
    compile_stats st;
    if (std::regex_search(log, m, std::regex(R"(compile: (\d+) files \((\d+) from the cache\))"))) {
        st.files = std::stoi(m[1]);
        st.cached = std::stoi(m[2]);
    }
    return st;
}

// One case's folder: a copy of a release, a game folder and a build cache
// (a copy of the warm one unless the case needs an empty cache).
struct demo {
    std::string dir, release, setup, manifest, game, cache;

    demo(const std::string& tag, const std::string& from, bool warm = true) {
        dir = grimtest::scratch_dir(tag);
        release = join(dir, "release");
        copy_tree(from, release);
        setup = join(join(release, "setup"), "grimhollow-setup");
        manifest = join(join(release, "setup"), "expected.json");
        game = join(dir, "game");
        cache = join(dir, "cache");
        if (warm && path_is_dir(warm_cache())) copy_tree(warm_cache(), cache);
    }
    // A passed case leaves nothing behind (the big image's pack is 200 MB);
    // a failed one keeps its folder to be looked at.
    ~demo() {
        if (!::testing::Test::HasFailure()) rm_rf(dir);
    }
    demo(const demo&) = delete;
    demo& operator=(const demo&) = delete;

    static std::vector<std::string> env() {
        return {"GRIMHOLLOW_WINE=" GRIM_TEST_WINE_RUN, "GRIM_WINEPREFIX=" GRIM_TEST_WINEPREFIX,
                "WINEPREFIX=" GRIM_TEST_WINEPREFIX, "WINEDEBUG=-all"};
    }
    std::vector<std::string> args(const std::vector<std::string>& extra, const std::string& out = "") const {
        std::vector<std::string> a = {"--out",       out.empty() ? game : out, "--cache", cache,
                                      "--toolchain", GRIM_DEMO_COMPILER_ZIP};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    run_result run(const std::vector<std::string>& extra, const std::string& out = "") const {
        return run_program(setup, args(extra, out), env());
    }

    std::string in_game(const std::string& rel, const std::string& out = "") const {
        std::string p = out.empty() ? game : out;
        size_t i = 0;
        while (i <= rel.size()) {
            size_t j = rel.find('/', i);
            if (j == std::string::npos) j = rel.size();
            p = join(p, rel.substr(i, j - i));
            i = j + 1;
        }
        return p;
    }
    std::string record(const std::string& out = "") const { return file_text(in_game("build.json", out)); }
    std::string log(const std::string& out = "") const { return file_text(in_game("logs/setup.log", out)); }

    // A copy of an image folder inside the case's folder; returns its sheet.
    std::string own_image(const std::string& sheet) const {
        const std::string to = join(dir, "image");
        copy_tree(path_dir(sheet), to);
        return join(to, path_base(sheet));
    }

    void set_version(const std::string& v) const {
        std::string m = file_text(manifest);
        const std::string key = "\"version\": \"";
        size_t at = m.find(key);
        ASSERT_NE(at, std::string::npos);
        at += key.size();
        m.replace(at, m.find('"', at) - at, v);
        put_file(manifest, m);
    }
};

// Runs the setup and kills it (SIGKILL) as soon as a line of its output,
// read as it comes, contains `text` (and, with `percent`, ends in "%)", as
// the progress lines in the middle of a stage do). `killed` is false when the
// run ended first.
struct kill_result {
    bool killed = false;
    int code = -100;
    std::string out;
};
kill_result run_and_kill_at(const demo& d, const std::vector<std::string>& extra, const std::string& text,
                            bool percent) {
    kill_result r;
    strbuf cmd;
    arg_add(&cmd, d.setup.c_str());
    for (const std::string& a : d.args(extra)) arg_add(&cmd, a.c_str());
    const std::string block = run_env_block(demo::env());
    child_proc p;
    if (child_start(&p, cmd.c_str(), nullptr, block.c_str(), nullptr, CHILD_ENV_KEEP, nullptr, 1) != 0) {
        ADD_FAILURE() << "cannot start " << d.setup;
        return r;
    }
    auto matches = [&](const std::string& line) {
        if (line.find(text) == std::string::npos) return false;
        return !percent || (line.size() >= 2 && line.compare(line.size() - 2, 2, "%)") == 0);
    };
    char buf[4096];
    ptrdiff_t n;
    size_t line_start = 0;
    while (!r.killed && (n = child_read(&p, buf, sizeof buf)) > 0) {
        r.out.append(buf, size_t(n));
        for (size_t nl; (nl = r.out.find('\n', line_start)) != std::string::npos; line_start = nl + 1) {
            if (matches(r.out.substr(line_start, nl - line_start))) {
                child_kill(&p);
                r.killed = true;
                break;
            }
        }
    }
    // The rest, until the setup's job (its children) has gone too.
    while ((n = child_read(&p, buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
    if (child_wait(&p, 120000, &r.code) == 1) {
        child_kill(&p);
        ADD_FAILURE() << "setup did not end";
    }
    child_close(&p);
    return r;
}

// What a failed or interrupted run must leave as it was.
struct install_state {
    std::string record, exe_sha, boot_sha;
    int64_t exe_mtime = 0;
    bool pack = false;
    int64_t pack_size = -1, pack_mtime = 0;
};
install_state install_state_of(const demo& d, const std::string& out = "") {
    install_state s;
    s.record = d.record(out);
    s.exe_sha = sha_of(d.in_game("duskmire.exe", out));
    s.exe_mtime = file_mtime_u(d.in_game("duskmire.exe", out));
    s.boot_sha = sha_of(d.in_game("data/files/1ST_READ.BIN", out));
    const std::string pack = d.in_game("data/duskmire.ghd", out);
    s.pack = path_exists(pack);
    s.pack_size = file_size_u(pack);
    s.pack_mtime = file_mtime_u(pack);
    return s;
}
void expect_unchanged(const install_state& before, const demo& d, const std::string& when,
                      const std::string& out = "") {
    install_state now = install_state_of(d, out);
    EXPECT_EQ(now.record, before.record) << when << ": build.json";
    EXPECT_EQ(now.exe_sha, before.exe_sha) << when << ": duskmire.exe";
    EXPECT_EQ(now.exe_mtime, before.exe_mtime) << when << ": duskmire.exe rewritten";
    EXPECT_EQ(now.boot_sha, before.boot_sha) << when << ": 1ST_READ.BIN";
    EXPECT_EQ(now.pack, before.pack) << when << ": duskmire.ghd";
    EXPECT_EQ(now.pack_size, before.pack_size) << when << ": duskmire.ghd size";
    EXPECT_EQ(now.pack_mtime, before.pack_mtime) << when << ": duskmire.ghd rewritten";
}

}  // namespace
#endif

// A first build from an empty cache: every stage, the record in its layout;
// the same command again changes nothing; a second game folder built with
// that cache compiles nothing.
TEST(BuildRuns, FirstBuildThenAlreadyBuiltThenTheCacheServesAnotherFolder) {
#ifdef _WIN32
    GTEST_SKIP() << "the demo release runs natively";
#else
    SKIP_WITHOUT(small_release());
    const demo d("first-build", small_release(), /*warm=*/false);
    const std::vector<std::string> args = {"--disc", small_image(), "--install-data", "--keep-cache"};
    run_result r1 = d.run(args);
    ASSERT_EQ(r1.code, 0) << r1.out;
    EXPECT_TRUE(has_line(r1.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << r1.out;
    const compile_stats cold = compile_line(d.log());
    EXPECT_GT(cold.files, 0) << d.log();
    EXPECT_EQ(cold.cached, 0);

    const std::string record = d.record();
    EXPECT_EQ(record_keys(record), kRecordKeys) << record;
    EXPECT_EQ(record.find('\r'), std::string::npos);
    EXPECT_EQ(record.substr(0, 34), "{\n  \"format\": 1,\n  \"version\": \"0.1");
    EXPECT_TRUE(std::regex_search(record, std::regex(R"(,\n  "built": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\n\}\n$)")))
        << record;
    json_doc doc = json_parse(record.c_str());
    ASSERT_TRUE(doc) << record;
    json_doc manifest = json_parse(file_text(d.manifest).c_str());
    ASSERT_TRUE(manifest);
    const json_node* rec = doc.get();
    const std::string key = std::string(kToolchainId) + "/lto";
    EXPECT_EQ(json_num(rec, "format", 0), 1);
    EXPECT_EQ(json_text(rec, "version"), json_text(manifest.get(), "version"));
    EXPECT_EQ(json_text(rec, "mode"), "lto");
    EXPECT_EQ(json_text(rec, "toolchain"), kToolchainId);
    EXPECT_EQ(json_text(rec, "exe_sha256"), sha_of(d.in_game("duskmire.exe")));
    EXPECT_EQ(json_text(rec, "official_exe_sha256"), json_text(json_get(manifest.get(), "exe_sha256"), key.c_str()));
    const json_node* matches = json_get(rec, "exe_matches_official");
    ASSERT_TRUE(matches);
    EXPECT_EQ(matches->type, JSON_BOOL);
    EXPECT_TRUE(matches->boolean);
    EXPECT_EQ(json_text(rec, "boot_sha256"), sha_of(d.in_game("data/files/1ST_READ.BIN")));
    EXPECT_EQ(json_text(rec, "disc"), small_image());
    EXPECT_EQ(json_text(rec, "disc_kind"), "gdi");
    EXPECT_TRUE(is_hex64(json_text(rec, "disc_fingerprint")));
    EXPECT_TRUE(is_hex64(json_text(rec, "manifest")));
    EXPECT_EQ(json_text(rec, "boot_check"), json_text(json_get(manifest.get(), "boot_check"), "hash"));
    EXPECT_EQ(json_text(rec, "game_data"), "duskmire.ghd");
    EXPECT_TRUE(is_hex64(json_text(rec, "game_data_sha256")));
    EXPECT_EQ(int64_t(json_num(rec, "game_data_size", -1)), file_size_u(d.in_game("data/duskmire.ghd")));
    EXPECT_EQ(json_get(rec, "launcher"), nullptr);
    EXPECT_EQ(file_text(d.in_game("data/disc_image.txt")), "duskmire.ghd\n");
    EXPECT_EQ(file_text(d.in_game("duskmire.ini")),
              file_text(join(join(join(d.release, "setup"), "defaults"), "duskmire.ini")));

    run_result r2 = d.run(args);
    EXPECT_EQ(r2.code, 0) << r2.out;
    EXPECT_TRUE(has_line(r2.out, "progress 1.000 Already built")) << r2.out;
    EXPECT_FALSE(has_line_starting(r2.out, "progress 1.000 Done")) << r2.out;
    EXPECT_EQ(d.record(), record) << "\"Already built\" leaves build.json byte for byte";
    EXPECT_EQ(compile_line(d.log()).files, -1) << d.log();

    const std::string game2 = join(d.dir, "game2");
    run_result r3 = d.run(args, game2);
    ASSERT_EQ(r3.code, 0) << r3.out;
    EXPECT_TRUE(has_line(r3.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << r3.out;
    const compile_stats warm = compile_line(d.log(game2));
    EXPECT_EQ(warm.files, cold.files) << d.log(game2);
    EXPECT_EQ(warm.cached, warm.files) << "everything from the cache";
    EXPECT_EQ(json_text(json_parse(d.record(game2).c_str()).get(), "exe_sha256"), json_text(rec, "exe_sha256"));
#endif
}

// An in-place build is "Already built" only while the image files are as
// they were. A touched image may have changed: its full build checks every
// file again. A new release with the same file list over an untouched image
// trusts the earlier check: the verified copies are reused, or only the two
// program files are streamed again when the copies are gone.
TEST(BuildRuns, InPlaceBuildIsCheckedAgainAsFarAsTheImageMayHaveChanged) {
#ifdef _WIN32
    GTEST_SKIP() << "the demo release runs natively";
#else
    SKIP_WITHOUT(small_release());
    const demo d("touched-image", small_release());
    const std::string image = d.own_image(small_image());
    const std::vector<std::string> args = {"--disc", image, "--disc-in-place", "--keep-cache"};
    run_result r1 = d.run(args);
    ASSERT_EQ(r1.code, 0) << r1.out;
    EXPECT_TRUE(has_line(r1.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << r1.out;
    EXPECT_TRUE(has_line(
        r1.out, "Game data: not installed; the game reads your disc image where it is: " + image + " (keep it there)"))
        << r1.out;
    const int all_files = count_lines_starting(file_text(d.manifest), "      \"path\": ");
    EXPECT_EQ(verified_files(d.log()), all_files);
    const std::string record1 = d.record();
    EXPECT_EQ(record_keys(record1), kRecordKeys);
    EXPECT_NE(record1.find("\n  \"game_data\": \"\",\n  \"game_data_sha256\": \"\",\n  \"game_data_size\": 0,\n"),
              std::string::npos)
        << record1;
    EXPECT_EQ(file_text(d.in_game("data/disc_image.txt")), image + "\n");
    EXPECT_FALSE(path_exists(d.in_game("data/duskmire.ghd")));

    run_result r2 = d.run(args);
    EXPECT_EQ(r2.code, 0) << r2.out;
    EXPECT_TRUE(has_line(r2.out, "progress 1.000 Already built")) << r2.out;

    const std::string track = join(path_dir(image), "track03.bin");
    std::error_code ec;
    stdfs::last_write_time(fsp(track), stdfs::last_write_time(fsp(track)) + std::chrono::seconds(10), ec);
    ASSERT_FALSE(ec) << ec.message();
    run_result r3 = d.run(args);
    ASSERT_EQ(r3.code, 0) << r3.out;
    EXPECT_FALSE(has_line(r3.out, "progress 1.000 Already built")) << r3.out;
    EXPECT_TRUE(has_line(r3.out, "progress 0.250 Disc checked: every file matches the original")) << r3.out;
    EXPECT_TRUE(has_line(r3.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << r3.out;
    EXPECT_EQ(verified_files(d.log()), all_files) << d.log();
    const std::string record3 = d.record();
    EXPECT_NE(between(record3, "\"disc_fingerprint\": \"", "\""), between(record1, "\"disc_fingerprint\": \"", "\""));
    EXPECT_EQ(between(record3, "\"manifest\": \"", "\""), between(record1, "\"manifest\": \"", "\""));

    d.set_version("0.2.0");
    run_result r4 = d.run(args);
    ASSERT_EQ(r4.code, 0) << r4.out;
    EXPECT_TRUE(has_line(r4.out, "progress 0.250 Disc already checked")) << r4.out;
    EXPECT_TRUE(has_line(r4.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << r4.out;
    EXPECT_EQ(verified_files(d.log()), -1) << d.log();

    d.set_version("0.3.0");
    delete_u(join(join(d.cache, "work"), "1ST_READ.BIN"));
    run_result r5 = d.run(args);
    ASSERT_EQ(r5.code, 0) << r5.out;
    EXPECT_TRUE(has_line(r5.out, "progress 0.250 Disc checked: every file matches the original")) << r5.out;
    EXPECT_TRUE(has_line(r5.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << r5.out;
    EXPECT_EQ(verified_files(d.log()), 2) << d.log();
    EXPECT_EQ(sha_of(join(join(d.cache, "work"), "1ST_READ.BIN")), sha_of(d.in_game("data/files/1ST_READ.BIN")));
#endif
}

// An installed build whose pack is cut short, missing or altered: the pack is
// written again from the image, the installed game checked once more, and
// nothing is compiled or replaced. When the new pack cannot be written (a
// folder stands where it is written), the repair ends with the game reading
// the image in place, and the record says so.
TEST(BuildRuns, DamagedPackIsRepairedWithoutRebuildingTheGame) {
#ifdef _WIN32
    GTEST_SKIP() << "the demo release runs natively";
#else
    SKIP_WITHOUT(small_release());
    const demo d("repair", small_release());
    const std::vector<std::string> args = {"--disc", small_image(), "--keep-cache"};
    run_result r0 = d.run({"--disc", small_image(), "--install-data", "--keep-cache"});
    ASSERT_EQ(r0.code, 0) << r0.out;
    const std::string pack = d.in_game("data/duskmire.ghd");
    const std::string exe = d.in_game("duskmire.exe");
    const std::string exe_sha = sha_of(exe);
    const int64_t exe_mtime = file_mtime_u(exe);
    json_doc before = json_parse(d.record().c_str());
    ASSERT_TRUE(before);
    const std::string ini = file_text(d.in_game("duskmire.ini"));

    std::vector<pack_damage> rows(std::begin(kPackDamages), std::end(kPackDamages));
    rows.push_back(kPackNotWritable);
    for (const pack_damage& r : rows) {
        SCOPED_TRACE(r.name);
        const bool written = &r != &rows.back();
        r.damage(pack);
        run_result res = d.run(args);
        ASSERT_EQ(res.code, 0) << res.out;
        const std::string said = repair_reason(res.out);
        if (r.reason)
            EXPECT_EQ(said, r.reason) << res.out;
        else
            EXPECT_FALSE(said.empty()) << res.out;
        EXPECT_TRUE(has_line(res.out, "progress 0.250 Disc already checked")) << res.out;
        if (!written) {
            EXPECT_TRUE(has_line_starting(res.out, "note: the game data could not be written (")) << res.out;
            EXPECT_TRUE(has_line(res.out, "progress 1.000 Done: the game reads your disc image where it is")) << res.out;
            EXPECT_EQ(last_line(res.out), "Game data: not installed (see above); the game reads your disc image where "
                                          "it is: " + small_image() + " (keep it there)");
            EXPECT_FALSE(path_exists(pack));
            const std::string record = d.record();
            EXPECT_NE(record.find(
                          "\n  \"game_data\": \"\",\n  \"game_data_sha256\": \"\",\n  \"game_data_size\": 0,\n"),
                      std::string::npos)
                << record;
            EXPECT_EQ(file_text(d.in_game("data/disc_image.txt")), small_image() + "\n");
            EXPECT_EQ(sha_of(exe), exe_sha);
            EXPECT_EQ(file_mtime_u(exe), exe_mtime) << "duskmire.exe is not touched";
            continue;
        }
        EXPECT_TRUE(has_line(res.out, "progress 1.000 Done: the game data is repaired")) << res.out;
        const std::string log = d.log();
        EXPECT_EQ(compile_line(log).files, -1) << log;
        EXPECT_EQ(log.find("Linking"), std::string::npos) << log;
        EXPECT_NE(log.find("] boot step: "), std::string::npos) << log;
        EXPECT_EQ(sha_of(exe), exe_sha);
        EXPECT_EQ(file_mtime_u(exe), exe_mtime) << "duskmire.exe is not touched";
        EXPECT_FALSE(path_exists(d.in_game("logs/bootcheck")));
        EXPECT_EQ(file_text(d.in_game("duskmire.ini")), ini);

        expect_record_kept(d.record(), before.get(), file_size_u(pack));
    }
    run_result again = d.run(args);
    EXPECT_TRUE(has_line(again.out, "progress 1.000 Already built")) << again.out;
#endif
}

// --disc-in-place over an installed build: a full build that ends by
// deleting the installed pack and saying so. A pack that cannot be deleted
// (natively a folder stands in for one held open) is named in a note.
TEST(BuildRuns, DiscInPlaceOverAnInstalledBuildRemovesThePack) {
#ifdef _WIN32
    GTEST_SKIP() << "the demo release runs natively";
#else
    SKIP_WITHOUT(small_release());
    const demo d("in-place-over-installed", small_release());
    const std::string pack = d.in_game("data/duskmire.ghd");
    struct row {
        const char* name;
        bool removable;
        std::string said;
    };
    const row rows[] = {
        {"the pack is removed", true, pack_removed_lines(small_image())},
        {"the pack cannot be removed", false, pack_kept_lines(small_image(), pack)},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        run_result r0 = d.run({"--disc", small_image(), "--install-data", "--keep-cache"});
        ASSERT_EQ(r0.code, 0) << r0.out;
        ASSERT_TRUE(path_exists(pack));
        if (!w.removable) {
            ASSERT_EQ(rm_rf(pack), 0);
            ASSERT_EQ(mkdir_p(join(pack, "held")), 0);
        }

        run_result r = d.run({"--disc", small_image(), "--disc-in-place", "--keep-cache"});
        ASSERT_EQ(r.code, 0) << r.out;
        EXPECT_NE(r.out.find(w.said), std::string::npos) << r.out;
        EXPECT_NE(compile_line(d.log()).files, -1) << "a full build";
        EXPECT_EQ(path_exists(pack), !w.removable);
        const std::string record = d.record();
        EXPECT_NE(record.find("\n  \"game_data\": \"\",\n  \"game_data_sha256\": \"\",\n  \"game_data_size\": 0,\n"),
                  std::string::npos)
            << record;
        EXPECT_EQ(file_text(d.in_game("data/disc_image.txt")), small_image() + "\n");
        ASSERT_EQ(rm_rf(pack), 0);
    }
#endif
}

// A new release over an installed build whose image was deleted: the pack
// stands in for the image and the build goes through; under --update the
// pack is verified once, early, and that result is reused.
TEST(BuildRuns, NewReleaseOverAnInstalledBuildWhoseImageIsGone) {
#ifdef _WIN32
    GTEST_SKIP() << "the demo release runs natively";
#else
    SKIP_WITHOUT(small_release());
    const demo d("image-gone", small_release());
    const std::string image = d.own_image(small_image());
    const std::string plain = join(d.dir, "game-plain"), update = join(d.dir, "game-update");
    for (const std::string& g : {plain, update}) {
        run_result r = d.run({"--disc", image, "--install-data", "--keep-cache"}, g);
        ASSERT_EQ(r.code, 0) << r.out;
    }
    std::error_code ec;
    stdfs::remove_all(fsp(path_dir(image)), ec);
    d.set_version("0.2.0");
    const std::string gone = "The disc image " + image + " is not there any more; using the installed game data";

    struct row {
        std::string game;
        bool update;
    };
    for (const row& r : {row{plain, false}, row{update, true}}) {
        SCOPED_TRACE(r.update ? "--update" : "a plain run");
        const std::string pack = d.in_game("data/duskmire.ghd", r.game);
        const int64_t pack_mtime = file_mtime_u(pack);
        json_doc before = json_parse(d.record(r.game).c_str());
        ASSERT_TRUE(before);
        std::vector<std::string> extra = {"--keep-cache"};
        if (r.update) extra.push_back("--update");
        run_result res = d.run(extra, r.game);
        ASSERT_EQ(res.code, 0) << res.out;
        EXPECT_TRUE(has_line(res.out, "Using the disc image of the last build: " + image)) << res.out;
        EXPECT_TRUE(has_line(res.out, gone)) << res.out;
        EXPECT_TRUE(has_line(res.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << res.out;
        const std::string log = d.log(r.game);
        EXPECT_NE(compile_line(log).files, -1) << "a full build";
        if (r.update) {
            EXPECT_TRUE(has_line(res.out, "Updating GRIMHOLLOW 0.1.0 to 0.2.0")) << res.out;
            EXPECT_EQ(count_lines_starting(res.out, "progress 0.020 Checking the installed game data"), 1) << res.out;
            EXPECT_FALSE(has_line(res.out, "progress 0.250 Checking the installed game data")) << "verified once";
            EXPECT_TRUE(has_line(res.out, "Game data: the installed copy verifies; reusing it")) << res.out;
            EXPECT_TRUE(has_line(res.out, "progress 0.250 Disc already checked")) << res.out;
            EXPECT_NE(log.find("] update: the installed game data verifies (SHA-256 as recorded)\n"), std::string::npos)
                << log;
        } else {
            EXPECT_FALSE(has_line_starting(res.out, "progress 0.020 ")) << res.out;
            EXPECT_TRUE(has_line(res.out, "progress 0.250 Checking the installed game data")) << res.out;
            EXPECT_TRUE(has_line_starting(res.out, "Game data: the installed copy verifies (")) << res.out;
            EXPECT_EQ(verified_files(log), count_lines_starting(file_text(d.manifest), "      \"path\": "))
                << "the pack as the image is a new image to the disc check";
        }
        EXPECT_EQ(file_mtime_u(pack), pack_mtime) << "the pack is reused, not written again";
        json_doc after = json_parse(d.record(r.game).c_str());
        ASSERT_TRUE(after);
        EXPECT_EQ(json_text(after.get(), "version"), "0.2.0");
        EXPECT_EQ(json_text(after.get(), "disc"), pack);
        EXPECT_EQ(json_text(after.get(), "game_data"), "duskmire.ghd");
        EXPECT_EQ(json_text(after.get(), "game_data_sha256"), json_text(before.get(), "game_data_sha256"));
        EXPECT_EQ(file_text(d.in_game("data/disc_image.txt", r.game)), "duskmire.ghd\n");
    }
#endif
}

// An installed pack that cannot be used: the record names another SHA-256
// (another disc's pack), or it is damaged. A plain run writes it again. An
// update never writes the game data: it stops with exit 2 and the installed
// version stays, whether the pack is checked early (the image is gone and the
// pack stands in for it) or where the game data is installed. With the image
// gone and the same release, a damaged pack cannot be repaired either.
TEST(BuildRuns, InstalledPackThatCannotBeUsed) {
#ifdef _WIN32
    GTEST_SKIP() << "the demo release runs natively";
#else
    SKIP_WITHOUT(small_release());
    const demo d("pack-unusable", small_release());
    // Two installed builds, copied for each case: one from an image that
    // stays, one from an image that is then deleted.
    const std::string kept = d.own_image(small_image());
    const std::string gone_dir = join(d.dir, "gone-image");
    copy_tree(path_dir(small_image()), gone_dir);
    const std::string gone = join(gone_dir, path_base(small_image()));
    const std::string base_kept = join(d.dir, "base-kept"), base_gone = join(d.dir, "base-gone");
    for (const auto& [g, image] : {std::pair{base_kept, kept}, std::pair{base_gone, gone}}) {
        run_result r = d.run({"--disc", image, "--install-data", "--keep-cache"}, g);
        ASSERT_EQ(r.code, 0) << r.out;
    }
    ASSERT_EQ(rm_rf(gone_dir), 0);
    const std::string recorded = json_text(json_parse(d.record(base_kept).c_str()).get(), "game_data_sha256");
    ASSERT_TRUE(is_hex64(recorded));

    run_unusable_packs(
        d.dir, base_kept, base_gone, recorded,
        [&](bool new_release) { d.set_version(new_release ? "0.2.0" : "0.1.0"); },
        [&](const std::string& game) { return install_state_of(d, game); },
        [&](const std::vector<std::string>& args, const std::string& game) {
            run_result r = d.run(args, game);
            return std::pair{r.code, r.out};
        },
        [&](const install_state& before, const std::string& game) {
            expect_unchanged(before, d, "after the refusal", game);
        });
#endif
}

// A release whose manifest has no official hash for the compiler in use, or
// another one than this build's: the build passes and says so; the record
// keeps the official hash, or none.
TEST(BuildRuns, ManifestWithoutOrWithAnotherOfficialHash) {
#ifdef _WIN32
    GTEST_SKIP() << "the demo release runs natively";
#else
    SKIP_WITHOUT(small_release());
    const demo d("official-hash", small_release());
    const std::string original = file_text(d.manifest);
    const std::string key = std::string(kToolchainId) + "/lto";
    const std::string official = between(original, "\"" + key + "\": \"", "\"");
    ASSERT_TRUE(is_hex64(official)) << original;
    struct row {
        const char* name;
        std::string from, to;  // the manifest's text
        std::string other;     // the official hash it then gives ("": none)
        std::string stored;    // that hash as build.json holds it
    };
    const std::string zeros(64, '0');
    const row rows[] = {
        {"no key for the compiler in use", "\"" + key + "\"", "\"" + std::string(kToolchainId) + "/fast\"", "", ""},
        {"another hash", official, zeros, zeros, zeros},
        {"another text, with a quote", official, zeros + "\\\"", zeros + "\"", zeros + "\\\""},
    };
    int n = 0;
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        std::string m = original;
        ASSERT_NE(m.find(w.from), std::string::npos) << m;
        m.replace(m.find(w.from), w.from.size(), w.to);
        put_file(d.manifest, m);
        const std::string game = join(d.dir, "game" + std::to_string(++n));
        run_result r = d.run({"--disc", small_image(), "--disc-in-place", "--keep-cache"}, game);
        ASSERT_EQ(r.code, 0) << r.out;
        const std::string exe_sha = sha_of(d.in_game("duskmire.exe", game));
        EXPECT_EQ(exe_sha, official) << "the same build as the release's";
        EXPECT_TRUE(has_line(r.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << r.out;
        const std::string record = d.record(game);
        if (w.other.empty()) {
            EXPECT_TRUE(has_line(r.out, "No official SHA-256 for " + key + " in this release: your build's SHA-256 is " +
                                            exe_sha))
                << r.out;
            EXPECT_NE(d.log(game).find("] exe sha256 " + exe_sha + " (official none): no official hash\n"),
                      std::string::npos)
                << d.log(game);
            EXPECT_NE(record.find("\n  \"official_exe_sha256\": \"\",\n  \"exe_matches_official\": null,\n"),
                      std::string::npos)
                << record;
        } else {
            EXPECT_TRUE(has_line(r.out, "warning: your build differs from the official build (SHA-256 " + exe_sha +
                                            ", official " + w.other +
                                            "). The boot check passed, so the game plays the same; please report "
                                            "this with logs\\setup.log"))
                << r.out;
            EXPECT_NE(d.log(game).find("] exe sha256 " + exe_sha + " (official " + w.other + "): DIFFERENT\n"),
                      std::string::npos)
                << d.log(game);
            EXPECT_NE(record.find("\n  \"official_exe_sha256\": \"" + w.stored +
                                  "\",\n  \"exe_matches_official\": false,\n"),
                      std::string::npos)
                << record;
            json_doc parsed = json_parse(record.c_str());
            ASSERT_TRUE(parsed) << record;
            EXPECT_EQ(json_text(parsed.get(), "official_exe_sha256"), w.other);
        }
    }
#endif
}

// The new game cannot be put in place: the run fails at the very end with
// its message, and the installed game and its record stay as they were.
// (Natively a file held open does not block a rename, so a non-empty folder
// stands in the way; it fails at once, without the retries.)
TEST(BuildRuns, GameThatCannotBeReplacedStaysInPlace) {
#ifdef _WIN32
    GTEST_SKIP() << "the demo release runs natively";
#else
    SKIP_WITHOUT(small_release());
    const demo d("cannot-replace", small_release());
    run_result r0 = d.run({"--disc", small_image(), "--install-data", "--keep-cache"});
    ASSERT_EQ(r0.code, 0) << r0.out;
    d.set_version("0.2.0");
    const std::string exe = d.in_game("duskmire.exe");
    // A folder in the way is no running program: the message names what the
    // system said (a held file on Windows asks to close GRIMHOLLOW instead).
    const std::string message = "error: cannot replace " + exe + ": " + fs_reason(EISDIR);
    const std::vector<std::string> args = {"--disc", small_image(), "--keep-cache"};

    // The copy of the new game cannot be written beside the old one.
    {
        SCOPED_TRACE("duskmire.exe.new in the way");
        const install_state before = install_state_of(d);
        ASSERT_EQ(mkdir_p(exe + ".new"), 0);
        put_file(join(exe + ".new", "keep.txt"), "x");
        run_result r = d.run(args);
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_EQ(last_line(r.out), message) << r.out;
        EXPECT_NE(d.log().find("] boot step: "), std::string::npos) << "it fails only after the boot check";
        expect_unchanged(before, d, "after the failed run");
        EXPECT_EQ(file_text(join(exe + ".new", "keep.txt")), "x");
        ASSERT_EQ(rm_rf(exe + ".new"), 0);
    }
    // The game's own name is taken by a folder.
    {
        SCOPED_TRACE("a folder named duskmire.exe");
        const std::string record = d.record();
        ASSERT_EQ(rm_rf(exe), 0);
        ASSERT_EQ(mkdir_p(exe), 0);
        put_file(join(exe, "keep.txt"), "y");
        run_result r = d.run(args);
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_EQ(last_line(r.out), message) << r.out;
        EXPECT_EQ(d.record(), record);
        EXPECT_EQ(file_text(join(exe, "keep.txt")), "y");
        EXPECT_FALSE(path_exists(exe + ".new")) << "the copy is not left behind";
    }
#endif
}

// The game folder on a full disk: the pack does not fit (the game reads the
// image in place), and the new game cannot be copied in either: the run
// names the full disk, not a running program, and leaves no partial copy.
TEST(BuildRuns, AGameFolderOnAFullDiskNamesItAndLeavesNoPartialFile) {
#ifdef _WIN32
    GTEST_SKIP() << "the demo release runs natively";
#else
    SKIP_WITHOUT(small_release());
    grimtest::small_disk disk("game-full");
    if (disk.root.empty()) GTEST_SKIP() << disk.why;
    const demo d("game-full", small_release());
    const std::string out = join(disk.root, "game");
    ASSERT_EQ(mkdir_p(out), 0);
    ASSERT_TRUE(disk.fill(512 * 1024));
    run_result r = d.run({"--disc", small_image(), "--install-data", "--keep-cache"}, out);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has_line_starting(r.out, "note: the game data was not installed: it needs ")) << r.out;
    const std::string exe = d.in_game("duskmire.exe", out);
    EXPECT_EQ(last_line(r.out),
              "error: cannot replace " + exe + ": the disk is full (free some space on that drive and try again)")
        << r.out;
    EXPECT_FALSE(path_exists(exe + ".new"));
    EXPECT_FALSE(path_exists(exe));
    EXPECT_FALSE(path_exists(join(join(out, "data"), "duskmire.ghd.part")));
#endif
}

// The cache finishing: nothing to clear says nothing; a cache root that
// holds the game folder is never cleared; a run without a cache option keeps
// the cache and says how much it holds; clearing says what it freed, and
// what it could not remove.
TEST(BuildRuns, CacheFinishingOnAnEmptyCacheAndOnARootThatHoldsTheGame) {
#ifdef _WIN32
    GTEST_SKIP() << "the demo release runs natively";
#else
    SKIP_WITHOUT(small_release());
    const demo d("cache-finishing", small_release(), /*warm=*/false);
    {
        SCOPED_TRACE("--clear-cache-only on an empty cache");
        const std::string empty = join(d.dir, "empty-cache");
        ASSERT_EQ(mkdir_p(empty), 0);
        run_result r = run_program(d.setup, {"--clear-cache-only", "--out", d.game, "--cache", empty}, demo::env());
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(r.out, "") << "nothing printed";
        EXPECT_NE(d.log().find("] setup files in " + empty + ": none to clear\n"), std::string::npos) << d.log();
    }
    {
        SCOPED_TRACE("--clear-cache with the game folder inside the cache root");
        const std::string root = join(d.dir, "root");
        const std::string game = join(root, "game");
        if (path_is_dir(warm_cache())) copy_tree(warm_cache(), root);
        run_result r = run_program(d.setup,
                                   {"--disc", small_image(), "--out", game, "--cache", root, "--toolchain",
                                    GRIM_DEMO_COMPILER_ZIP, "--disc-in-place", "--clear-cache"},
                                   demo::env());
        ASSERT_EQ(r.code, 0) << r.out;
        EXPECT_TRUE(has_line(r.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << r.out;
        const std::string note = "note: the setup files in " + root + " were not removed: ";
        EXPECT_TRUE(has_line_starting(r.out, note)) << r.out;
        EXPECT_GT(between(r.out, note, "\n").size(), 0u);
        EXPECT_EQ(last_line(r.out).rfind(note, 0), 0u) << r.out;
        for (const char* entry : {"obj", "toolchain", "work"})
            EXPECT_TRUE(path_is_dir(join(root, entry))) << entry << " removed";
        EXPECT_TRUE(path_exists(join(game, "duskmire.exe")));
        EXPECT_EQ(d.log(game).find("] cache: "), std::string::npos) << "nothing cleared";
    }
    auto size_of = [](const std::string& cache) {
        char text[64];
        cc_format_size(cc_size(cache.c_str(), kToolchainId), text, sizeof text);
        return std::string(text);
    };
    {
        SCOPED_TRACE("a build without a cache option, then --clear-cache-only");
        const demo k("cache-kept", small_release());
        run_result r = k.run({"--disc", small_image(), "--disc-in-place"});
        ASSERT_EQ(r.code, 0) << r.out;
        const std::string held = size_of(k.cache);
        EXPECT_EQ(last_line(r.out), "Setup files kept: " + held + " in " + k.cache +
                                        " (the game does not need them; grimhollow-setup --clear-cache-only --out "
                                        "<game folder> removes them)");
        run_result c = run_program(k.setup, {"--clear-cache-only", "--out", k.game, "--cache", k.cache}, demo::env());
        EXPECT_EQ(c.code, 0) << c.out;
        EXPECT_EQ(c.out, "Setup files: " + held + " freed in " + k.cache + "\n");
        for (const char* entry : {"obj", "toolchain", "work"})
            EXPECT_FALSE(path_exists(join(k.cache, entry))) << entry << " kept";
        EXPECT_TRUE(path_exists(k.in_game("duskmire.exe")));
    }
    {
        SCOPED_TRACE("--clear-cache-only with an entry that cannot be removed");
        const demo k("cache-partly", small_release());
        // A file system mounted inside the cache cannot be removed (needs root).
        const std::string busy = join(join(join(k.cache, "work"), "gen"), "mounted");
        ASSERT_EQ(mkdir_p(busy), 0);
        if (system(("mount -t tmpfs -o size=1m grimtest '" + busy + "' 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs inside the cache here (needs root)";
        run_result c = run_program(k.setup, {"--clear-cache-only", "--out", k.game, "--cache", k.cache}, demo::env());
        EXPECT_EQ(system(("umount '" + busy + "'").c_str()), 0);
        EXPECT_EQ(c.code, 0) << c.out;
        std::smatch m;
        const std::string line = last_line(c.out);
        EXPECT_TRUE(std::regex_match(line, m,
                                     std::regex(R"(Setup files: (\S+ [MG]B) freed; (\d+) item\(s\) could not be removed )"
                                                R"(\(in use\?\), (\S+ [MG]B) left in (.*) \(see logs\\setup\.log\)\. )"
                                                R"(The game is installed and does not need them\.)")))
            << c.out;
        if (m.size() == 5) {
            EXPECT_EQ(m[4].str(), k.cache);
            EXPECT_GE(std::stoi(m[2].str()), 1) << line;
        }
        EXPECT_FALSE(path_exists(join(k.cache, "obj"))) << "the rest is removed";
        EXPECT_TRUE(path_is_dir(busy));
    }
#endif
}

// --update is refused for launchers before anything is written.
TEST(BuildRuns, UpdateForALauncherWritesNothing) {
#ifdef _WIN32
    GTEST_SKIP() << "the demo release runs natively";
#else
    SKIP_WITHOUT(small_release());
    const demo d("update-launcher", small_release(), /*warm=*/false);
    run_result r = d.run({"--disc", small_image(), "--update", "--launcher"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(last_line(r.out), "--update is not for launchers (they update themselves)");
    EXPECT_FALSE(path_exists(d.game));
    EXPECT_FALSE(path_exists(d.cache));
#endif
}

// --update-check over an existing settings file: the line that sets the key
// is replaced whole, everything else stays byte for byte; a file without the
// key gets the line appended (after a line end of its own when it has none).
TEST(BuildRuns, UpdateCheckRewritesOnlyItsLine) {
#ifdef _WIN32
    GTEST_SKIP() << "the demo release runs natively";
#else
    SKIP_WITHOUT(small_release());
    const demo d("update-check", small_release());
    const std::vector<std::string> args = {"--disc", small_image(), "--disc-in-place", "--keep-cache"};
    run_result r0 = d.run(args);
    ASSERT_EQ(r0.code, 0) << r0.out;
    const std::string record = d.record();
    const std::string ini = d.in_game("duskmire.ini");

    struct row {
        const char* before;
        const char* value;
        const char* after;
    };
    const row rows[] = {
        {"[General]\r\nupdate_checker=1\r\nUpDate_Check=1\r\nvolume = 80\r\n", "off",
         "[General]\r\nupdate_checker=1\r\nupdate_check = 0\r\nvolume = 80\r\n"},
        {"[General]\r\nvolume = 80", "on", "[General]\r\nvolume = 80\r\nupdate_check = 1\r\n"},
        {"[General]\n  \tupdate_check \t= 0 ; old\nlast", "on", "[General]\nupdate_check = 1\r\nlast"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.before);
        put_file(ini, r.before);
        std::vector<std::string> a = args;
        a.insert(a.end(), {"--update-check", r.value});
        run_result res = d.run(a);
        EXPECT_EQ(res.code, 0) << res.out;
        EXPECT_TRUE(has_line(res.out, "progress 1.000 Already built")) << res.out;
        EXPECT_EQ(file_text(ini), r.after);
        EXPECT_NE(d.log().find(std::string("] duskmire.ini: update_check = ") + (r.value[1] == 'n' ? "1" : "0")),
                  std::string::npos)
            << d.log();
    }
    EXPECT_EQ(d.record(), record);
#endif
}

// Runs killed in the middle of a stage (the disc check, the pack write, the
// check of the installed pack, the compile, the boot check) leave the
// installed game, its record and its pack as they were; the next run
// completes. The image is big enough (about 200 MB) for the streaming stages
// to be caught in the act.
TEST(BuildRuns, InterruptedRunsLeaveTheInstalledGameAsItWas) {
#ifdef _WIN32
    GTEST_SKIP() << "the demo release runs natively";
#else
    SKIP_WITHOUT(big_release());
    const demo d("interrupted", big_release());
    const std::string pack = d.in_game("data/duskmire.ghd");

    // An in-place build, then an interrupted install of the game data.
    run_result r0 = d.run({"--disc", big_image(), "--disc-in-place", "--keep-cache"});
    ASSERT_EQ(r0.code, 0) << r0.out;
    {
        const install_state before = install_state_of(d);
        kill_result k = run_and_kill_at(d, {"--disc", big_image(), "--install-data", "--keep-cache"},
                                        "progress 0.250 Installing the game data (", true);
        ASSERT_TRUE(k.killed) << k.out;
        expect_unchanged(before, d, "killed during the pack write");
        EXPECT_FALSE(path_exists(pack));
    }
    run_result r1 = d.run({"--disc", big_image(), "--install-data", "--keep-cache"});
    ASSERT_EQ(r1.code, 0) << r1.out;
    EXPECT_TRUE(has_line(r1.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << r1.out;
    ASSERT_TRUE(path_exists(pack));
    EXPECT_FALSE(path_exists(pack + ".part"));

    // A new release over it, from the image under another path (so that the
    // disc is checked in full again).
    d.set_version("0.2.0");
    const std::string other = join(d.dir, "image-link");
    std::error_code ec;
    stdfs::create_directory_symlink(fsp(path_dir(big_image())), fsp(other), ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::vector<std::string> update = {"--disc", join(other, "duskmire.gdi"), "--keep-cache"};
    const install_state installed = install_state_of(d);
    struct stage {
        const char* name;
        const char* line;
        bool percent;
    };
    const stage stages[] = {
        {"the disc check", " Checking your disc (", true},
        {"the check of the installed pack", "progress 0.250 Checking the installed game data (", true},
        {"the compile", " Compiling the game (", true},
        {"the boot check", "progress 0.930 Starting the game once to check it (no window)", false},
    };
    for (const stage& s : stages) {
        SCOPED_TRACE(s.name);
        // A compile with nothing in the object cache takes long enough to be
        // caught.
        if (std::string(s.name) == "the compile") {
            ASSERT_EQ(rm_rf(join(d.cache, "obj")), 0);
        }
        kill_result k = run_and_kill_at(d, update, s.line, s.percent);
        ASSERT_TRUE(k.killed) << k.out;
        expect_unchanged(installed, d, std::string("killed during ") + s.name);
    }
    run_result r2 = d.run(update);
    ASSERT_EQ(r2.code, 0) << r2.out;
    EXPECT_TRUE(has_line(r2.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << r2.out;
    EXPECT_TRUE(has_line_starting(r2.out, "Game data: the installed copy verifies (")) << r2.out;
    EXPECT_EQ(file_mtime_u(pack), installed.pack_mtime) << "the pack is reused";
    EXPECT_EQ(json_text(json_parse(d.record().c_str()).get(), "version"), "0.2.0");
#endif
}

namespace {

// One translated source that does not compile: with two slots, the failing
// source is the biggest (so it starts first), no compiler starts after its
// failure, the one already running is waited for, the failed compiler's
// output is in the log, and the installed game stays as it was.
TEST(BuildRuns, OneSourceThatFailsStopsTheCompile) {
#ifdef _WIN32
    GTEST_SKIP() << "the demo release runs natively";
#else
    SKIP_WITHOUT(small_release());
    const demo d("compile-fails", small_release(), false);
    // The translator also writes a broken source, padded to be the biggest.
    const std::string recomp = join(join(join(join(d.release, "setup"), "translator"), "recomp"), "recomp.py");
    std::string py = file_text(recomp);
    const std::string hook = "    print(\"recomp: %d blocks";
    ASSERT_NE(py.find(hook), std::string::npos);
    py.replace(py.find(hook), 0,
               "    with open(os.path.join(out, \"zz_broken.c\"), \"w\") as f:\n"
               "        f.write(\"/*\" + \"x\" * 3000000 + \"*/\\n#error this source is broken on purpose\\n\")\n");
    put_file(recomp, py);

    run_result r = d.run({"--disc", small_image(), "--disc-in-place", "--keep-cache", "--jobs", "2"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(last_line(r.out), "error: compiling the game failed (see logs\\setup.log)") << r.out;
    const std::string log = d.log();
    EXPECT_NE(log.find("compile gen/zz_broken.c failed (1):\n"), std::string::npos) << log;
    EXPECT_NE(log.find("this source is broken on purpose"), std::string::npos);
    // No compiler starts once the failure is seen (how many small sources
    // the other slot got through before depends on the machine's load), and
    // the one still running is waited for: its progress line follows the
    // failed job's own.
    size_t starts = 0, starts_after = 0, progress_after = 0;
    bool seen = false;
    std::istringstream lines(log);
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("+ ", 0) == 0 && l.find(" -c ") != std::string::npos) (seen ? starts_after : starts)++;
        if (seen && l.find("] progress ") != std::string::npos && l.find(" Compiling the game (") != std::string::npos)
            progress_after++;
        if (l.find("] compile gen/zz_broken.c failed (1):") != std::string::npos) seen = true;
    }
    EXPECT_GE(starts, 2u) << log;
    EXPECT_EQ(starts_after, 0u) << log;
    EXPECT_GE(progress_after, 2u) << log;
    EXPECT_FALSE(path_exists(d.in_game("duskmire.exe")));
    EXPECT_FALSE(path_exists(d.in_game("build.json")));
#endif
}

#ifndef _WIN32
// The programs of the compiler folder that the case's build cache holds.
std::string cached_compiler(const demo& d, const std::string& program) {
    return join(join(join(join(d.cache, "toolchain"), kToolchainId), "bin"), program);
}

// A stand-in for one of the compiler's programs: a script that prints a
// line on its error stream and exits with the code.
void replace_with_failing_script(const std::string& program, const std::string& said, int code) {
    put_file(program, "#!/bin/sh\necho '" + said + "' >&2\nexit " + std::to_string(code) + "\n");
    ASSERT_EQ(file_set_executable(program), 0);
}
#endif

// Later stages that fail: a resource compiler that fails costs only the icon
// (a note, then a link without it); a failing link, a compiler that cannot
// be started and a runtime without its settings file end the run with their
// errors, and nothing is installed.
TEST(BuildRuns, FailingToolsAndAMissingRuntimeSetting) {
#ifdef _WIN32
    GTEST_SKIP() << "the demo release runs natively";
#else
    SKIP_WITHOUT(small_release());
    for (const failing_stage& w : kFailingStages) {
        SCOPED_TRACE(w.name);
        const demo d("failing-tools", small_release());
        const std::string settings = join(join(join(d.release, "setup"), "runtime"), "sh4rt_prebuilt.cmake");
        const std::string last = make_stage_fault(
            w.what, settings,
            [&] {
                replace_with_failing_script(cached_compiler(d, "x86_64-w64-mingw32-windres.exe"),
                                            "the resource compiler broke", 3);
            },
            [&] { replace_with_failing_script(cached_compiler(d, "x86_64-w64-mingw32-clang++.exe"), "the linker broke", 1); },
            [&] {
                // Not a program (no execute permission), and no object in the
                // cache, so that a compiler must start.
                put_file(cached_compiler(d, "x86_64-w64-mingw32-clang.exe"), "not a program\n");
                ASSERT_EQ(chmod(cached_compiler(d, "x86_64-w64-mingw32-clang.exe").c_str(), 0644), 0);
                ASSERT_EQ(rm_rf(join(d.cache, "obj")), 0);
            });
        run_result r = d.run({"--disc", small_image(), "--disc-in-place", "--keep-cache"});
        const std::string log = d.log();
        if (w.what == stage_fault::windres) {
            ASSERT_EQ(r.code, 0) << r.out;
            EXPECT_TRUE(has_line(
                r.out, "note: the game's icon could not be made; the game gets the default icon (see logs\\setup.log)"))
                << r.out;
            EXPECT_NE(log.find("] icon: not used (the resource compiler failed: 3); the game gets the default icon\n"),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("\nthe resource compiler broke\n"), std::string::npos) << log;
            const std::string rsp = file_text(join(join(d.cache, "work"), "link.rsp"));
            EXPECT_EQ(rsp.find("icon/"), std::string::npos) << rsp;
            EXPECT_NE(rsp.find("\"rt/libsh4rt.a\"\n"), std::string::npos) << rsp;
            EXPECT_TRUE(has_line(r.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << r.out;
            continue;
        }
        expect_stage_failed(r.code, r.out, last, d.game);
        if (w.what == stage_fault::link) {
            EXPECT_NE(log.find("\nthe linker broke\n"), std::string::npos) << log;
        }
    }
#endif
}

// A link that reports success and leaves no game: security software took it
// as it was written. The run says so, names the file and its folder, and
// gives the next step; nothing is installed.
TEST(BuildRuns, GameGoneRightAfterTheLinkIsNamedAsSecuritySoftware) {
#ifdef _WIN32
    GTEST_SKIP() << "the demo release runs natively";
#else
    SKIP_WITHOUT(small_release());
    const demo d("gone-after-link", small_release());
    replace_with_failing_script(cached_compiler(d, "x86_64-w64-mingw32-clang++.exe"), "linked", 0);
    run_result r = d.run({"--disc", small_image(), "--disc-in-place", "--keep-cache"});
    const std::string exe = join(join(d.cache, "work"), "duskmire.exe");
    expect_stage_failed(r.code, r.out, "error: " + blocked_text(exe, kGoneAfterLink), d.game);
    EXPECT_NE(r.out.find("duskmire.exe was built in " + join(d.cache, "work") + " and was gone right after"),
              std::string::npos)
        << r.out;
#endif
}

// The translation runs again when its inputs changed (a translator file, the
// output folder or its stamp gone) and only then: a change under
// __pycache__ does not count. Each run builds a game folder of its own.
TEST(BuildRuns, TranslationRunsAgainOnlyWhenItsInputsChanged) {
#ifdef _WIN32
    GTEST_SKIP() << "the demo release runs natively";
#else
    SKIP_WITHOUT(small_release());
    const demo d("translate-again", small_release());
    const std::string translator = join(join(d.release, "setup"), "translator");
    const std::string work = join(d.cache, "work");
    const std::string recomp = join(join(translator, "recomp"), "recomp.py");
    struct row {
        const char* name;
        void (*change)(const std::string& translator, const std::string& work);
        bool again;
    };
    const row rows[] = {
        {"nothing changed", [](const std::string&, const std::string&) {}, false},
        {"a byte-code cache appears",
         [](const std::string& t, const std::string&) {
             ASSERT_EQ(mkdir_p(join(join(t, "recomp"), "__pycache__")), 0);
             put_file(join(join(join(t, "recomp"), "__pycache__"), "recomp.cpython-311.pyc"), "cached");
         },
         false},
        {"the byte-code cache changes",
         [](const std::string& t, const std::string&) {
             put_file(join(join(join(t, "recomp"), "__pycache__"), "recomp.cpython-311.pyc"), "cached again");
         },
         false},
        {"a translator file changes",
         [](const std::string& t, const std::string&) {
             const std::string f = join(join(t, "recomp"), "recomp.py");
             put_file(f, file_text(f) + "\n# changed\n");
         },
         true},
        {"gen is removed", [](const std::string&, const std::string& w) { ASSERT_EQ(rm_rf(join(w, "gen")), 0); }, true},
        {"gen.stamp is removed", [](const std::string&, const std::string& w) { delete_u(join(w, "gen.stamp")); },
         true},
    };
    ASSERT_TRUE(path_exists(recomp));
    int n = 0;
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        w.change(translator, work);
        const std::string game = join(d.dir, "game" + std::to_string(++n));
        run_result r = d.run({"--disc", small_image(), "--disc-in-place", "--keep-cache"}, game);
        ASSERT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(has_line(r.out, "progress 0.330 Translating the game's program to C"), w.again) << r.out;
        EXPECT_EQ(has_line(r.out, "progress 0.430 Translating the sound driver"), w.again) << r.out;
        EXPECT_EQ(has_line(r.out, "progress 0.450 Game code already translated"), !w.again) << r.out;
        EXPECT_TRUE(has_line(r.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << r.out;
        EXPECT_TRUE(path_is_dir(join(work, "gen")));
        EXPECT_TRUE(is_hex64(file_text(join(work, "gen.stamp"))));
    }
#endif
}

// A disc image in a ZIP or a 7z builds and installs as the image itself: the
// same pack, the archive recorded as the disc, no extracted file left after
// the run; the same command again is "Already built", and a damaged pack is
// repaired from the archive. A run killed while it
// extracts leaves its files to the next run, which removes them.
TEST(BuildRuns, DiscImageInAnArchive) {
#ifdef _WIN32
    GTEST_SKIP() << "the demo release runs natively";
#else
    SKIP_WITHOUT(small_release());
    const demo plain("arc-plain", small_release());
    run_result r = plain.run({"--disc", small_image(), "--install-data", "--keep-cache"});
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string want = sha_of(plain.in_game("data/duskmire.ghd"));
    const std::string from = path_dir(small_image());
    std::vector<arctest::item> items;
    for (const char* f : {"track01.bin", "duskmire.gdi", "track02.raw", "track03.bin"})
        items.push_back(arctest::file_from(std::string("Duskmire (USA)/") + f, join(from, f)));
    for (arctest::form f : {arctest::form::zip_deflate, arctest::form::sevenz}) {
        SCOPED_TRACE(arctest::form_name(f));
        const demo d("arc-build", small_release());
        const std::string arc = join(d.dir, f == arctest::form::sevenz ? "duskmire.7z" : "duskmire.zip");
        ASSERT_TRUE(arctest::write_archive(arc, f, items));
        const std::string extracted = join(join(d.cache, "work"), "disc");
        r = d.run({"--disc", arc, "--keep-cache"});
        ASSERT_EQ(r.code, 0) << r.out;
        EXPECT_TRUE(has_line(r.out, "progress 0.250 Disc checked: every file matches the original")) << r.out;
        EXPECT_TRUE(has_line(r.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << r.out;
        EXPECT_EQ(sha_of(d.in_game("data/duskmire.ghd")), want);
        json_doc rec = json_parse(d.record().c_str());
        ASSERT_TRUE(rec);
        EXPECT_EQ(json_text(rec.get(), "disc"), arc);
        EXPECT_EQ(json_text(rec.get(), "game_data"), "duskmire.ghd");
        EXPECT_FALSE(path_exists(extracted));
        r = d.run({"--keep-cache"});
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_TRUE(has_line(r.out, "progress 1.000 Already built")) << r.out;
        EXPECT_FALSE(path_exists(extracted));
        // A damaged pack is repaired from the archive, and the run ends cleanly.
        std::string pack = file_text(d.in_game("data/duskmire.ghd"));
        pack[pack.size() / 2] = char(pack[pack.size() / 2] ^ 1);
        put_file(d.in_game("data/duskmire.ghd"), pack);
        r = d.run({"--keep-cache"});
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_TRUE(has_line(r.out, "progress 1.000 Done: the game data is repaired")) << r.out;
        EXPECT_EQ(sha_of(d.in_game("data/duskmire.ghd")), want);
        EXPECT_FALSE(path_exists(extracted));

        const demo k("arc-kill", small_release());
        kill_result kr = run_and_kill_at(k, {"--disc", arc, "--keep-cache"}, "Extracting your disc image (0%)", false);
        ASSERT_TRUE(kr.killed) << kr.out;
        r = k.run({"--disc", arc, "--keep-cache"});
        ASSERT_EQ(r.code, 0) << r.out;
        EXPECT_TRUE(has_line(r.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << r.out;
        EXPECT_FALSE(path_exists(join(join(k.cache, "work"), "disc")));
    }
#endif
}

}  // namespace

// Two runs on one build cache at once, each into its own game folder: one
// waits for the other (the cache's lock) instead of writing into its work
// folder; both finish with a ready game and neither loses the other's work.
TEST(BuildRuns, TwoRunsOnOneCacheAtOnce) {
#ifdef _WIN32
    GTEST_SKIP() << "the demo release runs natively";
#else
    SKIP_WITHOUT(small_release());
    const demo d("two-on-one-cache", small_release(), /*warm=*/false);
    const std::string game2 = join(d.dir, "game2");
    const std::string block = run_env_block(demo::env());
    child_proc runs[2];
    const std::string outs[2] = {d.game, game2};
    for (int i = 0; i < 2; i++) {
        strbuf cmd;
        arg_add(&cmd, d.setup.c_str());
        for (const std::string& a : d.args({"--disc", small_image(), "--install-data", "--keep-cache"}, outs[i]))
            arg_add(&cmd, a.c_str());
        ASSERT_EQ(child_start(&runs[i], cmd.c_str(), nullptr, block.c_str(), nullptr, CHILD_ENV_KEEP, nullptr, 1), 0);
    }
    std::string out[2];
    int code[2] = {-1, -1};
    for (int i = 0; i < 2; i++) {
        out[i] = child_read_all(&runs[i]);
        if (child_wait(&runs[i], 600000, &code[i]) == 1) child_kill(&runs[i]);
    }
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(outs[i]);
        EXPECT_EQ(code[i], 0) << out[i];
        EXPECT_TRUE(has_line(out[i], "progress 1.000 Done: GRIMHOLLOW is ready")) << out[i];
        json_doc rec = json_parse(d.record(outs[i]).c_str());
        ASSERT_TRUE(rec);
        EXPECT_EQ(json_text(rec.get(), "exe_sha256"), sha_of(d.in_game("duskmire.exe", outs[i])));
    }
    // A run that came second says what it waited for, and then built from
    // what the first left in the cache.
    for (int i = 0; i < 2; i++)
        if (has_line_starting(out[i], "another GRIMHOLLOW run is using ")) {
            EXPECT_TRUE(has_line(out[i], lock_busy_text(d.cache))) << out[i];
            const compile_stats warm = compile_line(d.log(outs[i]));
            EXPECT_EQ(warm.cached, warm.files) << d.log(outs[i]);
        }
#endif
}
