// The option table of GRIMHOLLOW.exe and its reading. Options are compared
// exactly (letter case matters); an option that takes a value consumes the
// next argument. The window and the modes started by our own programs ignore
// what they do not know; a headless install or uninstall, run by a person or
// a script, refuses it, so that a slip such as --instal-dir never installs
// somewhere else and reports success.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "cmdline.h"
#include "fs.h"
#include "installer.h"
#include "text.h"

const char kLauncherUsage[] =
    "usage: GRIMHOLLOW.exe                      the installer; in an install whose game is ready, the game\n"
    "       GRIMHOLLOW.exe --setup              the installer, even when the game is ready\n"
    "       GRIMHOLLOW.exe --headless --disc <image> [--install-dir <folder>] [--no-launch]\n"
    "                      [--portable | --no-register] [--shortcuts start,desktop] [--disc-in-place]\n"
    "                      [--fast] [--jobs N] [--update-check on|off] [--clear-cache]\n"
    "                      [--toolchain <zip|folder>] [--cache <folder>]\n"
    "       GRIMHOLLOW.exe --check              prints \"ready\" (exit 0) or \"needs-setup\" (exit 10)\n"
    "       GRIMHOLLOW.exe --uninstall [--headless] [--delete-saves] [--keep-cache] [--root <install folder>]\n"
    "       GRIMHOLLOW.exe --apply-update --root <install folder> [--headless] [--no-launch]\n"
    "       GRIMHOLLOW.exe --report <file.zip>  a support report (logs and records, names redacted)\n"
    "       GRIMHOLLOW.exe --ui-shot <folder> [--ui-dpi N] [--ui-theme dark|light|contrast]\n"
    "       GRIMHOLLOW.exe --version | --help\n"
    "  --disc: the disc image, a .gdi, .cue or .chd (or a .zip or .7z holding one); without it a rebuild\n"
    "    uses the image of the last build.  --install-dir: the install folder (without it the release\n"
    "    folder itself is built); an install there is updated, and needs no --disc.\n"
    "  --portable, --no-register: no Installed-apps entry and no shortcuts.\n"
    "  --shortcuts start,desktop: the shortcuts to make (default: start).\n"
    "  --disc-in-place: keep reading the disc image where it is instead of installing the game data.\n"
    "  --clear-cache: after the install, remove this release's setup files from the build cache.\n"
    "  --uninstall: --delete-saves deletes the saves and settings too; --keep-cache keeps the build cache.\n"
    "  --apply-update is started by the installer inside a new release; it is not for people.\n"
    "Exit codes: 0 done; 1 an error (the output says which); 2 the disc image or the command line is the\n"
    "  problem (nothing was changed); 10 --check: the game needs its setup.  --uninstall: 2 not a\n"
    "  GRIMHOLLOW folder, 3 the game is running.  --apply-update: 1 the update did not install (the\n"
    "  previous version is back), 2 not started from a new release in the install.\n";

namespace {

enum class takes { nothing, text, path, folder, number, choice };

struct option_def {
    const char* name;
    takes value;
    const char* shown;  // the value as the usage shows it
};

// In the order of the table that the modes are described by.
constexpr option_def kOptions[] = {
    {"--check", takes::nothing, ""},       {"--headless", takes::nothing, ""},
    {"--fast", takes::nothing, ""},        {"--no-launch", takes::nothing, ""},
    {"--clear-cache", takes::nothing, ""}, {"--disc-in-place", takes::nothing, ""},
    {"--setup", takes::nothing, ""},       {"--uninstall", takes::nothing, ""},
    {"--delete-saves", takes::nothing, ""}, {"--keep-cache", takes::nothing, ""},
    {"--no-register", takes::nothing, ""}, {"--portable", takes::nothing, ""},
    {"--disc", takes::path, "<image>"},    {"--install-dir", takes::folder, "<folder>"},
    {"--shortcuts", takes::choice, "start,desktop"},
    {"--toolchain", takes::path, "<zip|folder>"},
    {"--cache", takes::folder, "<folder>"}, {"--jobs", takes::number, "N"},
    {"--update-check", takes::choice, "on|off"},
    {"--apply-update", takes::nothing, ""}, {"--root", takes::folder, "<install folder>"},
    {"--wait-pid", takes::number, "<process id>"},
    {"--ui-shot", takes::folder, "<folder>"}, {"--ui-dpi", takes::number, "N"},
    {"--ui-theme", takes::text, "dark|light|contrast"},
    {"--version", takes::nothing, ""},     {"--report", takes::path, "<file.zip>"},
    {"--help", takes::nothing, ""},        {"-h", takes::nothing, ""},
    {"/?", takes::nothing, ""},
};

const option_def* find_option(std::string_view a) {
    for (const option_def& d : kOptions)
        if (a == d.name) return &d;
    return nullptr;
}

bool is_number(std::string_view v) {
    return !v.empty() && v.size() <= 9 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The shortcut list: names separated by commas, each start or desktop;
// empty for none.
bool shortcut_list_ok(std::string_view v) {
    size_t pos = 0;
    while (pos <= v.size() && !v.empty()) {
        size_t comma = v.find(',', pos);
        std::string_view item = v.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item != "start" && item != "desktop") return false;
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return true;
}

// Whether the value suits the option, and if not what it takes.
const char* value_problem(const option_def& d, const std::string& v) {
    const std::string_view name = d.name;
    if (d.value == takes::number && !is_number(v))
        return name == "--jobs" ? "a number of compile jobs, such as 4" : "a number";
    if (name == "--shortcuts" && !shortcut_list_ok(v)) return "start, desktop or start,desktop";
    if (name == "--update-check" && v != "on" && v != "off") return "on or off";
    if ((d.value == takes::path || d.value == takes::folder) && v.find_first_not_of(" \t") == std::string::npos) return "a path";
    return nullptr;
}

// Whether these arguments run a headless install or uninstall, the runs that
// refuse what they do not know (the screenshot mode and the update
// application, started by our own programs, come first in the mode order).
bool strict_run(const std::vector<std::string>& args) {
    auto given = [&](const char* name) { return std::find(args.begin(), args.end(), name) != args.end(); };
    if (!given("--headless") || given("--ui-shot") || given("--apply-update")) return false;
    return given("--uninstall") || !given("--check");
}

// Edit distance with adjacent swaps counted as one, letter case ignored.
size_t distance(std::string_view a, std::string_view b) {
    const size_t n = a.size(), m = b.size();
    std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
    for (size_t i = 0; i <= n; i++) d[i][0] = i;
    for (size_t j = 0; j <= m; j++) d[0][j] = j;
    auto low = [](char c) { return static_cast<char>(tolower(static_cast<unsigned char>(c))); };
    for (size_t i = 1; i <= n; i++)
        for (size_t j = 1; j <= m; j++) {
            const size_t cost = low(a[i - 1]) == low(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && low(a[i - 1]) == low(b[j - 2]) && low(a[i - 2]) == low(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

}  // namespace

std::string option_suggestion(std::string_view arg) {
    const option_def* best = nullptr;
    size_t best_d = 0;
    for (const option_def& d : kOptions) {
        const std::string_view name = d.name;
        if (name.size() < 4) continue;  // -h and /? are no slip of anything longer
        const size_t dist = distance(arg, name);
        // One slip in a short name, up to three in a long one.
        const size_t allowed = std::min<size_t>(3, 1 + name.size() / 6);
        if (dist <= allowed && (!best || dist < best_d)) {
            best = &d;
            best_d = dist;
        }
    }
    return best ? best->name : "";
}

launcher_options parse_options(const std::vector<std::string>& args) {
    launcher_options o;
    const bool strict = strict_run(args);
    auto refuse = [&](const std::string& line) {
        if (strict) o.problems.push_back(line);
    };
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        const option_def* d = find_option(a);
        if (!d) {
            const std::string meant = option_suggestion(a);
            const std::string what = a.empty() || (a[0] != '-' && a[0] != '/') ? "unexpected argument " : "unknown option ";
            refuse(what + a + (meant.empty() ? "" : " (did you mean " + meant + "?)"));
            // The slip of an option with a value: what follows is that value,
            // not an argument of its own to name again.
            const option_def* m = meant.empty() ? nullptr : find_option(meant);
            if (strict && m && m->value != takes::nothing && i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) i++;
            continue;
        }
        if (d->value == takes::nothing) {
            const std::string_view n = d->name;
            if (n == "--check") o.check = true;
            else if (n == "--headless") o.headless = true;
            else if (n == "--fast") S.fast = 1;
            else if (n == "--no-launch") o.no_launch = true;
            else if (n == "--clear-cache") o.clear_cache = true;
            else if (n == "--disc-in-place") S.disc_in_place = 1;
            else if (n == "--setup") o.setup = true;
            else if (n == "--uninstall") o.uninstall = true;
            else if (n == "--delete-saves") o.delete_saves = true;
            else if (n == "--keep-cache") o.keep_cache = true;
            else if (n == "--no-register") o.no_register = true;
            else if (n == "--portable") o.portable = true;
            else if (n == "--apply-update") o.apply_update = true;
            else if (n == "--version") o.version = true;
            else o.help = true;  // --help, -h, /?
            continue;
        }
        // An option whose value is missing matches nothing.
        if (i + 1 >= args.size()) {
            refuse(xprintf("option %s needs a value: %s %s", a.c_str(), a.c_str(), d->shown));
            continue;
        }
        const std::string& v = args[i + 1];
        if (const char* wanted = value_problem(*d, v)) {
            refuse(xprintf("invalid value for %s: \"%s\" (it takes %s)", a.c_str(), v.c_str(), wanted));
            // --update-check leaves a value it does not take to be read as an
            // option of its own; the refusing runs stop anyway.
            if (a == "--update-check" && !strict) continue;
        }
        i++;
        if (a == "--disc") o.disc = inst_path_arg(v);  // made absolute where the program was started
        else if (a == "--install-dir") o.install_dir = inst_path_arg(v);
        else if (a == "--shortcuts") o.shortcuts = v;
        else if (a == "--toolchain") S.toolchain = v;
        else if (a == "--cache") S.cache_dir = path_abs(v);
        else if (a == "--jobs") S.jobs = atoi(v.c_str());
        else if (a == "--update-check") {
            if (v == "on" || v == "off") S.update_check = v == "on" ? 1 : 0;
        }
        else if (a == "--root") o.root = path_abs(v);
        else if (a == "--wait-pid") o.wait_pid = strtoul(v.c_str(), nullptr, 10);
        else if (a == "--ui-shot") o.ui_shot = path_abs(v);
        else if (a == "--ui-dpi") o.ui_dpi = atoi(v.c_str());
        else if (a == "--ui-theme") o.ui_theme = v;
        else if (a == "--report") o.report = inst_path_arg(v);
    }
    return o;
}
