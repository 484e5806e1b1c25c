// GRIMHOLLOW.exe: the records every area of the installer shares and the
// operations each area offers the others. One area per source:
//   launcher.cpp   start-up, options, modes, readiness, headless install
//   folders.cpp    install folder rules (paths, refusals, states, names)
//   package.cpp    release copy, install manifest, size, removal
//   registry.cpp   Installed-apps entry and shortcuts
//   job.cpp        the setup job and the reading of child output
//   window.cpp     the window's controls, pages and layout
//   events.cpp     the window procedure and the wizard's actions
//   theme.cpp      colours, fonts, dark mode, owner drawing, PNG capture
//   update.cpp     applying a staged release with rollback
//   update_journal.cpp  the journal of an update under way, backup checks
//   uninstall.cpp  the uninstaller
//   uishot.cpp     the screenshot mode
// Text is UTF-8 everywhere; UTF-16 only at Windows calls. An empty string
// stands for "none" in the records below.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cache.h"
#include "child.h"

// ---------------------------------------------------------------------------
// Shared constants

enum : int { MODE_FRESH = 0, MODE_UPDATE = 1, MODE_REBUILD = 2 };
enum : int { JOB_IN_PLACE = 0, JOB_NEW_INSTALL = 1, JOB_UPDATE = 2 };

// Messages posted to the installer and update windows.
inline constexpr UINT MSG_LINE = WM_APP + 1;        // lParam: heap copy of one line (new char[]); receiver deletes
inline constexpr UINT MSG_JOB_DONE = WM_APP + 2;    // wParam: the job's result
inline constexpr UINT MSG_CLEAR_DONE = WM_APP + 3;  // wParam: exit code of the cache-clearing run
inline constexpr UINT MSG_APPLY_DONE = WM_APP + 10; // wParam: 1 success, 0 failure

// Answer of the installer window to WM_USER; bit 0 is set while the
// uninstall page shows.
inline constexpr uint32_t UI_WINDOW_ID = 0x47484C30u;  // "GHL0"
// WM_USER is also the dialog navigation's DM_GETDEFID: the answer must not
// name a default button (Enter then arrives as IDOK, which the window maps
// to its default button itself).
static_assert((UI_WINDOW_ID >> 16) != DC_HASDEFID, "the WM_USER answer must not read as a default button");

// Pages of the window.
enum : int { PAGE_DISCLAIMER = 0, PAGE_OPTIONS = 1, PAGE_PROGRESS = 2, PAGE_FINISH = 3,
             PAGE_UNINSTALL = 4, PAGE_UNINSTALLED = 5 };

// Control ids.
enum : int {
    ID_DISC_EDIT = 100, ID_BROWSE = 101, ID_NEXT = 102, ID_CANCEL = 103, ID_BACK = 104,
    ID_PROGRESS = 105, ID_STATUS = 106, ID_LOG = 107, ID_INTRO = 108, ID_FREE_FILES = 109,
    ID_DATA_INSTALL = 110, ID_DATA_KEEP = 111, ID_UPDATE_CHECK = 112, ID_TITLE = 113,
    ID_DISCLAIMER = 114, ID_AGREE = 115, ID_DISC_LABEL = 116, ID_FOLDER_LABEL = 117,
    ID_FOLDER_EDIT = 118, ID_CHANGE = 119, ID_FOLDER_NOTICE = 120, ID_START_MENU = 121,
    ID_DESKTOP = 122, ID_UPDATE_RADIO = 123, ID_INSTALLED_PATH = 124, ID_SEPARATE_RADIO = 125,
    ID_SUMMARY = 126, ID_LAUNCH = 127, ID_DELETE_SAVES = 128, ID_DELETE_CACHE = 129,
    ID_PORTABLE = 130, ID_REPORT = 131, ID_LOG_FOLDER = 132, ID_LOG_PATH = 133,
};

// The standard notice under the install folder.
inline constexpr const char* FOLDER_NOTICE_TEXT =
    "Saves, settings and logs are kept in this folder. Program Files is not used: it needs administrator rights.";

// Log callback of the install library (the user value and one line).
using inst_log_fn = void (*)(uint64_t user, const char* msg);

// ---------------------------------------------------------------------------
// Theme (theme.cpp)

struct ui_theme {
    int dark = 0;
    int dpi = 0;
    COLORREF colors[14] = {};
    HBRUSH bg_brush = nullptr;
    HBRUSH footer_brush = nullptr;
    HBRUSH edit_brush = nullptr;
    HFONT body_font = nullptr;
    HFONT title_font = nullptr;
    // Built for the system's high-contrast setting: the colours are the
    // system's, dark is off, and marks and focus are drawn without blending.
    int high_contrast = 0;
};

// Colour roles (indexes into ui_theme::colors).
enum : int {
    UI_BG = 0, UI_FOOTER = 1, UI_SEPARATOR = 2, UI_TEXT = 3, UI_SECONDARY = 4, UI_TITLE = 5,
    UI_EDIT_BG = 6, UI_EDIT_TEXT = 7, UI_ACCENT = 8, UI_ON_ACCENT = 9, UI_ERROR = 10,
    UI_BOX_BORDER = 11, UI_BOX_FILL = 12, UI_DISABLED = 13,
};

int ui_system_dark();
void ui_theme_make(ui_theme* t, int dark, int dpi);
void ui_theme_free(ui_theme* t);
void make_theme();                        // S.theme for S.dark and S.dpi
void ui_app_dark(int dark);
void allow_dark(HWND w, int flag);
void ui_window_dark(HWND w, int dark);
void ui_control_theme(HWND c, int dark, int kind);
int ui_dpi_for(HWND w);
void apply_theme_all();
void ui_draw_check(const DRAWITEMSTRUCT* di, const ui_theme* t, int ticked, int option);
void ui_draw_button(const DRAWITEMSTRUCT* di, const ui_theme* t, int is_default);
int ui_save_png(HWND w, const wchar_t* file);
// The colour and paint messages of the installer window (wndproc hands them
// over): returns 1 and sets *result when the message was handled.
int ui_theme_message(HWND w, UINT msg, WPARAM wp, LPARAM lp, LRESULT* result);
// 1 while the system's high-contrast setting is on (SPI_GETHIGHCONTRAST), or
// what ui_force_high_contrast set: 0 or 1, and -1 to follow the system again.
// The forced value serves the screenshot mode and the tests (Wine refuses
// SPI_SETHIGHCONTRAST).
int ui_high_contrast();
void ui_force_high_contrast(int value);
// WM_SETTINGCHANGE and WM_SYSCOLORCHANGE of a window that uses S.theme: 1
// when the high-contrast setting or the system colours in use changed and the
// theme was rebuilt (never while freeze_theme is set).
int ui_follow_system_colours(UINT msg, WPARAM wp);
// Measured text. The height in pixels of a text word-wrapped to a width in
// pixels with the control's font, as a static control wraps it.
int ui_text_height(HWND c, const std::string& text, int width_px);
// Room to leave past a text's measured width: some fonts draw a little wider
// than their metrics say (Wine's stand-ins through the X server), so a line
// that fills its box exactly loses its last letter.
int ui_text_overhang(int width_px, int dpi);
// Units left of the folder notice for the warning icon that marks a refusal
// in high contrast (painted by the window, ui_paint_notice_icon).
inline constexpr int NOTICE_ICON_ROOM = 22;
void ui_paint_notice_icon(HWND w, HDC dc);
// Windows build number (RtlGetVersion, read once): 0 when unknown.
int ui_windows_build();
// 1 when running under Wine (ntdll exports wine_get_version).
int ui_is_wine();

// ---------------------------------------------------------------------------
// Keyboard and assistive technology of the window's controls (access.cpp)

enum : int { UI_KIND_CHECK = 0, UI_KIND_OPTION = 1, UI_KIND_PUSH = 2 };
// Gives an owner-drawn tick box, option button or push button the behaviour
// of the standard control: BM_GETCHECK and BM_SETCHECK with its tick, the
// arrow keys in an option group, and its name, role and state for
// assistive technology (WM_GETOBJECT).
void ui_attach_owner_drawn(HWND c, int kind);
// A read-only multi-line field that scrolls with the arrow keys but lets
// Tab, Shift-Tab, Enter and Esc go to the window's navigation.
void ui_attach_reading_field(HWND c);
// What assistive technology reads as the control's state (STATE_SYSTEM_
// bits): invisible, unavailable or focusable, focused, checked, default.
uint32_t ui_control_state(HWND c);

// ---------------------------------------------------------------------------
// The program's static record S (launcher, job and window fields)

struct app_state {
    // Launcher (launcher.cpp)
    std::string root_dir, setup_exe, game_dir, cache_dir;
    std::string toolchain;          // empty: none
    std::string version;            // empty: none
    std::string package_dir, target_dir;
    std::string installed_dir, installed_version;
    int mode = MODE_FRESH;
    int install_state = JOB_IN_PLACE;
    int launcher_managed = 0, disclaimer_accepted = 0, show_disclaimer = 0;
    int register_ = 0, portable = 0;
    std::string disc;               // empty: none
    int fast = 0, jobs = 0, disc_in_place = 0;
    int update_check = -1;
    int shortcut_start = 0, shortcut_desktop = 0;
    // Window: options remembered while Portable is ticked
    std::string saved_folder;
    int saved_start = 0, saved_desktop = 0;
    // Job
    std::atomic<int> cancel{0};
    std::atomic<int> applying_update{0};
    // Theme and window
    ui_theme theme;
    int dark = 0, freeze_theme = 0, dpi = 96, forced_dpi = 0;
    int page = 0, window_height = 500, allow_oversize = 0;
    HWND hwnd = nullptr;
    HWND title = nullptr, intro = nullptr, disclaimer_text = nullptr, agree_box = nullptr,
         disc_label = nullptr, disc_edit = nullptr, browse_button = nullptr,
         data_install_radio = nullptr, data_keep_radio = nullptr, update_radio = nullptr,
         installed_path = nullptr, separate_radio = nullptr, folder_label = nullptr,
         folder_edit = nullptr, change_button = nullptr, folder_notice = nullptr,
         portable_box = nullptr, start_menu_box = nullptr, desktop_box = nullptr,
         update_check_box = nullptr, status = nullptr, progress_bar = nullptr, log = nullptr,
         summary_text = nullptr, free_files_box = nullptr, launch_box = nullptr,
         delete_saves_box = nullptr, delete_cache_box = nullptr, back_button = nullptr,
         next_button = nullptr, cancel_button = nullptr;
    // The failed job's "Save a report" button (not one of the pages' controls).
    HWND report_button = nullptr;
    // The stopped job's page (window.cpp, events.cpp): where the setup's log
    // is, a button that opens its folder, and whether page 2 shows a job
    // that ended without a build (its reason wrapped in `status`).
    HWND log_path_text = nullptr, log_folder_button = nullptr;
    int stopped = 0;
    std::string stopped_log;        // the log shown, empty: none
    // The release folder holds an install that a kill or power cut stopped
    // before it was built (launcher.cpp): the window offers to finish it.
    int unfinished_here = 0;
    int folder_notice_error = 0;
    child_proc child;
    int busy = 0, finished = 0, after_clear = 0;
    int64_t cache_size = 0;
    char last_error[1024] = {};
    char last_disc[2048] = {};
};
extern app_state S;

// Line forwarding of the setup job (job.cpp).
struct job_lines {
    void (*line)(const char* line) = nullptr;
    double offset = 0;
    double scale = 1;
};
extern job_lines J;

// ---------------------------------------------------------------------------
// Launcher (launcher.cpp)

// The whole program: the options (UTF-8, without the program name) and the
// mode order. Returns the exit code.
int launcher_main(const std::vector<std::string>& args);
// Start-up steps that fill S from the program's folder (tests call it with
// another folder).
void launcher_startup(const std::string& program_dir);
int build_ready();
int build_is_launchers(const std::string& game_folder);
void pick_mode();
// 1 when this folder holds an install that stopped before its game was built
// (a kill or a power cut during a new install: the copy and its install
// manifest are here, the build record is not); pick_mode then keeps the new
// install and the window offers to finish it here.
int unfinished_install_here();
void run_window();
int run_headless(const char* disc, int no_launch, int clear_cache, const char* install_dir,
                 int no_register, int portable);
int launch_game();
void open_folder_window(const std::string& folder);
// Starts a program that must outlive this one: outside this program's job,
// inheriting none of its handles; with `no_std_handles`, not even the
// standard ones (whoever reads this program's output then sees it end with
// this program). `program` is the file to run (empty: the command line's
// first word), `dir` its working folder (empty: this program's). 0, or the
// system's error code.
unsigned long inst_start_outside_job(const std::string& program, const std::string& cmdline, const std::string& dir,
                                     unsigned long flags, bool no_std_handles);
std::string toolchain_id_at(const std::string& release_folder);
// Prints one line of the headless output, redacted: the format ends in
// "\n" (or "\r\n"); control bytes anywhere else are shown as '?'.
void hprintf(const char* fmt, ...) GRIM_PRINTF(1, 2);
std::string finish_summary();
void print_line(const char* line);

// ---------------------------------------------------------------------------
// Install folder rules (folders.cpp)

struct inst_env {
    const char* windows = nullptr;
    const char* program_files = nullptr;
    const char* program_files_x86 = nullptr;
    const char* program_files_6432 = nullptr;
    const char* local_app_data = nullptr;
    const char* user_profile = nullptr;
    const char* cache = nullptr;
    const char* package = nullptr;
};

// A process that runs a program from a path of the install: it holds that
// program's file until it ends.
struct inst_holder {
    unsigned long pid;
    std::string image;
};
// The processes other than this one that run a program from `path` (the
// file, or anything below the folder).
std::vector<inst_holder> inst_holders_of(const std::string& path);

std::string inst_path_norm(const char* path);
int inst_path_eq(const char* a, const char* b);
int inst_path_under(const char* path, const char* ancestor);
int inst_path_is_abs(const char* path);
int inst_path_is_root(const char* path);
// The folder as Windows resolves it: absolute, "." and ".." resolved, and
// 8.3 short names expanded to long ones for the part that exists; then
// normalised (inst_path_norm). Network paths, and paths on a network drive,
// are only made absolute: nothing on the network is looked up, so the
// window's thread never waits for a server.
std::string inst_path_canon(const char* path);
// The folder as the file system resolves it, for comparing places: a share
// of this computer as its local path (C$, ADMIN$, a share it lists), then
// the final path of the longest part that exists (mapped drives, symbolic
// links and junctions resolved), the rest kept as written; normalised.
// Paths on other computers and on network drives are only made absolute, as
// in inst_path_canon.
std::string inst_path_final(const char* path);
// The first folder on the way from root down to root\rel (rel such as
// "update\staging") that is a symbolic link or junction, as a path relative
// to root; empty when there is none.
std::string inst_link_below(const std::string& root, const std::string& rel);
void inst_env_from_process(inst_env* e, const char* cache, const char* package);
// What stands at path: 0 a plain file or folder (or nothing), 1 a link the
// system marks as one (a reparse point), 2 an entry whose final path is not
// where it stands (a link the system shows as a plain file or folder, as
// Wine shows a Unix link). Removing or reading through a 2 reaches what it
// leads to.
int inst_link_kind(const std::string& path);
// Empty when GRIMHOLLOW may install in place in, or uninstall from, the
// folder; otherwise why not: a drive root, the user's profile, a root of
// its Desktop, Documents, Downloads, Music, Pictures or Videos folders, or
// one of the places the build cache's clearing never clears (or a folder
// holding one). Compared as written and by final paths.
std::string inst_protected_place(const char* folder);

const char* inst_refusal(const char* folder, const inst_env* e);
std::string inst_default_dir(const char* local_app_data);
std::string inst_pick_to_dir(const char* picked, const char* package);
int inst_is_user_data(const char* rel);
int inst_is_package_name(const char* name);
// Two names compared as Windows compares file names: without regard to
// case, by the system's case folding.
bool inst_name_eq(std::string_view a, std::string_view b);
void names_read(const std::string& list_file, strbuf* names);
// The names of a names text (as names_read and inst_release_names make it:
// each name ended by "\n"), in order.
std::vector<std::string> inst_names(std::string_view names);
std::string inst_release_names(const char* folder);
int inst_is_release_name(const char* folder, const char* name);
int inst_dir_state(const std::string& folder);
int only_user_data(const std::string& install, const std::string& rel);

// ---------------------------------------------------------------------------
// Checks before an install copies anything (preflight.cpp)

// A path text as typed, pasted or passed (path_unquote), then absolute
// against the current folder (empty stays empty).
std::string inst_path_arg(std::string_view text);
// Empty when the disc image is there and a file of a kind the setup reads;
// otherwise the text that says what is wrong and what to choose instead.
std::string inst_disc_problem(const std::string& disc);
// Whether the job of S (install_state, target_dir, package_dir, cache_dir,
// disc_in_place, toolchain) fits on the install and build-cache drives:
// empty when it does, otherwise both figures of each drive that is short.
std::string inst_space_problem();
// Empty unless the folder (or the build cache of S) lies in one of the
// user's OneDrive folders; then the notice that says so.
std::string inst_sync_notice(const std::string& folder);
// The notice under the install folder: the sync notice, else the standard one.
std::string inst_folder_notice(const std::string& folder);

// ---------------------------------------------------------------------------
// Copies, versions and one run at a time (copies.cpp)

class run_lock;
// Compares two versions numerically part by part ("0.10" after "0.9"; a
// missing part is 0): -1, 0 or 1.
int inst_version_cmp(const std::string& a, const std::string& b);
// The version of the install in the folder (its build record, else its
// release manifest); empty when none is known.
std::string inst_installed_version(const std::string& folder);
// Empty unless the folder holds an install newer than the release's
// version; then the text that says so and what to do.
std::string inst_newer_refusal(const std::string& folder, const std::string& release_version);
// The folder suggested for a separate copy: "<installed folder> 2" beside
// it (3, 4 ... when that is taken); empty when none is found.
std::string inst_separate_dir(const std::string& installed);
// Null unless the folder holds an install (a separate copy never goes
// there); the text says whether it is the installed copy (then: update it
// through the option above) or another one.
const char* inst_separate_refusal(const std::string& folder, const std::string& installed);
// Takes the install's run lock, waiting for another run (until *cancel is
// set, when given); `say` gets the waiting line and, on giving up, the
// "error: " line. 0 or -1.
int inst_lock_install(const std::string& folder, run_lock* lock, void (*say)(const char* line),
                      const std::atomic<int>* cancel = nullptr);
// The installer window of another run for the same install: brought to the
// front (1), or none (0). inst_mark_window marks a window as the install's.
int inst_front_other_window(const std::string& folder);
void inst_mark_window(HWND w, const std::string& folder);
// inst_lock_install for the headless run, the updater and the uninstaller:
// headless the lines are printed, otherwise the waiting text and the error
// are message boxes.
int inst_lock_for_mode(const std::string& folder, run_lock* lock, int headless);

// ---------------------------------------------------------------------------
// Support report (report.cpp)

// Writes the report ZIP (redacted logs, records and system facts); 0, or -1
// with the reason in *error.
int report_write(const std::string& file, std::string* error);
// --report <file.zip>: writes it and prints where; 0 or -1.
int report_main(const std::string& file);
// The window's "Save a report" button: asks where (the desktop first),
// writes the report and opens its folder.
void on_save_report();

// ---------------------------------------------------------------------------
// Package copy, install manifest, removal (package.cpp)

struct inst_remove_counts {
    int32_t removed = 0;
    int32_t failed = 0;
    int32_t kept = 0;
    int32_t left = 0;
    int32_t folder_removed = 0;
    // Entries kept because the removal cannot be sure they are GRIMHOLLOW's
    // (relative paths; also counted in `left`).
    std::vector<std::string> unsure;
};

int inst_copy_package(const std::string& release, const std::string& target, const std::atomic<int>* cancel,
                      inst_log_fn cb, uint64_t user);
int copy_tree(const std::string& src, const std::string& dst, const std::atomic<int>* cancel, inst_log_fn cb,
              uint64_t user);
int inst_write_manifest(const std::string& install, const std::string& release);
void inst_manifest_add(const std::string& install, const char* name);
// The top-level names the manifest records as the install's, and those it
// marks as there before the install (not the install's).
std::vector<std::string> inst_manifest_names(const std::string& install);
std::vector<std::string> inst_manifest_before(const std::string& install);
// In an install in place (the release's own folder), the files below the
// top-level entry `name` that are not the installed release's (paths
// relative to the install): what its file list does not name or names with
// other contents, and links. Empty for a copied install, and when the
// release has no list (nothing there can be told from the player's).
std::vector<std::string> inst_players_files_in(const std::string& install, const std::string& name);
int64_t inst_dir_size(const std::string& folder);
int inst_remove_files(const std::string& install, int keep_user_data, inst_log_fn cb, uint64_t user,
                      inst_remove_counts* out);
void remove_sel(const std::string& install, const std::string& rel, int keep_user_data, inst_log_fn cb,
                uint64_t user, inst_remove_counts* counts);
void logf_(inst_log_fn cb, uint64_t user, const char* fmt, ...) GRIM_PRINTF(3, 4);

// ---------------------------------------------------------------------------
// Installed-apps entry and shortcuts (registry.cpp)

struct inst_regval {
    const char* name = nullptr;
    int kind = 0;                 // 0 text, 1 number
    std::string text;
    uint32_t number = 0;
};

int inst_uninstall_values(const char* install, const char* version, int64_t size, const char* date,
                          inst_regval* vals, int cap);
void inst_regvals_free(inst_regval* vals, int n);
const std::string& inst_reg_key();
int inst_reg_write(const char* install, const char* version, int64_t size);
std::string inst_reg_get(const char* value_name);   // empty: missing
// Copies of their own: the first copy's entry is inst_reg_key(); every
// further copy has "<that key>-<8 hex digits of its folder's final path>",
// named "GRIMHOLLOW (<folder>)". inst_reg_key_for gives the key the copy in
// that folder has, or gets when it is written: the first key when it names
// that folder, is missing or names a folder without an install; else the
// copy's own. Points-to, refresh and delete work on that key only.
std::string inst_reg_get_at(const std::string& key, const char* value_name);
std::string inst_reg_copy_key(const char* install);
std::string inst_reg_key_for(const char* install);
// The shortcut file name of the copy: "GRIMHOLLOW.lnk" for the first copy,
// "GRIMHOLLOW (<folder name>).lnk" for a further one. Removing a copy's
// shortcuts looks at both names and removes those that start that copy.
std::string inst_shortcut_name(const char* install);
int inst_reg_points_to(const char* folder);
int inst_reg_refresh(const char* install, const char* version);
int inst_reg_delete_if(const char* install);
int inst_shortcut_dirs(std::string* start_menu, std::string* desktop);
int inst_shortcut_create(const char* file, const char* target, const char* workdir, const char* description);
std::string inst_shortcut_target(const char* file);  // empty: none
int inst_shortcuts_make(const char* install, int start_menu, int desktop, inst_log_fn cb, uint64_t user);
int inst_shortcuts_remove(const char* install, inst_log_fn cb, uint64_t user);
// The project page (URLInfoAbout), a release setting.
extern const char* const INST_PROJECT_URL;

// ---------------------------------------------------------------------------
// Setup job (job.cpp)

const char* choose_job(const char* folder);
int run_job();
DWORD WINAPI job_thread(void*);
// Set while job_thread runs; job_wait_end waits until it has ended.
extern std::atomic<int> job_active;
void job_wait_end();
void post_line(const char* line);
void job_line(const char* line);
void job_say(const char* fmt, ...) GRIM_PRINTF(1, 2);
void inst_out(uint64_t user, const char* msg);
// Reads a child's captured output to its end, one call per line.
void pump(child_proc* p, void (*fn)(const char* line));
// Splits text the way pump does (for tests and other readers): complete lines
// are handed out and removed from `pending`; with `final` the rest too.
void pump_split(std::string& pending, bool final, void (*fn)(const char* line));
double parse_line(const char* line, const char** text);
void post_install();
DWORD WINAPI clear_thread(void*);
// Command-line pieces shared by the setup's starters: "--toolchain <t>" when
// a compiler is given and "--jobs <n>" when n is above 0; the whole
// cache-clearing command of the finish steps.
void add_toolchain_jobs(strbuf* cmd, const std::string& toolchain, int jobs);
std::string clear_cache_cmdline();

// ---------------------------------------------------------------------------
// Window (window.cpp) and its events (events.cpp)

void create_window(const wchar_t* title, int height);
void fill_options();
void load_disclaimer();
// The Markdown-to-plain-text rules of the disclaimer (UTF-8 in and out).
std::string disclaimer_text_from_md(std::string_view md);
void show_page(int page);
void update_option_state();
void layout();
void set_text(HWND c, const char* text);
void set_status(const char* text);
void log_append(const char* line);
// Tick state kept in the control's user data: bit 0 ticked, group in bits 1-8.
int is_ticked(HWND c);
void set_ticked(HWND c, int ticked);
// The window text as UTF-8.
std::string get_text(HWND c);
// The 31 controls that pages show and hide, in their fixed order.
std::vector<HWND*> all_controls();
// The push buttons (drawn by the program in dark mode and in high contrast).
std::vector<HWND> push_buttons();
bool is_push_button(HWND c);
// The controls a page shows, in reading order (top to bottom, left to
// right), followed by the footer's Back, Next and Cancel: the order of Tab,
// of the option groups' arrow keys and of the controls for a screen reader.
std::vector<HWND> reading_order(int page);
// The control Enter presses: the focused push button, else Next.
HWND default_button();
// Puts the focus back on the page when the control holding it is hidden or
// disabled (or the window itself holds it): Next, else Cancel, else the
// page's first tab stop.
void keep_focus();
int update_ini_value(const std::string& ini_path);   // fill_options' update_check rule: 1 or 0

// What the log view shows of a line of the job (events.cpp): a progress
// line as its status without its count, once while the status stays the
// same (*last_status holds the one shown; null: always), an error or
// wrong-input line as its reason, any other line as it came. Empty: nothing.
std::string log_view_line(const char* line, std::string* last_status);
// A status without a trailing count: "Compiling the game (42%)" and
// "Unpacking the compiler (12 of 800 files)" lose the part in brackets.
std::string status_without_count(std::string_view text);
// The log of the job that just ended: the update's or the setup's in the
// game folder, else the setup's kept in the build cache when a new install
// was removed; only one written since the job started. Empty: none.
std::string setup_log_path();
// The stopped page's "Open the log folder".
void open_log_folder();

LRESULT CALLBACK wndproc(HWND w, UINT msg, WPARAM wp, LPARAM lp);
void on_click_check(HWND c);
void set_portable(int flag);
void on_browse();
void on_change_dir();
void on_install();
void show_finish();
// The finish page's text from the first paragraph and the folders (the
// screenshot mode builds its demonstration page with it too).
std::string finish_text(const std::string& summary, const std::string& root, const std::string& package,
                        int launcher_managed, int portable, int register_);
void finish_and_close();
int game_running(const std::string& install);
// Runs the message loop of the installer window until it is gone.
void run_message_loop();
// One message of that loop: the dialog navigation (Tab, the arrows, Enter,
// Esc) first, then the usual translation and dispatch.
void window_dispatch(MSG& m);

// ---------------------------------------------------------------------------
// Update application (update.cpp) and uninstall (uninstall.cpp)

struct update_options {
    std::string root;          // --root (absolute), empty: not given
    unsigned long wait_pid = 0;
    int headless = 0;
    int no_launch = 0;
    int jobs = 0;
};
int apply_update_main(const update_options& o);
// At the start of GRIMHOLLOW.exe in an install: when an update of it was
// stopped halfway (its journal is there and no update is running), puts the
// previous version back. 0 nothing to do or done; 1 done, and this program's
// own file was replaced (the caller starts the installed program instead);
// -1 something could not be put back yet.
int update_recover_at_start(const std::string& root);

// The journal of an update under way (update_journal.cpp): the release's
// top-level names (the only names its entry lines may carry), the size and
// SHA-256 of each file backed up (relative to update\backup: "game\..." or
// "root\<name>"), and each top-level entry in swap order, `had` when the
// install had an entry of that name (it waits in backup\root).
struct upd_sum {
    std::string rel;
    int64_t size = 0;
    std::string sha;
};
struct upd_entry {
    bool had = false;
    std::string name;
};
struct upd_journal {
    std::vector<std::string> release;
    std::vector<std::string> present;   // the release's names the install had when the update began
    std::vector<upd_sum> sums;
    std::vector<upd_entry> entries;
};
// A name Windows can use for a file: not empty, ".", "..", a device name
// (with any extension) or a name ending in a dot or a space; none of the
// characters Windows refuses.
bool upd_name_ok(std::string_view name);
// upd_name_ok, and none of the names a release never brings (game, update,
// cache, the install manifest).
bool upd_top_name_ok(std::string_view name);
std::string upd_journal_text(const upd_journal& j);
// Reads a journal. Entry names must be the journal's release names (a
// journal of an earlier version has none: then release_if_unlisted); a
// "new" line may not name GRIMHOLLOW.exe or what the install had when the
// update began (an earlier version's journal does not say: then what
// install_had, the install's record, names). Returns the number of lines that fail, which go to
// *bad_lines and are never applied.
int upd_journal_parse(std::string_view text, const std::vector<std::string>& release_if_unlisted,
                      const std::vector<std::string>& install_had, upd_journal* out,
                      std::vector<std::string>* bad_lines);
// A SHA-256 as text: 64 hexadecimal digits, of either case.
bool upd_is_sha256(std::string_view s);
// The size and SHA-256 of a plain file (not a link); 0 or -1.
int upd_sum_file(const std::string& file, const std::string& rel, upd_sum* out);
// Whether the backup `file` is still what the journal recorded for rel: 1
// it is, 0 it is not (damaged, or unreadable), -1 nothing was recorded.
int upd_backup_check(const upd_journal& j, const std::string& rel, const std::string& file);

struct uninstall_options {
    std::string root;          // --root (absolute), empty: package_dir
    unsigned long wait_pid = 0;
    int headless = 0;
    int delete_saves = 0;
    int keep_cache = 0;
    std::vector<std::string> args;   // the original arguments, for the hand-over
};
int uninstall_main(const uninstall_options& o);
// The uninstaller's record: filled by uninstall_main before the window's or
// the headless run's do_uninstall.
struct uninstall_state {
    std::string root;              // normalised install folder
    std::string toolchain_id;
    int keep_saves = 0;
    int delete_cache = 0;
    int headless = 0;
    inst_remove_counts counts;
    cc_stats cache_stats;
    int cache_result = 0;
    int entry_removed = 0;
    int shortcuts_removed = 0;
};
extern uninstall_state UN;
void do_uninstall();
std::string un_summary();
void un_remove_self();

// ---------------------------------------------------------------------------
// Screenshot mode (uishot.cpp)

struct uishot_options {
    std::string folder;        // absolute
    int dpi = 0;               // --ui-dpi value as given (0 when absent)
    std::string theme;         // "dark", "light" or empty
};
// 0 when every picture was written, 1 when any could not be.
int uishot_main(const uishot_options& o);
// The stopped job's pages it draws: the longest reasons of the setup and
// the installer (a damaged file, another disc, too little space) and a stop
// by the player, each with its page name, status text and the log it names.
struct uishot_failure {
    const char* page;
    std::string status;
    const char* log;
};
std::vector<uishot_failure> uishot_failures();
