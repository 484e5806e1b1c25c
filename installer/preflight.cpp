// Checks an install makes before it copies anything: the path texts the
// player typed, pasted or passed (quotes taken away, made absolute), the disc
// image named (there, a file, of a kind the setup reads, with directions for
// the files players pick by mistake), the free space on the install and
// build-cache drives, and folders that a cloud client keeps in sync.
#include <windows.h>

#include <minizip/unzip.h>
#include <minizip/iowin32.h>

#include <algorithm>
#include <cstring>

#include "fs.h"
#include "installer.h"
#include "json.h"
#include "text.h"

namespace {

// What the build writes besides the release copy and the game data pack,
// for the up-front space check. The real figures depend on the compiler and
// the build; these are generous round numbers so that a build that passes
// the check does not run out of space on its way.
constexpr int64_t k_game_bytes = 100'000'000;               // the built game and its boot program
constexpr int64_t k_compiler_archive_bytes = 90'000'000;    // the compiler download
constexpr int64_t k_compiler_unpacked_bytes = 400'000'000;  // the unpacked compiler
constexpr int64_t k_work_bytes = 300'000'000;               // translated sources, objects, work files

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower_ext(const std::string& path) {
    std::string base = path_base(path);
    size_t dot = base.rfind('.');
    if (dot == std::string::npos) return "";
    std::string ext = base.substr(dot);
    for (char& c : ext) c = ascii_lower(c);
    return ext;
}

bool ext_in(const std::string& ext, std::initializer_list<const char*> list) {
    for (const char* e : list)
        if (ext == e) return true;
    return false;
}

bool starts_with_chd_signature(const std::string& path) {
    unique_file f(ufopen(path, "rb"));
    char head[8] = {};
    return f && fread(head, 1, sizeof head, f.get()) == sizeof head && memcmp(head, "MComprHD", 8) == 0;
}

// Names in a folder whose extension is one of the list, sorted as listed.
std::vector<std::string> names_with_ext(const std::string& folder, std::initializer_list<const char*> exts) {
    std::vector<dir_entry> entries;
    std::vector<std::string> out;
    list_dir(folder, entries);
    for (const dir_entry& e : entries)
        if (!e.is_dir && ext_in(lower_ext(e.name), exts)) out.push_back(e.name);
    return out;
}

std::string joined(const std::vector<std::string>& names, size_t most) {
    std::string out;
    for (size_t i = 0; i < names.size() && i < most; i++) out += (i ? ", " : "") + names[i];
    if (names.size() > most) out += ", ...";
    return out;
}

// The disc image files (by extension) that a ZIP archive holds.
std::vector<std::string> images_in_zip(const std::string& path) {
    std::vector<std::string> out;
    zlib_filefunc64_def io;
    fill_win32_filefunc64W(&io);
    std::wstring wpath = u2w(path);
    unzFile zip = unzOpen2_64(wpath.c_str(), &io);
    if (!zip) return out;
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        char name[1024];
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
        if (ext_in(lower_ext(name), {".gdi", ".cue", ".chd"})) out.push_back(name);
    }
    unzClose(zip);
    return out;
}

// The next step for a file of another kind, after the first sentence.
std::string direction_for(const std::string& path) {
    const std::string ext = lower_ext(path);
    if (ext_in(ext, {".zip", ".7z", ".rar"})) {
        std::string text = " It is an archive: extract it, then choose the .gdi, .cue or .chd file inside.";
        if (ext == ".zip") {
            std::vector<std::string> inside = images_in_zip(path);
            if (!inside.empty()) text += " It holds " + joined(inside, 4) + ".";
        }
        return text;
    }
    if (ext_in(ext, {".bin", ".raw", ".iso"})) {
        std::vector<std::string> sheets = names_with_ext(path_dir(path), {".gdi", ".cue"});
        if (sheets.empty()) return " It is one track of an image: choose the .gdi or .cue file beside it.";
        return " It is one track of an image: choose the .gdi or .cue file beside it (" + joined(sheets, 4) + ").";
    }
    if (ext_in(ext, {".cdi", ".nrg"}))
        return " A .cdi or .nrg file is not a whole GD-ROM image: the disc has to be read again as GDI, CUE or CHD.";
    return "";
}

int64_t entry_size(const std::string& path) {
    return path_is_dir(path) ? inst_dir_size(path) : std::max<int64_t>(file_size_u(path), 0);
}

// Bytes of the release's top-level entries (what a new install copies).
int64_t release_bytes(const std::string& release) {
    int64_t total = 0;
    std::string names = inst_release_names(release.c_str());
    size_t start = 0;
    while (start < names.size()) {
        size_t end = names.find('\n', start);
        if (end == std::string::npos) end = names.size();
        std::string p = path_join(release, names.substr(start, end - start));
        if (end > start && path_exists(p) && !path_is_link(p)) total += entry_size(p);
        start = end + 1;
    }
    return total;
}

// The game data pack the disc gives: its files' sizes from the release manifest.
int64_t pack_bytes(const std::string& release) {
    auto text = read_all(path_join(path_join(release, "setup"), "expected.json"));
    json_doc m = text ? json_parse(text->c_str()) : nullptr;
    const json_node* files = m ? json_get(m.get(), "files") : nullptr;
    int64_t total = 0;
    if (files && files->type == JSON_ARRAY)
        for (const json_node& f : files->children) total += std::max<int64_t>(static_cast<int64_t>(json_num(&f, "size", 0)), 0);
    return total;
}

// What the build cache still needs: the compiler unless it is unpacked there
// or given as a folder, the download unless an archive is at hand, and the
// work files unless an earlier build left them.
int64_t cache_bytes(const std::string& cache, const std::string& release, const std::string& toolchain) {
    const std::string id = toolchain_id_at(release);
    const std::string tools = path_join(cache, "toolchain");
    int64_t need = 0;
    bool given_folder = !toolchain.empty() && path_is_dir(toolchain);
    if (!given_folder && !path_exists(path_join(path_join(tools, id), ".grimhollow-toolchain"))) {
        need += k_compiler_unpacked_bytes;
        bool archive = (!toolchain.empty() && path_exists(toolchain)) || path_exists(path_join(tools, id + ".zip"));
        if (!archive) need += k_compiler_archive_bytes;
    }
    if (!path_exists(path_join(path_join(cache, "work"), ".grimhollow-work"))) need += k_work_bytes;
    return need;
}

// The drive a path lies on: its drive letter, or the server and share of a
// network path (folders mounted inside a drive count as that drive).
std::string drive_of(const std::string& path) {
    std::string p = inst_path_norm(path.c_str());
    if (p.size() >= 2 && p[1] == ':') return p.substr(0, 2);
    if (p.rfind("\\\\", 0) == 0) {
        size_t server_end = p.find('\\', 2);
        size_t share_end = server_end == std::string::npos ? server_end : p.find('\\', server_end + 1);
        return p.substr(0, share_end);
    }
    return p;
}

std::string size_text(int64_t bytes) {
    char buf[64];
    cc_format_size(bytes, buf, sizeof buf);
    return buf;
}

}  // namespace

std::string inst_unquote(std::string_view text) {
    std::string_view s = trim(text);
    // A Windows path never holds a double quote: one at either end is what
    // "Copy as path" (or a shell) left around it.
    if (!s.empty() && s.front() == '"') s.remove_prefix(1);
    if (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return std::string(trim(s));
}

std::string inst_path_arg(std::string_view text) {
    std::string s = inst_unquote(text);
    return s.empty() ? s : path_abs(s);
}

std::string inst_disc_problem(const std::string& disc) {
    if (!path_exists(disc)) return xprintf("The disc image %s does not exist.", disc.c_str());
    if (path_is_dir(disc)) {
        std::vector<std::string> images = names_with_ext(disc, {".gdi", ".cue", ".chd"});
        std::string text = xprintf("%s is a folder: choose the .gdi, .cue or .chd file of your disc image", disc.c_str());
        return text + (images.empty() ? "." : " (in it: " + joined(images, 4) + ").");
    }
    const std::string ext = lower_ext(disc);
    if (ext_in(ext, {".gdi", ".cue", ".chd", ".ghd"}) || starts_with_chd_signature(disc)) return "";
    return xprintf("%s: not a .gdi, .cue or .chd disc image.", disc.c_str()) + direction_for(disc);
}

inst_space_need inst_space_needed() {
    inst_space_need n;
    // A new install copies the release into the folder, an update stages it
    // there; a build in place copies nothing.
    const std::string& install = S.target_dir;
    n.install_dir = install;
    n.cache_dir = S.cache_dir;
    if (S.install_state != JOB_IN_PLACE) n.install_bytes += release_bytes(S.package_dir);
    const std::string pack = path_join(path_join(path_join(install, "game"), "data"), "duskmire.ghd");
    if (!S.disc_in_place && !path_exists(pack)) n.install_bytes += pack_bytes(S.package_dir);
    n.install_bytes += k_game_bytes;
    n.cache_bytes = cache_bytes(S.cache_dir, S.package_dir, S.toolchain);
    n.same_drive = inst_path_eq(drive_of(install).c_str(), drive_of(S.cache_dir).c_str());
    n.install_free = disk_free_u(install);
    n.cache_free = n.same_drive ? n.install_free : disk_free_u(S.cache_dir);
    return n;
}

std::string inst_space_problem(const inst_space_need& n) {
    const char* advice = S.disc_in_place ? "Free some space there, or choose another folder."
                                         : "Free some space there, choose another folder, or keep using the disc image "
                                           "where it is (the game data then stays on the disc image).";
    if (n.same_drive) {
        int64_t need = n.install_bytes + n.cache_bytes;
        if (n.install_free < 0 || n.install_free >= need) return "";
        return xprintf("Not enough free space: the install in %s and the build cache in %s need %s on that drive, and "
                       "%s is free. %s",
                       n.install_dir.c_str(), n.cache_dir.c_str(), size_text(need).c_str(),
                       size_text(n.install_free).c_str(), advice);
    }
    std::string text;
    if (n.install_free >= 0 && n.install_free < n.install_bytes)
        text += xprintf("the install in %s needs %s and %s is free on that drive", n.install_dir.c_str(),
                        size_text(n.install_bytes).c_str(), size_text(n.install_free).c_str());
    if (n.cache_free >= 0 && n.cache_free < n.cache_bytes)
        text += xprintf("%sthe build cache in %s needs %s and %s is free on that drive", text.empty() ? "" : "; ",
                        n.cache_dir.c_str(), size_text(n.cache_bytes).c_str(), size_text(n.cache_free).c_str());
    if (text.empty()) return "";
    return "Not enough free space: " + text + ". " + advice;
}

std::string inst_sync_notice(const std::string& folder) {
    std::string lad = env_nonempty("LOCALAPPDATA").value_or("");
    for (const char* var : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) {
        std::optional<std::string> root = env_nonempty(var);
        if (!root || !inst_path_is_abs(root->c_str())) continue;
        const char* synced = inst_path_under(folder.c_str(), root->c_str())        ? "That folder"
                             : inst_path_under(S.cache_dir.c_str(), root->c_str()) ? "The build cache"
                                                                                   : nullptr;
        if (!synced) continue;
        std::string text = xprintf("%s is synced by OneDrive, which can move or lock the game's files.", synced);
        const std::string fallback = inst_default_dir(lad.empty() ? nullptr : lad.c_str());
        if (!inst_path_under(fallback.c_str(), root->c_str()))
            text += xprintf(" The default folder, %s, is not synced.", fallback.c_str());
        return text;
    }
    return "";
}

std::string inst_folder_notice(const std::string& folder) {
    std::string sync = inst_sync_notice(folder);
    return sync.empty() ? FOLDER_NOTICE_TEXT : sync;
}
