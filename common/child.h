// Child processes and the process-wide job: quoting a command line, starting
// a child with a cleaned environment and routed output, waiting, killing.
//
// Calling order: build the command line with arg_add; child_start; when the
// output is piped, child_read until it returns 0; child_wait (child_kill after
// a time-out where wanted); child_close (also done by the destructor).
//
// Windows: a job object with kill-on-close holds every child (created
// suspended, assigned, then resumed, so grandchildren are in it too).
// POSIX: the job is a process group watched by a small watchdog process that
// kills the whole group when the owning process ends in any way (see
// child_posix.cpp for what the platform cannot guarantee). A program that
// begins with "MZ" is run through Wine there.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "text.h"

// Wait without limit (the value of the Windows INFINITE).
inline constexpr unsigned CHILD_INFINITE = 0xFFFFFFFFu;
#if !defined(_WIN32) && !defined(INFINITE)
#define INFINITE 0xFFFFFFFFu
#endif

// One started child. Move-only; the destructor closes it (never kills it).
struct child_proc {
#ifdef _WIN32
    void* process = nullptr;   // HANDLE of the process; null when none is held
    void* output = nullptr;    // HANDLE of the pipe's read end; null when not piped
#else
    int process = 0;           // pid; 0 when none is held
    int output = -1;           // pipe read end; -1 when not piped
    bool reaped = false;       // exit status already collected (waits, kill, close)
    int status = 0;            // waitpid status once reaped
#endif

    child_proc() = default;
    ~child_proc();
    child_proc(const child_proc&) = delete;
    child_proc& operator=(const child_proc&) = delete;
    child_proc(child_proc&& o) noexcept;
    child_proc& operator=(child_proc&& o) noexcept;

    bool held() const {
#ifdef _WIN32
        return process != nullptr;
#else
        return process != 0;
#endif
    }
};

// Environment modes of child_start.
enum : int {
    CHILD_ENV_KEEP = 0,       // no variables removed
    CHILD_ENV_BUILD = 1,      // build-tool variables removed; prepended PATH + system folder only
    CHILD_ENV_GAME = 2,       // as 1, and every DUSKMIRE_* variable removed
};

// Creates the process-wide job (once; later calls return 1). Nonzero on
// success, 0 when the job cannot be created.
int job_init();
// Terminates every process in the job with exit code 1; nothing without a job.
void job_kill_all();
#ifdef _WIN32
// The process joins its own job, so every child is born inside it. A
// program started directly (not through child_start) that must outlive this
// process (the game, a hand-over copy, a clean-up shell) is created with
// these flags: it then leaves the job. 0 when the process is not in its job.
unsigned long job_breakaway_flags();
#endif

// Appends one argument, quoted by the rules Windows programs split their
// command line with (a space first when the buffer is not empty). Returns the
// buffer's text.
char* arg_add(strbuf* b, const char* arg);

// Starts a child. cmdline: one Windows-quoted command line (UTF-8) whose first
// argument names the program. cwd: working folder or null. extra_env: block of
// "NAME=value\0" entries ending with an empty entry, or null. prepend_path:
// folders to put in front of the search path, or null (empty counts as null).
// mode: CHILD_ENV_*. log_path: both output streams are appended to this file
// (created when missing), or null. capture: when no log path is given, both
// streams go to a pipe read with child_read. Standard input is the null device
// whenever output is routed (on POSIX always; there an unrouted child writes to
// the null device too, as a Windows child without a console does). Returns 0,
// or -1 with nothing left open.
int child_start(child_proc* p, const char* cmdline, const char* cwd, const char* extra_env,
                const char* prepend_path, int mode, const char* log_path, int capture);
// Why this thread's last child_start failed, as "<call> failed (error <code>)";
// empty after a success.
const char* child_start_error();
// The system's code of that failure (0 after a success): a program that
// security software blocked gives ERROR_VIRUS_INFECTED or ERROR_VIRUS_DELETED.
unsigned long child_start_code();
// Whether child_start runs the program file at `program` through Wine: a
// Windows program (one that begins with "MZ") on other systems; never on
// Windows.
bool child_runs_through_wine(const std::string& program);
// Where child_start reports its failures and retries, one line each (a log
// callback taking its user value and the line); null: nowhere.
void child_set_log(void (*log)(uint64_t user, const char* line), uint64_t user);
// child_start with no environment changes, output captured through a pipe,
// and the child kept out of the job (it survives the job's end).
int child_start_nojob(child_proc* p, const char* cmdline, const char* cwd);

// Reads the captured output: bytes read, 0 at the end, -1 on error (or when
// nothing is piped).
ptrdiff_t child_read(child_proc* p, void* buf, size_t n);
// Reads the captured output to its end.
std::string child_read_all(child_proc* p);

// Waits up to timeout_ms (CHILD_INFINITE allowed). 1 when the time-out passed
// with the child still running; else 0, with the exit code stored (1 when it
// cannot be read or the child was killed; POSIX: 128 + n for a child ended by
// any other signal n).
int child_wait(child_proc* p, unsigned timeout_ms, int* exit_code);
// Waits for the first of n children (at most 64) to end: its index, or -1 on
// time-out or bad arguments. The child is not closed; child_wait(p, 0, &code)
// then gives its exit code.
int child_wait_any(child_proc* const* procs, int n, unsigned timeout_ms);
// child_wait_any over the records of a pool that hold a child (at most 64):
// the index in procs of the first to end, or -1 on time-out or when none is
// held.
int child_wait_held(std::vector<child_proc>& procs, unsigned timeout_ms);
// Terminates the child with exit code 1 (POSIX: SIGKILL, and its status is
// collected at once so that closing without a wait leaves no zombie).
void child_kill(child_proc* p);
// Closes both handles and clears the record (does not kill the child).
void child_close(child_proc* p);
// Process id of the held child; 0 when none.
int child_pid(const child_proc* p);

// The environment builder's rules on a list of "NAME=value" entries (the
// parent's, in its order): drops by mode and by the extra entries' names,
// replaces PATH with "PATH=<prepend><sep><parent PATH or system folder>" when
// prepend is non-empty, then appends the extra entries. Instantiated for
// std::string (POSIX, tests) and std::wstring (Windows).
template <class S>
std::vector<S> make_env(const std::vector<S>& parent, const std::vector<S>& extra, const S& prepend,
                        int mode, const S& system_folder, typename S::value_type sep);
namespace child_detail {
// Set only around child_start_nojob's start: the backends then leave the new
// child out of the job.
extern bool nojob;

// One attempt of a backend to start the child: child_start's arguments and
// result; on failure the call that failed and the system's error code.
struct start_failure {
    const char* call = "";
    unsigned long code = 0;
    bool passing = false;  // worth another attempt (transient(code), or what the backend knows more)
};
int start_once(child_proc* p, const char* cmdline, const char* cwd, const char* extra_env, const char* prepend_path,
               int mode, const char* log_path, int capture, start_failure* why);
// Whether a failed start with this error code is worth another attempt.
bool transient(unsigned long code);
// The attempts and the waits before the second, third ... attempt.
inline constexpr unsigned kStartBackoffMs[] = {50, 100, 200, 400};
// Waits between attempts; tests replace it to act at the moment of a retry.
extern void (*retry_sleep)(unsigned ms);
// One line to the log of child_set_log, when there is one.
void report(const char* fmt, ...) GRIM_PRINTF(1, 2);
}  // namespace child_detail

// Splits an extra environment block ("A=1\0B=2\0\0") into its entries.
std::vector<std::string> env_block_entries(const char* block);

#ifdef _WIN32
// The UTF-16 environment block that child_start gives CreateProcessW for
// these arguments; empty when the child inherits the environment unchanged.
std::vector<wchar_t> child_env_block(const char* extra_env, const char* prepend_path, int mode);
#endif

// Splits a command line by the rules of the Windows shell's argument splitter
// (CommandLineToArgvW): the program name up to the next quote or blank, then
// arguments with 2n backslashes + quote = n backslashes and a quote toggle,
// 2n+1 backslashes + quote = n backslashes and a literal quote, "" inside
// quotes = a literal quote that also ends the quoted part. Used by the POSIX
// backend; exposed for tests.
std::vector<std::string> cmdline_split(const char* cmdline);
