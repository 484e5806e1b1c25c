// The command line of GRIMHOLLOW.exe: the option table, what the options
// set, the usage text of --help, and what a headless run refuses.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct launcher_options {
    bool check = false, headless = false, no_launch = false, clear_cache = false, setup = false;
    bool uninstall = false, delete_saves = false, keep_cache = false, no_register = false, portable = false;
    bool apply_update = false, version = false, help = false;
    std::optional<std::string> disc, install_dir, shortcuts, root, ui_shot, ui_theme, report;
    unsigned long wait_pid = 0;
    int ui_dpi = 0;
    // A headless install or uninstall stops before it changes anything when
    // an argument is not an option, an option lacks its value or a value is
    // not one the option takes: one line each ("unknown option --instal-dir
    // (did you mean --install-dir?)"). The other modes ignore such arguments
    // (a shortcut may carry anything) and leave this empty.
    std::vector<std::string> problems;
};

// Reads the arguments (the program's name not among them). The options that
// the setup job reads go straight into S (fast, disc_in_place, toolchain,
// cache_dir, jobs, update_check).
launcher_options parse_options(const std::vector<std::string>& args);

// The known option nearest to an argument that is none, when it is close
// enough to be a typing slip ("--instal-dir" gives "--install-dir"); "" when
// none is.
std::string option_suggestion(std::string_view arg);

// The text of --help: every mode and option, and the exit codes.
extern const char kLauncherUsage[];
