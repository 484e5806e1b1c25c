// grimhollow-setup.exe through its build stages under Wine, with the Windows
// doubles of tests/doubles standing in for the release's Python and the
// compiler's programs (Wine cannot start a Linux program as a Windows child).
// The doubles check and record their command lines, working folders and
// environments; these tests compare the records with the commands the setup
// must issue: the two translator runs, the compile commands in their fixed
// order, the icon resource run, the link command and link.rsp, and the boot
// check's environment block (through the stand-in game linked as
// duskmire.exe). Natively the case is skipped.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "setup.h"
#include "setup_run.h"
#include "sha256.h"
#include "toolchain.h"
#include "wine_release.h"

using namespace setuptest;

namespace {

#ifdef _WIN32

std::string system_dir() {
    wchar_t buf[260];
    UINT n = GetSystemDirectoryW(buf, 260);
    buf[n < 260 ? n : 259] = 0;
    return w2u(buf);
}

// The variables of the build-tool table, all given to the setup so that
// their removal is seen.
const char* const kBuildToolVars[] = {
    "INCLUDE", "LIB", "LIBPATH", "VCINSTALLDIR", "WindowsSdkDir", "CC", "CXX", "CFLAGS", "CXXFLAGS", "CPPFLAGS",
    "LDFLAGS", "CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "LIBRARY_PATH", "CCC_OVERRIDE_OPTIONS",
    "CLANG_CONFIG_FILE_USER_DIR", "PYTHONPATH", "PYTHONHOME", "CLANG_CONFIG_FILE_SYSTEM_DIR"};

// The search path the setup inherits in these runs.
const char kParentPath[] = "C:\\windows\\system32;C:\\windows;Z:\\grimtest-parent-path";

// The sources the Python double writes and their sizes.
const std::map<std::string, int> kSources = {
    {"gen\\dm_main.c", 3000},   {"gen\\dm_funcs_0.c", 2000}, {"gen\\dm_funcs_1.c", 1000},
    {"gen\\dm_funcs_2.c", 1000}, {"gen\\dm_data.c", 500},     {"arm7x\\arm7x_driver.c", 1500}};
// Biggest first, equal sizes in path order.
const std::vector<std::string> kCompileOrder = {"gen\\dm_main.c",    "gen\\dm_funcs_0.c", "arm7x\\arm7x_driver.c",
                                                "gen\\dm_funcs_1.c", "gen\\dm_funcs_2.c", "gen\\dm_data.c"};

// One run of a double as recorded (see tests/doubles/double.h).
struct record {
    std::string tool, cwd;
    std::vector<std::string> args, env, errors;
    std::multimap<std::string, std::string> extra;

    std::optional<std::string> var(const std::string& name) const {
        for (const std::string& e : env)
            if (e.size() > name.size() && e[name.size()] == '=' && ascii_ieq(e.substr(0, name.size()), name))
                return e.substr(name.size() + 1);
        return std::nullopt;
    }
    std::vector<std::string> all(const std::string& key) const {
        std::vector<std::string> out;
        for (auto [it, end] = extra.equal_range(key); it != end; ++it) out.push_back(it->second);
        return out;
    }
};

// Wine adds its own variables (WINE*, SystemDrive, SystemRoot) after those a
// new process was given; leave them out when the order of the given ones is
// compared.
std::vector<std::string> given_env(std::vector<std::string> env) {
    while (!env.empty() && (env.back().rfind("WINE", 0) == 0 || env.back().rfind("SystemDrive=", 0) == 0 ||
                            env.back().rfind("SystemRoot=", 0) == 0))
        env.pop_back();
    return env;
}

std::vector<record> read_records(const std::string& path) {
    std::vector<record> out;
    const std::string text = read_all(path).value_or("");
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        const size_t sp = line.find(' ');
        const std::string key = line.substr(0, sp);
        const std::string val = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (key == "run") {
            out.emplace_back();
            out.back().tool = val;
            continue;
        }
        if (out.empty() || key == "end") continue;
        record& r = out.back();
        if (key == "arg") r.args.push_back(val);
        else if (key == "cwd") r.cwd = val;
        else if (key == "env") r.env.push_back(val);
        else if (key == "error") r.errors.push_back(val);
        else r.extra.emplace(key, val);
    }
    return out;
}

std::vector<record> of_tool(const std::vector<record>& all, const std::string& tool) {
    std::vector<record> out;
    for (const record& r : all)
        if (r.tool == tool) out.push_back(r);
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

// A release folder with the doubles, a compiler folder, and a cache shared by
// the runs of one test; each run gets its own game folder and record file.
struct stage_env : wine_release {
    std::string cache, work;
    int runs = 0;

    stage_env(const std::string& tag, bool pinned_marker) : wine_release(tag, pinned_marker) {
        cache = join(dir, "cache");
        work = join(cache, "work");
    }

    struct result {
        run_result run;
        std::string out, log;
        std::vector<record> records;
    };

    result build(std::vector<std::string> extra = {}, const std::vector<std::string>& vars = {}) {
        result res;
        const std::string n = std::to_string(++runs);
        res.out = join(dir, "game" + n);
        const std::string rec = join(dir, "record" + n + ".txt");
        std::vector<std::string> args = {"--disc", img("gdi/duskmire.gdi"), "--out", res.out, "--cache", cache,
                                         "--keep-cache", "--disc-in-place", "--jobs", "3", "--toolchain", compiler};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<std::string> env = {"GRIMTEST_DOUBLES_RECORD=" + rec, "GRIMTEST_LINK_GAME=" + game,
                                        std::string("PATH=") + kParentPath, "INCLUDEX=kept",
                                        "DUSKMIRE_STRAY=inherited"};
        for (const char* v : kBuildToolVars) env.push_back(std::string(v) + "=Z:\\grimtest-bogus\\" + v);
        env.insert(env.end(), vars.begin(), vars.end());
        res.run = run_program(exe, args, env);
        res.log = file_text(join(join(res.out, "logs"), "setup.log"));
        res.records = read_records(rec);
        return res;
    }
};

// Every double accepted what it saw.
void expect_no_double_errors(const std::vector<record>& recs) {
    for (const record& r : recs)
        for (const std::string& e : r.errors) ADD_FAILURE() << r.tool << " double: " << e;
}

void expect_clean_build_env(const record& r) {
    for (const char* v : kBuildToolVars) EXPECT_FALSE(r.var(v).has_value()) << r.tool << " got " << v;
    EXPECT_EQ(r.var("INCLUDEX"), std::optional<std::string>("kept")) << r.tool;
}

// The compile command of one source up to its output.
std::vector<std::string> compile_args(const stage_env& e, const std::string& src, bool lto,
                                      const std::string& profile) {
    std::vector<std::string> a = {join(e.bin, "x86_64-w64-mingw32-clang.exe"),
                                  "-Igen",
                                  "-isystem",
                                  join(join(e.release, "runtime"), "include"),
                                  "-D_CRT_SECURE_NO_WARNINGS",
                                  "-O2",
                                  "-DNDEBUG",
                                  "-std=c11",
                                  "-fno-strict-aliasing",
                                  "-ffp-contract=off",
                                  "-frounding-math",
                                  "-Wno-unused-label",
                                  "-Wno-unused-variable",
                                  "-Wno-unused-but-set-variable",
                                  "-Wno-unused-function",
                                  "-Wno-overriding-option",
                                  "-ffile-compilation-dir=."};
    if (!profile.empty())
        for (const std::string& f : {"-fprofile-instr-use=" + profile, std::string("-Wno-profile-instr-unprofiled"),
                                     std::string("-Wno-profile-instr-out-of-date"), std::string("-Wno-backend-plugin")})
            a.push_back(f);
    if (lto) a.push_back("-flto=thin");
    for (const std::string& s : {std::string("-c"), src, std::string("-o")}) a.push_back(s);
    return a;
}

// Checks the compiler runs of one build (one per source, exact commands, in
// the work folder with the compiler's PATH) and returns each source's key.
std::map<std::string, std::string> check_compiles(const stage_env& e, const stage_env::result& b, bool lto,
                                                  const std::string& profile = "") {
    std::map<std::string, std::string> keys;
    const std::vector<record> cc = of_tool(b.records, "clang");
    EXPECT_EQ(cc.size(), kSources.size());
    std::set<std::string> pids;
    for (const record& r : cc) {
        if (r.args.size() < 4) continue;
        const std::string src = r.args[r.args.size() - 3];
        std::vector<std::string> want = compile_args(e, src, lto, profile);
        want.push_back(r.args.back());
        EXPECT_EQ(r.args, want) << src;
        EXPECT_TRUE(kSources.count(src)) << src;
        EXPECT_EQ(r.cwd, e.work);
        EXPECT_EQ(r.var("PATH"), e.bin + ";" + system_dir()) << "the compiler's bin folder and the system folder only";
        expect_clean_build_env(r);
        EXPECT_EQ(r.var("DUSKMIRE_STRAY"), std::optional<std::string>("inherited"));
        // <cache>\obj\<key>.o.<pid>.tmp
        const std::string out = r.args.back();
        EXPECT_EQ(path_dir(out), join(e.cache, "obj"));
        const std::string name = path_base(out);
        const size_t dot = name.find(".o.");
        EXPECT_NE(dot, std::string::npos) << name;
        if (dot == std::string::npos) continue;
        keys[src] = name.substr(0, dot);
        pids.insert(name.substr(dot + 3));
    }
    EXPECT_EQ(pids.size(), 1u) << "one setup process names every temporary object";
    // Started biggest first, as the log's command lines show.
    std::vector<std::string> started;
    for (const std::string& l : lines_of(b.log))
        if (l.rfind("+ ", 0) == 0 && has(l, "x86_64-w64-mingw32-clang.exe")) {
            std::vector<std::string> a = cmdline_split(l.c_str() + 2);
            if (a.size() >= 4) started.push_back(a[a.size() - 3]);
        }
    EXPECT_EQ(started, kCompileOrder);
    return keys;
}

// The response file: objects in source path order, the runtime, the icon,
// the system libraries, the overlay and its libraries.
std::vector<std::string> expected_rsp(const std::map<std::string, std::string>& keys) {
    std::vector<std::string> rsp;
    for (const auto& [src, key] : keys) rsp.push_back("\"../obj/" + key + ".o\"");  // std::map: path order
    for (const char* l : {"\"rt/duskmire_manifest.o\"", "\"rt/libsh4rt_main.a\"", "\"rt/libsh4rt.a\""}) rsp.push_back(l);
    rsp.push_back("\"icon/duskmire_icon.o\"");
    for (const char* l : {"-lwinmm", "-lws2_32", "-lbcrypt", "\"rt/libduskmire_overlay.a\"", "-ldsound"}) rsp.push_back(l);
    return rsp;
}

void check_link(const stage_env& e, const stage_env::result& b, const std::map<std::string, std::string>& keys,
                bool lto) {
    const std::vector<record> link = of_tool(b.records, "clang++");
    ASSERT_EQ(link.size(), 1u);
    std::vector<std::string> want = {join(e.bin, "x86_64-w64-mingw32-clang++.exe"), "-O2", "-static",
                                     "-Wl,--no-insert-timestamp"};
    if (lto) {
        want.push_back("-flto=thin");
        want.push_back("-Wl,--thinlto-jobs=3");
    }
    for (const char* a : {"@link.rsp", "-o", "duskmire.exe"}) want.push_back(a);
    EXPECT_EQ(link[0].args, want);
    EXPECT_EQ(link[0].cwd, e.work);
    expect_clean_build_env(link[0]);
    EXPECT_EQ(link[0].all("rsp"), expected_rsp(keys));
    EXPECT_EQ(lines_of(file_text(join(e.work, "link.rsp"))), expected_rsp(keys));
    EXPECT_TRUE(has(b.log, std::string("] link: ")) && has(b.log, lto ? "s (ThinLTO)" : "s (no LTO)")) << b.log;

    // The icon: its one resource run in the icon folder.
    const std::vector<record> rc = of_tool(b.records, "windres");
    ASSERT_EQ(rc.size(), 1u);
    EXPECT_EQ(rc[0].args, (std::vector<std::string>{join(e.bin, "x86_64-w64-mingw32-windres.exe"), "--no-preprocess",
                                                    "-O", "coff", "-i", "duskmire_icon.rc", "-o", "duskmire_icon.o"}));
    EXPECT_EQ(rc[0].cwd, join(e.work, "icon"));
    expect_clean_build_env(rc[0]);
    EXPECT_TRUE(has(b.log, "] icon: embedded (resource 101)")) << b.log;
}

// The run reached "Done" with no double objecting; the checks after a failed
// run would only repeat the failure.
void expect_done(const stage_env::result& b) {
    expect_no_double_errors(b.records);
    ASSERT_EQ(b.run.code, 0) << b.run.out << b.log;
    ASSERT_TRUE(has(b.run.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << b.run.out;
}

TEST(WineStages, BuildRunsThePrescribedCommandsAndARebuildTakesEveryObjectFromTheCache) {
    stage_env e("wine-stages", true);
    const stage_env::result b = e.build();
    ASSERT_NO_FATAL_FAILURE(expect_done(b));

    // The translator: SH-4 first, then the sound driver, both in the
    // translator folder with the two Python variables and the parent's PATH.
    const std::vector<record> py = of_tool(b.records, "python");
    ASSERT_EQ(py.size(), 2u);
    const std::string python = join(join(e.release, "python"), "python.exe");
    EXPECT_EQ(py[0].args, (std::vector<std::string>{python, "-I", "-X", "utf8", "-B", "recomp\\recomp.py",
                                                    join(e.work, "1ST_READ.BIN"), join(e.work, "gen.new")}));
    EXPECT_EQ(py[1].args,
              (std::vector<std::string>{python, "-I", "-X", "utf8", "-B", "recomp\\arm7_recomp.py", "--drv",
                                        join(e.work, "MANATEE.DRV"), "--entries", "config\\arm7_entries.txt", "--out",
                                        join(join(e.work, "arm7x"), "arm7x_driver.c")}));
    for (const record& r : py) {
        EXPECT_EQ(r.cwd, join(e.release, "translator"));
        expect_clean_build_env(r);
        EXPECT_EQ(r.var("PATH"), std::optional<std::string>(kParentPath)) << "nothing put in front of PATH";
        const std::vector<std::string> env = given_env(r.env);
        ASSERT_GE(env.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(env.end() - 2, env.end()),
                  (std::vector<std::string>{"PYTHONDONTWRITEBYTECODE=1", "PYTHONUTF8=1"}));
    }
    EXPECT_TRUE(path_is_dir(join(e.work, "gen")));
    EXPECT_FALSE(path_exists(join(e.work, "gen.new")));
    EXPECT_EQ(file_text(join(e.work, "gen.stamp")).size(), 64u);

    const std::map<std::string, std::string> keys = check_compiles(e, b, true);
    check_link(e, b, keys, true);
    for (const auto& [src, key] : keys) EXPECT_TRUE(path_exists(join(join(e.cache, "obj"), key + ".o"))) << src;
    for (const char* f : {"libsh4rt_main.a", "libsh4rt.a", "libduskmire_overlay.a", "duskmire_manifest.o"})
        EXPECT_EQ(file_text(join(join(e.work, "rt"), f)), std::string("runtime part ") + f + "\n");

    // The boot check ran the linked stand-in game with the DUSKMIRE_ block
    // after the inherited variables, without the inherited DUSKMIRE_ one.
    const std::string check = join(e.work, "bootcheck");
    const std::vector<std::string> game = lines_of(file_text(join(check, "game-record.txt")));
    std::vector<std::string> args, env;
    for (const std::string& l : game) {
        if (l.rfind("arg=", 0) == 0) args.push_back(l.substr(4));
        if (l.rfind("env=", 0) == 0) env.push_back(l.substr(4));
    }
    env = given_env(env);
    EXPECT_EQ(args, (std::vector<std::string>{join(e.work, "duskmire.exe"), join(e.work, "1ST_READ.BIN"),
                                              img("gdi/duskmire.gdi")}));
    EXPECT_TRUE(std::find(game.begin(), game.end(), "cwd=" + check) != game.end()) << file_text(join(check, "game-record.txt"));
    const std::vector<std::string> block = boot_check_vars(check, img("gdi/duskmire.gdi"));
    ASSERT_GE(env.size(), block.size());
    EXPECT_EQ(std::vector<std::string>(env.end() - long(block.size()), env.end()), block);
    for (size_t i = 0; i + block.size() < env.size(); i++) {
        EXPECT_NE(env[i].rfind("DUSKMIRE_", 0), 0u) << env[i];
        for (const char* v : kBuildToolVars) EXPECT_NE(env[i].rfind(std::string(v) + "=", 0), 0u) << env[i];
    }
    EXPECT_TRUE(std::find(env.begin(), env.end(), std::string("PATH=") + kParentPath) != env.end());

    // The "linked" game is installed and matches the official hash.
    EXPECT_EQ(sha_of(join(b.out, "duskmire.exe")), sha_of(e.game));
    EXPECT_TRUE(has(b.run.out, "Your build matches the official build exactly (SHA-256 " + sha_of(e.game) + ")"))
        << b.run.out;
    const std::string rec = file_text(join(b.out, "build.json"));
    EXPECT_TRUE(has(rec, std::string("\"toolchain\": \"") + TOOLCHAIN_ID + "\"")) << rec;
    EXPECT_TRUE(has(rec, "\"mode\": \"lto\"")) << rec;
    EXPECT_TRUE(has(rec, std::string("\"boot_check\": \"") + kGameHashes + "\"")) << rec;

    // A second build with the same cache into another game folder: no
    // translation and no compiler, only the icon and the link.
    const stage_env::result again = e.build();
    ASSERT_NO_FATAL_FAILURE(expect_done(again));
    EXPECT_TRUE(of_tool(again.records, "python").empty());
    EXPECT_TRUE(of_tool(again.records, "clang").empty());
    EXPECT_TRUE(has(again.run.out, "progress 0.450 Game code already translated")) << again.run.out;
    EXPECT_TRUE(has(again.log, "] compile: 6 files (6 from the cache) in ")) << again.log;
    check_link(e, again, keys, true);
}

TEST(WineStages, FastBuildCompilesWithoutThinLtoUnderOtherKeysAndLinksWithItOnlyForAnLtoRuntime) {
    stage_env e("wine-stages-fast", true);
    const stage_env::result lto = e.build();
    ASSERT_NO_FATAL_FAILURE(expect_done(lto));
    const std::map<std::string, std::string> lto_keys = check_compiles(e, lto, true);

    const stage_env::result fast = e.build({"--fast"});
    ASSERT_NO_FATAL_FAILURE(expect_done(fast));
    EXPECT_TRUE(of_tool(fast.records, "python").empty()) << "the translation does not depend on the mode";
    const std::map<std::string, std::string> fast_keys = check_compiles(e, fast, false);
    for (const record& r : of_tool(fast.records, "clang"))
        EXPECT_EQ(r.all("lto"), std::vector<std::string>{"0"});
    ASSERT_EQ(fast_keys.size(), lto_keys.size());
    for (const auto& [src, key] : fast_keys) EXPECT_NE(key, lto_keys.at(src)) << src;
    // The runtime was not built for LTO, so the link drops ThinLTO too.
    check_link(e, fast, fast_keys, false);

    // Only this build's objects stay in the cache.
    std::vector<dir_entry> left;
    list_dir(join(e.cache, "obj"), left);
    std::set<std::string> names, want;
    for (const dir_entry& d : left) names.insert(d.name);
    for (const auto& [src, key] : fast_keys) want.insert(key + ".o");
    EXPECT_EQ(names, want);
    EXPECT_TRUE(has(fast.log, "] object cache: 6 old object(s) removed")) << fast.log;
    EXPECT_TRUE(has(file_text(join(fast.out, "build.json")), "\"mode\": \"fast\""));
    EXPECT_TRUE(has(fast.run.out, std::string("No official SHA-256 for ") + TOOLCHAIN_ID + "/fast in this release"))
        << fast.run.out;

    // A runtime built for LTO keeps ThinLTO in a fast link; its settings
    // enter the keys, so every source compiles again, still without it.
    const std::string settings = join(join(e.release, "runtime"), "sh4rt_prebuilt.cmake");
    put_file(settings, "set(SH4RT_PREBUILT_SYSLIBS \"winmm ws2_32 bcrypt\")\n"
                       "set(SH4RT_PREBUILT_OVERLAY_SYSLIBS \"dsound\")\nset(SH4RT_PREBUILT_LTO \"ON\")\n");
    const stage_env::result fast_rt_lto = e.build({"--fast"});
    ASSERT_NO_FATAL_FAILURE(expect_done(fast_rt_lto));
    const std::map<std::string, std::string> rt_lto_keys = check_compiles(e, fast_rt_lto, false);
    for (const auto& [src, key] : rt_lto_keys) EXPECT_NE(key, fast_keys.at(src)) << src;
    check_link(e, fast_rt_lto, rt_lto_keys, true);
}

// A compiler folder without the pinned marker builds as "custom-" and 16
// digits of the digest of its main programs.
TEST(WineStages, CompilerFolderWithoutMarkerBuildsUnderACustomIdentifier) {
    stage_env e("wine-stages-custom", false);
    const stage_env::result b = e.build();
    ASSERT_NO_FATAL_FAILURE(expect_done(b));
    EXPECT_TRUE(has(b.run.out, "Using the compiler in " + e.compiler + " as given (not the pinned " +
                                   std::string(TOOLCHAIN_ID) + ": the exe hash is not compared)"))
        << b.run.out;
    char id[65];
    const std::string text = "x86_64-w64-mingw32-clang.exe " + sha_of(join(e.bin, "x86_64-w64-mingw32-clang.exe")) + "\n";
    sha256_mem(text.data(), text.size(), id);
    const std::string custom = "custom-" + std::string(id, 16);
    const std::string rec = file_text(join(b.out, "build.json"));
    EXPECT_TRUE(has(rec, "\"toolchain\": \"" + custom + "\"")) << rec;
    EXPECT_TRUE(has(rec, "\"exe_matches_official\": null")) << rec;
    EXPECT_TRUE(has(b.run.out, "No official SHA-256 for " + custom + "/lto in this release")) << b.run.out;
    check_compiles(e, b, true);
}

// Profile data in the release adds its four flags to every compile, in front
// of -flto=thin, and gives every object another key.
TEST(WineStages, ProfileDataAddsItsFlagsToEveryCompileUnderOtherKeys) {
    stage_env e("wine-stages-profile", true);
    const stage_env::result plain = e.build();
    ASSERT_NO_FATAL_FAILURE(expect_done(plain));
    const std::map<std::string, std::string> plain_keys = check_compiles(e, plain, true);

    const std::string profile = join(e.release, "duskmire.profdata");
    put_file(profile, "profile data");
    const stage_env::result prof = e.build();
    ASSERT_NO_FATAL_FAILURE(expect_done(prof));
    const std::map<std::string, std::string> prof_keys = check_compiles(e, prof, true, profile);
    ASSERT_EQ(prof_keys.size(), plain_keys.size());
    for (const auto& [src, key] : prof_keys) EXPECT_NE(key, plain_keys.at(src)) << src;
    check_link(e, prof, prof_keys, true);
}

// Later stages that fail: a resource compiler that fails costs only the icon
// (a note, then a link without it); a failing link, a compiler that cannot
// be started and a runtime without its settings file end the run with their
// errors, and nothing is installed. A failing double's line on its error
// stream (CR LF, as Windows programs write it) is one line in the log.
TEST(WineStages, FailingToolsAndAMissingRuntimeSetting) {
    for (const failing_stage& w : kFailingStages) {
        SCOPED_TRACE(w.name);
        stage_env e("wine-stages-failing", true);
        const std::string settings = join(join(e.release, "runtime"), "sh4rt_prebuilt.cmake");
        std::vector<std::string> vars;
        const std::string last = make_stage_fault(
            w.what, settings, [&] { vars.push_back("GRIMTEST_DOUBLES_FAIL=windres"); },
            [&] { vars.push_back("GRIMTEST_DOUBLES_FAIL=clang++"); },
            [&] { put_file(join(e.bin, "x86_64-w64-mingw32-clang.exe"), "MZ but not a program\r\n"); });
        const stage_env::result b = e.build({}, vars);
        expect_no_double_errors(b.records);
        if (w.what == stage_fault::windres) {
            ASSERT_EQ(b.run.code, 0) << b.run.out << b.log;
            EXPECT_TRUE(has(b.run.out, "note: the game's icon could not be made; the game gets the default icon (see "
                                       "logs\\setup.log)"))
                << b.run.out;
            EXPECT_TRUE(has(b.log, "] icon: not used (the resource compiler failed: 3); the game gets the default "
                                   "icon\n"))
                << b.log;
            EXPECT_TRUE(has(b.log, "\nwindres double: failing on request\n")) << b.log;
            EXPECT_FALSE(has(b.log, "\r")) << b.log;
            const std::vector<record> link = of_tool(b.records, "clang++");
            ASSERT_EQ(link.size(), 1u);
            std::vector<std::string> rsp = link[0].all("rsp");
            EXPECT_EQ(std::find(rsp.begin(), rsp.end(), "\"icon/duskmire_icon.o\""), rsp.end());
            EXPECT_EQ(rsp.size(), 6u + 8u) << "the six objects, the runtime and its libraries, no icon";
            EXPECT_TRUE(has(b.run.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << b.run.out;
            continue;
        }
        expect_stage_failed(b.run.code, b.run.out, last, b.out);
        if (w.what == stage_fault::link) {
            EXPECT_TRUE(has(b.log, "\nclang++ double: failing on request\n")) << b.log;
        }
    }
}

// The translation runs again when its inputs changed (a translator file, the
// output folder or its stamp gone) and only then: a change under
// __pycache__ does not count.
TEST(WineStages, TranslationRunsAgainOnlyWhenItsInputsChanged) {
    stage_env e("wine-stages-translate", true);
    const std::string translator = join(e.release, "translator");
    const std::string pycache = join(join(translator, "recomp"), "__pycache__");
    struct row {
        const char* name;
        std::function<void()> change;
        bool again;
    };
    const row rows[] = {
        {"the first build", [] {}, true},
        {"nothing changed", [] {}, false},
        {"a byte-code cache appears",
         [&] {
             ASSERT_EQ(mkdir_p(pycache), 0);
             put_file(join(pycache, "recomp.cpython-311.pyc"), "cached");
         },
         false},
        {"the byte-code cache changes", [&] { put_file(join(pycache, "recomp.cpython-311.pyc"), "cached again"); },
         false},
        {"a translator file changes",
         [&] {
             const std::string f = join(join(translator, "config"), "arm7_entries.txt");
             put_file(f, file_text(f) + "0x00000100 extra\n");
         },
         true},
        {"gen is removed", [&] { ASSERT_EQ(rm_rf(join(e.work, "gen")), 0); }, true},
        {"gen.stamp is removed", [&] { delete_u(join(e.work, "gen.stamp")); }, true},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        w.change();
        const stage_env::result b = e.build();
        ASSERT_NO_FATAL_FAILURE(expect_done(b));
        EXPECT_EQ(of_tool(b.records, "python").size(), w.again ? 2u : 0u);
        EXPECT_EQ(has(b.run.out, "progress 0.450 Game code already translated"), !w.again) << b.run.out;
        EXPECT_EQ(file_text(join(e.work, "gen.stamp")).size(), 64u);
    }
}

#else

TEST(WineStages, RunOnlyUnderWine) { GTEST_SKIP() << "the doubles are Windows programs"; }

#endif

}  // namespace
