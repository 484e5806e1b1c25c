// POSIX backend of the child processes.
//
// The job: job_init forks a small watchdog process that leads a process group
// of its own; every child joins that group before it runs its program, so the
// children's children are in it too. The watchdog holds the read end of a
// pipe whose write end only the owning process keeps (close-on-exec), so when
// the owner ends in any way, SIGKILL included, the watchdog reads the end of
// the pipe and kills the whole group. Because the group leader lives as long
// as the job, its id is never reused while members remain.
// What the platform cannot guarantee: a process that leaves the group
// (setsid/setpgid, as daemons and job-control shells do) is out of reach, and
// a watchdog killed on its own leaves the group running. Parent-death signals
// are not used: they fire when the starting thread ends, not the process.
//
// A child that is never waited for stays a zombie until the owner ends.
#include "child.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "fs.h"

extern char** environ;

namespace {

struct job_state {
    pid_t owner = 0;      // process that created the job (a fork gets its own)
    pid_t group = 0;      // the watchdog's pid = the job's process group
    int fd = -1;          // write end of the watchdog's pipe
};
job_state g_job;

void close_from(int lo, int keep) {
    struct rlimit rl {};
    long max = (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) ? long(rl.rlim_cur) : 65536;
    if (max > 65536) max = 65536;
#ifdef SYS_close_range
    if (keep < lo) {
        if (syscall(SYS_close_range, lo, ~0U, 0) == 0) return;
    } else if ((keep == lo || syscall(SYS_close_range, lo, keep - 1, 0) == 0) &&
               syscall(SYS_close_range, keep + 1, ~0U, 0) == 0) {
        return;
    }
#endif
    for (long fd = lo; fd < max; fd++)
        if (fd != keep) close(int(fd));
}

// Moves a descriptor above the standard three, so that setting up a child's
// standard handles cannot overwrite it (a parent may run with 0-2 closed).
int lift(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int n = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return n;
}

void set_signal(int s, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(s, &sa, nullptr);
}

void null_stdio() {
    int n = open("/dev/null", O_RDWR);
    if (n >= 0) {
        dup2(n, 0);
        dup2(n, 1);
        dup2(n, 2);
        if (n > 2) close(n);
    }
}

// The watchdog's life: wait for the owner's end, then kill the group.
[[noreturn]] void watchdog_main(int rfd) {
    setpgid(0, 0);
    for (int s : {SIGINT, SIGHUP, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) set_signal(s, SIG_IGN);
    null_stdio();
    close_from(3, rfd);
    char buf[64];
    for (;;) {
        ssize_t n = read(rfd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    kill(0, SIGKILL);
    _exit(0);
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL ? 1 : 128 + WTERMSIG(status);
    return 1;
}

bool is_exec_file(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

// A program named without a folder is looked up along the parent's PATH (as
// the Windows process creation does); one with a folder is made absolute
// against the parent's current folder before the child changes folder.
std::string find_program(const std::string& name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return name[0] == '/' ? name : path_abs(name);
    auto path = env_get("PATH");
    if (!path) return {};
    size_t i = 0;
    while (i <= path->size()) {
        size_t j = path->find(':', i);
        if (j == std::string::npos) j = path->size();
        std::string dir = path->substr(i, j - i);
        // Empty entries would mean the current folder: not searched.
        if (!dir.empty()) {
            std::string cand = path_join(dir, name);
            if (is_exec_file(cand)) return cand[0] == '/' ? cand : path_abs(cand);
        }
        i = j + 1;
    }
    return {};
}

bool starts_with_mz(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char b[2] = {0, 0};
    ssize_t n = read(fd, b, 2);
    close(fd);
    return n == 2 && b[0] == 'M' && b[1] == 'Z';
}

// /proc/<pid>/stat (its size reads as 0, so it is read in pieces).
std::string proc_stat(const char* pid) {
    std::string out;
    int fd = open((std::string("/proc/") + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fd);
    return out;
}

void reap_nohang(child_proc* p) {
    if (!p->process || p->reaped) return;
    int st = 0;
    pid_t r = waitpid(p->process, &st, WNOHANG);
    if (r == p->process) {
        p->reaped = true;
        p->status = st;
    } else if (r < 0 && errno == ECHILD) {
        p->reaped = true;
        p->status = 1 << 8;  // exit code 1: cannot be read
    }
}

}  // namespace

child_proc::~child_proc() { child_close(this); }

child_proc::child_proc(child_proc&& o) noexcept
    : process(o.process), output(o.output), reaped(o.reaped), status(o.status) {
    o.process = 0;
    o.output = -1;
    o.reaped = false;
    o.status = 0;
}

child_proc& child_proc::operator=(child_proc&& o) noexcept {
    if (this != &o) {
        child_close(this);
        process = o.process;
        output = o.output;
        reaped = o.reaped;
        status = o.status;
        o.process = 0;
        o.output = -1;
        o.reaped = false;
        o.status = 0;
    }
    return *this;
}

int job_init() {
    pid_t me = getpid();
    if (g_job.owner == me && g_job.group) return 1;
    // A forked copy inherited its parent's job: leave it to the parent.
    if (g_job.fd >= 0) close(g_job.fd);
    g_job = {};
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0) return 0;
    pfd[0] = lift(pfd[0]);
    pfd[1] = lift(pfd[1]);
    if (pfd[0] < 0 || pfd[1] < 0) {
        if (pfd[0] >= 0) close(pfd[0]);
        if (pfd[1] >= 0) close(pfd[1]);
        return 0;
    }
    pid_t w = fork();
    if (w < 0) {
        close(pfd[0]);
        close(pfd[1]);
        return 0;
    }
    if (w == 0) {
        close(pfd[1]);
        watchdog_main(pfd[0]);
    }
    close(pfd[0]);
    setpgid(w, w);  // also done by the watchdog; whichever comes first
    g_job.owner = me;
    g_job.group = w;
    g_job.fd = pfd[1];
    return 1;
}

void job_kill_all() {
    if (!g_job.group || g_job.owner != getpid()) return;
    // Kill every live member but the watchdog; repeat until a scan finds none,
    // so that processes forked meanwhile are caught too.
    for (int round = 0; round < 200; round++) {
        int found = 0;
        DIR* d = opendir("/proc");
        if (!d) return;
        while (dirent* e = readdir(d)) {
            char* end = nullptr;
            long pid = strtol(e->d_name, &end, 10);
            if (!*e->d_name || *end || pid <= 0 || pid == g_job.group) continue;
            std::string st = proc_stat(e->d_name);
            size_t rp = st.rfind(')');
            if (rp == std::string::npos) continue;
            char state = 0;
            long ppid = 0, pgrp = 0;
            if (sscanf(st.c_str() + rp + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
            if (pgrp != g_job.group || state == 'Z' || state == 'X') continue;
            kill(pid_t(pid), SIGKILL);
            found++;
        }
        closedir(d);
        if (!found) return;
        sleep_ms(2);
    }
}

bool child_detail::transient(unsigned long code) {
    // The system is short of processes or memory for a moment, or the
    // program is still open for writing (just written, or being scanned).
    return code == EAGAIN || code == ENOMEM || code == ETXTBSY;
}

int child_detail::start_once(child_proc* p, const char* cmdline, const char* cwd, const char* extra_env,
                             const char* prepend_path, int mode, const char* log_path, int capture,
                             start_failure* why) {
    child_close(p);
    auto failed = [&](const char* call, int code) {
        *why = {call, (unsigned long)code};
        return -1;
    };
    std::vector<std::string> args = cmdline_split(cmdline);
    std::string prog = find_program(args[0]);
    if (prog.empty()) return failed("the program search", ENOENT);
    if (starts_with_mz(prog)) {
        // A Windows program: run it through Wine.
        std::string wine = find_program(env_nonempty("GRIMHOLLOW_WINE").value_or("wine"));
        if (wine.empty()) return failed("the search for wine", ENOENT);
        args[0] = prog;
        args.insert(args.begin(), wine);
        prog = wine;
    }

    // The environment, when anything changes.
    std::vector<std::string> env;
    bool new_env = extra_env || (prepend_path && *prepend_path) || mode != 0;
    if (new_env) {
        std::vector<std::string> parent;
        for (char** e = environ; e && *e; e++) parent.emplace_back(*e);
        env = make_env(parent, env_block_entries(extra_env), std::string(prepend_path ? prepend_path : ""), mode,
                       std::string("/usr/bin:/bin"), ':');
    }

    // Output routing: a log file appended to, else a pipe, else nothing.
    int out_w = -1, out_r = -1, nul = -1, epipe[2] = {-1, -1};
    auto cleanup = [&](const char* call) {
        const int code = errno;
        for (int fd : {out_w, out_r, nul, epipe[0], epipe[1]})
            if (fd >= 0) close(fd);
        return failed(call, code);
    };
    if (log_path) {
        out_w = lift(open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
        if (out_w < 0) return cleanup("open of the output log");
    } else if (capture) {
        int pfd[2];
        if (pipe2(pfd, O_CLOEXEC) != 0) return cleanup("pipe2");
        out_r = pfd[0];
        out_w = lift(pfd[1]);
        if (out_w < 0) return cleanup("fcntl");
    }
    nul = lift(open("/dev/null", O_RDWR | O_CLOEXEC));
    // Reports a failure between fork and exec (the call, then errno) to the parent.
    if (pipe2(epipe, O_CLOEXEC) != 0) {
        epipe[0] = epipe[1] = -1;
        return cleanup("pipe2");
    }
    if ((epipe[1] = lift(epipe[1])) < 0) return cleanup("fcntl");

    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char** child_env = new_env ? envp.data() : environ;
    pid_t group = (!child_detail::nojob && g_job.owner == getpid()) ? g_job.group : 0;
    bool nojob = child_detail::nojob;

    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to execve.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < 32; s++)
            if (s != SIGKILL && s != SIGSTOP) set_signal(s, SIG_DFL);
        if (group)
            setpgid(0, group);
        else if (nojob)
            setsid();
        int in = nul, out = out_w >= 0 ? out_w : nul;
        if (in >= 0) dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        int err[2] = {0, 0};  // {0: chdir, 1: execve; errno}
        if (cwd && *cwd && chdir(cwd) != 0) err[1] = errno;
        if (!err[1]) {
            close_from(3, epipe[1]);
            execve(prog.c_str(), argv.data(), child_env);
            err[0] = 1;
            err[1] = errno;
        }
        ssize_t w = write(epipe[1], err, sizeof err);
        (void)w;
        _exit(127);
    }
    const int fork_errno = errno;
    close(epipe[1]);
    if (out_w >= 0) close(out_w);
    if (nul >= 0) close(nul);
    if (pid < 0) {
        close(epipe[0]);
        if (out_r >= 0) close(out_r);
        return failed("fork", fork_errno);
    }
    if (group) setpgid(pid, group);  // fails harmlessly once the child ran execve
    int err[2] = {0, 0};
    ssize_t n;
    do n = read(epipe[0], err, sizeof err);
    while (n < 0 && errno == EINTR);
    close(epipe[0]);
    if (n > 0) {
        // The child could not run the program.
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (out_r >= 0) close(out_r);
        return failed(err[0] ? "execve" : "chdir", err[1]);
    }
    p->process = pid;
    p->output = out_r;
    p->reaped = false;
    p->status = 0;
    return 0;
}

ptrdiff_t child_read(child_proc* p, void* buf, size_t n) {
    if (!p || p->output < 0) return -1;
    for (;;) {
        ssize_t r = read(p->output, buf, n);
        if (r >= 0) return r;
        if (errno != EINTR) return -1;
    }
}

int child_wait(child_proc* p, unsigned timeout_ms, int* exit_code) {
    int code = 1;
    if (p && p->process) {
        if (!p->reaped && timeout_ms == CHILD_INFINITE) {
            int st = 0;
            pid_t r;
            do r = waitpid(p->process, &st, 0);
            while (r < 0 && errno == EINTR);
            p->reaped = true;
            p->status = r == p->process ? st : 1 << 8;
        } else if (!p->reaped) {
            double deadline = now_s() + timeout_ms / 1000.0;
            unsigned nap = 1;
            for (;;) {
                reap_nohang(p);
                if (p->reaped) break;
                double left = deadline - now_s();
                if (left <= 0) return 1;
                unsigned ms = unsigned(left * 1000) + 1;
                sleep_ms(nap < ms ? nap : ms);
                if (nap < 10) nap++;
            }
        }
        code = exit_code_of(p->status);
    }
    if (exit_code) *exit_code = code;
    return 0;
}

// Sleeps until one of the processes ends or the time-out passes, on pidfds
// (Linux 5.3 and later) so that no time is lost between a child's end and its
// handling. false when the kernel has no pidfds: the caller then polls.
bool wait_pidfds(child_proc* const* procs, int n, int timeout_ms) {
#ifdef SYS_pidfd_open
    struct pollfd fds[64];
    int got = 0;
    bool ok = true;
    for (int i = 0; i < n && ok; i++) {
        int fd = int(syscall(SYS_pidfd_open, procs[i]->process, 0));
        if (fd < 0) {
            ok = false;  // no pidfds here, or the process is already gone
            break;
        }
        fds[got++] = {fd, POLLIN, 0};
    }
    if (ok) poll(fds, nfds_t(got), timeout_ms);
    for (int i = 0; i < got; i++) close(fds[i].fd);
    return ok;
#else
    (void)procs;
    (void)n;
    (void)timeout_ms;
    return false;
#endif
}

int child_wait_any(child_proc* const* procs, int n, unsigned timeout_ms) {
    if (!procs || n <= 0 || n > 64) return -1;
    for (int i = 0; i < n; i++)
        if (!procs[i] || !procs[i]->process) return -1;
    double deadline = timeout_ms == CHILD_INFINITE ? 0 : now_s() + timeout_ms / 1000.0;
    unsigned nap = 1;
    for (;;) {
        for (int i = 0; i < n; i++) {
            reap_nohang(procs[i]);
            if (procs[i]->reaped) return i;
        }
        double left = timeout_ms == CHILD_INFINITE ? 1e9 : deadline - now_s();
        if (left <= 0) return -1;
        // Block until a child ends (at most a second at a time, so a missed
        // wake-up costs little); poll with short naps where that cannot be done.
        if (!wait_pidfds(procs, n, int(std::min(left * 1000.0 + 1, 1000.0)))) {
            sleep_ms(nap);
            if (nap < 5) nap++;
        }
    }
}

void child_kill(child_proc* p) {
    if (!p || !p->process) return;
    reap_nohang(p);
    if (p->reaped) return;
    kill(p->process, SIGKILL);
    // Collect it right away (briefly), so that a caller that closes without
    // waiting leaves no zombie behind.
    for (int i = 0; i < 200 && !p->reaped; i++) {
        sleep_ms(1);
        reap_nohang(p);
    }
}

void child_close(child_proc* p) {
    if (!p) return;
    if (p->output >= 0) close(p->output);
    reap_nohang(p);
    p->process = 0;
    p->output = -1;
    p->reaped = false;
    p->status = 0;
}

int child_pid(const child_proc* p) { return p ? int(p->process) : 0; }

bool child_runs_through_wine(const std::string& program) { return starts_with_mz(program); }
