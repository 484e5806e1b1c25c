// Whole runs of grimhollow-setup.exe under Wine from a release folder with the
// Windows doubles (wine_release.h): the build decision ("Already built", a
// repair of the game data, a full build), the installation of the result,
// build.json, the cache finishing, a game held open, and runs killed in the
// middle of a stage. Each case works in a scratch folder of its own with the
// synthetic image (or a copy of it). Natively the cases skip.
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "cache.h"
#include "json.h"
#include "retry_waits.h"
#include "setup_run.h"
#include "sevenz_writer.h"
#include "wine_release.h"

#ifdef _WIN32
#include <windows.h>
// after windows.h
#include <tlhelp32.h>
#endif

using namespace setuptest;
namespace stdfs = std::filesystem;

namespace {

#ifdef _WIN32

// The release's default settings file, copied into a new game folder.
const char kDefaultIni[] = "[General]\r\nvolume = 80\r\n";

// The program's lines end in "\r\n" on this system; the checks read "\n".
std::string plain_lines(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
    return out;
}

// Runs of one double in a record file (tests/doubles/double.h), and every
// objection a double wrote there.
int runs_of(const std::string& record, const std::string& tool) { return count_lines_starting(record, "run " + tool + "\n"); }
void expect_no_objections(const std::string& record) {
    size_t pos = 0;
    while (pos < record.size()) {
        size_t nl = record.find('\n', pos);
        if (nl == std::string::npos) nl = record.size();
        if (record.compare(pos, 6, "error ") == 0) ADD_FAILURE() << "a double objected: " << record.substr(pos, nl - pos);
        pos = nl + 1;
    }
}

struct handle_closer {
    void operator()(HANDLE h) const { CloseHandle(h); }
};
using handle = std::unique_ptr<void, handle_closer>;
handle own(HANDLE h) { return handle(h == INVALID_HANDLE_VALUE ? nullptr : h); }

// The environment of a setup run: this process's variables with those of
// run_env_block.
std::vector<wchar_t> env_block(const std::vector<std::string>& vars) {
    return child_env_block(run_env_block(vars).c_str(), nullptr, CHILD_ENV_KEEP);
}

// A setup run whose output is read line by line as it comes, through a pipe
// that holds a single byte: each line the setup writes waits until the test
// has read it (Wine keeps a pipe's buffer size), so a line the test leaves
// unread holds the setup inside its write, at a known point of its work.
class watched_run {
public:
    std::string out;  // what was read, with "\n" line ends

    watched_run(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& vars) {
        strbuf cmd;
        arg_add(&cmd, exe.c_str());
        for (const std::string& a : args) arg_add(&cmd, a.c_str());
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE r = nullptr, w = nullptr;
        if (!CreatePipe(&r, &w, &sa, 1)) {
            ADD_FAILURE() << "CreatePipe: " << GetLastError();
            return;
        }
        pipe_ = own(r);
        handle write_end = own(w);
        SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
        handle nul = own(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                     nullptr));
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nul.get();
        si.hStdOutput = w;
        si.hStdError = w;
        std::wstring wcmd = u2w(cmd.c_str());
        std::vector<wchar_t> env = env_block(vars);
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(nullptr, wcmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                            env.data(), nullptr, &si, &pi)) {
            ADD_FAILURE() << "cannot start " << exe << ": " << GetLastError();
            return;
        }
        CloseHandle(pi.hThread);
        process_ = own(pi.hProcess);
        pid_ = pi.dwProcessId;
    }
    ~watched_run() {
        if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) kill();
    }
    watched_run(const watched_run&) = delete;
    watched_run& operator=(const watched_run&) = delete;

    // Reads until a line containing `text` is complete; false when the output
    // ended first. The setup is then held at its next line.
    bool read_until(const std::string& text) {
        for (;;) {
            for (size_t nl; (nl = out.find('\n', scanned_)) != std::string::npos;) {
                const std::string line = out.substr(scanned_, nl - scanned_);
                scanned_ = nl + 1;
                if (has(line, text)) return true;
            }
            if (!read_some()) return false;
        }
    }

    // Reads what the setup writes until the line it is writing, not yet read,
    // contains `text` (and, with `percent`, ends in "%)", as the progress
    // lines in the middle of a stage do); the setup then waits inside that
    // write. False when the output ended first, or after 60 s without any.
    bool stop_before(const std::string& text, bool percent) {
        char buf[4096];
        for (int idle = 0; idle < 12000;) {
            DWORD got = 0, avail = 0;
            if (!PeekNamedPipe(pipe_.get(), buf, sizeof buf, &got, &avail, nullptr)) return false;
            if (got == 0) {
                Sleep(5);
                idle++;
                continue;
            }
            idle = 0;
            const std::string pending = plain_lines(std::string(buf, got));
            const size_t start = out.find_last_of('\n');
            std::string line = out.substr(start == std::string::npos ? 0 : start + 1) +
                               pending.substr(0, pending.find('\n'));
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (has(line, text) && (!percent || (line.size() >= 2 && line.compare(line.size() - 2, 2, "%)") == 0)))
                return true;
            if (!read_some()) return false;
        }
        return false;
    }

    // The setup's running children with this program name, once there are
    // `count` of them (at most 30 s); they are held open so that their end
    // can be waited for after the setup's.
    std::vector<handle> children(const std::string& name, size_t count) const {
        std::vector<handle> found;
        for (int tries = 0; tries < 600 && found.size() < count; tries++) {
            found.clear();
            if (tries) Sleep(50);
            handle snap = own(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
            PROCESSENTRY32W e{};
            e.dwSize = sizeof e;
            for (BOOL ok = snap && Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e))
                if (e.th32ParentProcessID == pid_ && ascii_ieq(w2u(e.szExeFile), name)) {
                    if (handle p = own(OpenProcess(SYNCHRONIZE, FALSE, e.th32ProcessID))) found.push_back(std::move(p));
                }
        }
        EXPECT_EQ(found.size(), count) << "children named " << name << " of the setup";
        return found;
    }

    // TerminateProcess, as a user ending the program would.
    void kill() {
        TerminateProcess(process_.get(), 1);
        EXPECT_EQ(WaitForSingleObject(process_.get(), 30000), WAIT_OBJECT_0) << "the setup did not end when killed";
    }

    // Reads the rest of the output; the exit code.
    int finish() {
        while (read_some()) {
        }
        DWORD code = 1;
        if (WaitForSingleObject(process_.get(), 180000) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "the setup did not end";
            kill();
        }
        GetExitCodeProcess(process_.get(), &code);
        return int(code);
    }

private:
    handle process_, pipe_;
    DWORD pid_ = 0;
    size_t scanned_ = 0;

    std::string raw_;  // as read, with the program's line ends

    bool read_some() {
        char buf[4096];
        DWORD got = 0;
        if (!pipe_ || !ReadFile(pipe_.get(), buf, sizeof buf, &got, nullptr)) return false;
        raw_.append(buf, got);
        out = plain_lines(raw_);
        return true;
    }
};

// One case: a release with the doubles, a game folder, a build cache, and the
// program the next link "produces" (the stand-in game unless changed).
struct wine_case : wine_release {
    std::string out, cache, manifest_path, link_game;
    int runs = 0;

    explicit wine_case(const std::string& tag) : wine_release(tag, true) {
        out = join(dir, "game");
        cache = join(dir, "cache");
        manifest_path = join(release, "expected.json");
        link_game = game;
        mkdir_p(join(release, "defaults"));
        put_file(join(join(release, "defaults"), "duskmire.ini"), kDefaultIni);
    }
    // A passed case leaves nothing behind; a failed one keeps its folder.
    ~wine_case() {
        if (!::testing::Test::HasFailure()) rm_rf(dir);
    }
    wine_case(const wine_case&) = delete;
    wine_case& operator=(const wine_case&) = delete;

    std::vector<std::string> args(const std::vector<std::string>& extra, const std::string& game_dir) const {
        std::vector<std::string> a = {"--out", game_dir, "--cache", cache, "--toolchain", compiler, "--jobs", "3"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    std::vector<std::string> env(const std::string& record, const std::vector<std::string>& vars) const {
        std::vector<std::string> e = {"GRIMTEST_DOUBLES_RECORD=" + record, "GRIMTEST_LINK_GAME=" + link_game};
        e.insert(e.end(), vars.begin(), vars.end());
        return e;
    }
    std::string next_record() { return join(dir, "record" + std::to_string(++runs) + ".txt"); }

    struct result {
        int code = -100;
        std::string out, log, record;  // output with "\n" line ends, setup.log, the doubles' record
    };
    result run(const std::vector<std::string>& extra, const std::vector<std::string>& vars = {},
               const std::string& game_dir = "") {
        const std::string g = game_dir.empty() ? out : game_dir;
        const std::string rec = next_record();
        const run_result r = run_program(exe, args(extra, g), env(rec, vars));
        result res;
        res.code = r.code;
        res.out = plain_lines(r.out);
        res.log = file_text(join(join(g, "logs"), "setup.log"));
        res.record = read_all(rec).value_or("");
        expect_no_objections(res.record);
        return res;
    }
    std::unique_ptr<watched_run> watch(const std::vector<std::string>& extra, const std::vector<std::string>& vars = {}) {
        return std::make_unique<watched_run>(exe, args(extra, out), env(next_record(), vars));
    }

    std::string in_game(const std::string& rel, const std::string& game_dir = "") const {
        return join(game_dir.empty() ? out : game_dir, rel);
    }
    std::string record(const std::string& game_dir = "") const { return file_text(in_game("build.json", game_dir)); }
    std::string log(const std::string& game_dir = "") const { return file_text(in_game("logs\\setup.log", game_dir)); }
    std::string pack(const std::string& game_dir = "") const { return in_game("data\\duskmire.ghd", game_dir); }
    std::string work_file(const std::string& name) const { return join(join(cache, "work"), name); }

    // A copy of the synthetic GDI image in a folder of the case; its sheet.
    std::string own_image(const std::string& name) const {
        const std::string from = path_dir(img("gdi/duskmire.gdi")), to = join(dir, name);
        mkdir_p(to);
        std::vector<dir_entry> files;
        list_dir(from, files);
        for (const dir_entry& f : files)
            if (!f.is_dir) copy_in(join(from, f.name), join(to, f.name));
        return join(to, "duskmire.gdi");
    }

    void set_version(const std::string& v) const {
        std::string m = file_text(manifest_path);
        const std::string key = "\"version\": \"";
        size_t at = m.find(key);
        ASSERT_NE(at, std::string::npos);
        at += key.size();
        m.replace(at, m.find('"', at) - at, v);
        put_file(manifest_path, m);
    }

    // The number of files the manifest lists.
    int manifest_files() const { return count_lines_starting(file_text(manifest_path), "    {\"path\": "); }
};

// What a failed or interrupted run must leave as it was.
struct install_state {
    std::string record, exe_sha, boot_sha;
    int64_t exe_mtime = 0, pack_size = -1, pack_mtime = 0;
    bool pack = false;
};
install_state install_state_of(const wine_case& c, const std::string& game_dir = "") {
    install_state s;
    s.record = c.record(game_dir);
    s.exe_sha = sha_of(c.in_game("duskmire.exe", game_dir));
    s.exe_mtime = file_mtime_u(c.in_game("duskmire.exe", game_dir));
    s.boot_sha = sha_of(c.in_game("data\\files\\1ST_READ.BIN", game_dir));
    s.pack = path_exists(c.pack(game_dir)) != 0;
    s.pack_size = file_size_u(c.pack(game_dir));
    s.pack_mtime = file_mtime_u(c.pack(game_dir));
    return s;
}
void expect_unchanged(const install_state& before, const wine_case& c, const std::string& game_dir = "") {
    const install_state now = install_state_of(c, game_dir);
    EXPECT_EQ(now.record, before.record) << "build.json";
    EXPECT_EQ(now.exe_sha, before.exe_sha) << "duskmire.exe";
    EXPECT_EQ(now.exe_mtime, before.exe_mtime) << "duskmire.exe rewritten";
    EXPECT_EQ(now.boot_sha, before.boot_sha) << "1ST_READ.BIN";
    EXPECT_EQ(now.pack, before.pack) << "duskmire.ghd";
    EXPECT_EQ(now.pack_size, before.pack_size) << "duskmire.ghd size";
    EXPECT_EQ(now.pack_mtime, before.pack_mtime) << "duskmire.ghd rewritten";
}

// The repair's boot-check folder is removed. Under Wine the file that held the
// game's output stays in use for a few milliseconds after the game's end (a
// deletion then fails with a sharing violation), so that file alone may be
// left behind.
void expect_boot_check_folder_removed(const std::string& dir) {
    if (!path_exists(dir)) return;
    std::vector<dir_entry> left;
    list_dir(dir, left);
    for (const dir_entry& e : left) EXPECT_EQ(e.name, "stderr.txt") << "left in " << dir;
}

const std::string kInPlaceRecord = "\n  \"game_data\": \"\",\n  \"game_data_sha256\": \"\",\n  \"game_data_size\": 0,\n";

// A first build: every stage, the record in its layout; the same command
// again does nothing and leaves the record byte for byte.
TEST(WineRuns, FirstBuildThenTheSameCommandIsAlreadyBuilt) {
    wine_case c("wine-runs-first");
    const std::vector<std::string> args = {"--disc", img("gdi/duskmire.gdi"), "--install-data", "--keep-cache"};
    const wine_case::result r1 = c.run(args);
    ASSERT_EQ(r1.code, 0) << r1.out << r1.log;
    EXPECT_TRUE(has_line(r1.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << r1.out;
    EXPECT_TRUE(has(r1.log, "] compile: 6 files (0 from the cache) in ")) << r1.log;
    EXPECT_EQ(runs_of(r1.record, "python"), 2);
    EXPECT_EQ(runs_of(r1.record, "clang++"), 1);
    char size[64];
    cc_format_size(file_size_u(c.pack()), size, sizeof size);
    EXPECT_TRUE(has_line(r1.out, "Game data: " + std::string(size) + " in " + c.pack() +
                                     "; the game no longer needs your disc image (you can move or delete it)"))
        << r1.out;

    const std::string record = c.record();
    EXPECT_EQ(record_keys(record), kRecordKeys) << record;
    EXPECT_FALSE(has(record, "\r")) << "line feeds only";
    EXPECT_EQ(record.rfind("{\n  \"format\": 1,\n  \"version\": \"9.9.9\",\n", 0), 0u) << record;
    EXPECT_TRUE(std::regex_search(record, std::regex(R"(,\n  "built": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\n\}\n$)")))
        << record;
    json_doc doc = json_parse(record.c_str());
    ASSERT_TRUE(doc) << record;
    const json_node* rec = doc.get();
    EXPECT_EQ(json_num(rec, "format", 0), 1);
    EXPECT_EQ(json_text(rec, "mode"), "lto");
    EXPECT_EQ(json_text(rec, "toolchain"), TOOLCHAIN_ID);
    EXPECT_EQ(json_text(rec, "exe_sha256"), sha_of(c.in_game("duskmire.exe")));
    EXPECT_EQ(json_text(rec, "exe_sha256"), sha_of(c.game)) << "the linked stand-in game is installed";
    EXPECT_EQ(json_text(rec, "official_exe_sha256"), sha_of(c.game));
    const json_node* matches = json_get(rec, "exe_matches_official");
    ASSERT_TRUE(matches);
    EXPECT_EQ(matches->type, JSON_BOOL);
    EXPECT_TRUE(matches->boolean);
    EXPECT_EQ(json_text(rec, "boot_sha256"), sha_of(c.in_game("data\\files\\1ST_READ.BIN")));
    EXPECT_EQ(json_text(rec, "disc"), img("gdi/duskmire.gdi"));
    EXPECT_EQ(json_text(rec, "disc_kind"), "gdi");
    EXPECT_TRUE(is_hex64(json_text(rec, "disc_fingerprint")));
    EXPECT_TRUE(is_hex64(json_text(rec, "manifest")));
    EXPECT_EQ(json_text(rec, "boot_check"), kGameHashes);
    EXPECT_EQ(json_text(rec, "game_data"), "duskmire.ghd");
    EXPECT_TRUE(is_hex64(json_text(rec, "game_data_sha256")));
    EXPECT_EQ(int64_t(json_num(rec, "game_data_size", -1)), file_size_u(c.pack()));
    EXPECT_EQ(json_get(rec, "launcher"), nullptr);
    EXPECT_EQ(file_text(c.in_game("data\\disc_image.txt")), "duskmire.ghd\n");
    EXPECT_EQ(file_text(c.in_game("duskmire.ini")), kDefaultIni);
    const int64_t pack_mtime = file_mtime_u(c.pack()), exe_mtime = file_mtime_u(c.in_game("duskmire.exe"));

    const wine_case::result r2 = c.run(args);
    EXPECT_EQ(r2.code, 0) << r2.out;
    EXPECT_TRUE(has_line(r2.out, "progress 1.000 Already built")) << r2.out;
    EXPECT_FALSE(has_line_starting(r2.out, "progress 1.000 Done")) << r2.out;
    EXPECT_EQ(c.record(), record) << "\"Already built\" leaves build.json byte for byte";
    EXPECT_EQ(r2.record, "") << "no translator, compiler or link ran";
    EXPECT_FALSE(has(r2.log, "] compile: ")) << r2.log;
    EXPECT_EQ(file_mtime_u(c.pack()), pack_mtime);
    EXPECT_EQ(file_mtime_u(c.in_game("duskmire.exe")), exe_mtime);
}

// An in-place build is "Already built" only while the image files are as
// they were. A touched image may have changed: its full build checks every
// file again. A new release with the same file list over an untouched image
// trusts the earlier check: the verified copies are reused, or only the two
// program files are streamed again when the copies are gone.
TEST(WineRuns, InPlaceBuildIsCheckedAgainAsFarAsTheImageMayHaveChanged) {
    wine_case c("wine-runs-touched");
    const std::string image = c.own_image("image");
    const std::vector<std::string> args = {"--disc", image, "--disc-in-place", "--keep-cache"};
    const int all_files = c.manifest_files();
    ASSERT_GT(all_files, 2);

    const wine_case::result r1 = c.run(args);
    ASSERT_EQ(r1.code, 0) << r1.out << r1.log;
    EXPECT_TRUE(has_line(r1.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << r1.out;
    EXPECT_TRUE(has_line(
        r1.out, "Game data: not installed; the game reads your disc image where it is: " + image + " (keep it there)"))
        << r1.out;
    EXPECT_EQ(verified_files(r1.log), all_files) << r1.log;
    const std::string record1 = c.record();
    EXPECT_EQ(record_keys(record1), kRecordKeys);
    EXPECT_TRUE(has(record1, kInPlaceRecord)) << record1;
    EXPECT_EQ(file_text(c.in_game("data\\disc_image.txt")), image + "\n");
    EXPECT_FALSE(path_exists(c.pack()));

    const wine_case::result r2 = c.run(args);
    EXPECT_EQ(r2.code, 0) << r2.out;
    EXPECT_TRUE(has_line(r2.out, "progress 1.000 Already built")) << r2.out;

    const std::string track = join(path_dir(image), "track03.bin");
    std::error_code ec;
    stdfs::last_write_time(fsp(track), stdfs::last_write_time(fsp(track), ec) + std::chrono::seconds(10), ec);
    ASSERT_FALSE(ec) << ec.message();
    const wine_case::result r3 = c.run(args);
    ASSERT_EQ(r3.code, 0) << r3.out << r3.log;
    EXPECT_FALSE(has_line(r3.out, "progress 1.000 Already built")) << r3.out;
    EXPECT_TRUE(has_line(r3.out, "progress 0.250 Disc checked: every file matches the original")) << r3.out;
    EXPECT_TRUE(has_line(r3.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << r3.out;
    EXPECT_EQ(verified_files(r3.log), all_files) << r3.log;
    const std::string record3 = c.record();
    EXPECT_NE(between(record3, "\"disc_fingerprint\": \"", "\""), between(record1, "\"disc_fingerprint\": \"", "\""));
    EXPECT_EQ(between(record3, "\"manifest\": \"", "\""), between(record1, "\"manifest\": \"", "\""));

    c.set_version("9.10.0");
    const wine_case::result r4 = c.run(args);
    ASSERT_EQ(r4.code, 0) << r4.out << r4.log;
    EXPECT_TRUE(has_line(r4.out, "progress 0.250 Disc already checked")) << r4.out;
    EXPECT_TRUE(has_line(r4.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << r4.out;
    EXPECT_EQ(verified_files(r4.log), -1) << r4.log;

    c.set_version("9.11.0");
    delete_u(c.work_file("1ST_READ.BIN"));
    const wine_case::result r5 = c.run(args);
    ASSERT_EQ(r5.code, 0) << r5.out << r5.log;
    EXPECT_TRUE(has_line(r5.out, "progress 0.250 Disc checked: every file matches the original")) << r5.out;
    EXPECT_TRUE(has_line(r5.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << r5.out;
    EXPECT_EQ(verified_files(r5.log), 2) << r5.log;
    EXPECT_EQ(sha_of(c.work_file("1ST_READ.BIN")), sha_of(c.in_game("data\\files\\1ST_READ.BIN")));
}

// An installed build whose pack is cut short, missing or altered: the pack is
// written again from the image, the installed game checked once more, and
// nothing is translated, compiled or replaced. When the new pack cannot be
// written, the repair ends with the game reading the image in place.
TEST(WineRuns, DamagedPackIsRepairedWithoutRebuildingTheGame) {
    wine_case c("wine-runs-repair");
    const std::vector<std::string> args = {"--disc", img("gdi/duskmire.gdi"), "--keep-cache"};
    const wine_case::result r0 = c.run({"--disc", img("gdi/duskmire.gdi"), "--install-data", "--keep-cache"});
    ASSERT_EQ(r0.code, 0) << r0.out << r0.log;
    const std::string pack = c.pack(), exe = c.in_game("duskmire.exe");
    const std::string exe_sha = sha_of(exe);
    const int64_t exe_mtime = file_mtime_u(exe);
    json_doc before = json_parse(c.record().c_str());
    ASSERT_TRUE(before);
    const std::string ini = "[General]\r\nvolume = 30\r\nupdate_check = 1\r\n";
    put_file(c.in_game("duskmire.ini"), ini);

    std::vector<pack_damage> rows(std::begin(kPackDamages), std::end(kPackDamages));
    rows.push_back(kPackNotWritable);
    for (const pack_damage& r : rows) {
        SCOPED_TRACE(r.name);
        const bool written = &r != &rows.back();
        r.damage(pack);
        const wine_case::result res = c.run(args);
        ASSERT_EQ(res.code, 0) << res.out << res.log;
        const std::string said = repair_reason(res.out);
        if (r.reason)
            EXPECT_EQ(said, r.reason) << res.out;
        else
            EXPECT_FALSE(said.empty()) << res.out;
        EXPECT_TRUE(has_line(res.out, "progress 0.250 Disc already checked")) << res.out;
        EXPECT_EQ(res.record, "") << "no translator, compiler or link ran";
        if (!written) {
            // The repair ends with the game reading the image in place.
            EXPECT_TRUE(has_line_starting(res.out, "note: the game data could not be written (")) << res.out;
            EXPECT_TRUE(has_line(res.out, "progress 1.000 Done: the game reads your disc image where it is")) << res.out;
            EXPECT_EQ(last_line(res.out), "Game data: not installed (see above); the game reads your disc image where "
                                          "it is: " + img("gdi/duskmire.gdi") + " (keep it there)");
            EXPECT_FALSE(path_exists(pack));
            EXPECT_TRUE(has(c.record(), kInPlaceRecord)) << c.record();
            EXPECT_EQ(file_text(c.in_game("data\\disc_image.txt")), img("gdi/duskmire.gdi") + "\n");
            EXPECT_EQ(file_mtime_u(exe), exe_mtime) << "duskmire.exe is not touched";
            continue;
        }
        EXPECT_TRUE(has_line(res.out, "progress 1.000 Done: the game data is repaired")) << res.out;
        EXPECT_FALSE(has(res.log, "] compile: ")) << res.log;
        EXPECT_TRUE(has(res.log, "] boot step: ")) << res.log;
        EXPECT_EQ(sha_of(exe), exe_sha);
        EXPECT_EQ(file_mtime_u(exe), exe_mtime) << "duskmire.exe is not touched";
        expect_boot_check_folder_removed(c.in_game("logs\\bootcheck"));
        EXPECT_EQ(file_text(c.in_game("duskmire.ini")), ini);

        expect_record_kept(c.record(), before.get(), file_size_u(pack));
    }
    const wine_case::result again = c.run(args);
    EXPECT_TRUE(has_line(again.out, "progress 1.000 Already built")) << again.out;
}

// --disc-in-place over an installed build: a full build that ends by
// deleting the installed pack and saying so. A pack held open without
// sharing (the running game) stays, and a note names it.
TEST(WineRuns, DiscInPlaceOverAnInstalledBuildRemovesThePack) {
    wine_case c("wine-runs-in-place");
    struct row {
        const char* name;
        bool held;
        std::string said;
    };
    const row rows[] = {
        {"the pack is removed", false, pack_removed_lines(img("gdi/duskmire.gdi"))},
        {"the pack is held open", true, pack_kept_lines(img("gdi/duskmire.gdi"), c.pack())},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        const wine_case::result r0 = c.run({"--disc", img("gdi/duskmire.gdi"), "--install-data", "--keep-cache"});
        ASSERT_EQ(r0.code, 0) << r0.out << r0.log;
        ASSERT_TRUE(path_exists(c.pack()));
        handle held;
        if (w.held) {
            held = own(CreateFileW(u2w(c.pack()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                   nullptr));
            ASSERT_TRUE(held) << GetLastError();
        }
        const wine_case::result r = c.run({"--disc", img("gdi/duskmire.gdi"), "--disc-in-place", "--keep-cache"});
        held.reset();
        ASSERT_EQ(r.code, 0) << r.out << r.log;
        EXPECT_TRUE(has(r.out, w.said)) << r.out;
        EXPECT_TRUE(has(r.log, "] compile: ")) << "a full build: " << r.log;
        EXPECT_EQ(runs_of(r.record, "clang++"), 1);
        EXPECT_EQ(path_exists(c.pack()) != 0, w.held);
        EXPECT_TRUE(has(c.record(), kInPlaceRecord)) << c.record();
        EXPECT_EQ(file_text(c.in_game("data\\disc_image.txt")), img("gdi/duskmire.gdi") + "\n");
        delete_u(c.pack());
    }
}

// A new release over an installed build whose image was deleted: the pack
// stands in for the image and the build goes through; under --update the
// pack is verified once, early, and that result is reused.
TEST(WineRuns, NewReleaseOverAnInstalledBuildWhoseImageIsGone) {
    wine_case c("wine-runs-image-gone");
    const std::string image = c.own_image("image");
    const std::string plain = join(c.dir, "game-plain"), update = join(c.dir, "game-update");
    for (const std::string& g : {plain, update}) {
        const wine_case::result r = c.run({"--disc", image, "--install-data", "--keep-cache"}, {}, g);
        ASSERT_EQ(r.code, 0) << r.out << r.log;
    }
    ASSERT_EQ(rm_rf(path_dir(image)), 0);
    c.set_version("9.10.0");
    const std::string gone = "The disc image " + image + " is not there any more; using the installed game data";

    struct row {
        std::string game;
        bool update;
    };
    for (const row& r : {row{plain, false}, row{update, true}}) {
        SCOPED_TRACE(r.update ? "--update" : "a plain run");
        const std::string pack = c.pack(r.game);
        const int64_t pack_mtime = file_mtime_u(pack);
        json_doc before = json_parse(c.record(r.game).c_str());
        ASSERT_TRUE(before);
        std::vector<std::string> extra = {"--keep-cache"};
        if (r.update) extra.push_back("--update");
        const wine_case::result res = c.run(extra, {}, r.game);
        ASSERT_EQ(res.code, 0) << res.out << res.log;
        EXPECT_TRUE(has_line(res.out, "Using the disc image of the last build: " + image)) << res.out;
        EXPECT_TRUE(has_line(res.out, gone)) << res.out;
        EXPECT_TRUE(has_line(res.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << res.out;
        EXPECT_TRUE(has(res.log, "] compile: ")) << "a full build: " << res.log;
        if (r.update) {
            EXPECT_TRUE(has_line(res.out, "Updating GRIMHOLLOW 9.9.9 to 9.10.0")) << res.out;
            EXPECT_EQ(count_lines_starting(res.out, "progress 0.020 Checking the installed game data"), 1) << res.out;
            EXPECT_FALSE(has_line(res.out, "progress 0.250 Checking the installed game data")) << "verified once";
            EXPECT_TRUE(has_line(res.out, "Game data: the installed copy verifies; reusing it")) << res.out;
            EXPECT_TRUE(has_line(res.out, "progress 0.250 Disc already checked")) << res.out;
            EXPECT_TRUE(has(res.log, "] update: the installed game data verifies (SHA-256 as recorded)\n")) << res.log;
        } else {
            EXPECT_FALSE(has_line_starting(res.out, "progress 0.020 ")) << res.out;
            EXPECT_TRUE(has_line(res.out, "progress 0.250 Checking the installed game data")) << res.out;
            EXPECT_TRUE(has_line_starting(res.out, "Game data: the installed copy verifies (")) << res.out;
            EXPECT_EQ(verified_files(res.log), c.manifest_files()) << "the pack is a new image to the disc check";
        }
        EXPECT_EQ(file_mtime_u(pack), pack_mtime) << "the pack is reused, not written again";
        json_doc after = json_parse(c.record(r.game).c_str());
        ASSERT_TRUE(after);
        EXPECT_EQ(json_text(after.get(), "version"), "9.10.0");
        EXPECT_EQ(json_text(after.get(), "disc"), pack);
        EXPECT_EQ(json_text(after.get(), "game_data"), "duskmire.ghd");
        EXPECT_EQ(json_text(after.get(), "game_data_sha256"), json_text(before.get(), "game_data_sha256"));
        EXPECT_EQ(file_text(c.in_game("data\\disc_image.txt", r.game)), "duskmire.ghd\n");
    }
}

// An installed pack that cannot be used (kUnusablePacks): a plain run writes
// it again; an update stops with exit 2 and the installed version stays,
// whether the pack is checked early or where the game data is installed;
// with the image gone and the same release it cannot be repaired either.
TEST(WineRuns, InstalledPackThatCannotBeUsed) {
    wine_case c("wine-runs-unusable");
    const std::string kept = c.own_image("image"), gone = c.own_image("gone-image");
    const std::string base_kept = join(c.dir, "base-kept"), base_gone = join(c.dir, "base-gone");
    for (const auto& [g, image] : {std::pair{base_kept, kept}, std::pair{base_gone, gone}}) {
        const wine_case::result r = c.run({"--disc", image, "--install-data", "--keep-cache"}, {}, g);
        ASSERT_EQ(r.code, 0) << r.out << r.log;
    }
    ASSERT_EQ(rm_rf(path_dir(gone)), 0);
    const std::string recorded = json_text(json_parse(c.record(base_kept).c_str()).get(), "game_data_sha256");
    ASSERT_TRUE(is_hex64(recorded));
    run_unusable_packs(
        c.dir, base_kept, base_gone, recorded,
        [&](bool new_release) { c.set_version(new_release ? "9.10.0" : "9.9.9"); },
        [&](const std::string& game) { return install_state_of(c, game); },
        [&](const std::vector<std::string>& args, const std::string& game) {
            const wine_case::result r = c.run(args, {}, game);
            return std::pair{r.code, r.out};
        },
        [&](const install_state& before, const std::string& game) { expect_unchanged(before, c, game); });
}

// A release whose manifest has no official hash for the compiler in use, or
// another one than this build's: the build passes and says so; the record
// keeps the official hash, or none.
TEST(WineRuns, ManifestWithoutOrWithAnotherOfficialHash) {
    wine_case c("wine-runs-official");
    const std::string original = file_text(c.manifest_path);
    const std::string key = std::string(TOOLCHAIN_ID) + "/lto";
    const std::string official = sha_of(c.game);
    const std::string zeros(64, '0');
    struct row {
        const char* name;
        std::string from, to, other;  // the manifest's text changed; the official hash it then gives
    };
    const row rows[] = {
        {"no key for the compiler in use", "\"" + key + "\"", "\"" + std::string(TOOLCHAIN_ID) + "/fast\"", ""},
        {"another hash", official, zeros, zeros},
    };
    int n = 0;
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        std::string m = original;
        ASSERT_TRUE(has(m, w.from)) << m;
        m.replace(m.find(w.from), w.from.size(), w.to);
        put_file(c.manifest_path, m);
        const std::string game = join(c.dir, "game" + std::to_string(++n));
        const wine_case::result r =
            c.run({"--disc", img("gdi/duskmire.gdi"), "--disc-in-place", "--keep-cache"}, {}, game);
        ASSERT_EQ(r.code, 0) << r.out << r.log;
        const std::string exe_sha = sha_of(c.in_game("duskmire.exe", game));
        EXPECT_TRUE(has_line(r.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << r.out;
        if (w.other.empty()) {
            EXPECT_TRUE(has_line(r.out, "No official SHA-256 for " + key + " in this release: your build's SHA-256 is " +
                                            exe_sha))
                << r.out;
            EXPECT_TRUE(has(r.log, "] exe sha256 " + exe_sha + " (official none): no official hash\n")) << r.log;
            EXPECT_TRUE(has(c.record(game), "\n  \"official_exe_sha256\": \"\",\n  \"exe_matches_official\": null,\n"))
                << c.record(game);
        } else {
            EXPECT_TRUE(has_line(r.out, "warning: your build differs from the official build (SHA-256 " + exe_sha +
                                            ", official " + w.other +
                                            "). The boot check passed, so the game plays the same; please report "
                                            "this with logs\\setup.log"))
                << r.out;
            EXPECT_TRUE(has(r.log, "] exe sha256 " + exe_sha + " (official " + w.other + "): DIFFERENT\n")) << r.log;
            EXPECT_TRUE(has(c.record(game), "\n  \"official_exe_sha256\": \"" + w.other +
                                                "\",\n  \"exe_matches_official\": false,\n"))
                << c.record(game);
        }
    }
}

// duskmire.exe held open without sharing, as the running game holds it: the
// new build fails at the very end, after its retries, and the installed game
// and its record stay as they were. Closed during the retries, the new game
// goes in. The setup records its waits between retries: held throughout,
// they are counted and not slept; closed during them, the real schedule
// runs, and the file is closed once the first wait has begun.
TEST(WineRuns, GameHeldOpenIsNotReplacedUntilItIsClosed) {
    wine_case c("wine-runs-held");
    const wine_case::result r0 = c.run({"--disc", img("gdi/duskmire.gdi"), "--install-data", "--keep-cache"});
    ASSERT_EQ(r0.code, 0) << r0.out << r0.log;
    c.set_version("9.10.0");
    // The new build links another program than the installed one.
    c.link_game = join(c.dir, "new-game.exe");
    put_file(c.link_game, file_text(c.game) + "grimtest: the new build\n");
    const std::string new_sha = sha_of(c.link_game);
    const std::string exe = c.in_game("duskmire.exe");
    const std::vector<std::string> args = {"--disc", img("gdi/duskmire.gdi"), "--keep-cache"};
    auto hold = [&] {
        handle h = own(CreateFileW(u2w(exe).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        EXPECT_TRUE(h) << "cannot open " << exe << ": " << GetLastError();
        return h;
    };
    const std::string waits = join(c.dir, "retry-waits.txt");
    const std::string log_waits = std::string(FS_RETRY_LOG_ENV) + "=" + waits;
    {
        SCOPED_TRACE("held throughout");
        const install_state before = install_state_of(c);
        handle held = hold();
        const wine_case::result r = c.run(args, {log_waits, std::string(FS_RETRY_WAIT_ENV) + "=0"});
        held.reset();
        const std::vector<unsigned> w = grimtest::logged_waits(waits);
        EXPECT_EQ(w.size(), 41u) << "41 attempts (40 retries) to move the new game in, a wait after each";
        if (!w.empty()) {
            EXPECT_EQ(w.back(), 2250u);
        }
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_EQ(last_line(r.out), "error: cannot replace " + exe + ": close GRIMHOLLOW if it is running and try again")
            << r.out;
        EXPECT_TRUE(has(r.log, "] boot step: ")) << "it fails only after the boot check: " << r.log;
        expect_unchanged(before, c);
        EXPECT_FALSE(path_exists(exe + ".new")) << "the copy is not left behind";
    }
    {
        SCOPED_TRACE("closed while the setup retries");
        ASSERT_EQ(write_all(waits, std::string_view("")), 0);
        handle held = hold();
        std::unique_ptr<watched_run> w = c.watch(args, {log_waits});
        ASSERT_TRUE(w->read_until("progress 0.970 Installing")) << w->out;
        // (The setup writes no line while it retries: it waits on the file,
        // not on the test's reading of its output.)
        for (int i = 0; i < 6000 && grimtest::logged_waits(waits).empty(); i++) Sleep(10);
        ASSERT_FALSE(grimtest::logged_waits(waits).empty()) << "the setup did not retry";
        held.reset();
        EXPECT_EQ(w->finish(), 0) << w->out;
        EXPECT_LT(grimtest::logged_waits(waits).size(), 41u) << "the move went in before the retries ran out";
        EXPECT_TRUE(has_line(w->out, "progress 1.000 Done: GRIMHOLLOW is ready")) << w->out;
        EXPECT_EQ(sha_of(exe), new_sha);
        json_doc rec = json_parse(c.record().c_str());
        ASSERT_TRUE(rec);
        EXPECT_EQ(json_text(rec.get(), "version"), "9.10.0");
        EXPECT_EQ(json_text(rec.get(), "exe_sha256"), new_sha);
    }
}

// The cache finishing: nothing to clear says nothing; a cache root that
// holds the game folder is never cleared; a run without a cache option keeps
// the cache and says how much it holds; clearing says what it freed, and
// what it could not remove (a file held open).
TEST(WineRuns, CacheFinishingOnAnEmptyCacheAndOnARootThatHoldsTheGame) {
    wine_case c("wine-runs-cache");
    {
        SCOPED_TRACE("--clear-cache-only on an empty cache");
        const std::string empty = join(c.dir, "empty-cache");
        ASSERT_EQ(mkdir_p(empty), 0);
        const run_result r = run_program(c.exe, {"--clear-cache-only", "--out", c.out, "--cache", empty});
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(r.out, "") << "nothing printed";
        EXPECT_TRUE(has(c.log(), "] setup files in " + empty + ": none to clear\n")) << c.log();
    }
    {
        SCOPED_TRACE("--clear-cache with the game folder inside the cache root");
        const std::string root = join(c.dir, "root");
        const std::string game = join(root, "game");
        const run_result r = run_program(c.exe,
                                         {"--disc", img("gdi/duskmire.gdi"), "--out", game, "--cache", root,
                                          "--toolchain", c.compiler, "--disc-in-place", "--clear-cache"},
                                         {"GRIMTEST_LINK_GAME=" + c.game});
        const std::string out = plain_lines(r.out);
        ASSERT_EQ(r.code, 0) << out;
        EXPECT_TRUE(has_line(out, "progress 1.000 Done: GRIMHOLLOW is ready")) << out;
        const std::string note = "note: the setup files in " + root + " were not removed: ";
        EXPECT_TRUE(has_line_starting(out, note)) << out;
        EXPECT_GT(between(out, note, "\n").size(), 0u);
        EXPECT_EQ(last_line(out).rfind(note, 0), 0u) << out;
        for (const char* entry : {"obj", "work"}) EXPECT_TRUE(path_is_dir(join(root, entry))) << entry << " removed";
        EXPECT_TRUE(path_exists(join(game, "duskmire.exe")));
        EXPECT_FALSE(has(c.log(game), "] cache: ")) << "nothing cleared";
    }
    auto size_of = [&] {
        char text[64];
        cc_format_size(cc_size(c.cache.c_str(), TOOLCHAIN_ID), text, sizeof text);
        return std::string(text);
    };
    {
        SCOPED_TRACE("a build without a cache option keeps the cache");
        const wine_case::result r = c.run({"--disc", img("gdi/duskmire.gdi"), "--disc-in-place"});
        ASSERT_EQ(r.code, 0) << r.out << r.log;
        EXPECT_EQ(last_line(r.out), "Setup files kept: " + size_of() + " in " + c.cache +
                                        " (the game does not need them; grimhollow-setup --clear-cache-only --out "
                                        "<game folder> removes them)");
    }
    {
        SCOPED_TRACE("--clear-cache-only with an object held open");
        std::vector<dir_entry> objs;
        list_dir(join(c.cache, "obj"), objs);
        ASSERT_FALSE(objs.empty());
        const std::string obj = join(join(c.cache, "obj"), objs[0].name);
        handle held = own(CreateFileW(u2w(obj).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                      nullptr));
        ASSERT_TRUE(held) << GetLastError();
        const run_result r = run_program(c.exe, {"--clear-cache-only", "--out", c.out, "--cache", c.cache});
        held.reset();
        const std::string out = plain_lines(r.out);
        EXPECT_EQ(r.code, 0) << out;
        std::smatch m;
        const std::string line = last_line(out);
        EXPECT_TRUE(std::regex_match(line, m,
                                     std::regex(R"(Setup files: (\S+ [MG]B) freed; (\d+) item\(s\) could not be removed )"
                                                R"(\(in use\?\), (\S+ [MG]B) left in (.*) \(see logs\\setup\.log\)\. )"
                                                R"(The game is installed and does not need them\.)")))
            << out;
        if (m.size() == 5) {
            EXPECT_EQ(m[4].str(), c.cache);
            EXPECT_EQ(m[2].str(), "1") << line;
        }
        EXPECT_TRUE(path_exists(obj));
        EXPECT_FALSE(path_exists(join(c.cache, "work"))) << "the rest is removed";
    }
    {
        SCOPED_TRACE("--clear-cache-only again");
        const std::string held = size_of();
        const run_result r = run_program(c.exe, {"--clear-cache-only", "--out", c.out, "--cache", c.cache});
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(plain_lines(r.out), "Setup files: " + held + " freed in " + c.cache + "\n");
        EXPECT_FALSE(path_exists(join(c.cache, "obj")));
    }
}

// --update is refused for launchers before anything is written.
TEST(WineRuns, UpdateForALauncherWritesNothing) {
    wine_case c("wine-runs-launcher");
    const wine_case::result r = c.run({"--disc", img("gdi/duskmire.gdi"), "--update", "--launcher"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(last_line(r.out), "--update is not for launchers (they update themselves)");
    EXPECT_FALSE(path_exists(c.out));
    EXPECT_FALSE(path_exists(c.cache));
}

// Runs killed (TerminateProcess) in the middle of a stage leave the installed
// game, its record and its pack as they were, and the next run completes.
// The small image streams too fast to be caught by chance, so each run is
// held where the stage is under way: a streaming stage (the disc check, the
// pack write, the check of the installed pack) inside its first progress
// line, written after the first piece of the stream (see watched_run); a
// stage that waits for children in a child that does not end by itself (the
// compiler double told to wait, the stand-in game told to hang). Those
// children must end with the setup, through its job.
TEST(WineRuns, InterruptedRunsLeaveTheInstalledGameAsItWas) {
    wine_case c("wine-runs-interrupted");
    const std::string image = c.own_image("image");
    const std::string pack = c.pack();

    // An in-place build, then an install of the game data killed while the
    // pack is being written.
    const wine_case::result r0 = c.run({"--disc", image, "--disc-in-place", "--keep-cache"});
    ASSERT_EQ(r0.code, 0) << r0.out << r0.log;
    const std::vector<std::string> install = {"--disc", image, "--install-data", "--keep-cache"};
    {
        SCOPED_TRACE("killed during the pack write");
        const install_state before = install_state_of(c);
        std::unique_ptr<watched_run> w = c.watch(install);
        ASSERT_TRUE(w->stop_before("Installing the game data (", true)) << w->out;
        w->kill();
        expect_unchanged(before, c);
        EXPECT_TRUE(path_exists(pack + ".part")) << "the kill came while the pack was written";
        EXPECT_FALSE(has(c.log(), "] game data step: ")) << c.log();
    }
    const wine_case::result r1 = c.run(install);
    ASSERT_EQ(r1.code, 0) << r1.out << r1.log;
    EXPECT_TRUE(has_line(r1.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << r1.out;
    ASSERT_TRUE(path_exists(pack));
    EXPECT_FALSE(path_exists(pack + ".part"));

    // A new release over it, from a copy of the image under another path, so
    // that the disc is checked in full again.
    c.set_version("9.10.0");
    const std::vector<std::string> update = {"--disc", c.own_image("image2"), "--keep-cache"};
    const install_state installed = install_state_of(c);
    struct stage {
        const char* name;
        const char* line;         // a line of the stage (see the loop)
        const char* step;         // the log line of its end, which must not be there
        std::vector<std::string> vars;
        const char* child;        // the children it waits for, or null
        size_t children;
        bool no_objects;          // empty the object cache first, so that every source is compiled
    };
    const stage stages[] = {
        {"the disc check", "Checking your disc (", "] verify step: ", {}, nullptr, 0, false},
        {"the check of the installed pack", "Checking the installed game data (", "] game data step: ", {}, nullptr, 0,
         false},
        {"the compile", "progress 0.450 Compiling the game", "] compile: ", {"GRIMTEST_COMPILE_WAIT_MS=60000"},
         "x86_64-w64-mingw32-clang.exe", 3, true},
        {"the boot check", "progress 0.930 Starting the game once to check it (no window)", "] boot step: ",
         {"GRIMTEST_GAME_MODE=hang"}, "duskmire.exe", 1, false},
    };
    for (const stage& s : stages) {
        SCOPED_TRACE(std::string("killed during ") + s.name);
        if (s.no_objects) {
            ASSERT_EQ(rm_rf(join(c.cache, "obj")), 0);
        }
        std::unique_ptr<watched_run> w = c.watch(update, s.vars);
        // A streaming stage is held in its first progress line in the middle
        // of the stream; a stage that waits for children is killed once they
        // run.
        std::vector<handle> children;
        if (s.child) {
            ASSERT_TRUE(w->read_until(s.line)) << w->out;
            children = w->children(s.child, s.children);
        } else {
            ASSERT_TRUE(w->stop_before(s.line, true)) << w->out;
        }
        w->kill();
        for (const handle& h : children)
            EXPECT_EQ(WaitForSingleObject(h.get(), 20000), WAIT_OBJECT_0) << s.child << " outlived the setup";
        expect_unchanged(installed, c);
        EXPECT_FALSE(has(c.log(), s.step)) << c.log();
    }
    const wine_case::result r2 = c.run(update);
    ASSERT_EQ(r2.code, 0) << r2.out << r2.log;
    EXPECT_TRUE(has_line(r2.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << r2.out;
    EXPECT_TRUE(has_line_starting(r2.out, "Game data: the installed copy verifies (")) << r2.out;
    EXPECT_EQ(file_mtime_u(pack), installed.pack_mtime) << "the pack is reused";
    json_doc rec = json_parse(c.record().c_str());
    ASSERT_TRUE(rec);
    EXPECT_EQ(json_text(rec.get(), "version"), "9.10.0");
}

// A disc image in a 7z whose data lies in independent blocks: a run killed
// while its worker threads decode, and one killed just after the
// extraction, leave the extracted files; the next run removes them,
// decodes in parts, and builds and installs the same pack as the image
// itself, with the archive recorded as the disc.
TEST(WineRuns, DiscImageInAnArchive) {
    wine_case c("wine-runs-archive");
    const std::string from = path_dir(img("gdi/duskmire.gdi"));
    std::vector<sztest::entry> items;
    for (const char* f : {"duskmire.gdi", "track01.bin", "track02.raw", "track03.bin"})
        items.push_back(sztest::file(std::string("Duskmire (USA)/") + f, read_all(join(from, f)).value_or("")));
    const std::string arc = join(c.dir, "Duskmire (USA).7z");
    sztest::options o;
    o.block_size = size_t(192) << 10;
    o.header = sztest::coding::lzma;
    ASSERT_TRUE(sztest::write(arc, items, o));
    const std::string extracted = join(join(c.cache, "work"), "disc");
    {
        // The workers wait while the hold file exists; the first one says so
        // by making <hold>.held.
        const std::string hold = join(c.dir, "hold-parts");
        put_file(hold, "");
        std::unique_ptr<watched_run> w =
            c.watch({"--disc", arc, "--keep-cache", "--jobs", "3"}, {"GRIMHOLLOW_TEST_ARCHIVE_HOLD=" + hold});
        ASSERT_TRUE(w->read_until("Extracting your disc image (0%)")) << w->out;
        for (int tries = 0; tries < 600 && !path_exists(hold + ".held"); tries++) Sleep(50);
        EXPECT_TRUE(path_exists(hold + ".held")) << "no worker reached the hold";
        w->kill();
        delete_u(hold);
    }
    EXPECT_TRUE(path_exists(join(join(extracted, "image"), "duskmire.gdi")));
    {
        std::unique_ptr<watched_run> w = c.watch({"--disc", arc, "--keep-cache"});
        ASSERT_TRUE(w->stop_before("Reading the disc image", false)) << w->out;
        EXPECT_TRUE(has_line(w->out, "progress 0.010 Extracting your disc image (100%)")) << w->out;
        w->kill();
    }
    EXPECT_TRUE(path_exists(join(join(extracted, "image"), "duskmire.gdi")));

    const wine_case::result r = c.run({"--disc", arc, "--keep-cache", "--jobs", "3"});
    ASSERT_EQ(r.code, 0) << r.out << r.log;
    EXPECT_TRUE(has_line(r.out, "progress 0.250 Disc checked: every file matches the original")) << r.out;
    EXPECT_TRUE(has_line(r.out, "progress 1.000 Done: GRIMHOLLOW is ready")) << r.out;
    EXPECT_TRUE(has(r.log, "decoded by up to 3 threads")) << r.log;
    EXPECT_FALSE(path_exists(extracted));
    json_doc rec = json_parse(c.record().c_str());
    ASSERT_TRUE(rec);
    EXPECT_EQ(json_text(rec.get(), "disc"), arc);
    EXPECT_EQ(json_text(rec.get(), "game_data"), "duskmire.ghd");

    const std::string plain = join(c.dir, "plain");
    const wine_case::result p = c.run({"--disc", img("gdi/duskmire.gdi"), "--install-data", "--keep-cache"}, {}, plain);
    ASSERT_EQ(p.code, 0) << p.out;
    EXPECT_EQ(sha_of(c.pack()), sha_of(c.pack(plain)));
}

#else

TEST(WineRuns, RunOnlyUnderWine) { GTEST_SKIP() << "the doubles are Windows programs"; }

#endif

}  // namespace
