// The launcher's readiness test and record readers, and the setup job's line
// handling and folder choice, called in-process.
#include <windows.h>

#include "cmdline.h"
#include "inst_support.h"
#include "installer.h"
#include "sha256.h"

using namespace insttest;

namespace {

// Shared by the JobLines tests and never emptied on its own, so a test clears it before each call
// sequence whose output it checks.
std::vector<std::string> g_lines;
void collect(const char* line) { g_lines.push_back(line); }

// An install-like folder: setup\expected.json and game\ with a built game.
struct game_folder {
    std::string root, game;
    // Also points the global S at this folder, and nothing resets it afterwards. build_ready() and
    // finish_summary() take no path, so a test must build its game_folder before calling them.
    explicit game_folder(const std::string& tag) {
        root = grimtest::scratch_dir(tag);
        game = join(root, "game");
        mkdir_p(join(game, "data"));
        put(join(game, "duskmire.exe"), "the built game\n");
        S.root_dir = root;
        S.game_dir = game;
    }
    std::string exe_sha() const {
        // A SHA-256 digest is 32 bytes: 64 hex digits and the terminator.
        char h[65];
        EXPECT_EQ(sha256_file(join(game, "duskmire.exe"), h), 0);
        return h;
    }
    // The two writers replace the whole file, so a row in a test's loop starts from its own JSON
    // and not from the row before.
    void manifest(const std::string& json) { put(join(join(root, "setup"), "expected.json"), json); }
    void record(const std::string& json) { put(join(game, "build.json"), json); }
};

TEST(BuildReady, RecordAgainstManifestAndFiles) {
    game_folder f("ready");
    const std::string sha = f.exe_sha();
    // Only the digits a to f change here. The row using it still expects 1, so the digest
    // comparison has to ignore case.
    std::string upper = sha;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    struct row {
        const char* what;
        std::string manifest, record;
        int ready;
    } rows[] = {
        {"matching record", R"({"version": "1.0"})", R"({"version": "1.0", "exe_sha256": ")" + sha + R"("})", 1},
        {"digest case ignored", R"({"version": "1.0"})", R"({"version": "1.0", "exe_sha256": ")" + upper + R"("})", 1},
        {"other version", R"({"version": "1.1"})", R"({"version": "1.0", "exe_sha256": ")" + sha + R"("})", 0},
        {"no version in manifest", R"({})", R"({"version": "1.0", "exe_sha256": ")" + sha + R"("})", 0},
        {"no digest", R"({"version": "1.0"})", R"({"version": "1.0"})", 0},
        {"other digest", R"({"version": "1.0"})", R"({"version": "1.0", "exe_sha256": ")" + std::string(64, '0') + R"("})", 0},
        {"boot hash required and missing", R"({"version": "1.0", "boot_check": {"hash": "h1"}})",
         R"({"version": "1.0", "exe_sha256": ")" + sha + R"("})", 0},
        {"boot hash equal", R"({"version": "1.0", "boot_check": {"hash": "h1"}})",
         R"({"version": "1.0", "exe_sha256": ")" + sha + R"(", "boot_check": "h1"})", 1},
        {"boot hash other", R"({"version": "1.0", "boot_check": {"hash": "h1"}})",
         R"({"version": "1.0", "exe_sha256": ")" + sha + R"(", "boot_check": "h2"})", 0},
        {"no boot hash in manifest accepts any", R"({"version": "1.0"})",
         R"({"version": "1.0", "exe_sha256": ")" + sha + R"(", "boot_check": "whatever"})", 1},
        {"disc kept in place", R"({"version": "1.0"})",
         R"({"version": "1.0", "exe_sha256": ")" + sha + R"(", "game_data": ""})", 1},
        {"pack of the recorded size", R"({"version": "1.0"})",
         R"({"version": "1.0", "exe_sha256": ")" + sha + R"(", "game_data": "duskmire.ghd", "game_data_size": 10})", 1},
        {"pack one byte short", R"({"version": "1.0"})",
         R"({"version": "1.0", "exe_sha256": ")" + sha + R"(", "game_data": "duskmire.ghd", "game_data_size": 11})", 0},
        {"pack without a size", R"({"version": "1.0"})",
         R"({"version": "1.0", "exe_sha256": ")" + sha + R"(", "game_data": "duskmire.ghd"})", 0},
        {"pack missing", R"({"version": "1.0"})",
         R"({"version": "1.0", "exe_sha256": ")" + sha + R"(", "game_data": "other.ghd", "game_data_size": 10})", 0},
        {"broken record", R"({"version": "1.0"})", R"({"version": "1.0", )", 0},
    };
    // The pack is exactly 10 bytes, so a recorded size of 10 is ready and 11 is not. It stays in
    // place for all rows; "pack missing" gets its case by naming other.ghd, which is never
    // written.
    put(join(join(f.game, "data"), "duskmire.ghd"), std::string(10, 'p'));
    for (const row& r : rows) {
        f.manifest(r.manifest);
        f.record(r.record);
        EXPECT_EQ(build_ready(), r.ready) << r.what;
    }
    // The first row's record was ready while its manifest existed, so the 0 below can come only
    // from the missing manifest.
    delete_u(join(join(f.root, "setup"), "expected.json"));
    f.record(rows[0].record);
    EXPECT_EQ(build_ready(), 0) << "no manifest";
}

// The disc path is copied even when the answer is 0: here the versions differ and the record has
// no digest, yet S.last_disc is filled.
TEST(BuildReady, CopiesTheDiscOfAnyRecord) {
    game_folder f("lastdisc");
    f.manifest(R"({"version": "2.0"})");
    // In the raw string the doubled backslash is a JSON escape, so the path read back has single
    // ones, as in the expected C string.
    f.record(R"({"version": "1.0", "disc": "D:\\Images\\Duskmire (USA).gdi"})");
    S.last_disc[0] = '\0';
    EXPECT_EQ(build_ready(), 0);
    EXPECT_STREQ(S.last_disc, "D:\\Images\\Duskmire (USA).gdi");
    // Cut to the buffer, always terminated.
    f.record("{\"disc\": \"" + std::string(3000, 'x') + "\"}");
    EXPECT_EQ(build_ready(), 0);
    // Holds only while the 3000 characters fill the buffer: with S.last_disc larger than 3001
    // bytes nothing would be cut and the input would have to grow.
    EXPECT_EQ(strlen(S.last_disc), sizeof S.last_disc - 1);
}

// Only the JSON literal true in a well-formed record marks a launcher's build. The string "true",
// the number 1 and a record without its closing brace all count as no.
TEST(Records, LauncherFlagToolchainAndFinishText) {
    game_folder f("records");
    struct row {
        const char* record;
        int managed;
    } rows[] = {{R"({"launcher": true})", 1}, {R"({"launcher": false})", 0}, {R"({"launcher": "true"})", 0},
                {R"({"launcher": 1})", 0},    {R"({})", 0},                  {R"({"launcher": true)", 0}};
    for (const row& r : rows) {
        f.record(r.record);
        EXPECT_EQ(build_is_launchers(f.game), r.managed) << r.record;
    }
    EXPECT_EQ(build_is_launchers(join(f.root, "nothing")), 0);

    // No manifest has been written yet, so this covers the missing file; the next step covers a
    // manifest whose toolchain has no id. Writing a manifest earlier would lose the first case.
    EXPECT_EQ(toolchain_id_at(f.root), "llvm-mingw-unknown");
    f.manifest(R"({"toolchain": {}})");
    EXPECT_EQ(toolchain_id_at(f.root), "llvm-mingw-unknown");
    f.manifest(R"({"toolchain": {"id": "llvm-mingw-20261202-ucrt-x86_64-trim1"}})");
    EXPECT_EQ(toolchain_id_at(f.root), "llvm-mingw-20261202-ucrt-x86_64-trim1");

    // Sizes are shown in decimal gigabytes: 1190000000 / 10^9 = 1.19, where a division by 2^30
    // would give 1.11.
    f.record(R"({"game_data": "duskmire.ghd", "game_data_size": 1190000000})");
    EXPECT_EQ(finish_summary(),
              "The game data is installed (1.19 GB in game\\data): your disc image is no longer needed.");
    // An empty game_data means no pack was made and the disc image is still in use, so the text
    // turns from "no longer needed" to "keep it there".
    f.record(R"({"game_data": "", "disc": "D:\\Duskmire.gdi"})");
    EXPECT_EQ(finish_summary(), "The game reads your disc image where it is: D:\\Duskmire.gdi (keep it there).");
    // The JSON escapes decode to a carriage return and a line feed. Each becomes one question
    // mark, which keeps the summary on a single line.
    f.record(R"({"game_data": "", "disc": "D:\\Dusk\r\nmire.gdi"})");
    EXPECT_EQ(finish_summary(), "The game reads your disc image where it is: D:\\Dusk??mire.gdi (keep it there).");
    // Without a record the disc is unknown, and a lone question mark stands in for its path.
    delete_u(join(f.game, "build.json"));
    EXPECT_EQ(finish_summary(), "The game reads your disc image where it is: ? (keep it there).");
}

TEST(JobLines, ProgressRescaledIntoTheBar) {
    J.line = collect;
    // A fraction p becomes offset + scale * p. For 42% that is 0.03 + 0.97 * 0.42 = 0.4374,
    // printed as 0.437, and 1 still lands on 1.000. A word that is no number counts as 0, giving
    // 0.030, and stays in the text; a negative value leaves the line as it was.
    J.offset = 0.03;
    J.scale = 0.97;
    struct row {
        const char* in;
        const char* out;
    } rows[] = {
        {"progress 0.5 Compiling the game", "progress 0.515 Compiling the game"},
        {"[ 42%] Building", "progress 0.437 Building"},
        {"[42%]   spaces before the text", "progress 0.437 spaces before the text"},
        {"progress 1 Done", "progress 1.000 Done"},
        {"progress -0.5 moves no bar", "progress -0.5 moves no bar"},
        {"progress nonsense", "progress 0.030 nonsense"},
        {"[x%] not a number", "[x%] not a number"},
        {"[42% no bracket", "[42% no bracket"},
        {"error: something failed", "error: something failed"},
        {"copied setup", "copied setup"},
        {"", ""},
    };
    for (const row& r : rows) {
        g_lines.clear();
        job_line(r.in);
        // One line in gives exactly one line out, even for an empty one. The assert also guards
        // the g_lines[0] below.
        ASSERT_EQ(g_lines.size(), 1u) << r.in;
        EXPECT_EQ(g_lines[0], r.out) << r.in;
    }
    // J is global, so the scaling is put back. With 0 and 1 the fraction keeps its value, and
    // 0.250 shows that job_say output is reformatted like any job line.
    J.offset = 0;
    J.scale = 1;
    g_lines.clear();
    job_say("progress 0.25 %s", "Checking the disc image");
    EXPECT_EQ(g_lines.at(0), "progress 0.250 Checking the disc image");
}

TEST(JobLines, SplitLikeThePipeReader) {
    struct row {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    } rows[] = {
        {{"a\r\n\r\nb"}, {"a", "", "b"}},
        {{"one\ntw", "o\r", "\nthree"}, {"one", "two", "three"}},
        {{"inner\rcarriage\n"}, {"inner\rcarriage"}},
        {{"only one \r\r\n"}, {"only one \r"}},
        {{""}, {}},
    };
    for (const row& r : rows) {
        g_lines.clear();
        // Carries the unfinished tail from chunk to chunk. In the second row "tw" waits, grows to
        // "two\r", and comes out as "two" only when the next chunk brings the line feed.
        std::string pending;
        for (const std::string& c : r.chunks) {
            pending += c;
            pump_split(pending, false, collect);
        }
        // The final call hands over a last line that has no line feed, such as "three". When the
        // text ended in one, nothing is pending and no extra empty line appears.
        pump_split(pending, true, collect);
        EXPECT_EQ(g_lines, r.lines) << r.chunks[0];
    }
}

// parse_line returns the fraction, or -1 for a line without progress, and sets text to the part to
// show. Only failure lines write S.last_error; ordinary ones leave it alone.
TEST(JobLines, ParseLineKeepsTheLastError) {
    S.last_error[0] = '\0';
    const char* text = nullptr;
    EXPECT_DOUBLE_EQ(parse_line("progress 0.42   Compiling", &text), 0.42);
    EXPECT_STREQ(text, "Compiling");
    EXPECT_EQ(parse_line("Done: GRIMHOLLOW is ready", &text), -1);
    EXPECT_STREQ(text, "Done: GRIMHOLLOW is ready");
    EXPECT_EQ(S.last_error[0], '\0');
    // The "wrong-input disc" prefix is dropped from both the shown text and the stored error,
    // while "error: " below is dropped from the stored one only.
    EXPECT_EQ(parse_line("wrong-input disc the disc image is another game", &text), -1);
    EXPECT_STREQ(text, "the disc image is another game");
    EXPECT_STREQ(S.last_error, "the disc image is another game");
    EXPECT_EQ(parse_line("error: cannot write", &text), -1);
    EXPECT_STREQ(text, "error: cannot write");
    EXPECT_STREQ(S.last_error, "cannot write");
    const std::string long_error = "error: " + std::string(2000, 'e');
    parse_line(long_error.c_str(), &text);
    // The 2000 characters are cut to 1023.
    EXPECT_EQ(strlen(S.last_error), 1023u);
}

// The option meant by a slip: one or two typed characters off in a long
// name, one in a short one, letter case and a missing dash; nothing for an
// argument that is no slip of an option.
TEST(Options, SuggestionsForSlips) {
    struct row {
        const char* typed;
        const char* meant;
    } rows[] = {
        {"--instal-dir", "--install-dir"}, {"--install-dri", "--install-dir"}, {"--INSTALL-DIR", "--install-dir"},
        {"-headless", "--headless"},       {"--headles", "--headless"},        {"--disk", "--disc"},
        {"--fats", "--fast"},              {"--no-lanch", "--no-launch"},      {"--delete-save", "--delete-saves"},
        {"--shortcut", "--shortcuts"},     {"--update-chek", "--update-check"}, {"--help", "--help"},
        {"--frobnicate", ""},              {"D:\\Images\\duskmire.gdi", ""}, {"-x", ""},
        {"", ""},                          {"--", ""},
    };
    for (const row& r : rows) EXPECT_EQ(option_suggestion(r.typed), r.meant) << r.typed;
}

// What a headless install refuses and what the other modes let pass, read
// in-process; the values still reach the record as the table gives them.
TEST(Options, HeadlessRunsRefuseWhatOtherModesIgnore) {
    struct row {
        std::vector<std::string> args;
        std::vector<std::string> problems;
    } rows[] = {
        {{"--headless", "--jobs", "4", "--shortcuts", "start,desktop", "--update-check", "on"}, {}},
        {{"--headless", "--shortcuts", ""}, {}},
        {{"--headless", "--jobs", "four"}, {"invalid value for --jobs: \"four\" (it takes a number of compile jobs, such as 4)"}},
        {{"--headless", "--disc"}, {"option --disc needs a value: --disc <image>"}},
        {{"--headless", "--instal-dir", "X", "--bogus"},
         {"unknown option --instal-dir (did you mean --install-dir?)", "unknown option --bogus"}},
        {{"--uninstall", "--headless", "--keep-cahce"}, {"unknown option --keep-cahce (did you mean --keep-cache?)"}},
        // The window, --check, the update application and the screenshots
        // ignore them.
        {{"--instal-dir", "X", "--jobs", "four"}, {}},
        {{"--check", "--headless", "--bogus"}, {}},
        {{"--apply-update", "--headless", "--bogus"}, {}},
        {{"--uninstall", "--bogus"}, {}},
        {{"--ui-shot", "out", "--headless", "--bogus"}, {}},
    };
    for (const row& r : rows) {
        std::string shown;
        for (const std::string& a : r.args) shown += "[" + a + "] ";
        EXPECT_EQ(parse_options(r.args).problems, r.problems) << shown;
    }
    // --update-check with another value is not consumed by the modes that
    // ignore it: the value is looked at as an option of its own.
    S.update_check = -1;
    launcher_options o = parse_options({"--update-check", "--setup", "--jobs", "x"});
    EXPECT_TRUE(o.setup);
    EXPECT_EQ(S.update_check, -1);
    EXPECT_EQ(S.jobs, 0);
    for (const char* h : {"--help", "-h", "/?"}) EXPECT_TRUE(parse_options({"--headless", h}).help) << h;
}

TEST(ChooseJob, FolderStatesGiveTheJob) {
    const std::string dir = grimtest::scratch_dir("choose");
    const std::string package = join(dir, "Release");
    make_release(package, "1.0");
    S.package_dir = package;
    S.cache_dir = join(dir, "cache");
    const std::string complete = join(dir, "Complete");
    put(join(complete, "GRIMHOLLOW.exe"), "program");
    put(join(join(complete, "game"), "build.json"), "{}");
    // Kept saves without a program or build record do not block the folder: it is taken as a new
    // install.
    const std::string saves = join(dir, "Saves");
    put(join(join(join(saves, "game"), "saves"), "card1.bin"), "card");
    const std::string other = join(dir, "Other");
    put(join(other, "notes.txt"), "mine");
    const std::string file = join(dir, "file.txt");
    put(file, "a file");
    // Differs from Complete only in the launcher flag, so that flag alone turns an update into a
    // refusal.
    const std::string managed = join(dir, "Managed");
    put(join(managed, "GRIMHOLLOW.exe"), "program");
    put(join(join(managed, "game"), "build.json"), R"({"launcher": true})");

    // With the added backslash, this checks that the package folder is recognised whatever the
    // letter case or trailing separator.
    std::string lower = package;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    struct row {
        std::string folder;
        // Null means the folder is accepted. The state is compared only then, so the -1 in the
        // refused rows is a filler.
        const char* refusal;
        int state;
    } rows[] = {
        {package, nullptr, JOB_IN_PLACE},
        {lower + "\\", nullptr, JOB_IN_PLACE},
        {join(dir, "New"), nullptr, JOB_NEW_INSTALL},
        {saves, nullptr, JOB_NEW_INSTALL},
        {complete, nullptr, JOB_UPDATE},
        {other, "That folder already has other files in it. Choose an empty folder or a new one.", -1},
        {file, "That is a file, not a folder.", -1},
        {managed, "Hearthdock manages the GRIMHOLLOW in that folder: update it in the launcher, or choose another folder.",
         -1},
        {"C:\\", "Choose a folder, not a whole drive.", -1},
    };
    for (const row& r : rows) {
        // Clears the previous row's result, so an accepted folder must have set the state in this
        // very call.
        S.install_state = -1;
        const char* got = choose_job(r.folder.c_str());
        if (r.refusal) {
            ASSERT_NE(got, nullptr) << r.folder;
            EXPECT_STREQ(got, r.refusal) << r.folder;
        } else {
            EXPECT_EQ(got, nullptr) << r.folder << ": " << got;
            EXPECT_EQ(S.install_state, r.state) << r.folder;
        }
    }
}

}  // namespace
