// Shared pieces of the update tests: releases A (1.0.0) and B (2.0.0), an
// install of A, staging, runs of the updater (to the end, stopped after a
// step, or left running), a program that holds files, and snapshots of an
// install's files by digest.
#pragma once
#include <windows.h>

#include <map>

#include "inst_support.h"
#include "installer.h"
#include "sha256.h"

namespace updtest {

using namespace insttest;

const std::string kAccount = "GrimTester";

// A link at `link` to the file `target`: a symbolic link where the system
// makes one that reads as the target, else (Wine) a Unix link, which Wine
// shows as a plain file. False when neither can be made.
inline bool file_link(const std::string& link, const std::string& target) {
    const std::string want = text_of(target);
    if (CreateSymbolicLinkW(u2w(link).c_str(), u2w(target).c_str(), 0x2 /* unprivileged */) && text_of(link) == want)
        return true;
    DeleteFileW(u2w(link).c_str());
    const std::string ul = dir_links::unix_path(link), ut = dir_links::unix_path(target);
    if (ul.empty() || !dir_links::run_unix("Z:\\bin\\ln", "ln -sf \"" + ut + "\" \"" + ul + "\""))
        return false;
    for (int i = 0; i < 50 && text_of(link) != want; i++) sleep_ms(100);
    return text_of(link) == want;
}

// A file opened without sharing, as a running program holds it.
struct held_file {
    HANDLE h;
    explicit held_file(const std::string& path, DWORD share = 0)
        : h(CreateFileW(u2w(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr)) {}
    ~held_file() { close(); }
    bool open() const { return h != INVALID_HANDLE_VALUE; }
    void close() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
};

// Reads a running child's output until it holds `text` or ends; all that
// was read.
std::string read_until(child_proc* p, const std::string& text, std::string so_far = {}) {
    char buf[4096];
    while (so_far.find(text) == std::string::npos) {
        ptrdiff_t n = child_read(p, buf, sizeof buf);
        if (n <= 0) break;
        so_far.append(buf, static_cast<size_t>(n));
    }
    return so_far;
}

// test-holder started from `exe` (a copy of it that the test put there),
// holding `files` and its own file until release() lets it end. `holding`
// once it said so: the test, not a time, decides when it holds and when it
// lets go.
struct holder_run {
    HANDLE released = nullptr;
    child_proc proc;
    std::string exe;
    bool holding = false;

    holder_run(const std::string& exe_path, const std::vector<std::string>& files = {}) : exe(exe_path) {
        static int serial = 0;
        const std::string event = "Local\\grimtest-holder-" + std::to_string(grimtest::current_pid()) + "-" +
                                  std::to_string(++serial);
        released = CreateEventW(nullptr, TRUE, FALSE, u2w(event).c_str());
        strbuf cmd;
        arg_add(&cmd, exe.c_str());
        arg_add(&cmd, event.c_str());
        for (const std::string& f : files) arg_add(&cmd, f.c_str());
        if (released && child_start(&proc, cmd.c_str(), nullptr, nullptr, nullptr, CHILD_ENV_KEEP, nullptr, 1) == 0)
            holding = read_until(&proc, "holding\n") == "holding\n";
    }
    ~holder_run() { release(); }
    int pid() const { return child_pid(&proc); }
    // Lets it end; its exit code (0 when it was still holding).
    int release() {
        int code = -1;
        if (released) SetEvent(released);
        if (proc.process) {
            child_wait(&proc, 60000, &code);
            child_close(&proc);
        }
        if (released) CloseHandle(released);
        released = nullptr;
        return code;
    }
};

void copy_dir(const std::string& from, const std::string& to) {
    mkdir_p(to);
    std::vector<dir_entry> list;
    ASSERT_EQ(list_dir(from, list), 0) << from;
    for (const dir_entry& e : list) {
        if (e.is_dir)
            copy_dir(join(from, e.name), join(to, e.name));
        else
            ASSERT_EQ(copy_file_u(join(from, e.name), join(to, e.name)), 0) << e.name;
    }
}

// Every file (with its digest) and folder below `root`, except the
// updater's own update\ folder and the logs.
void snapshot_into(const std::string& root, const std::string& rel, std::map<std::string, std::string>& out) {
    std::vector<dir_entry> list;
    list_dir(rel.empty() ? root : join(root, rel), list);
    for (const dir_entry& e : list) {
        std::string r = rel.empty() ? e.name : rel + "\\" + e.name;
        if (ascii_ieq(r, "update") || ascii_ieq(r, "game\\logs")) continue;
        if (e.is_dir) {
            out[r] = "<folder>";
            snapshot_into(root, r, out);
        } else {
            char h[65] = {};
            sha256_file(join(root, r), h);
            out[r] = h;
        }
    }
}
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> m;
    snapshot_into(root, "", m);
    return m;
}
std::string diff(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    std::string d;
    for (const auto& [k, v] : a) {
        auto it = b.find(k);
        if (it == b.end()) d += "gone: " + k + "\n";
        else if (it->second != v) d += "changed: " + k + "\n";
    }
    for (const auto& [k, v] : b)
        if (!a.count(k)) d += "new: " + k + "\n";
    return d;
}

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) n++;
    return n;
}

// Releases A (1.0.0) and B (2.0.0) and an install of A in a folder whose
// path holds the test's account name.
struct update_env {
    std::string dir, release_a, release_b, install, staging, lad, shortcuts, key, setup_log;
    std::vector<std::string> env;

    explicit update_env(const std::string& tag) {
        dir = grimtest::scratch_dir(tag);
        release_a = join(dir, "ReleaseA");
        release_b = join(dir, "ReleaseB");
        make_release(release_a, "1.0.0");
        make_release(release_b, "2.0.0");
        // A's program differs from B's by bytes after the image, so that a
        // swap or a rollback of it shows.
        if (FILE* f = ufopen(join(release_a, "GRIMHOLLOW.exe"), "ab")) {
            fputs("release A", f);
            fclose(f);
        }
        put(join(release_b, "README.md"), "# GRIMHOLLOW 2.0.0\n");
        write_release_list(release_a);
        write_release_list(release_b);
        install = join(join(dir, kAccount), "GRIMHOLLOW");
        staging = join(install, "update\\staging");
        lad = join(dir, "LocalAppData");
        mkdir_p(lad);
        shortcuts = join(dir, "shortcuts");
        key = "Software\\GrimhollowTest\\" + tag + "-" + std::to_string(grimtest::current_pid());
        setup_log = join(dir, "setup-calls.txt");
        env = {"LOCALAPPDATA=" + lad,
               "GRIMHOLLOW_TEST_UNINSTALL_KEY=" + key,
               "GRIMHOLLOW_TEST_SHORTCUTS=" + shortcuts,
               "GRIMTEST_SETUP_LOG=" + setup_log,
               "GRIMHOLLOW_TOOLCHAIN=",
               "HEARTHDOCK_DATA=",
               "GRIMTEST_SETUP_MODE=",
               "USERNAME=" + kAccount,
               "USERPROFILE=C:\\Users\\" + kAccount};
    }
    ~update_env() { drop_key(key); }

    run_result gh(const std::string& program_dir, const std::vector<std::string>& args) const {
        return run(join(program_dir, "GRIMHOLLOW.exe"), args, env, program_dir);
    }
    void install_a() const {
        run_result r = gh(release_a, {"--headless", "--disc", disc_image(), "--install-dir", install, "--no-launch",
                                      "--shortcuts", "start,desktop"});
        ASSERT_EQ(r.code, 0) << r.out;
        ASSERT_EQ(gh(install, {"--check"}).code, 0);
    }
    // A fresh copy of release B in the install's staging folder, with the
    // hand-over marker the installer writes.
    void stage_b(const std::string& setup_mode = "") const {
        rm_rf(staging);
        ASSERT_FALSE(path_exists(staging)) << "a process still holds a file of the staging folder";
        copy_dir(release_b, staging);
        put(join(staging, ".grimhollow-update"), "2.0.0\n");
        if (!setup_mode.empty()) put(join(staging, "setup\\fake-setup-mode"), setup_mode + "\n");
    }
    std::vector<std::string> apply_args() const {
        return {join(staging, "GRIMHOLLOW.exe"), "--apply-update", "--root", install, "--headless", "--no-launch"};
    }
    run_result apply(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = apply_args();
        args.erase(args.begin());
        args.insert(args.end(), extra.begin(), extra.end());
        return gh(staging, args);
    }
    // The updater, ended by itself right after `step`, as a kill would end it.
    run_result apply_stopped(const std::string& step) const {
        std::vector<std::string> stopping = env;
        stopping.push_back("GRIMHOLLOW_TEST_UPDATE_STOP=" + step);
        std::vector<std::string> args = apply_args();
        args.erase(args.begin());
        return run(join(staging, "GRIMHOLLOW.exe"), args, stopping, staging);
    }
    // The updater started and left running; its output is read from `p`.
    bool start_apply(child_proc* p) const {
        strbuf cmd;
        for (const std::string& a : apply_args()) arg_add(&cmd, a.c_str());
        std::string block;
        for (const std::string& v : env) block += v + '\0';
        block += '\0';
        return child_start(p, cmd.c_str(), staging.c_str(), block.data(), nullptr, CHILD_ENV_KEEP, nullptr, 1) == 0;
    }
    std::string result() const { return text_of(join(install, "update\\result.txt")); }
    std::string log() const { return text_of(join(install, "game\\logs\\update.log")); }
    std::string reg(const char* value) const { return reg_text(key, value); }
};

}  // namespace updtest
