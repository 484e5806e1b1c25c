// The next step for a disc argument that is not an image we read: an
// archive of another kind, one track of an image (the sheets beside it), an
// image form that cannot hold a GD-ROM (.cdi, .nrg), a folder (the images in
// it). And the texts for files that security software blocked or removed,
// and for writes that Controlled folder access refused.
#include <algorithm>
#include <string_view>
#include <vector>

#include "directions.h"
#include "fs.h"
#include "text.h"

namespace {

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

}  // namespace

std::string disc_directions(const std::string& path) {
    const std::string name = path_base(path);
    if (path_is_dir(path)) {
        std::vector<std::string> found = images_in(path, {".gdi", ".cue", ".chd"});
        if (found.empty()) return "It is a folder, and it holds no .gdi, .cue or .chd file: choose your disc image.";
        return "It is a folder: choose the .gdi, .cue or .chd file in it (" + name_list(found) + ").";
    }
    // The .zip and .7z archives that hold one image are read as that image;
    // other archives are the player's to unpack.
    if (has_ext(name, {".zip", ".7z", ".rar"}))
        return "It is an archive: extract it, then choose the .gdi, .cue or .chd file inside.";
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

namespace {

// What security software did, one row per code: the file's name, then its
// folder.
struct blocked_row {
    long code;
    const char* what;
};
constexpr blocked_row kBlocked[] = {
    {kVirusInfected, "Windows Security (or another antivirus program) blocked %s in %s as a threat."},
    {kVirusDeleted, "Windows Security (or another antivirus program) removed %s from %s as a threat."},
    {kGoneAfterLink,
     "%s was built in %s and was gone right after: Windows Security (or another antivirus program) most likely "
     "removed it."},
};
// The next step, the same for every row: the folder.
constexpr const char kBlockedStep[] =
    " Restore it from the protection history (Windows Security > Virus & threat protection > Protection history) "
    "or allow the folder %s (Virus & threat protection settings > Exclusions), then try again.";

constexpr const char kControlledFolderAccess[] =
    "Controlled folder access of Windows Security is a likely cause: it keeps programs it does not know from "
    "writing into Documents, Desktop and Pictures. Allow GRIMHOLLOW.exe and grimhollow-setup.exe (Virus & threat "
    "protection > Ransomware protection > Allow an app through Controlled folder access), or choose a folder "
    "outside those.";

}  // namespace

std::string blocked_text(const std::string& path, long code) {
    const std::string name = path_base(path), folder = path_dir(path);
    for (const blocked_row& r : kBlocked)
        if (r.code == code) return xprintf(r.what, name.c_str(), folder.c_str()) + xprintf(kBlockedStep, folder.c_str());
    return {};
}

std::string protected_write_hint(const std::string& path, long code, const std::vector<std::string>& folders) {
    if (code != kAccessDenied) return {};
    for (const std::string& f : folders)
        if (path_within(path, f)) return kControlledFolderAccess;
    return {};
}

std::string protected_write_hint(const std::string& path, long code) {
    if (code != kAccessDenied) return {};
    return protected_write_hint(path_abs(path), code, protected_folders());
}
