// The game's settings file: whether it already sets update_check.
#include "setup.h"

// Finds out whether a settings file has a line that sets update_check, with ini_has passing each
// line to ini_line_sets_update_check. The key must be the first thing after the blanks, so ";
// update_check=1" does not count, and neither does "update_check_x=1". An unreadable file counts
// as not set.
bool ini_line_sets_update_check(std::string_view line) {
    static constexpr std::string_view key = "update_check";
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t i = 0;
    while (i < line.size() && blank(line[i])) i++;
    if (line.size() - i < key.size() || !ascii_ieq(line.substr(i, key.size()), key)) return false;
    i += key.size();
    while (i < line.size() && blank(line[i])) i++;
    return i < line.size() && line[i] == '=';
}

int ini_has(const char* path) {
    std::optional<std::string> text = read_all(path);
    if (!text) return 0;
    std::string_view rest = *text;
    for (;;) {
        size_t nl = rest.find('\n');
        // Without a further line end nl is npos and substr takes all that is left, so an
        // unterminated last line is tested too.
        if (ini_line_sets_update_check(rest.substr(0, nl))) return 1;
        if (nl == std::string_view::npos) return 0;
        rest.remove_prefix(nl + 1);
    }
}
