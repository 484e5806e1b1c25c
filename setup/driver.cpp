// grimhollow-setup's entry: the command line, the three run modes (manifest,
// clear-only, normal), the folders and logs of a run, the release manifest,
// the previous build record, the choice of the disc image, and the hand-over
// to the build decision.
#include <cstdlib>
#include <cstring>

#include "cache.h"
#include "child.h"
#include "discimg.h"
#include "directions.h"
#include "lock.h"
#include "places.h"
#include "setup.h"

namespace {

// Turns the command line into settings in the global G, fills in what was left open from the
// environment and the last build.json, and passes a PreviousBuild and a setup_disc on to
// decide_and_build. setup_main works in a fixed order: the arguments, then the cache folder, then
// the clear-only exit, then folders and logs, the manifest, the previous build and last the disc,
// as each step uses what the earlier ones settled. In the choice fields 0 means that nobody has
// chosen yet, so defaults are filled in only while a field is still 0. Wrong arguments end the
// process on the spot with exit code 1.
const char kUsage[] =
    "usage: grimhollow-setup --disc <image.gdi|.cue|.chd> --out <game folder> --cache <folder>\n"
    "                        [--launcher] [--toolchain <folder|zip>] [--toolchain-url <url>] [--jobs N] [--fast]\n"
    "                        [--install-data | --disc-in-place] [--clear-cache | --keep-cache]\n"
    "       grimhollow-setup --clear-cache-only --out <game folder> [--cache <folder>]\n"
    "       grimhollow-setup --make-manifest <image>\n"
    "  --install-data (the default) / --disc-in-place: write the game data into <game folder>\\data (about\n"
    "    1.2 GB; the disc image is then no longer needed) or keep reading the image where it is.  Without\n"
    "    either, a console asks (default: install); runs without a console install it.\n"
    "  --clear-cache / --keep-cache: after the install, remove or keep the build cache (the compiler, the\n"
    "    translated code, the objects; the game needs none of it).  Without either, a console asks\n"
    "    (default: keep); runs without a console (launchers, scripts) keep it.\n"
    "  --update: the game's updater (a new release's setup over an install): no questions, the game data and\n"
    "    the disc choice as they are (the data is never written again: a damaged copy fails the update)\n"
    "  --update-check on|off: write update_check into <game folder>\\duskmire.ini (the game looks for a new\n"
    "    release once a day at start-up).  Without it, a console asks once (default: no).\n"
    "  --record-reference: release tooling only; the boot check may run without reference hashes\n";

const char kDisclaimer[] =
    "GRIMHOLLOW is an unofficial fan project, provided as is, without warranty of any kind. Use it at "
    "your own risk. It is not affiliated with or endorsed by the rights holders of Duskmire. You need "
    "your own copy of the game disc.";

// Asked only when neither on nor off was given, a console is there and duskmire.ini does not
// settle it yet; the default answer is no.
const char kUpdateCheckQuestion[] =
    "Automatically check for updates? The game then asks GitHub for a new release of GRIMHOLLOW once a "
    "day when it starts (nothing about you is sent; Settings > Help changes it, and has a Check for "
    "updates button either way).";

// Usage, then one message on the error stream; exit 1.
[[noreturn]] void usage_error(const char* fmt, const char* arg) {
    // The usage text comes first, so that the message about the wrong argument is the last thing
    // on the screen.
    usage();
    err_to(stderr, fmt, arg);
    exit(1);
}

// A choice pair: 1 = clear / install, 2 = keep / in place. A value is refused
// when the field already holds the other one; repeating is fine.
void choose(int& field, int v, const char* contradiction) {
    // 0 means not chosen, and 1 and 2 are separate bits, so field & ~v is non-zero only when the
    // other value is held. With field 1, v = 1 gives 1 & ~1 = 0 and passes, while v = 2 gives 1 &
    // ~2 = 1 and is refused.
    if (field & ~v) usage_error("%s", contradiction);
    field = v;
}

std::string sub(const std::string& dir, const char* name) { return path_join(dir, name); }

// "grimhollow-setup <version>" on standard output, exit 0: the version of the
// release it belongs to (its expected.json), else the version it was built as.
[[noreturn]] void print_version() {
    // The fallback stays when expected.json is missing, does not parse or has no version, so
    // --version always has something to print. The string found belongs to the parsed document, so
    // it is taken over while m still lives.
    std::string version = GRIM_PROJECT_VERSION;
    if (std::optional<std::string> text = read_all(sub(exe_dir(), "expected.json")))
        if (json_doc m = json_parse(text->c_str()))
            if (const char* v = json_str(m.get(), "version")) version = one_line(v);
    printf("grimhollow-setup %s\n", version.c_str());
    fflush(stdout);
    exit(0);
}

void prepare_log_folder(const std::string& logs) {
    delete_u(sub(logs, "child-output.tmp"));
    // compile-0.log to compile-63.log: as many names as the highest job count that setup_main lets
    // through. Files left by a run with more jobs go too, whatever this run's count is.
    for (int i = 0; i < 64; i++) delete_u(sub(logs, xprintf("compile-%d.log", i).c_str()));
}

// The previous run's log becomes setup.prev.log (redacted); a new one starts.
void rotate_log(const std::string& logs) {
    // The old text must be read, saved and deleted before open_log takes the same name for the new
    // log.
    std::string cur = sub(logs, "setup.log"), prev = sub(logs, "setup.prev.log");
    if (std::optional<std::string> text = read_all(cur)) {
        // If the redacted copy cannot be written, an older setup.prev.log goes as well, so that it
        // is not taken for the log of the run just before this one.
        if (write_atomic(prev, redact(*text)) != 0) delete_u(prev);
        delete_u(cur);
    } else {
        // No log to move on: a setup.prev.log still there would be from an earlier run than the
        // last.
        delete_u(prev);
    }
    open_log(cur);
}

// Keeps a missing key apart from an empty string. For game_data the difference counts: missing
// says nothing about the last choice, empty means that the disc was read in place.
std::optional<std::string> opt_str(const json_node* root, const char* key) {
    const char* s = json_str(root, key);
    if (!s) return std::nullopt;
    return std::string(s);
}

// The folder whose run lock guards the game folder: the install around it
// when the game folder is an install's "game" folder (the lock the installer,
// the updater and the uninstaller take), else the game folder itself.
std::string lock_folder_of(const std::string& out) {
    return ascii_ieq(path_base(out), "game") && !path_dir(out).empty() ? path_dir(out) : out;
}

// One run at a time per install and per build cache: both locks are held
// until the process ends. A run started by one that holds the install's lock
// (the installer, the updater) shares that lock; a second run waits, saying
// so, and gives up after the bound.
void take_run_locks() {
    static run_lock install, cache;
    auto waiting = [](const char* text) { say("%s", text); };
    std::string error;
    if (lock_wait(lock_folder_of(G.out_dir), &install, waiting, &error) != 0) fail("%s", error.c_str());
    if (lock_wait(G.cache_dir, &cache, waiting, &error) != 0) fail("%s", error.c_str());
}

// Needs only the output and cache folders: it runs before the manifest and the previous build are
// read, so it works without an expected.json. It does not rotate the log, and setup.prev.log stays
// as it is.
[[noreturn]] void clear_only_mode() {
    G.setup_dir = exe_dir();
    std::string logs = sub(G.out_dir, "logs");
    mkdir_p(logs);
    open_log(sub(logs, "setup.log"));
    logf_("grimhollow-setup --clear-cache-only; out %s; cache %s", G.out_dir.c_str(), G.cache_dir.c_str());
    // Set directly, not through choose(), so a --keep-cache on the same command line neither stops
    // the run nor changes what it does.
    G.cache_choice = 1;
    finish_cache();
    close_log();
    exit(0);
}

// Settles which image is read: the one given with --disc, else the one of the last build, and if
// that cannot be opened, the game data installed earlier. On return d.image is open; the other
// ways out end in fail or fail_disc, and the code after those calls relies on their not returning.
void choose_disc(const PreviousBuild& prev, setup_disc& d) {
    if (!G.disc_arg && prev.disc) {
        G.disc_arg = *prev.disc;
        say("Using the disc image of the last build: %s", prev.disc->c_str());
    }
    if (!G.disc_arg) {
        usage();
        fail("--disc <image> is required (a .gdi, .cue or .chd of your Duskmire disc)");
    }
    // A path pasted with its quotes ("Copy as path") is the path inside them.
    d.disc_path = path_abs(path_unquote(*G.disc_arg));
    d.pack_path = sub(sub(G.out_dir, "data"), "duskmire.ghd");
    // True only for a recorded, non-empty game_data; a build that read its disc in place recorded
    // an empty one.
    d.installed_before = prev.game_data && !prev.game_data->empty();

    char err[1200] = "";
    const std::string open_path = extract_disc(d);
    // Existence is asked of the path the user named, while the image is opened through the path
    // from extract_disc, which may be another one. The two failures get different messages below.
    bool disc_exists = path_exists(d.disc_path);
    if (disc_exists) d.image = discimg_open(open_path.c_str(), err, sizeof err);
    if (!d.image && d.installed_before && path_exists(d.pack_path) && !same_path(d.disc_path, d.pack_path)) {
        if (disc_exists)
            say("The disc image %s cannot be read (%s); using the installed game data", d.disc_path.c_str(), err);
        else
            say("The disc image %s is not there any more; using the installed game data", d.disc_path.c_str());
        // The pack takes the place of the named image from here on, which also makes using_pack
        // true at the end.
        d.disc_path = path_abs(d.pack_path);
        char err2[1200] = "";
        d.image = discimg_open(d.disc_path.c_str(), err2, sizeof err2);
        if (!d.image)
            fail_disc("The installed game data cannot be read either (%s). Choose your disc image (the .gdi, "
                      ".cue or .chd) and run setup again to install it again.",
                      err2);
    }
    if (!d.image) {
        if (!disc_exists) fail_disc("The disc image %s does not exist.", d.disc_path.c_str());
        // The pack itself was named, so the fallback above was skipped: it would only have opened
        // the same file again. The advice is therefore to choose the real disc image.
        if (same_path(d.disc_path, d.pack_path))
            fail_disc("The installed game data cannot be read (%s). Choose your disc image (the .gdi, .cue "
                      "or .chd) and run setup again to install it again.",
                      err);
        const std::string next = disc_directions(d.disc_path);
        fail_disc("The disc image cannot be read: %s%s%s", err, next.empty() ? "" : ". ", next.c_str());
    }
    // True after the fallback and also when the pack was named directly. Both paths are made
    // absolute first, and ASCII case is ignored.
    d.using_pack = ascii_ieq(path_abs(d.disc_path), path_abs(d.pack_path));
}

}  // namespace

void usage(FILE* to) {
    fwrite(kUsage, 1, sizeof kUsage - 1, to);
    fflush(to);
}

// Never fails: a missing, malformed or non-object build.json gives a record with its optional
// fields empty, as for a first install. Only --update treats that as an error, in setup_main.
PreviousBuild read_previous_build(const std::string& path) {
    PreviousBuild p;
    std::optional<std::string> text = read_all(path);
    if (!text) return p;
    json_doc doc = json_parse(text->c_str());
    if (!doc || doc->type != JSON_OBJECT) return p;
    const json_node* r = doc.get();
    p.version = opt_str(r, "version");
    p.mode = opt_str(r, "mode");
    p.toolchain = opt_str(r, "toolchain");
    p.exe_sha256 = opt_str(r, "exe_sha256");
    p.disc = opt_str(r, "disc");
    p.disc_fingerprint = opt_str(r, "disc_fingerprint");
    p.manifest = opt_str(r, "manifest");
    p.boot_sha256 = opt_str(r, "boot_sha256");
    p.game_data = opt_str(r, "game_data");
    p.game_data_sha256 = opt_str(r, "game_data_sha256");
    // -1 stands for a size that was not recorded, since 0 could be a real number.
    p.game_data_size = static_cast<int64_t>(json_num(r, "game_data_size", -1));
    // Only a JSON true counts; a missing key, or a string or number in its place, reads as not
    // managed by a launcher.
    const json_node* l = json_get(r, "launcher");
    p.launcher = l && l->type == JSON_BOOL && l->boolean;
    return p;
}

int setup_main(const std::vector<std::string>& args) {
    console_init();
    G.start_time = now_s();
    G.update_check = -1;
    bugrep_names_from_env(&g_names);

    bool clear_only = false, have_out = false, have_cache = false;
    const size_t n = args.size();
    for (size_t i = 1; i < n;) {
        const std::string& a = args[i];
        const std::string* v = i + 1 < n ? &args[i + 1] : nullptr;
        // An option with a value matches only when the value is there, and
        // then consumes it.
        size_t step = 1;
        auto is = [&](const char* name) { return a == name; };
        auto with_value = [&](const char* name) {
            if (!v || a != name) return false;
            step = 2;
            return true;
        };
        if (with_value("--make-manifest")) {
            make_manifest(v->c_str());
        } else if (with_value("--disc")) {
            G.disc_arg = *v;
        } else if (with_value("--out")) {
            if (v->empty()) usage_error("%s needs a folder", a.c_str());
            G.out_dir = path_abs(*v);
            have_out = true;
        } else if (with_value("--cache")) {
            if (v->empty()) usage_error("%s needs a folder", a.c_str());
            G.cache_dir = path_abs(*v);
            have_cache = true;
        } else if (with_value("--toolchain")) {
            G.toolchain_arg = *v;
        } else if (with_value("--toolchain-url")) {
            G.toolchain_url = *v;
        } else if (is("--record-reference")) {
            G.record_reference = 1;
        } else if (with_value("--jobs")) {
            G.jobs = atoi(v->c_str());
        } else if (is("--fast")) {
            G.fast = 1;
        } else if (is("--launcher")) {
            G.launcher = 1;
        } else if (is("--update")) {
            G.update = 1;
        } else if (with_value("--update-check") && (*v == "on" || *v == "off")) {
            G.update_check = *v == "on" ? 1 : 0;
        } else if (is("--clear-cache")) {
            choose(G.cache_choice, 1, "--clear-cache and --keep-cache contradict each other");
        } else if (is("--keep-cache")) {
            choose(G.cache_choice, 2, "--clear-cache and --keep-cache contradict each other");
        } else if (is("--clear-cache-only")) {
            clear_only = true;
        } else if (is("--install-data")) {
            choose(G.data_choice, 1, "--install-data and --disc-in-place contradict each other");
        } else if (is("--disc-in-place")) {
            choose(G.data_choice, 2, "--install-data and --disc-in-place contradict each other");
        } else if (is("--help") || is("-h")) {
            // Asked for: the answer, on standard output (byte for byte: the
            // text has LF line ends on every system).
            stdout_binary();
            usage(stdout);
            exit(0);
        } else if (is("--version")) {
            print_version();
        } else {
            usage_error("unknown argument %s", a.c_str());
        }
        i += step;
    }

    if (!have_out) {
        usage();
        exit(1);
    }
    if (G.update && G.launcher) {
        usage();
        err_to(stderr, "--update is not for launchers (they update themselves)");
        exit(1);
    }
    if (G.launcher) G.update_check = -1;

    std::optional<std::string> local = env_nonempty("LOCALAPPDATA");
    std::optional<std::string> hearth = env_nonempty("HEARTHDOCK_DATA");
    if (!have_cache) {
        if (hearth)
            G.cache_dir = path_abs(*hearth);
        else if (local)
            G.cache_dir = xprintf("%s%cGRIMHOLLOW", local->c_str(), PATH_SEP);
        else
            G.cache_dir = xprintf("%s%c..%ccache", G.out_dir.c_str(), PATH_SEP, PATH_SEP);
    }
    G.cache_is_ours = cc_root_is_ours(G.cache_dir.c_str(), local ? local->c_str() : nullptr,
                                      hearth ? hearth->c_str() : nullptr, G.launcher);

    // A game folder never goes where Windows or administrators keep programs.
    if (const char* refusal = place_refusal_env(G.out_dir.c_str())) fail("--out %s: %s", G.out_dir.c_str(), refusal);
    take_run_locks();
    if (clear_only) clear_only_mode();

    // Preparation of a normal run.
    if (G.jobs < 1) G.jobs = cpu_count();
    if (G.jobs > 64) G.jobs = 64;
    job_init();
    // A child that cannot be started is named in the log, with its retries.
    child_set_log([](uint64_t, const char* line) { logf_("%s", line); }, 0);
    G.setup_dir = exe_dir();
    if (mkdir_p(G.out_dir) != 0) {
        const std::string hint = protected_write_hint(G.out_dir, fs_last_error());
        fail("cannot create %s%s%s", G.out_dir.c_str(), hint.empty() ? "" : ". ", hint.c_str());
    }
    std::string logs = sub(G.out_dir, "logs");
    mkdir_p(logs);
    prepare_log_folder(logs);
    rotate_log(logs);
    logf_("grimhollow-setup in %s; out %s; cache %s; jobs %d%s%s", G.setup_dir.c_str(), G.out_dir.c_str(),
          G.cache_dir.c_str(), G.jobs, G.fast ? "; fast" : "", G.launcher ? "; launcher" : "");

    std::string manifest_path = sub(G.setup_dir, "expected.json");
    std::optional<std::string> mtext = read_all(manifest_path);
    if (mtext) G.manifest = json_parse(mtext->c_str());
    if (!G.manifest) fail("%s is missing or unreadable", manifest_path.c_str());
    const char* version = json_str(G.manifest.get(), "version");
    if (!version) fail("expected.json has no version");
    G.version = version;
    progress(0, "GRIMHOLLOW %s setup", G.version.c_str());
    if (interactive()) {
        end_progress_line();
        fputs("\n", stdout);
        fputs(kDisclaimer, stdout);
        fputs("\n\n", stdout);
        fflush(stdout);
    }
    logf_("notice: %s", kDisclaimer);

    PreviousBuild prev = read_previous_build(sub(G.out_dir, "build.json"));
    if (G.update) {
        if (!prev.version || !prev.exe_sha256)
            fail("--update: %s has no earlier install (build.json)", G.out_dir.c_str());
        if (prev.launcher) fail("--update: this install is managed by a launcher; update it there");
        say("Updating GRIMHOLLOW %s to %s", prev.version->c_str(), G.version.c_str());
        if (G.data_choice == 0 && prev.game_data) G.data_choice = prev.game_data->empty() ? 2 : 1;
        if (G.cache_choice == 0) G.cache_choice = 2;
        if (prev.mode && *prev.mode == "fast") G.fast = 1;
    }
    if (G.update_check == -1 && interactive() && !ini_has(sub(G.out_dir, "duskmire.ini").c_str()))
        G.update_check = ask_yes_no(kUpdateCheckQuestion, 0);

    setup_disc disc;
    choose_disc(prev, disc);
    decide_and_build(prev, disc);
}
