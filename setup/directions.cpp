// The next step for a disc argument that is not an image the setup reads:
// the files players pick by mistake from the sets and archives they hold.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "setup.h"
#include "zipread.h"

namespace {

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && ascii_ieq(s.substr(s.size() - suffix.size()), suffix);
}

bool has_ext(std::string_view name, std::initializer_list<std::string_view> exts) {
    for (std::string_view e : exts)
        if (ends_with_ci(name, e)) return true;
    return false;
}

// Up to four names, then how many more: "a.gdi", "a.gdi, b.cue and 3 more".
std::string name_list(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    constexpr size_t kShown = 4;
    std::string out;
    for (size_t i = 0; i < names.size() && i < kShown; i++) out += (i ? ", " : "") + names[i];
    if (names.size() > kShown) out += xprintf(" and %d more", int(names.size() - kShown));
    return out;
}

// The sheets and CHD files in a folder (not its subfolders).
std::vector<std::string> images_in(const std::string& dir, std::initializer_list<std::string_view> exts) {
    std::vector<dir_entry> entries;
    std::vector<std::string> names;
    if (list_dir(dir.empty() ? "." : dir, entries) != 0) return names;
    for (const dir_entry& e : entries)
        if (!e.is_dir && has_ext(e.name, exts)) names.push_back(e.name);
    return names;
}

// The .gdi, .cue and .chd entries of a ZIP archive, with their folders in
// it; nullopt when it cannot be read as one.
std::optional<std::vector<std::string>> images_in_zip(const std::string& path) {
    unique_file f(ufopen(path, "rb"));
    if (!f) return std::nullopt;
    unzFile zip = zip_open_stream(path.c_str(), f.get());
    if (!zip) return std::nullopt;
    std::vector<std::string> names;
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) break;
        std::string name(info.size_filename, '\0');
        if (unzGetCurrentFileInfo64(zip, &info, name.data(), uLong(name.size()), nullptr, 0, nullptr, 0) != UNZ_OK)
            break;
        name.resize(strnlen(name.c_str(), name.size()));
        if (has_ext(name, {".gdi", ".cue", ".chd"})) names.push_back(one_line(name));
    }
    unzClose(zip);
    return names;
}

}  // namespace

std::string disc_directions(const std::string& path) {
    const std::string name = path_base(path);
    if (path_is_dir(path)) {
        std::vector<std::string> found = images_in(path, {".gdi", ".cue", ".chd"});
        if (found.empty()) return "It is a folder, and it holds no .gdi, .cue or .chd file: choose your disc image.";
        return "It is a folder: choose the .gdi, .cue or .chd file in it (" + name_list(found) + ").";
    }
    if (has_ext(name, {".zip", ".7z", ".rar"})) {
        std::string text = "It is an archive: extract it, then choose the .gdi, .cue or .chd file inside.";
        if (ends_with_ci(name, ".zip")) {
            if (auto inside = images_in_zip(path)) {
                if (inside->empty())
                    text += " It holds no .gdi, .cue or .chd file.";
                else
                    text += " It holds " + name_list(*inside) + ".";
            }
        }
        return text;
    }
    if (has_ext(name, {".bin", ".raw", ".iso"})) {
        std::string text = "It is one track of an image: choose the .gdi or .cue file beside it";
        std::vector<std::string> sheets = images_in(path_dir(path), {".gdi", ".cue"});
        return text + (sheets.empty() ? std::string(".") : " (" + name_list(sheets) + ").");
    }
    if (has_ext(name, {".cdi", ".nrg"})) {
        return "A ." + std::string(ends_with_ci(name, ".cdi") ? "cdi" : "nrg") +
               " image does not hold the whole GD-ROM: read your disc again as GDI, CUE or CHD.";
    }
    return {};
}
