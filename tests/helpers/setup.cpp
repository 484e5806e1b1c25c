// test-setup: a stand-in for grimhollow-setup in a release's setup folder,
// for the installer's tests. It takes the command lines the installer gives
// the setup (a build, an update, the cache clearing), prints progress lines
// in the setup's protocol and writes a game folder whose build.json the
// installer's readiness test accepts, without any disc or compiler.
//
// What it does:
//   - appends its arguments (one line, separated by " | ") to the file named
//     by GRIMTEST_SETUP_LOG, when set;
//   - build or --update: creates --out, copies "fake-game.exe" from its own
//     folder to <out>\duskmire.exe (or writes a small file when there is
//     none), writes <out>\data\duskmire.ghd (unless --disc-in-place) and
//     <out>\build.json with the version and boot hash of expected.json next
//     to it, and <out>\duskmire.ini with --update-check;
//     and one object file in <cache>\obj (setup files the cache clearing
//     counts);
//   - --clear-cache-only: removes that object file and exits 0.
// GRIMTEST_SETUP_GATE=FILE holds a build or update after its first line
// while FILE exists.
// The first line of "fake-setup-mode" in its folder, else GRIMTEST_SETUP_MODE,
// changes that:
//   "ok" (or none)  as above
//   "fail"          prints an error line and exits 1 after one progress line
//   "wrong-disc"    prints a wrong-input line and exits 2
//   "slow"          as "ok" with 300 ms between lines
//   "hang"          prints one progress line and never ends
//   "not-ready"     exits 0 with a build.json whose exe_sha256 is wrong
//   "odd-lines"     prints lines holding control bytes (a tab, an escape, a
//                   lone CR, a bell, DEL), Unicode line breaks (U+2028,
//                   U+2029, NEL, the 8-bit CSI) and a byte that is not
//                   UTF-8, the last an error line; exits 1
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fs.h"
#include "json.h"
#include "sha256.h"
#include "text.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

std::string mode_of(const std::string& dir) {
    if (auto m = read_all(path_join(dir, "fake-setup-mode"))) {
        std::string s = *m;
        s = s.substr(0, s.find_first_of("\r\n"));
        if (!s.empty()) return s;
    }
    return env_nonempty("GRIMTEST_SETUP_MODE").value_or("ok");
}

void say(const std::string& line, int pause_ms) {
    printf("%s\n", line.c_str());
    fflush(stdout);
    if (pause_ms) sleep_ms(pause_ms);
}

// The one object file of the build cache this stand-in writes.
std::string obj_file(const std::string& cache) {
    return path_join(path_join(cache, "obj"), std::string(64, 'a') + ".o");
}

std::string json_string(const std::string& s) {
    strbuf b;
    json_esc(&b, s.c_str());
    return b.str();
}

int run(const std::vector<std::string>& args) {
    std::string dir = exe_dir();
    std::string mode = mode_of(dir);
    if (auto log = env_nonempty("GRIMTEST_SETUP_LOG")) {
        std::string line;
        for (size_t i = 0; i < args.size(); i++) line += (i ? " | " : "") + args[i];
        line += "\n";
        if (FILE* f = ufopen(*log, "ab")) {
            fwrite(line.data(), 1, line.size(), f);
            fclose(f);
        }
    }
    std::string out, cache, disc, update_check;
    bool in_place = false, update = false, clear_only = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        bool has = i + 1 < args.size();
        if (a == "--out" && has) out = args[++i];
        else if (a == "--cache" && has) cache = args[++i];
        else if (a == "--disc" && has) disc = args[++i];
        else if (a == "--update-check" && has) update_check = args[++i];
        else if (a == "--disc-in-place") in_place = true;
        else if (a == "--update") update = true;
        else if (a == "--clear-cache-only") clear_only = true;
    }
    if (clear_only) {
        std::string f = obj_file(cache);
        bool had = path_exists(f);
        delete_u(f);
        say(had ? "Freed the setup files" : "Nothing to clear", 0);
        return 0;
    }
    int pause = mode == "slow" ? 300 : 0;
    say("progress 0.02 Checking the disc image", pause);
    // GRIMTEST_SETUP_GATE=FILE: a build or update waits here while FILE
    // exists (tests hold a run in the middle; at most 180 s).
    if (auto gate = env_nonempty("GRIMTEST_SETUP_GATE"))
        for (int i = 0; i < 1800 && path_exists(*gate); i++) sleep_ms(100);
    if (mode == "hang") {
        for (;;) sleep_ms(1000);
    }
    if (mode == "fail") {
        say("error: the fake setup failed as asked", 0);
        return 1;
    }
    if (mode == "odd-lines") {
        say("progress 0.40 Compiling\tgame\x1b[2K", 0);
        say("note: a name\rprogress 0.99 Done", 0);
        say("note: a track\xE2\x80\xA8progress 0.98 Next\xC2\x85line\xC2\x9B" "2J \xFF\xE2\x80\xA9", 0);
        say("error: the file bad\x07name\x7f is damaged", 0);
        return 1;
    }
    if (mode == "wrong-disc") {
        say("wrong-input disc the disc image is not the supported USA disc (IP.BIN: T-9999N)", 0);
        return 2;
    }
    if (out.empty()) {
        say("error: --out is missing", 0);
        return 1;
    }
    std::string version, boot;
    if (auto text = read_all(path_join(dir, "expected.json"))) {
        if (json_doc m = json_parse(text->c_str())) {
            if (const char* v = json_str(m.get(), "version")) version = v;
            if (const char* h = json_str(json_get(m.get(), "boot_check"), "hash")) boot = h;
        }
    }
    // An update keeps the previous record's data and disc.
    std::string old_data = "duskmire.ghd";
    if (update) {
        if (auto text = read_all(path_join(out, "build.json"))) {
            if (json_doc r = json_parse(text->c_str())) {
                if (const char* d = json_str(r.get(), "disc")) disc = d;
                if (const char* g = json_str(r.get(), "game_data")) {
                    old_data = g;
                    in_place = old_data.empty();
                }
            }
        }
    }
    say("progress 0.30 Translating the game", pause);
    mkdir_p(path_join(out, "data"));
    std::string exe = path_join(out, "duskmire.exe");
    std::string game = path_join(dir, "fake-game.exe");
    if (path_exists(game) ? copy_file_u(game, exe) != 0 : write_all(exe, "fake game\r\n") != 0) {
        say("error: cannot write " + exe, 0);
        return 1;
    }
    say("progress 0.60 Compiling the game (12 of 24 files)", pause);
    int64_t data_size = 0;
    if (!in_place) {
        std::string pack = path_join(path_join(out, "data"), "duskmire.ghd");
        if (!path_exists(pack)) write_all(pack, std::string(4096, 'D'));
        data_size = file_size_u(pack);
    }
    char sha[65] = {};
    if (sha256_file(exe, sha) != 0) return 1;
    if (mode == "not-ready") sha[0] = sha[0] == '0' ? '1' : '0';
    std::string rec = "{\n  \"version\": " + json_string(version) + ",\n  \"exe_sha256\": \"" + sha + "\",\n";
    if (!boot.empty()) rec += "  \"boot_check\": " + json_string(boot) + ",\n";
    rec += "  \"game_data\": " + json_string(in_place ? "" : "duskmire.ghd") + ",\n";
    rec += "  \"game_data_size\": " + std::to_string(data_size) + ",\n";
    rec += "  \"disc\": " + json_string(disc) + "\n}\n";
    if (write_atomic(path_join(out, "build.json"), rec) != 0) return 1;
    if (!update_check.empty())
        write_all(path_join(out, "duskmire.ini"), std::string("update_check = ") + (update_check == "on" ? "1" : "0") + "\r\n");
    if (!cache.empty()) {
        mkdir_p(path_join(cache, "obj"));
        write_all(obj_file(cache), std::string(1000, 'o'));
    }
    say("progress 1.00 Done", pause);
    say("Done: GRIMHOLLOW is ready", 0);
    return 0;
}

}  // namespace

#ifdef _WIN32
int wmain() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) args.push_back(w2u(argv[i]));
    LocalFree(argv);
    return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
