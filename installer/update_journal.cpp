// The journal of an update under way (update\backup\unfinished) and the
// checks of the backups it records: its text form, its reading, which names
// a line may carry, and whether a backup is still the file that was backed
// up. The steps that write and apply it are update_recover.cpp's.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "fs.h"
#include "installer.h"
#include "sha256.h"
#include "text.h"

namespace {

constexpr const char* k_head = "GRIMHOLLOW update under way; the next update puts the previous version back first";

bool among(const std::vector<std::string>& names, std::string_view name) {
    for (const std::string& n : names)
        if (inst_name_eq(n, name)) return true;
    return false;
}

// A relative path below update\backup that a sum line may name: "game\..."
// or "root\<name>", each component a name Windows can use.
bool backup_rel_ok(std::string_view rel) {
    size_t sep = rel.find('\\');
    if (sep == std::string_view::npos) return false;
    std::string_view top = rel.substr(0, sep);
    if (top != "game" && top != "root") return false;
    size_t i = sep + 1;
    while (i <= rel.size()) {
        size_t end = rel.find('\\', i);
        if (end == std::string_view::npos) end = rel.size();
        if (!upd_name_ok(rel.substr(i, end - i))) return false;
        i = end + 1;
    }
    return true;
}

}  // namespace

bool upd_is_sha256(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

bool upd_name_ok(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || strchr("\\/:<>\"|?*", c)) return false;
    // Windows trims trailing dots and spaces, and a device name with any
    // extension names the device: such a name never names a file here.
    if (name.back() == '.' || name.back() == ' ') return false;
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    for (const char* d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (ascii_ieq(stem, d)) return false;
    if (stem.size() == 4 && (ascii_ieq(stem.substr(0, 3), "COM") || ascii_ieq(stem.substr(0, 3), "LPT")) &&
        stem[3] >= '0' && stem[3] <= '9')
        return false;
    return true;
}

bool upd_top_name_ok(std::string_view name) {
    if (!upd_name_ok(name)) return false;
    for (const char* reserved : {"game", "update", "cache", ".grimhollow-install"})
        if (ascii_ieq(name, reserved)) return false;
    return true;
}

std::string upd_journal_text(const upd_journal& j) {
    std::string t = std::string(k_head) + "\n";
    for (const std::string& n : j.release) t += "release " + n + "\n";
    for (const std::string& n : j.present) t += "had " + n + "\n";
    for (const upd_sum& s : j.sums) t += xprintf("sum %lld %s %s\n", static_cast<long long>(s.size), s.sha.c_str(), s.rel.c_str());
    for (const upd_entry& e : j.entries) t += (e.had ? "old " : "new ") + e.name + "\n";
    return t;
}

int upd_journal_parse(std::string_view text, const std::vector<std::string>& release_if_unlisted,
                      const std::vector<std::string>& install_had, upd_journal* out,
                      std::vector<std::string>* bad_lines) {
    upd_journal j;
    std::vector<std::string_view> lines;
    for_each_line(text, [&](std::string_view line) {
        if (!line.empty() && line != k_head) lines.push_back(line);
    });
    int bad = 0;
    auto fail = [&](std::string_view line) {
        bad++;
        if (bad_lines) bad_lines->emplace_back(line);
    };
    // The release's names first: the only names the other lines may carry;
    // and the names the install had when the update began.
    for (std::string_view line : lines) {
        const bool release = line.compare(0, 8, "release ") == 0, present = line.compare(0, 4, "had ") == 0;
        if (!release && !present) continue;
        std::string_view n = line.substr(release ? 8 : 4);
        std::vector<std::string>& into = release ? j.release : j.present;
        if (!upd_top_name_ok(n))
            fail(line);
        else if (!among(into, n))
            into.emplace_back(n);
    }
    // A journal of an earlier version lists no names: the release it was
    // written for is the one staged (or, without it, the fixed names).
    const bool older = j.release.empty();
    const std::vector<std::string>& allowed = older ? release_if_unlisted : j.release;
    const std::vector<std::string>& had_before = older ? install_had : j.present;
    for (std::string_view line : lines) {
        if (line.compare(0, 8, "release ") == 0 || line.compare(0, 4, "had ") == 0) continue;
        if (line.compare(0, 4, "sum ") == 0) {
            std::string_view rest = line.substr(4);
            size_t a = rest.find(' ');
            size_t b = a == std::string_view::npos ? a : rest.find(' ', a + 1);
            if (b == std::string_view::npos) {
                fail(line);
                continue;
            }
            std::string size_text(rest.substr(0, a));
            char* end = nullptr;
            long long size = strtoll(size_text.c_str(), &end, 10);
            std::string_view sha = rest.substr(a + 1, b - a - 1), rel = rest.substr(b + 1);
            if (size_text.empty() || *end || size < 0 || !upd_is_sha256(sha) || !backup_rel_ok(rel))
                fail(line);
            else
                j.sums.push_back({std::string(rel), size, std::string(sha)});
            continue;
        }
        const bool had = line.compare(0, 4, "old ") == 0, added = line.compare(0, 4, "new ") == 0;
        std::string_view n = line.substr(had || added ? 4 : 0);
        // "new" says the install had no entry of that name: not so for the
        // program itself, nor for what the install's record names.
        if ((!had && !added) || !upd_top_name_ok(n) || !among(allowed, n) ||
            (added && (ascii_ieq(n, "GRIMHOLLOW.exe") || among(had_before, n))))
            fail(line);
        else
            j.entries.push_back({had, std::string(n)});
    }
    if (out) *out = std::move(j);
    return bad;
}

int upd_sum_file(const std::string& file, const std::string& rel, upd_sum* out) {
    if (inst_link_kind(file) != 0) return -1;
    int64_t size = file_size_u(file);
    char hex[65] = {};
    if (size < 0 || sha256_file(file, hex) != 0) return -1;
    *out = {rel, size, hex};
    return 0;
}

int upd_backup_check(const upd_journal& j, const std::string& rel, const std::string& file) {
    const upd_sum* rec = nullptr;
    for (const upd_sum& s : j.sums)
        if (inst_name_eq(s.rel, rel)) rec = &s;   // the last one counts
    if (!rec) return -1;
    upd_sum now;
    if (upd_sum_file(file, rel, &now) != 0) return 0;
    return now.size == rec->size && ascii_ieq(now.sha, rec->sha) ? 1 : 0;
}
