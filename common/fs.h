// Paths and files on UTF-8 path strings. The Windows backend converts to
// UTF-16 at each call; the POSIX backend uses the bytes as they are.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
inline constexpr char PATH_SEP = '\\';
#else
inline constexpr char PATH_SEP = '/';
#endif

inline bool is_sep(char c) { return c == '\\' || c == '/'; }

// name alone when dir is empty; else dir + PATH_SEP + name, with no separator
// added when dir already ends in one.
std::string path_join(std::string_view dir, std::string_view name);
// Everything before the last '\' or '/'; "" when there is none.
std::string path_dir(std::string_view path);
// Last component (after the last separator).
std::string path_base(std::string_view path);
// `path` is `folder` or lies below it, compared as written: ASCII letters
// without case, either separator. False for an empty folder.
bool path_within(std::string_view path, std::string_view folder);
// A buffer that file reads land in, starting on a 64-byte boundary. Some
// processors copy from the system's file cache several times slower into
// memory that sits 16 bytes further into its 64-byte line than the file data
// (measured on an AMD EPYC: 2.6 instead of 12 GB/s), which is where the
// heap's large blocks start; so every large read buffer starts on a line.
// Null when the memory is not there.
struct read_buffer_free {
    void operator()(uint8_t* p) const noexcept;
};
using read_buffer = std::unique_ptr<uint8_t[], read_buffer_free>;
read_buffer read_buffer_alloc(size_t n);

// A path as a player pastes it: spaces around it and one pair of double
// quotes around that taken away (Explorer's "Copy as path" adds the quotes;
// a Windows path can never hold one). Anything else is kept as it is.
std::string path_unquote(std::string_view text);
// Full path resolution (current folder, "." and ".."); the input unchanged
// when resolution fails.
std::string path_abs(const std::string& path);
// Folder of the running program; "." when it cannot be read.
std::string exe_dir();
// Full path of the running program; empty when it cannot be read.
std::string exe_path();

int path_exists(const std::string& path);   // 1 when anything is there (a dangling link too)
int path_is_dir(const std::string& path);   // 1 for a folder or a link to one
int path_is_link(const std::string& path);  // 1 for a symbolic link or junction
int mkdir_p(const std::string& path);       // 0 or -1 (also -1 when a file stands in the way)
int rm_rf(const std::string& path);         // 0 or -1; never follows links

struct file_closer {
    void operator()(FILE* f) const { if (f) fclose(f); }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

// Null for a folder on both backends.
FILE* ufopen(const std::string& path, const char* mode);
int64_t file_size_u(const std::string& path);   // -1 on failure
// Last-write time as a Windows file time (100 ns units since 1601-01-01 UTC).
int64_t file_mtime_u(const std::string& path);
// Marks a file sparse where the file system has that (NTFS), so that writes
// far past its end do not first fill the gap with zeros; elsewhere (and when
// the system refuses) nothing changes. Holes of a POSIX file are sparse
// already.
void file_set_sparse(FILE* f);
// 64-bit seek and tell on a stream.
int file_seek(FILE* f, int64_t off, int whence);
int64_t file_tell(FILE* f);

// Whole file; nullopt when it cannot be opened or fully read.
std::optional<std::string> read_all(const std::string& path);
int write_all(const std::string& path, const void* bytes, size_t n);
int write_all(const std::string& path, std::string_view bytes);
// Moves over the target, retrying files held open (see fs_*.cpp for the codes).
int move_replace(const std::string& src, const std::string& dst, int retries);
// Writes "<path>.tmp", pushes it to the device, moves it into place (retry
// count 20) and makes the new name durable: after a crash the path holds
// either the old file or the complete new one.
int write_atomic(const std::string& path, const void* bytes, size_t n);
int write_atomic(const std::string& path, std::string_view bytes);
// Copies over any existing target. Only the system's caches: the data may
// still be on its way to the device when this returns.
int copy_file_u(const std::string& src, const std::string& dst);

// Durable writes, for the files that a later run or program relies on (the
// installed game, the records naming it, the update's backups). The data is
// pushed to the device before a file is moved into place or named by a
// record; caches that are rebuilt when lost use the plain forms above.
//
// Flushes the stream and pushes the file's data to the device (fsync;
// FlushFileBuffers on Windows). 0 or -1.
int file_sync(FILE* f);
// Pushes a closed file's data to the device. For a folder it makes the names
// created, moved or removed in it durable (POSIX: fsync of the folder);
// Windows needs nothing there, its moves are written through. 0 or -1.
int path_sync(const std::string& path);
// A read-only file is flushed too (on Windows its attribute is lifted for the
// moment of the flush and put back).
//
// path_sync of the source, move_replace, then path_sync of the target's folder.
int move_durable(const std::string& src, const std::string& dst, int retries);
// copy_file_u, then the copy and its folder pushed to the device.
int copy_file_durable(const std::string& src, const std::string& dst);
// When the move or copy of move_durable, copy_file_durable or write_atomic
// is done but the flush of the target's folder fails, the operation counts
// as done (0): the file is in place. The failure goes to this sink as one
// text naming the folder, when a sink is set (the programs log it as a
// warning). Null: nothing is reported.
void fs_set_warning_sink(void (*sink)(const char* text));
// The folder flush used after those moves; tests replace it to make it fail.
extern int (*fs_folder_sync)(const std::string& folder);
// The wait between two attempts of move_replace, copy_file_u and the cache
// clearing's removals (fs_retry_wait_default); tests replace it to count the
// attempts instead of timing them.
extern void (*fs_retry_wait)(unsigned ms);
// Sleeps for ms, as test runs of the programs allow: GRIMHOLLOW_TEST_RETRY_WAIT
// (a count of ms) caps each wait, and with GRIMHOLLOW_TEST_RETRY_LOG each wait
// is appended to that file as one line, its length by the schedule in ms
// (so that a test counts the retries of a child program, not its seconds).
void fs_retry_wait_default(unsigned ms);
inline constexpr const char* FS_RETRY_WAIT_ENV = "GRIMHOLLOW_TEST_RETRY_WAIT";
inline constexpr const char* FS_RETRY_LOG_ENV = "GRIMHOLLOW_TEST_RETRY_LOG";
// Resets attributes and deletes a file; errors ignored.
void delete_u(const std::string& path);

struct dir_entry {
    std::string name;
    bool is_dir = false;       // directory attribute (a link to a folder too)
    bool is_link = false;      // symbolic link or junction (reparse point)
    bool read_only = false;
    int64_t size = 0;          // files only
};
// Lists a folder's entries, skipping "." and ".."; -1 when it cannot be read.
int list_dir(const std::string& path, std::vector<dir_entry>& out);

// Why a file operation failed. The operations above (and ufopen) record the
// system's code of their last failure on the calling thread (errno on POSIX,
// the Windows error code on Windows), so that a message written after the
// clean-up can still name the cause. The copy and write operations remove
// what they wrote of a target they could not finish.
enum class fs_cause {
    other,
    disk_full,  // ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL, ENOSPC, EDQUOT
    in_use,     // the file is held or locked by another program, or access is denied
};
// The code of the last failure recorded on this thread; 0 when none.
long fs_last_error();
// Records a code (for callers that make system calls of their own).
void fs_set_last_error(long code);
// Records the code of a failed system call made just now: GetLastError() on
// Windows, errno on POSIX.
void fs_note_system_error();
// Records the cause of a failed C stream operation (fwrite, fflush, fclose,
// fopen) made just now, as the system's code.
void fs_note_stream_error();
// The same for a failed write of the file at path. A write can also fail
// without its cause in the runtime's error (Wine reports a short write on a
// full disk as EINVAL); a drive with almost nothing free left is then taken
// for what it is: a full disk.
void fs_note_write_error(const std::string& path);
fs_cause fs_cause_of(long code);
// The reason in words for a message: "the disk is full (free some space on
// that drive and try again)", "another program has the file open", "access
// is denied", else the system's own text and its code.
std::string fs_reason(long code);
// fs_reason of fs_last_error(); "the reason is not known" when none is recorded.
std::string fs_last_reason();

void sleep_ms(unsigned ms);
// Seconds from a monotonic high-resolution counter.
double now_s();
// Processors this process may run on (its affinity mask: `taskset -c 0,1`
// gives 2), at least 1. The compile's jobs and the CHD reader's workers both
// follow it (sys_posix.cpp / sys_win32.cpp).
int cpu_count();
// Environment variable as UTF-8; nullopt when unset.
std::optional<std::string> env_get(const char* name);
// Environment variable; nullopt when unset or empty.
std::optional<std::string> env_nonempty(const char* name);

// Per-OS primitives under the operations above (fs_win32.cpp / fs_posix.cpp).
// make_dir: 0 created, 1 something already stands there, -1 other failure.
int make_dir(const std::string& path);
// One move over the target / one copy over the target: 0 done, 1 the file is
// held by another process (worth retrying), -1 any other failure.
int move_once(const std::string& src, const std::string& dst);
int copy_once(const std::string& src, const std::string& dst);

// Per-OS parts of fs_cause_of and fs_reason: whether a code means access
// denied (rather than a file held open), and the system's text for a code
// followed by " (error N)".
bool fs_code_is_denied(long code);
long fs_disk_full_code();  // ERROR_DISK_FULL / ENOSPC
std::string fs_system_text(long code);

// Bytes available to the user on the drive that holds path (the path or its
// nearest existing parent); -1 when unknown.
int64_t disk_free_u(const std::string& path);
// True when the two paths (or their nearest existing parents) lie on one
// drive (one file system on POSIX).
bool disk_same_u(const std::string& a, const std::string& b);
// Switches standard output to binary (no "\n" to "\r\n" translation on Windows).
void stdout_binary();
// This process's id.
unsigned long current_process_id();
// Marks a file executable for its owner, group and others where the system
// has such a mode (POSIX); nothing on Windows. 0 or -1.
int file_set_executable(const std::string& path);
