// grimhollow-setup: the run-wide record, the console and log operations that
// every stage uses, and the stages the driver hands over to.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs.h"
#include "json.h"
#include "redact.h"
#include "text.h"

struct discimg;

// Everything a run shares, filled once by the argument loop and the
// preparation; later stages add only the compiler's folder and identifier,
// the work folder and, under --update, update_pack_sha.
struct setup_globals {
    std::optional<std::string> disc_arg;       // --disc, unchanged
    std::string out_dir;                       // absolute game folder
    std::string cache_dir;                     // absolute build cache root
    std::optional<std::string> toolchain_arg;  // --toolchain (folder or zip), unchanged
    std::optional<std::string> toolchain_url;  // --toolchain-url
    int launcher = 0;
    int jobs = 0;
    int fast = 0;
    int record_reference = 0;
    int update = 0;
    int update_check = -1;                     // -1 not given, 0 off, 1 on
    char update_pack_sha[65] = {};             // installed pack's SHA-256 once verified by --update
    int cache_choice = 0;                      // 0 ask, 1 clear, 2 keep
    int data_choice = 0;                       // 0 ask, 1 install, 2 keep the image in place
    int cache_is_ours = 0;
    int disc_archive = 0;                      // the image was extracted from a .zip or .7z for this run
    std::string setup_dir;                     // folder of the running program
    std::string work_dir;                      // <cache_dir>/work
    std::string toolchain_dir;
    std::string toolchain_id;
    unique_file log;                           // logs/setup.log, or null
    json_doc manifest;                         // expected.json
    std::string version;                       // the manifest's version
    double start_time = 0;                     // now_s() at start
};

extern setup_globals G;
extern bugrep_names g_names;

// The previous build record (build.json); a field is empty when the file, the
// key or a string value is absent.
struct PreviousBuild {
    std::optional<std::string> version, mode, toolchain, exe_sha256, disc, disc_fingerprint, manifest,
        boot_sha256, game_data, game_data_sha256;
    int64_t game_data_size = -1;   // -1 when absent or not a number
    bool launcher = false;         // the key is the JSON value true
};
PreviousBuild read_previous_build(const std::string& path);

// The disc image chosen by the driver, handed to the build decision.
struct setup_disc {
    std::string disc_path;         // absolute
    std::string pack_path;         // <out_dir>/data/duskmire.ghd
    int installed_before = 0;      // the previous build installed the game data
    int using_pack = 0;            // disc_path is the installed pack
    discimg* image = nullptr;      // open image
};

// ---- entry ----

// The whole program after the command line was converted to UTF-8.
int setup_main(const std::vector<std::string>& args);
// The usage text, to the error stream unless told otherwise (--help prints
// it on standard output).
void usage(FILE* to = stderr);

// ---- console, log and protocol lines ----

// Message buffer sizes of the protocol.
inline constexpr size_t MSG_BUF = 2048;
inline constexpr size_t PROGRESS_TEXT_BUF = 512;
inline constexpr size_t PROGRESS_LINE_BUF = 600;

// out_line, say, progress, fail and fail_disc write protocol lines; at a
// console (interactive()) a person reads them instead as "[ 27%] ..." lines,
// a status once with its percentages on one line, and failures as "error: "
// and the reason. The log always gets the protocol lines.
void out_line(const char* text);
// Ends a progress line that a console shows open for rewriting, before text
// that is not a protocol line (the disclaimer, a question).
void end_progress_line();
void say(const char* fmt, ...) GRIM_PRINTF(1, 2);
void progress(double frac, const char* fmt, ...) GRIM_PRINTF(2, 3);
[[noreturn]] void fail(const char* fmt, ...) GRIM_PRINTF(1, 2);
[[noreturn]] void fail_disc(const char* fmt, ...) GRIM_PRINTF(1, 2);
void err_to(FILE* stream, const char* fmt, ...) GRIM_PRINTF(2, 3);
void logf_(const char* fmt, ...) GRIM_PRINTF(1, 2);
// The clock of the log's time stamps, seconds since G.start_time are taken
// from it (now_s; tests set a clock of their own).
extern double (*log_clock)();
// Appends text to the log as it is (no stamp), line by line: see log_lines_safe.
void log_raw(std::string_view text);
// "+ <command line>" in the log, as one line.
void log_command(const std::string& cmdline);
// A child's output or a file's text in the log, with a line end added when
// the text does not end in one.
void log_output(std::string_view text);
// Outside text of several lines made safe for the log: each line stays a line
// of its own, CR LF ends a line as LF does, and every other control byte
// (a lone CR included) is shown as '?'.
std::string log_lines_safe(std::string_view text);
std::string redact(std::string_view text);
int interactive();
int ask_yes_no(const char* question, int def);
// The answer rule of ask_yes_no on the text read from the console.
int yes_no_answer(std::string_view input, int def);
int same_path(const std::string& a, const std::string& b);
// What ends "cannot replace <file>: ..." after a failed replacement: a file
// held by a running program asks to close GRIMHOLLOW; any other cause (a full
// disk) is named as the system gave it.
std::string replace_advice();
// What ends "cannot write <path>: ..." after a failed write: the system's
// reason, and Controlled folder access named when the write was refused in a
// folder it guards.
std::string write_reason(const std::string& path);
// delete_u, retried for about a second while the file stays (a file that
// another program holds for a moment, such as a child's output just after
// its end); true when the file is gone.
bool delete_retried(const std::string& path);
void cc_log(uint64_t user, const char* msg);
int run_logged(const char* cmdline, const char* cwd, const char* extra_env, const char* path_first,
               unsigned limit_ms);
void log_file_tail(const std::string& path);
// Opens logs/setup.log for appending (binary); null when it cannot be opened.
void open_log(const std::string& path);
void close_log();

// Operating-system side of the console (console_win32.cpp / console_posix.cpp).
// Console code page, error mode and stream modes at start-up.
void console_init();
// 1 when standard input (0) or standard output (1) is a console.
int console_is_console(int which);
// Columns of the console that standard output writes to; 0 when unknown.
int console_width();
// Up to 63 characters typed at the console (UTF-8); nullopt when the read
// fails or returns nothing.
std::optional<std::string> console_read_answer();

// ---- stages (each returns only on success; failures end the process) ----

// The path to open for the chosen disc: disc_path itself, or for a .zip or
// .7z the disc image extracted from it into disc_extract_folder() (removed
// when the process ends). Refuses --disc-in-place with an archive; the game
// data is then installed.
std::string extract_disc(setup_disc& d);
// Room kept free on the pack's drive beyond the pack itself, for the game's
// own files written after it.
inline constexpr int64_t kPackMargin = 64000000;
std::string disc_extract_folder();
// Closes an image that the driver opened; the extraction folder's removal at
// the end of the run then knows it is closed.
void close_disc_image(discimg* img);

// Disc identification and verification.
[[noreturn]] void make_manifest(const char* image);
void identify(discimg* img);
int is_our_disc(const char* path);
void verify_files(discimg* img, int all_files, int write_copies);
void disc_fingerprint(discimg* img, const char* path, char out[65]);
// Game data install: 1 installed (SHA-256 and size set), 0 in place.
int install_data(discimg* img, const char* pack_path, int using_pack, const char* prev_sha,
                 char sha_out[65], int64_t* size_out);
// "<pack>.sha256": the SHA-256 of a pack that a run put in place, written
// before the move, so that a run that stops before recording its build leaves
// a pack the next run knows as this install's.
std::string pack_note_path(const std::string& pack);
void setup_toolchain();
void translate(const char* boot_hash, const char* driver_hash);
void compile_and_link(const char* exe_path);
// The files directly in the translator's output folder whose names end in
// ext (".c", ".h") in any letter case, as the system's "*.c" pattern matches
// on Windows; in listing order.
std::vector<dir_entry> gen_files(const std::string& gen, std::string_view ext);
// The header hash of the object cache key: every gen_files(gen, ".h"),
// sorted by name, each as its name, a NUL and its SHA-256.
std::string header_hash(const std::string& gen);
void boot_check(const char* exe, const char* boot_bin, const char* data_path, const char* dir,
                char* hashes, size_t hashes_size);
// How long the boot check waits for the game: 180000 ms, or less when a
// test run shortens it with GRIMHOLLOW_TEST_BOOT_CHECK_LIMIT (a count of ms
// above 0; never longer than the real limit). setting: that variable's
// value, or null.
inline constexpr unsigned BOOT_CHECK_LIMIT_MS = 180000;
inline constexpr const char* BOOT_CHECK_LIMIT_ENV = "GRIMHOLLOW_TEST_BOOT_CHECK_LIMIT";
unsigned boot_check_limit_ms(const char* setting);
// Whether the error output of a game started through Wine shows that Wine
// itself could not start it (its own "wine: " or "wine client error" lines,
// or those of the wine-run.sh wrapper), rather than the game ending.
bool wine_start_failed(std::string_view stderr_text);
// Build record and settings file.
void write_build(const char* exe_hash, const char* disc_path, const char* fingerprint,
                 const char* manifest_hash, const char* boot_hash, const char* hashes,
                 const char* disc_kind, const char* pack_sha, int64_t pack_size);
int ini_has(const char* path);
// One line of the settings file (without its "\n") sets update_check: optional
// blanks or tabs, the key in any case, optional blanks or tabs, "=".
bool ini_line_sets_update_check(std::string_view line);
void write_update_check();
void icon_prepare(const char* boot_bin);
void finish_cache();
// A size for people ("%.2f GB" / "%.1f MB" / "%.0f MB", as the cache uses).
std::string size_text(int64_t bytes);
// Progress of the pack operations: "<message> (<percent>%)" at 0.25, at most
// every half second. Always 0 (never cancels).
struct data_progress_state {
    const char* message = "";
    double last = 0;
};
int data_progress(void* ctx, uint64_t done, uint64_t total);
// SHA-256 of the manifest's file list, one "path|size|sha256\n" line per entry.
std::string manifest_hash();
// The checkpoint hashes text of a boot check's hash.txt, and the number of
// checkpoints in it.
std::string boot_hashes_text(std::string_view text, int* count);
// Build decision and stage sequence: always ends the process.
[[noreturn]] void decide_and_build(const PreviousBuild& prev, setup_disc& disc);
[[noreturn]] void repair_data(discimg* img, const PreviousBuild& prev, const char* disc_path,
                              int using_pack, const char* fingerprint, const char* manifest_hash,
                              const char* exe_path, const char* boot_path, const char* pack_path,
                              const char* reason);
