// Build cache: the layout setup writes below the cache root, and clearing
// (or measuring) setup's own entries there by name, never anything else.
//
// Below the root setup uses exactly toolchain/, work/ and obj/:
//   toolchain/<id>/, <id>.tmp/, <id>.zip, <id>.zip.part    always setup's
//   toolchain/<other>/   a real folder holding ".grimhollow-toolchain"
//   work/                only when it holds the marker ".grimhollow-work";
//                        inside, a fixed list of names (see cache.cpp)
//   obj/<64 hex>.o, obj/<64 hex>.o.<n>.tmp
// Before anything is removed the root is checked against places that must
// never be cleared (cc_refusal).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The pinned toolchain identifier the callers pass in.
inline constexpr const char* CC_TOOLCHAIN_ID = "llvm-mingw-20261202-ucrt-x86_64-trim1";
// A compiler archive or folder to use when the command line gives no
// --toolchain (the setup and the installer both read it).
inline constexpr const char* TOOLCHAIN_ENV = "GRIMHOLLOW_TOOLCHAIN";

// Marker file of work/ and its exact content (101 bytes).
inline constexpr const char* CC_WORK_MARKER = ".grimhollow-work";
inline constexpr const char* CC_WORK_MARKER_TEXT =
    "GRIMHOLLOW setup created this folder: clearing the cache removes setup's own entries here, by name.\r\n";
// Marker of a compiler folder extracted under another identifier.
inline constexpr const char* CC_TOOLCHAIN_MARKER = ".grimhollow-toolchain";

// Result of measuring or clearing.
struct cc_stats {
    int64_t freed = 0;     // bytes of files removed (measuring: that would be removed)
    int64_t left = 0;      // bytes of setup's files not removed and of foreign files found
    int32_t removed = 0;   // entries removed (files, folders, links; nested ones included)
    int32_t failed = 0;    // entries that could not be removed
    int32_t foreign = 0;   // entries left because setup did not create them
};

// Progress/log callback: the caller's user value and one UTF-8 message.
using cc_log_fn = void (*)(uint64_t user, const char* msg);

// Creates <root>/work (and the root) and writes the marker when the folder is
// new or already holds setup's signature files. 0, or -1 when the folder
// cannot be created or the marker cannot be written.
int cc_work_prepare(const char* root);

// Null when `dir` may be cleared, else the refusal text. `prot`: protected
// paths (null or empty entries are skipped).
const char* cc_refusal(const char* dir, const char* const* prot, int n);
// cc_refusal with the protected places of the environment followed by the
// extra paths (at most 32 in all).
const char* cc_refusal_env(const char* dir, const char* const* extra, int n);

// 1 when the root itself may be removed once empty: it is <LOCALAPPDATA>/GRIMHOLLOW
// and neither the launcher's data folder nor a launcher-started run.
int cc_root_is_ours(const char* root, const char* localappdata, const char* launcher_data,
                    int by_launcher);

// 1 for "<64 hex digits>.o", "<64 hex digits>.o.<digits>.tmp" (an object
// being compiled) and "<64 hex digits>.o.<digits>-<8 hex digits>.tmp.tmp" (the
// compiler's own temporary for it, which a killed compile leaves); .o and
// .tmp lower case; else 0.
int cc_is_obj_name(const char* name);

// "%.2f GB" from 10^9 bytes, "%.1f MB" below 10^7 bytes, else "%.0f MB".
// Returns the formatter's count.
int cc_format_size(int64_t bytes, char* out, size_t size);

// Bytes cc_clear would free; 0 when the folder is refused.
int64_t cc_size(const char* root, const char* toolchain_id);

// Clears setup's entries. -1 when the folder is refused, 1 when some entries
// could not be removed, else 0. cb may be null; out may be null.
int cc_clear(const char* root, const char* toolchain_id, int remove_root, cc_log_fn cb,
             uint64_t user, cc_stats* out);

// The few operating-system steps of clearing (cache_win32.cpp, cache_posix.cpp).
namespace cc_detail {

extern const char kSep;   // the path separator of full paths

// The path as a full path: current folder, "." and ".." resolved, no trailing
// separator but on a root, Windows: no long-path prefix and backslashes only.
// nullopt when it cannot be resolved.
std::optional<std::string> norm(const std::string& path);
// The normalised path with every link resolved; nullopt when it does not exist.
std::optional<std::string> final_path(const std::string& path);
// Windows: a letter, a colon and a separator, or two backslashes at the start.
// POSIX: a '/' at the start.
bool is_full(const std::string& path);
// A drive root or a network server or share without anything below it
// (Windows); "/" (POSIX). `path` is normalised.
bool is_root(const std::string& path);

struct entry {
    bool exists = false;
    bool is_dir = false;     // the directory attribute (a link to a folder too)
    bool is_link = false;    // symbolic link or junction (reparse point)
    bool read_only = false;
    int64_t size = 0;        // files only
};
entry stat_entry(const std::string& path);  // never follows a link

// Removal steps; 0 or the system's error code.
unsigned long remove_dir(const std::string& path);
unsigned long remove_file(const std::string& path);
unsigned long remove_link(const std::string& path, bool is_dir);
void clear_read_only(const std::string& path);
// Errors worth retrying: access denied, sharing or lock violation, folder not empty.
bool retryable(unsigned long err);

}  // namespace cc_detail
