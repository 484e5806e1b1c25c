// The setup job: folder choice, release copy or staging, the setup run and
// the reading of child output line by line, with progress values rescaled
// into the part of the bar the job has left.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "directions.h"
#include "fs.h"
#include "installer.h"
#include "text.h"

job_lines J;

namespace {

constexpr const char* k_protected_in_place =
    "GRIMHOLLOW cannot be installed right in this folder: it is your profile, one of its Desktop, Documents, "
    "Downloads, Music, Pictures or Videos folders, or a system folder. Choose a folder of its own, such as the one "
    "suggested.";

// A program of the job that could not be started: one that security
// software blocked is named with its file and what to do; anything else
// gets `otherwise`.
void say_not_started(const std::string& exe, const std::string& otherwise) {
    const std::string blocked = blocked_text(exe, static_cast<long>(child_start_code()));
    job_say("error: %s", blocked.empty() ? otherwise.c_str() : blocked.c_str());
}

bool starts(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

const char* skip_spaces(const char* p) {
    while (*p == ' ') p++;
    return p;
}

void to_line(const char* line) {
    if (J.line) J.line(line);
}

// root_dir and what hangs off it.
void set_root(const std::string& root) {
    S.root_dir = root;
    S.setup_exe = path_join(path_join(root, "setup"), "grimhollow-setup.exe");
    S.game_dir = path_join(root, "game");
}

// Reads the child's output to its end, then waits for it without limit.
int pump_and_wait(void (*fn)(const char*)) {
    pump(&S.child, fn);
    int code = 1;
    if (child_wait(&S.child, CHILD_INFINITE, &code) != 0) code = 1;
    child_close(&S.child);
    return code;
}

int run_update_job() {
    J.offset = 0;
    J.scale = 1;
    job_say("progress 0.01 Copying the new version next to the installed one");
    std::string staging = path_join(path_join(S.target_dir, "update"), "staging");
    // A link at update or update\staging is removed as a link, never
    // followed: the new version is staged inside the install or not at all.
    std::string link = inst_link_below(S.target_dir, "update\\staging");
    if (!link.empty()) {
        rm_rf(path_join(S.target_dir, link));
        if (!inst_link_below(S.target_dir, "update\\staging").empty()) {
            job_say("error: the folder %s in %s is a link that cannot be removed; remove it, then try again",
                    link.c_str(), S.target_dir.c_str());
            return 1;
        }
    }
    rm_rf(staging);
    if (path_exists(staging)) {
        job_say("error: the folder update\\staging in %s cannot be cleared (is a file in it open?)", S.target_dir.c_str());
        return 1;
    }
    int rc = inst_copy_package(S.package_dir, staging, &S.cancel, inst_out, 0);
    if (rc != 0) {
        if (rc == -2)
            job_say("error: cancelled");
        else
            job_say("error: the new version could not be copied to %s", staging.c_str());
        rm_rf(staging);
        return 1;
    }
    std::string marker = (S.version.empty() ? std::string("0") : one_line(S.version)) + "\n";
    write_all(path_join(staging, ".grimhollow-update"), marker);

    strbuf cmd;
    arg_add(&cmd, path_join(staging, "GRIMHOLLOW.exe").c_str());
    for (const char* a : {"--apply-update", "--root"}) arg_add(&cmd, a);
    arg_add(&cmd, S.target_dir.c_str());
    for (const char* a : {"--headless", "--no-launch", "--cache"}) arg_add(&cmd, a);
    arg_add(&cmd, S.cache_dir.c_str());
    add_toolchain_jobs(&cmd, S.toolchain, S.jobs);
    J.offset = 0.03;
    J.scale = 0.97;
    S.applying_update.exchange(1);
    int result = 1;
    // The updater must outlive this process: it is kept out of the job.
    if (child_start_nojob(&S.child, cmd.c_str(), staging.c_str()) != 0)
        say_not_started(path_join(staging, "GRIMHOLLOW.exe"), "the new version's installer could not be started");
    else
        result = pump_and_wait(job_line);
    S.applying_update.exchange(0);
    if (result != 0) return result;
    // The staged release's own setup rebuilt the game inside the updater.
    set_root(S.target_dir);
    return 0;
}

// A new install into a folder that was not there or was empty: what the
// install made there goes again when it fails or is cancelled, down to the
// folders it created, so the folder is as the player found it. The setup's
// log of the failed run is kept in the build cache for a report.
struct new_folder_undo {
    std::string folder;   // empty: the folder held something before; nothing is undone
    std::string topmost;  // the outermost folder that the install created

    void arm(const std::string& target) {
        if (inst_dir_state(target) != 0) return;
        folder = target;
        for (std::string p = target; !p.empty() && !path_exists(p); p = path_dir(p)) topmost = p;
    }
    void undo() const {
        if (folder.empty()) return;
        const std::string logs = path_join(path_join(folder, "game"), "logs");
        const std::string kept = path_join(S.cache_dir, "logs");
        for (const char* name : {"setup.log", "setup.prev.log"})
            if (path_exists(path_join(logs, name)) && mkdir_p(kept) == 0)
                copy_file_u(path_join(logs, name), path_join(kept, name));
        // The folder was empty: everything in it now is the install's, listed
        // in the manifest or not yet (a copy stopped before its rewrite).
        bool removed;
        if (inst_link_kind(folder) != 0) {
            // A junction or folder link that led to an empty folder: what
            // the install made is inside its target; the link stays.
            std::vector<dir_entry> made;
            list_dir(folder, made);
            for (const dir_entry& e : made) rm_rf(path_join(folder, e.name));
            made.clear();
            removed = list_dir(folder, made) == 0 && made.empty();
        } else {
            removed = rm_rf(folder) == 0 && !path_exists(folder);
            if (topmost.empty()) mkdir_p(folder);  // it was there, empty: it stays
        }
        for (std::string p = path_dir(folder); !topmost.empty() && inst_path_under(p.c_str(), topmost.c_str());
             p = path_dir(p))
            RemoveDirectoryW(u2w(p).c_str());
        if (!removed)
            job_say("warning: %s could not be removed completely; it holds what this install left", folder.c_str());
        else
            job_say("Removed what this install had made in %s", folder.c_str());
    }
};

int run_build_job() {
    bool fresh = S.install_state == JOB_NEW_INSTALL;
    set_root(fresh ? S.package_dir : S.target_dir);
    new_folder_undo undo;
    if (fresh) {
        job_say("progress 0.01 Copying GRIMHOLLOW to %s", S.target_dir.c_str());
        undo.arm(S.target_dir);
        // The manifest comes first, so that even an interrupted copy can be
        // uninstalled.
        if (mkdir_p(S.target_dir) == 0) inst_write_manifest(S.target_dir, S.package_dir);
        int rc = inst_copy_package(S.package_dir, S.target_dir, &S.cancel, inst_out, 0);
        if (rc != 0) {
            if (rc == -2)
                job_say("error: cancelled");
            else if (S.last_error[0] == '\0')
                job_say("error: GRIMHOLLOW's files could not be copied to %s", S.target_dir.c_str());
            undo.undo();
            return 1;
        }
        inst_write_manifest(S.target_dir, S.package_dir);
        set_root(S.target_dir);
        J.offset = 0.03;
        J.scale = 0.97;
    } else {
        // However the run was started (a rebuild, a headless run in the
        // release's folder), no install in place in the player's own places.
        if (!inst_protected_place(S.root_dir.c_str()).empty()) {
            job_say("error: %s", k_protected_in_place);
            return 1;
        }
        // Every install keeps its record, an install in place too: the
        // uninstall removes only what it names.
        inst_write_manifest(S.root_dir, S.root_dir);
    }
    if (S.disclaimer_accepted) {
        mkdir_p(S.game_dir);
        std::string marker = path_join(S.game_dir, ".disclaimer-accepted");
        if (!path_exists(marker)) write_all(marker, "accepted\n");
    }

    strbuf cmd;
    arg_add(&cmd, S.setup_exe.c_str());
    if (!S.disc.empty()) {
        arg_add(&cmd, "--disc");
        arg_add(&cmd, S.disc.c_str());
    }
    arg_add(&cmd, S.disc_in_place ? "--disc-in-place" : "--install-data");
    arg_add(&cmd, "--out");
    arg_add(&cmd, S.game_dir.c_str());
    arg_add(&cmd, "--cache");
    arg_add(&cmd, S.cache_dir.c_str());
    if (!S.toolchain.empty()) {
        arg_add(&cmd, "--toolchain");
        arg_add(&cmd, S.toolchain.c_str());
    }
    if (S.fast) arg_add(&cmd, "--fast");
    if (S.jobs > 0) {
        arg_add(&cmd, "--jobs");
        arg_add(&cmd, std::to_string(S.jobs).c_str());
    }
    if (S.update_check >= 0) {
        arg_add(&cmd, "--update-check");
        arg_add(&cmd, S.update_check ? "on" : "off");
    }
    int code = 1;
    if (child_start(&S.child, cmd.c_str(), S.root_dir.c_str(), nullptr, nullptr, CHILD_ENV_KEEP, nullptr, 1) != 0)
        say_not_started(S.setup_exe, xprintf("the setup program could not be started (%s)", S.setup_exe.c_str()));
    else
        code = pump_and_wait(job_line);
    if (code != 0) {
        // Back to the release, which is still there, for whatever follows.
        if (!undo.folder.empty()) set_root(S.package_dir);
        undo.undo();
    }
    return code;
}

}  // namespace

const char* choose_job(const char* folder) {
    inst_env env;
    inst_env_from_process(&env, S.cache_dir.c_str(), S.package_dir.c_str());
    if (const char* refusal = inst_refusal(folder, &env)) return refusal;
    // The folder as Windows resolves it, as the refusals saw it: another
    // spelling of the unpacked release is still the release.
    S.target_dir = inst_path_canon(folder);
    if (inst_path_eq(S.target_dir.c_str(), inst_path_canon(S.package_dir.c_str()).c_str()) ||
        inst_path_eq(inst_path_final(folder).c_str(), inst_path_final(S.package_dir.c_str()).c_str())) {
        S.install_state = JOB_IN_PLACE;
        // The release unpacked straight into the profile, Desktop,
        // Downloads or a system folder: installing there would make the
        // player's own files look like the install's.
        if (!inst_protected_place(S.target_dir.c_str()).empty()) return k_protected_in_place;
        return nullptr;
    }
    if (build_is_launchers(path_join(S.target_dir, "game")))
        return "Hearthdock manages the GRIMHOLLOW in that folder: update it in the launcher, or choose another folder.";
    switch (inst_dir_state(S.target_dir)) {
    case 2:
        S.install_state = JOB_UPDATE;
        return nullptr;
    case 3:
        return "That folder already has other files in it. Choose an empty folder or a new one.";
    case 4:
        return "That is a file, not a folder.";
    default:
        S.install_state = JOB_NEW_INSTALL;
        return nullptr;
    }
}

int run_job() {
    S.last_error[0] = '\0';
    S.cancel.store(0);
    J.offset = 0;
    J.scale = 1;
    if (S.install_state == JOB_UPDATE) return run_update_job();
    return run_build_job();
}

std::atomic<int> job_active{0};

void job_wait_end() {
    // The window is gone while a job still ends (its children were stopped):
    // its clean-up of a new install finishes before the process does.
    while (job_active.load()) sleep_ms(50);
}

DWORD WINAPI job_thread(void*) {
    J.line = post_line;
    job_active.store(1);
    int rc = run_job();
    job_active.store(0);
    PostMessageW(S.hwnd, MSG_JOB_DONE, static_cast<WPARAM>(rc), 0);
    return 0;
}

void post_line(const char* line) {
    size_t n = strlen(line);
    char* copy = new char[n + 1];
    memcpy(copy, line, n + 1);
    if (!PostMessageW(S.hwnd, MSG_LINE, 0, reinterpret_cast<LPARAM>(copy))) delete[] copy;
}

void job_line(const char* line) {
    double value = -1;
    const char* text = nullptr;
    if (starts(line, "progress ")) {
        const char* p = line + 9;
        char* end = nullptr;
        value = strtod(p, &end);
        text = skip_spaces(end);
    } else if (line[0] == '[') {
        int pct = 0;
        const char* close = strchr(line, ']');
        if (close && sscanf(line, "[%d%%]", &pct) == 1) {
            value = pct / 100.0;
            text = skip_spaces(close + 1);
        }
    }
    if (text && value >= 0) {
        to_line(xprintf("progress %.3f %s", value * J.scale + J.offset, text).c_str());
        return;
    }
    to_line(line);
}

void job_say(const char* fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vfmt_cut(buf, sizeof buf, fmt, ap);
    va_end(ap);
    job_line(buf);
}

void inst_out(uint64_t, const char* msg) {
    if (msg) job_line(msg);
}

void pump_split(std::string& pending, bool final, void (*fn)(const char* line)) {
    size_t start = 0;
    for (;;) {
        size_t nl = pending.find('\n', start);
        if (nl == std::string::npos) break;
        size_t end = nl;
        if (end > start && pending[end - 1] == '\r') end--;
        std::string line = pending.substr(start, end - start);
        fn(line.c_str());
        start = nl + 1;
    }
    pending.erase(0, start);
    if (final && !pending.empty()) {
        std::string rest;
        rest.swap(pending);
        fn(rest.c_str());
    }
}

void pump(child_proc* p, void (*fn)(const char* line)) {
    std::string pending;
    char buf[4096];
    for (;;) {
        ptrdiff_t n = child_read(p, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        pump_split(pending, false, fn);
    }
    pump_split(pending, true, fn);
}

double parse_line(const char* line, const char** text) {
    if (starts(line, "progress ")) {
        char* end = nullptr;
        double v = strtod(line + 9, &end);
        if (text) *text = skip_spaces(end);
        return v;
    }
    if (starts(line, "wrong-input disc ")) {
        const char* rest = line + strlen("wrong-input disc ");
        copy_cut(S.last_error, sizeof S.last_error, one_line(rest));
        if (text) *text = rest;
        return -1;
    }
    if (starts(line, "error: ")) {
        copy_cut(S.last_error, sizeof S.last_error, one_line(line + 7));
        if (text) *text = line;
        return -1;
    }
    if (text) *text = line;
    return -1;
}

void post_install() {
    if (S.launcher_managed) return;
    const char* version = S.version.empty() ? nullptr : S.version.c_str();
    if (!S.register_ || S.portable) {
        inst_reg_refresh(S.root_dir.c_str(), version);
        return;
    }
    if (inst_reg_write(S.root_dir.c_str(), version, inst_dir_size(S.root_dir)) != 0)
        job_say("warning: GRIMHOLLOW could not be added to Installed apps");
    else
        job_say("Added GRIMHOLLOW to Installed apps (Settings > Apps > Installed apps)");
    inst_shortcuts_make(S.root_dir.c_str(), S.shortcut_start, S.shortcut_desktop, inst_out, 0);
}

void add_toolchain_jobs(strbuf* cmd, const std::string& toolchain, int jobs) {
    if (!toolchain.empty()) {
        arg_add(cmd, "--toolchain");
        arg_add(cmd, toolchain.c_str());
    }
    if (jobs > 0) {
        arg_add(cmd, "--jobs");
        arg_add(cmd, std::to_string(jobs).c_str());
    }
}

std::string clear_cache_cmdline() {
    strbuf cmd;
    for (const std::string& a : {S.setup_exe, std::string("--clear-cache-only"), std::string("--out"), S.game_dir,
                                 std::string("--cache"), S.cache_dir})
        arg_add(&cmd, a.c_str());
    return cmd.str();
}

DWORD WINAPI clear_thread(void*) {
    pump(&S.child, post_line);
    int code = 1;
    if (child_wait(&S.child, CHILD_INFINITE, &code) != 0) code = 1;
    // The window closes the child on MSG_CLEAR_DONE.
    PostMessageW(S.hwnd, MSG_CLEAR_DONE, static_cast<WPARAM>(code), 0);
    return 0;
}
