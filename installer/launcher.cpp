// Start-up, the option table and the mode order of GRIMHOLLOW.exe; the
// readiness test of a build, the choice of mode for the window, the headless
// install and the start of the game.
#include <io.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "archive_image.h"
#include "cmdline.h"
#include "directions.h"
#include "fs.h"
#include "installer.h"
#include "json.h"
#include "lock.h"
#include "progress_view.h"
#include "redact.h"
#include "sha256.h"
#include "text.h"

app_state S;

namespace {

// The system's code of the last failed start of the game.
unsigned long g_launch_error = 0;

// Why the game did not start, and what to do: security software that blocked
// or removed it is named with the file, its folder and the next step.
std::string launch_problem() {
    const std::string exe = path_join(S.game_dir, "duskmire.exe");
    if (std::string blocked = blocked_text(exe, static_cast<long>(g_launch_error)); !blocked.empty()) return blocked;
    return xprintf("The game could not be started (%s): %s", exe.c_str(), fs_reason(static_cast<long>(g_launch_error)).c_str());
}

// Progress lines of a headless run for a person at a console; whole lines
// for a pipe or a file.
progress_lines g_people;
bool g_people_ready = false;

progress_lines& people() {
    if (!g_people_ready) {
        g_people_ready = true;
        // The stream's own handle: a console attached at start-up is
        // reached through the reopened stream, not the process's handles.
        CONSOLE_SCREEN_BUFFER_INFO info;
        const auto out = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout)));
        if (out != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(out, &info))
            g_people.set_width(info.srWindow.Right - info.srWindow.Left + 1);
    }
    return g_people;
}

void write_stdout(const std::string& bytes) {
    fwrite(bytes.data(), 1, bytes.size(), stdout);
    fflush(stdout);
}

// A file that cannot be read gives a null document, so callers handle a missing record with the
// same pointer test that guards its use.
json_doc read_json(const std::string& path) {
    auto text = read_all(path);
    if (!text) return nullptr;
    return json_parse(text->c_str());
}

std::string manifest_path(const std::string& root) {
    return path_join(path_join(root, "setup"), "expected.json");
}

int message_box(const char* text, UINT icon) {
    return MessageBoxW(nullptr, u2w(text).c_str(), L"GRIMHOLLOW", MB_OK | icon);
}

// The install's program, started with this run's arguments and output
// handles; its exit code, or 1 when it cannot be started.
int run_installed_instead(const std::vector<std::string>& args) {
    // The command line is rebuilt from the raw arguments, not from parsed options, so the other
    // program does its own parsing.
    strbuf cmd;
    arg_add(&cmd, path_join(S.root_dir, "GRIMHOLLOW.exe").c_str());
    for (const std::string& a : args) arg_add(&cmd, a.c_str());
    std::wstring wcmd = u2w(cmd.c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // The flag makes the child use the three handles below, and they reach it only because
    // CreateProcessW is called with handle inheritance on. A caller that reads this run's output
    // through a pipe thus sees the child's lines too.
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into its command line, which is why it gets the string's own buffer
    // and not a constant.
    if (!CreateProcessW(nullptr, wcmd.data(), nullptr, nullptr, TRUE, 0, nullptr, u2w(S.root_dir).c_str(), &si, &pi))
        return 1;
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    // Starts as 1 so that an exit code that cannot be read counts as a failure.
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

// An install newer than this release is never replaced by it headless: 2
// with the text, else 0.
int headless_version_check() {
    if (S.install_state != JOB_UPDATE) return 0;
    std::string newer = inst_newer_refusal(S.target_dir, S.version);
    if (newer.empty()) return 0;
    hprintf("--install-dir: %s\n", newer.c_str());
    return 2;
}

}  // namespace

void launcher_startup(const std::string& program_dir) {
    S.root_dir = S.package_dir = S.target_dir = program_dir;
    S.setup_exe = path_join(path_join(S.root_dir, "setup"), "grimhollow-setup.exe");
    S.game_dir = path_join(S.root_dir, "game");
    if (auto lad = env_nonempty("LOCALAPPDATA"))
        S.cache_dir = xprintf("%s\\GRIMHOLLOW", lad->c_str());
    else
        S.cache_dir = path_join(S.root_dir, "cache");
    S.version.clear();
    if (json_doc m = read_json(manifest_path(S.root_dir)))
        if (const char* v = json_str(m.get(), "version")) S.version = v;
    S.toolchain.clear();
    std::string shipped = path_join(path_join(S.root_dir, "setup"), "toolchain.zip");
    if (auto t = env_nonempty(TOOLCHAIN_ENV))
        S.toolchain = *t;
    else if (path_exists(shipped) && !path_is_dir(shipped))
        S.toolchain = shipped;
    job_init();
    S.update_check = -1;
}

// Returns 1 only when every test passes; a missing record, manifest or needed field gives 0. The
// short string tests come before the hash, which has to read the whole executable. It also sets
// S.last_disc as a side effect.
int build_ready() {
    json_doc rec = read_json(path_join(S.game_dir, "build.json"));
    json_doc man = read_json(manifest_path(S.root_dir));
    // Done before the first return, so the disc path of an outdated build is still remembered and
    // a rebuild can run without --disc.
    if (rec)
        if (const char* disc = json_str(rec.get(), "disc")) copy_cut(S.last_disc, sizeof S.last_disc, disc);
    if (!rec || !man) return 0;
    const char* rv = json_str(rec.get(), "version");
    const char* mv = json_str(man.get(), "version");
    // The versions must match as text: a record of "1.2" is not ready for a manifest of "1.2.0",
    // and a newer build is refused like an older one.
    if (!rv || !mv || strcmp(rv, mv) != 0) return 0;
    const char* want = json_str(rec.get(), "exe_sha256");
    if (!want) return 0;
    // 64 hex digits and the closing zero. The comparison ignores case, so either spelling of the
    // hex digits in the record matches.
    char have[65];
    if (sha256_file(path_join(S.game_dir, "duskmire.exe"), have) != 0 || !ascii_ieq(have, want)) return 0;
    // Tested only when the manifest carries a hash. The record must then hold the same one; a
    // record without it is not ready.
    if (const char* boot = json_str(json_get(man.get(), "boot_check"), "hash")) {
        const char* rb = json_str(rec.get(), "boot_check");
        if (!rb || strcmp(rb, boot) != 0) return 0;
    }
    if (const char* data = json_str(rec.get(), "game_data")) {
        // An empty name means no data pack was installed, so there is no file to measure.
        if (*data) {
            // A record that lacks the size reads as -2, which no real file has, so the build
            // counts as not ready. Only the size is compared here, not the content.
            auto want_size = static_cast<int64_t>(json_num(rec.get(), "game_data_size", -2));
            std::string pack = path_join(path_join(S.game_dir, "data"), data);
            if (file_size_u(pack) != want_size) return 0;
        }
    }
    return 1;
}

// Only a JSON true counts: a missing record, a missing field, the text "true" or the number 1 all
// give 0.
int build_is_launchers(const std::string& game_folder) {
    json_doc rec = read_json(path_join(game_folder, "build.json"));
    const json_node* v = rec ? json_get(rec.get(), "launcher") : nullptr;
    return v && v->type == JSON_BOOL && v->boolean ? 1 : 0;
}

int unfinished_install_here() {
    return path_exists(path_join(S.package_dir, ".grimhollow-install")) &&
                   !path_exists(path_join(S.game_dir, "build.json"))
               ? 1
               : 0;
}

void pick_mode() {
    bool has_record = path_exists(path_join(S.game_dir, "build.json"));
    S.mode = MODE_FRESH;
    S.unfinished_here = 0;
    if (env_nonempty("HEARTHDOCK_DATA")) {
        S.launcher_managed = 1;
        S.mode = MODE_REBUILD;
        return;
    }
    S.launcher_managed = build_is_launchers(S.game_dir);
    if (has_record || S.launcher_managed) {
        S.mode = MODE_REBUILD;
        return;
    }
    std::string where = inst_reg_get("InstallLocation");
    if (!where.empty() && !build_is_launchers(path_join(where, "game")) &&
        !inst_path_eq(where.c_str(), S.package_dir.c_str()) && inst_dir_state(where) == 2) {
        S.mode = MODE_UPDATE;
        S.installed_dir = where;
        S.installed_version.clear();
        if (json_doc rec = read_json(path_join(path_join(where, "game"), "build.json")))
            if (const char* v = json_str(rec.get(), "version")) S.installed_version = v;
        if (S.installed_version.empty()) S.installed_version = inst_reg_get("DisplayVersion");
        return;
    }
    S.unfinished_here = unfinished_install_here();
}

unsigned long inst_start_outside_job(const std::string& program, const std::string& cmdline, const std::string& dir,
                                     unsigned long flags, bool no_std_handles) {
    const std::wstring wprogram = u2w(program), wdir = u2w(dir);
    std::wstring wcmd = u2w(cmdline);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (no_std_handles) si.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.empty() ? nullptr : wprogram.c_str(), wcmd.data(), nullptr, nullptr, FALSE,
                        flags | job_breakaway_flags(), nullptr, dir.empty() ? nullptr : wdir.c_str(), &si, &pi))
        return GetLastError();
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
}

// A folder window for the player (the log folder, a saved report). Started
// outside this program's job, so that the window stays open when GRIMHOLLOW
// exits; Explorer hands the folder to the running shell where there is one.
void open_folder_window(const std::string& folder) {
    wchar_t windows[MAX_PATH];
    const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    const std::string explorer = w2u(windows) + "\\explorer.exe";
    strbuf cmd;
    arg_add(&cmd, explorer.c_str());
    arg_add(&cmd, folder.c_str());
    inst_start_outside_job(explorer, cmd.c_str(), "", 0, false);
}

int launch_game() {
    strbuf cmd;
    arg_add(&cmd, path_join(S.game_dir, "duskmire.exe").c_str());
    g_launch_error = inst_start_outside_job("", cmd.c_str(), S.game_dir, CREATE_NO_WINDOW, false);
    return g_launch_error == 0 ? 0 : -1;
}

std::string toolchain_id_at(const std::string& release_folder) {
    if (json_doc m = read_json(manifest_path(release_folder)))
        if (const char* id = json_str(json_get(m.get(), "toolchain"), "id")) return id;
    return "llvm-mingw-unknown";
}

namespace {

// Outside text as it may be shown: redacted, on one line.
std::string shown_text(std::string_view text) {
    static bugrep_names names;
    static bool have_names = false;
    if (!have_names) {
        bugrep_names_from_env(&names);
        have_names = true;
    }
    return bugrep_redact(one_line(text), names);
}

}  // namespace

void hprintf(const char* fmt, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vfmt_cut(text, sizeof text, fmt, ap);
    va_end(ap);
    // One line, whatever the arguments hold: its own line end ("\n" or
    // "\r\n") is kept, and every other control byte (from a name, a path or
    // a child's line) is shown as '?', so nothing can break the line or start
    // one of its own.
    std::string_view body(text);
    std::string_view end = "\n";
    if (body.size() >= 2 && body.substr(body.size() - 2) == "\r\n") end = "\r\n";
    if (body.size() >= end.size() && body.substr(body.size() - end.size()) == end) body.remove_suffix(end.size());
    std::string out = people().before_other() + shown_text(body);
    out += end;
    write_stdout(out);
}

// Reads the record afresh from disk. A non-empty game_data name means the data was copied in;
// otherwise the disc is still needed, and "?" stands in when the record names none.
std::string finish_summary() {
    json_doc rec = read_json(path_join(S.game_dir, "build.json"));
    const char* data = rec ? json_str(rec.get(), "game_data") : nullptr;
    if (data && *data) {
        char size[64];
        cc_format_size(static_cast<int64_t>(json_num(rec.get(), "game_data_size", 0)), size, sizeof size);
        return xprintf("The game data is installed (%s in game\\data): your disc image is no longer needed.", size);
    }
    const char* disc = rec ? json_str(rec.get(), "disc") : nullptr;
    // (the record's disc path is outside text: it stays on the paragraph's line)
    return xprintf("The game reads your disc image where it is: %s (keep it there).", disc ? one_line(disc).c_str() : "?");
}

void print_line(const char* line) {
    const char* text = line;
    double v = parse_line(line, &text);
    if (v >= 0)
        write_stdout(people().progress(v, shown_text(text)));
    else
        hprintf("%s\n", line);
}

namespace {

// A line of the setup job: as print_line, except the line that ends a failed
// run ("error: ", "wrong-input disc "): its reason is kept (parse_line) and
// printed once, as "setup stopped: <reason>", when the job has ended. The
// updater of an install, whose lines pass through here, closes its failure
// with lines that quote the same reason again: those repeats go too.
void print_job_line(const char* line) {
    const char* text = line;
    if (parse_line(line, &text) < 0 && (strncmp(line, "error: ", 7) == 0 || strncmp(line, "wrong-input disc ", 17) == 0))
        return;
    // (a reason of a few words, such as "cancelled", is no quotation)
    if (strlen(S.last_error) >= 16 && one_line(line).find(S.last_error) != std::string::npos) return;
    print_line(line);
}

}  // namespace

int run_headless(const char* disc, int no_launch, int clear_cache, const char* install_dir, int no_register,
                 int portable) {
    std::string image = disc ? disc : S.last_disc;
    J.line = print_job_line;
    if (S.disc_in_place && discarc_is_archive(image)) {
        hprintf("%s\n", discarc_in_place_refusal(image).c_str());
        return 2;
    }
    S.install_state = JOB_IN_PLACE;
    S.register_ = 0;
    S.portable = 0;
    // The install's lock before anything looks at the folder, so that what
    // is found there stays so; a second run waits, saying so.
    run_lock lock;
    if (inst_lock_for_mode(install_dir ? path_abs(install_dir) : S.root_dir, &lock, 1) != 0) return 1;
    if (install_dir) {
        S.portable = S.launcher_managed ? 0 : portable;
        std::string folder = path_abs(install_dir);
        if (const char* refusal = choose_job(folder.c_str())) {
            hprintf("--install-dir: %s\n", refusal);
            return 2;
        }
        if (int rc = headless_version_check()) return rc;
        S.register_ = !(no_register || S.portable || S.launcher_managed);
        const char* how = S.install_state == JOB_IN_PLACE    ? "in place"
                          : S.install_state == JOB_NEW_INSTALL ? "a new install"
                                                               : "an update of the install there";
        hprintf("install folder %s (%s%s)\n", S.target_dir.c_str(), how, S.portable ? ", portable" : "");
    }
    if (image.empty() && S.install_state != JOB_UPDATE) {
        hprintf("--headless needs --disc <image>\n");
        return 2;
    }
    S.disc = image;
    if (disc && !image.empty() && image != S.last_disc)
        if (std::string problem = inst_disc_problem(image); !problem.empty()) {
            hprintf("--disc: %s\n", problem.c_str());
            return 2;
        }
    if (std::string sync = inst_sync_notice(S.target_dir); !sync.empty()) hprintf("note: %s\n", sync.c_str());
    if (std::string space = inst_space_problem(); !space.empty()) {
        hprintf("%s\n", space.c_str());
        return 1;
    }
    int rc = run_job();
    J.line = print_line;  // what follows the job shows every line
    hprintf("setup exit code %lu\n", static_cast<unsigned long>(rc));
    if (rc != 0) {
        if (S.last_error[0]) hprintf("setup stopped: %s\n", S.last_error);
        return rc;
    }
    if (!build_ready()) {
        hprintf("setup finished but the build is not ready\n");
        return 1;
    }
    if (install_dir) post_install();
    hprintf("ready\n");
    hprintf("finish: %s\n", finish_summary().c_str());
    int64_t size = cc_size(S.cache_dir.c_str(), toolchain_id_at(S.root_dir).c_str());
    char size_text[64];
    cc_format_size(size, size_text, sizeof size_text);
    bool clearing = clear_cache && size > 0;
    hprintf("finish: setup files %s (%lld bytes) in %s; %s\n", size_text, static_cast<long long>(size),
            S.cache_dir.c_str(), clearing ? "clearing" : "kept");
    if (clearing) {
        const std::string cmd = clear_cache_cmdline();
        if (child_start(&S.child, cmd.c_str(), S.root_dir.c_str(), nullptr, nullptr, CHILD_ENV_KEEP, nullptr, 1) != 0) {
            hprintf("cannot start %s\n", S.setup_exe.c_str());
            return 1;
        }
        pump(&S.child, print_line);
        int code = 1;
        if (child_wait(&S.child, CHILD_INFINITE, &code) != 0) code = 1;
        child_close(&S.child);
        int ready = build_ready();
        hprintf("clear exit code %lu; ready %s\n", static_cast<unsigned long>(code), ready ? "yes" : "NO");
        if (!ready) return 1;
    }
    if (no_launch) return 0;
    if (launch_game() == 0) return 0;
    hprintf("%s\n", launch_problem().c_str());
    return 1;
}

namespace {

// --help, -h, /?: the usage on standard output. Started with no console and
// no output handle (a shortcut), the text would reach no one: it is shown in
// a message box instead.
int print_usage() {
    const intptr_t out = _get_osfhandle(_fileno(stdout));
    if (out == -1 || out == -2 || out == 0) {
        message_box(kLauncherUsage, MB_ICONINFORMATION);
        return 0;
    }
    write_stdout(kLauncherUsage);
    return 0;
}

// A headless run with arguments it does not take: each named, nothing done.
int refuse_arguments(const std::vector<std::string>& problems) {
    for (const std::string& p : problems) hprintf("%s\n", p.c_str());
    hprintf("Nothing was changed. GRIMHOLLOW.exe --help lists the options.\n");
    return 2;
}

// The double-click start of a ready build; a start that fails says why.
int start_ready_game() {
    if (launch_game() == 0) return 0;
    message_box(launch_problem().c_str(), MB_ICONERROR);
    return 1;
}

}  // namespace

int launcher_main(const std::vector<std::string>& args) {
    launcher_startup(exe_dir());
    launcher_options o = parse_options(args);
    if (o.help) return print_usage();
    if (!o.problems.empty()) return refuse_arguments(o.problems);
    // An update of this install that was stopped halfway leaves a mix of two
    // releases: the previous one goes back before any mode runs, except
    // those that must work whatever state the install is in.
    const bool any_state = !args.empty() && (o.version || o.report || o.uninstall);
    switch (any_state ? 0 : update_recover_at_start(S.root_dir)) {
    case 1:
        return run_installed_instead(args);   // this program was the new release's
    case -1: {
        const char* text = "An update of GRIMHOLLOW did not finish and the previous version could not be put back "
                           "yet. Close the programs that run from the install folder, then start GRIMHOLLOW again.";
        if (args.empty())
            message_box(text, MB_ICONERROR);
        else
            hprintf("%s\n", text);
        return 1;
    }
    default:
        break;
    }

    if (!args.empty()) {
        if (o.version) {
            printf("GRIMHOLLOW %s\n", S.version.empty() ? "(version unknown: setup\\expected.json is missing)" : S.version.c_str());
            fflush(stdout);
            return 0;
        }
        if (o.ui_shot) {
            uishot_options u;
            u.folder = *o.ui_shot;
            u.dpi = o.ui_dpi;
            u.theme = o.ui_theme.value_or("");
            return uishot_main(u);
        }
        if (o.apply_update) {
            update_options u;
            u.root = o.root.value_or("");
            u.wait_pid = o.wait_pid;
            u.headless = o.headless;
            u.no_launch = o.no_launch;
            u.jobs = S.jobs;
            return apply_update_main(u);
        }
        if (o.uninstall) {
            uninstall_options u;
            u.root = o.root.value_or("");
            u.wait_pid = o.wait_pid;
            u.headless = o.headless;
            u.delete_saves = o.delete_saves;
            u.keep_cache = o.keep_cache;
            u.args = args;
            return uninstall_main(u);
        }
        if (o.report) return report_main(*o.report) == 0 ? 0 : 1;
    }
    int ready = build_ready();
    if (o.check) {
        // The updater reads this answer: not redacted.
        fputs(ready ? "ready\n" : "needs-setup\n", stdout);
        fflush(stdout);
        return ready ? 0 : 10;
    }
    S.launcher_managed = env_nonempty("HEARTHDOCK_DATA") ? 1 : build_is_launchers(S.game_dir);
    if (o.headless) {
        S.shortcut_start = 1;
        S.shortcut_desktop = 0;
        if (o.shortcuts) {
            S.shortcut_start = o.shortcuts->find("start") != std::string::npos;
            S.shortcut_desktop = o.shortcuts->find("desktop") != std::string::npos;
        }
        const char* disc = o.disc ? o.disc->c_str() : nullptr;
        const char* dir = o.install_dir ? o.install_dir->c_str() : nullptr;
        if (!o.portable) return run_headless(disc, o.no_launch, o.clear_cache, dir, o.no_register, 0);
        S.shortcut_start = S.shortcut_desktop = 0;
        return run_headless(disc, o.no_launch, o.clear_cache, dir, 1, 1);
    }
    if (ready && !o.setup) return start_ready_game();

    if (!path_exists(S.setup_exe)) {
        message_box("setup\\grimhollow-setup.exe is missing: unpack the whole release again.", MB_ICONERROR);
        return 1;
    }
    pick_mode();
    S.dark = ui_system_dark();
    run_window();
    job_wait_end();
    return 0;
}
