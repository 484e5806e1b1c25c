// One run at a time per folder: a lock per install folder and per build
// cache, shared by both programs.
//
// A lock is an open handle on a lock file in the user's temporary folder,
// named from the folder's final path (every spelling, drive letter, link or
// junction of one folder meets the same lock file). Windows opens it without
// sharing, POSIX takes an advisory flock on it; either way the system lets go
// of it when the process ends, so a killed run never leaves a lock behind.
//
// Within one process a lock is re-entrant: taking a held lock again only
// counts. Across processes a lock is handed to children: the handle is
// inheritable and the environment variable GRIMHOLLOW_HELD_LOCKS names the
// lock files with their handle values, so a child that was started while its
// parent held the lock (the setup of an install, the updater that outlives
// its installer) holds the same lock through its inherited handle and takes
// it without waiting for its own parent. A child's inherited handle keeps the
// lock held even when the parent ends first.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

// The exact text shown while a run waits for another one, and (with more
// after it) the error when it gives up.
std::string lock_busy_text(const std::string& folder);

// A held lock; releasing or destroying it gives up this holder's share.
class run_lock {
public:
    run_lock() = default;
    run_lock(const run_lock&) = delete;
    run_lock& operator=(const run_lock&) = delete;
    run_lock(run_lock&& o) noexcept : file_(std::move(o.file_)) { o.file_.clear(); }
    run_lock& operator=(run_lock&& o) noexcept;
    ~run_lock() { release(); }
    bool held() const { return !file_.empty(); }
    void release();
    // The lock file (for tests and messages).
    const std::string& file() const { return file_; }

    // Makes this empty holder the holder of a share of the lock file
    // (lock_try's step, under the register's own lock).
    void adopt_share(const std::string& file);

private:
    std::string file_;
};

// The folder's final path as the locks compare it: absolute, links resolved
// for the part that exists, the rest as written; letter case folded on
// Windows.
std::string lock_key(const std::string& folder);
// The lock file of the folder.
std::string lock_file_for(const std::string& folder);

// 1 taken (or already held by this process or handed down by the parent),
// 0 another process holds it, -1 the lock file cannot be made (the reason in
// *error when given).
int lock_try(const std::string& folder, run_lock* out, std::string* error = nullptr);

// Takes the lock, waiting while another run holds it: `waiting` is called
// once with lock_busy_text before the first wait. Gives up after the bound
// (GRIMHOLLOW_LOCK_WAIT_MS milliseconds, else an hour), or as soon as
// *cancel is set: -1 with the error ("cancelled" for the latter) in *error.
// A lock file that cannot be made gives -1 as well.
using lock_wait_fn = void (*)(const char* text);
int lock_wait(const std::string& folder, run_lock* out, lock_wait_fn waiting, std::string* error,
              const std::atomic<int>* cancel = nullptr);

// Tests: called before each wait of lock_wait with the number of waits so
// far; returning false gives up at once.
extern bool (*lock_wait_hook)(int waits);

// The environment variable that hands held locks to children.
inline constexpr const char* LOCK_HANDOVER_VAR = "GRIMHOLLOW_HELD_LOCKS";

// The few system steps (lock_win32.cpp, lock_posix.cpp).
namespace lock_detail {
// The folder that holds the lock files (made when missing); empty when none.
std::string lock_dir();
// Opens and locks the file: 1 with *handle set, 0 held elsewhere, -1 error
// (with the system's code in *code).
int open_locked(const std::string& file, intptr_t* handle, long* code);
void close_handle(intptr_t handle);
// 1 when the inherited handle value is an open handle of exactly this file.
int handle_is_file(intptr_t handle, const std::string& file);
// Sets (or with an empty value removes) a variable of this process's
// environment, which children inherit.
void set_env(const char* name, const std::string& value);
// Windows compares paths without letter case: fold_case is true there and
// fold gives the upper-case form.
bool fold_case();
std::string fold(const std::string& path);
}  // namespace lock_detail
