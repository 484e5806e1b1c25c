// Running the real grimhollow-setup program from a test, and small file
// helpers shared by the setup tests.
#pragma once
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "child.h"
#include "fs.h"
#include "json.h"
#include "sha256.h"
#include "grimtest.h"

namespace setuptest {

// Line end of the program's standard-output protocol lines.
#ifdef _WIN32
inline constexpr const char* NL = "\r\n";
#else
inline constexpr const char* NL = "\n";
#endif

inline std::string setup_exe() { return grimtest::host_path(GRIM_SETUP_EXE); }

inline std::filesystem::path fsp(const std::string& p) {
    return std::filesystem::path(reinterpret_cast<const char8_t*>(p.c_str()));
}

inline std::string join(const std::string& a, const std::string& b) { return path_join(a, b); }

// A folder and everything in it copied to a new place (links as links).
inline void copy_tree(const std::string& from, const std::string& to) {
    std::error_code ec;
    std::filesystem::copy(fsp(from), fsp(to),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
    ASSERT_FALSE(ec) << from << " -> " << to << ": " << ec.message();
}

inline void put_file(const std::string& path, const std::string& text) {
    ASSERT_EQ(write_all(path, text), 0) << path;
}

inline std::string file_text(const std::string& path) { return read_all(path).value_or("<missing>"); }

struct run_result {
    int code = -100;
    std::string out;   // standard output and standard error, in the order written
};

// The environment block (for child_start) of a run of a program: the
// variables that choose the cache root, the redacted names and the compiler
// are emptied unless `env` sets them, so the machine's own values never leak
// into a test; then `env`.
inline std::string run_env_block(const std::vector<std::string>& env) {
    std::string block;
    for (const char* name : {"LOCALAPPDATA=", "HEARTHDOCK_DATA=", "USERPROFILE=", "USERNAME=", "GRIMHOLLOW_TOOLCHAIN="}) {
        bool given = false;
        for (const std::string& e : env)
            if (e.rfind(name, 0) == 0) given = true;
        if (!given) block += std::string(name) + '\0';
    }
    for (const std::string& e : env) block += e + '\0';
    block += '\0';
    return block;
}

// Runs a program with the given arguments, in the environment of
// run_env_block.
inline run_result run_program(const std::string& exe, const std::vector<std::string>& args,
                              const std::vector<std::string>& env = {}, const std::string& cwd = "") {
    strbuf cmd;
    arg_add(&cmd, exe.c_str());
    for (const std::string& a : args) arg_add(&cmd, a.c_str());
    const std::string block = run_env_block(env);
    run_result r;
    child_proc p;
    if (child_start(&p, cmd.c_str(), cwd.empty() ? nullptr : cwd.c_str(), block.c_str(), nullptr, CHILD_ENV_KEEP,
                    nullptr, 1) != 0) {
        ADD_FAILURE() << "cannot start " << exe;
        return r;
    }
    r.out = child_read_all(&p);
    if (child_wait(&p, 120000, &r.code) == 1) {
        child_kill(&p);
        ADD_FAILURE() << "setup did not end";
    }
    child_close(&p);
    return r;
}

inline run_result run_setup(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                            const std::string& cwd = "") {
    return run_program(setup_exe(), args, env, cwd);
}

// The good image's manifest completed with a version, as a release has it.
inline std::string release_manifest() {
    std::string m = file_text(grimtest::fixture("images/gdi/duskmire.manifest.json"));
    return "{\n  \"version\": \"9.9.9\"," + m.substr(1);
}

// A release folder: a copy of the program with the given expected.json
// beside it (none when the text is nullopt). Returns the program's path.
inline std::string make_release(const std::string& dir, const std::optional<std::string>& manifest) {
    std::error_code ec;
    std::filesystem::create_directories(fsp(dir), ec);
    std::string exe = join(dir, path_base(setup_exe()));
    std::filesystem::copy_file(fsp(setup_exe()), fsp(exe), std::filesystem::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << ec.message();
    if (manifest) put_file(join(dir, "expected.json"), *manifest);
    return exe;
}

// A test's own release of the real program (with the fixture image's
// manifest), game folder and build cache.
struct release_dirs {
    std::string dir, exe, out, cache;
    explicit release_dirs(const std::string& tag)
        : dir(grimtest::scratch_dir(tag)),
          exe(make_release(join(dir, "release"), release_manifest())),
          out(join(dir, "game")),
          cache(join(dir, "cache")) {}
};

// Runs that check the disc (and install the pack when asked) and then stop
// at the compiler stage: the --toolchain archive does not exist, so nothing
// needs the network.
struct compiler_stop_env : release_dirs {
    std::string missing_zip;
    explicit compiler_stop_env(const std::string& tag) : release_dirs(tag), missing_zip(join(dir, "no-compiler.zip")) {}
    run_result run_with(const std::string& disc, const std::vector<std::string>& extra,
                        const std::vector<std::string>& env = {}) const {
        std::vector<std::string> args = {"--disc", disc, "--out", out, "--cache", cache, "--keep-cache",
                                         "--toolchain", missing_zip};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_program(exe, args, env);
    }
};

// build.json's keys in their fixed order, and the keys of a record's text.
inline const std::vector<std::string> kRecordKeys = {
    "format", "version", "mode", "toolchain", "exe_sha256", "official_exe_sha256", "exe_matches_official",
    "boot_sha256", "disc", "disc_kind", "disc_fingerprint", "manifest", "boot_check", "game_data",
    "game_data_sha256", "game_data_size", "built"};

inline std::vector<std::string> record_keys(const std::string& text) {
    std::vector<std::string> keys;
    static const std::regex key(R"re(\n  "([a-z_0-9]+)": )re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), key); it != std::sregex_iterator(); ++it)
        keys.push_back((*it)[1]);
    return keys;
}

inline bool is_hex64(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{64}")); }


// The output holds this exact line / a line starting so / that many.
inline bool has_line(const std::string& out, const std::string& line) {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}
inline bool has_line_starting(const std::string& out, const std::string& start) {
    return ("\n" + out).find("\n" + start) != std::string::npos;
}
inline int count_lines_starting(const std::string& out, const std::string& start) {
    int n = 0;
    const std::string text = "\n" + out, key = "\n" + start;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) n++;
    return n;
}

inline std::string last_line(const std::string& out) {
    std::string s = out;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    size_t nl = s.find_last_of('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::string sha_of(const std::string& path) {
    char hex[65] = {};
    EXPECT_EQ(sha256_file(path, hex), 0) << path;
    return hex;
}

// The text between the first occurrences of `from` and `to` after it.
inline std::string between(const std::string& s, const std::string& from, const std::string& to) {
    size_t a = s.find(from);
    if (a == std::string::npos) return "";
    a += from.size();
    size_t b = s.find(to, a);
    return b == std::string::npos ? "" : s.substr(a, b - a);
}

// The number in the log's "verified N files" line; -1 without one.
inline int verified_files(const std::string& log) {
    std::smatch m;
    if (!std::regex_search(log, m, std::regex(R"(\] verified (\d+) files)"))) return -1;
    return std::stoi(m[1]);
}

inline std::string json_text(const json_node* root, const char* key) {
    const char* s = json_str(root, key);
    return s ? s : "<absent>";
}

// The boot check's DUSKMIRE_ variables, exactly and in this order, for a
// check folder and the disc image the game reads.
inline std::vector<std::string> boot_check_vars(const std::string& check, const std::string& gdi) {
    return {"DUSKMIRE_WINDOW=0",
            "DUSKMIRE_AUDIO=null",
            "DUSKMIRE_FAST=1",
            "DUSKMIRE_INI=none",
            "DUSKMIRE_RTC=1000000000",
            "DUSKMIRE_VMU=" + join(check, "vmu.bin"),
            "DUSKMIRE_LOG=" + join(check, "log.txt"),
            "DUSKMIRE_HASH_AT=360",
            "DUSKMIRE_HASH_OUT=" + join(check, "hash.txt"),
            "DUSKMIRE_EXIT_AFTER_VBLANKS=365",
            "DUSKMIRE_GDI=" + gdi,
            "DUSKMIRE_SAVESTATE_DIR=" + check,
            "DUSKMIRE_BUGREPORT_DIR=" + check};
}

// A run that reused the installed build left its record as it was, but for
// the pack's size, which is the size of the pack now in place.
inline void expect_record_kept(const std::string& record, const json_node* before, int64_t pack_size) {
    EXPECT_EQ(record_keys(record), kRecordKeys);
    json_doc after = json_parse(record.c_str());
    ASSERT_TRUE(after);
    for (const char* k :
         {"version", "toolchain", "exe_sha256", "boot_sha256", "disc", "game_data", "game_data_sha256", "boot_check"})
        EXPECT_EQ(json_text(after.get(), k), json_text(before, k)) << k;
    EXPECT_EQ(int64_t(json_num(after.get(), "game_data_size", -1)), pack_size);
}

// Ways an installed pack gets damaged, with the reason the repair gives
// (null: the pack verifier's own text), and that reason read from a run's
// output.
struct pack_damage {
    const char* name;
    void (*damage)(const std::string& pack);
    const char* reason;
};
inline const pack_damage kPackDamages[] = {
    {"truncated", [](const std::string& p) { put_file(p, file_text(p).substr(0, size_t(file_size_u(p) / 2))); },
     "it has the wrong length (an interrupted copy?)"},
    {"missing", [](const std::string& p) { delete_u(p); }, "it is missing"},
    {"altered",
     [](const std::string& p) {
         std::string bytes = file_text(p);
         bytes[bytes.size() / 2] ^= 0x5a;
         put_file(p, bytes);
     },
     nullptr},
};
// The last lines of a full build that ends in place over an installed pack,
// after the pack was removed or could not be.
inline std::string pack_removed_lines(const std::string& image) {
    return "Game data: removed the earlier installed copy (the game reads your disc image where it is)\n"
           "progress 1.000 Done: GRIMHOLLOW is ready\n"
           "Game data: not installed; the game reads your disc image where it is: " +
           image + " (keep it there)\n";
}
inline std::string pack_kept_lines(const std::string& image, const std::string& pack) {
    return "note: the earlier installed copy of the game data, " + pack +
           ", could not be removed (in use?); the game reads your disc image where it is, and you can delete that "
           "file yourself\n"
           "progress 1.000 Done: GRIMHOLLOW is ready\n"
           "Game data: not installed; the game reads your disc image where it is: " +
           image + " (keep it there)\n";
}

// Later stages that fail: the resource compiler (the build goes on without
// the icon), the link, a compiler that cannot be started, a runtime without
// its settings file.
enum class stage_fault { windres, link, no_compiler, no_settings };
struct failing_stage {
    const char* name;
    stage_fault what;
};
inline const failing_stage kFailingStages[] = {{"the resource compiler fails", stage_fault::windres},
                                               {"the link fails", stage_fault::link},
                                               {"the compiler cannot be started", stage_fault::no_compiler},
                                               {"sh4rt_prebuilt.cmake is missing", stage_fault::no_settings}};

// Makes a failing stage happen: the resource compiler, the link and the
// compiler fail in the tree's own way (its callbacks), the runtime's settings
// file is deleted. Returns the last line the run must end with, or "" for the
// resource compiler, after which the run goes on without the icon.
template <class Windres, class Link, class NoCompiler>
std::string make_stage_fault(stage_fault what, const std::string& settings, Windres windres, Link link,
                             NoCompiler no_compiler) {
    switch (what) {
        case stage_fault::windres:
            windres();
            return "";
        case stage_fault::link:
            link();
            return "error: linking the game failed (see logs\\setup.log)";
        case stage_fault::no_compiler:
            no_compiler();
            return "error: cannot start the compiler";
        case stage_fault::no_settings:
            delete_u(settings);
            return "error: the prebuilt runtime is missing (" + settings + ")";
    }
    return "";
}

// A stage that ends the run: exit 1, its error last, nothing installed.
inline void expect_stage_failed(int code, const std::string& out, const std::string& last, const std::string& game) {
    EXPECT_EQ(code, 1) << out;
    EXPECT_EQ(last_line(out), last) << out;
    EXPECT_FALSE(path_exists(join(game, "duskmire.exe")));
    EXPECT_FALSE(path_exists(join(game, "build.json")));
}

// The pack missing, and a folder where the new one is written, so that the
// repair cannot write it again.
inline const pack_damage kPackNotWritable = {"missing, and no new one can be written",
                                             [](const std::string& p) {
                                                 delete_u(p);
                                                 ASSERT_EQ(mkdir_p(join(p + ".part", "in-the-way")), 0);
                                             },
                                             "it is missing"};
inline std::string repair_reason(const std::string& out) {
    return between(out, "Game data: the installed copy cannot be used (",
                   "); repairing it from your disc image (the game itself is unchanged: nothing is rebuilt)\n");
}

// An installed pack that cannot be used (damaged, or another SHA-256 than the
// record names), and what a run over a copy of the installed game folder
// then does. A plain run writes the pack again; an update never does; with
// the image gone and the same release it cannot be repaired either.
struct unusable_pack {
    enum outcome_t { rewritten, update_refused, repair_refused };
    const char* name;
    bool image_gone, update, new_release;
    bool altered;        // else the record names another SHA-256
    outcome_t outcome;
    const char* reason;  // null: the pack verifier's text
    bool early = false;  // checked by --update at 0.02, before the disc check
};
inline const unusable_pack kUnusablePacks[] = {
    {"damaged, same release, image gone", true, false, false, true, unusable_pack::repair_refused, nullptr},
    {"another SHA-256 recorded", false, false, true, false, unusable_pack::rewritten, "a different disc"},
    {"another SHA-256 recorded, --update", false, true, true, false, unusable_pack::update_refused,
     "a different disc"},
    {"damaged, --update", false, true, true, true, unusable_pack::update_refused, nullptr},
    {"damaged, --update, image gone", true, true, true, true, unusable_pack::update_refused, nullptr, true},
    {"another SHA-256 recorded, --update, image gone", true, true, true, false, unusable_pack::update_refused,
     "a different SHA-256", true},
};

// Makes the installed pack of a game folder unusable as the case says;
// `recorded` is the SHA-256 its build.json names.
inline void make_unusable(const unusable_pack& c, const std::string& game, const std::string& recorded) {
    if (c.altered) return kPackDamages[2].damage(join(join(game, "data"), "duskmire.ghd"));
    const std::string path = join(game, "build.json");
    std::string rec = file_text(path);
    ASSERT_NE(rec.find(recorded), std::string::npos) << rec;
    rec.replace(rec.find(recorded), 64, std::string(64, 'a'));
    put_file(path, rec);
}

// The run's exit code and output (with "\n" line ends) as the case says; for
// a pack written again, build.json names `recorded` once more.
inline void expect_unusable_outcome(const unusable_pack& c, int code, const std::string& out,
                                    const std::string& game, const std::string& recorded) {
    EXPECT_EQ(has_line(out, "progress 0.020 Checking the installed game data"), c.early) << out;
    if (c.outcome == unusable_pack::rewritten) {
        ASSERT_EQ(code, 0) << out;
        EXPECT_TRUE(has_line(out, std::string("Game data: the installed copy cannot be used (") + c.reason +
                                      "); writing it again"))
            << out;
        EXPECT_TRUE(has_line_starting(out, "Game data: installed (")) << out;
        EXPECT_TRUE(has_line(out, "progress 1.000 Done: GRIMHOLLOW is ready")) << out;
        EXPECT_EQ(json_text(json_parse(file_text(join(game, "build.json")).c_str()).get(), "game_data_sha256"),
                  recorded);
        return;
    }
    EXPECT_EQ(code, 2) << out;
    const std::string cannot = "wrong-input disc The installed game data cannot be used (";
    const std::string end =
        c.outcome == unusable_pack::update_refused
            ? "). This version stays installed: start GRIMHOLLOW.exe and choose your disc image to repair it, then "
              "update again."
            : "), and the disc image is not available to repair it. Choose your disc image (the .gdi, .cue or .chd) "
              "and run setup again.";
    const std::string last = last_line(out);
    ASSERT_EQ(last.rfind(cannot, 0), 0u) << out;
    ASSERT_GT(last.size(), cannot.size() + end.size()) << out;
    EXPECT_EQ(last.substr(last.size() - end.size()), end) << out;
    const std::string reason = last.substr(cannot.size(), last.size() - cannot.size() - end.size());
    if (c.reason)
        EXPECT_EQ(reason, c.reason);
    else
        EXPECT_NE(reason.find(" is damaged: "), std::string::npos) << reason;
}

// Runs every case of kUnusablePacks over a copy, "game<n>" in dir, of the
// installed build it starts from (base_gone when the case's image is gone).
// The tree says how: set_release(new_release) stages the release the case
// runs, state(game) reads the install, run(args, game) runs the setup and
// gives {code, out}, unchanged(before, game) checks that a refusal left the
// install as it was.
template <class SetRelease, class State, class Run, class Unchanged>
void run_unusable_packs(const std::string& dir, const std::string& base_kept, const std::string& base_gone,
                        const std::string& recorded, SetRelease set_release, State state, Run run,
                        Unchanged unchanged) {
    int n = 0;
    for (const unusable_pack& w : kUnusablePacks) {
        SCOPED_TRACE(w.name);
        const std::string game = join(dir, "game" + std::to_string(++n));
        copy_tree(w.image_gone ? base_gone : base_kept, game);
        make_unusable(w, game, recorded);
        set_release(w.new_release);
        const auto before = state(game);
        std::vector<std::string> extra = {"--keep-cache"};
        if (w.update) extra.push_back("--update");
        const auto [code, out] = run(extra, game);
        expect_unusable_outcome(w, code, out, game, recorded);
        if (w.outcome != unusable_pack::rewritten) unchanged(before, game);
    }
}

}  // namespace setuptest
