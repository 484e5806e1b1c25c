// Checks an install makes before it copies anything: the path texts the
// player typed, pasted or passed (quotes taken away, made absolute), the disc
// image named (there, a file, of a kind the setup reads, with directions for
// the files players pick by mistake), the free space on the install and
// build-cache drives, and folders that a cloud client keeps in sync.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "archive_image.h"
#include "directions.h"
#include "fs.h"
#include "installer.h"
#include "json.h"
#include "space.h"
#include "text.h"

namespace {

std::string lower_ext(const std::string& path) {
    std::string base = path_base(path);
    size_t dot = base.rfind('.');
    if (dot == std::string::npos) return "";
    std::string ext = base.substr(dot);
    for (char& c : ext) c = ascii_lower(c);
    return ext;
}

bool starts_with_chd_signature(const std::string& path) {
    unique_file f(ufopen(path, "rb"));
    char head[8] = {};
    return f && fread(head, 1, sizeof head, f.get()) == sizeof head && memcmp(head, "MComprHD", 8) == 0;
}

// A disc argument the setup reads: a sheet, a CHD (by name or signature), the
// installed pack, or an archive that the setup unpacks and checks itself.
bool readable_kind(const std::string& path) {
    const std::string ext = lower_ext(path);
    for (const char* e : {".gdi", ".cue", ".chd", ".ghd"})
        if (ext == e) return true;
    return discarc_is_archive(path) || starts_with_chd_signature(path);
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

// What the job of S writes: the release copy (a new install or an update),
// the pack unless the image stays in place or it is there, and in the build
// cache the compiler unless it is unpacked there or given as a folder, and a
// disc image extracted from an archive.
space_inputs job_inputs() {
    space_inputs in;
    if (S.install_state != JOB_IN_PLACE) in.release_bytes = release_bytes(S.package_dir);
    const std::string pack = path_join(path_join(path_join(S.target_dir, "game"), "data"), "duskmire.ghd");
    if (!S.disc_in_place && !path_exists(pack)) in.pack_bytes = pack_bytes(S.package_dir);
    const std::string id = toolchain_id_at(S.package_dir);
    const std::string tools = path_join(S.cache_dir, "toolchain");
    const bool given_folder = !S.toolchain.empty() && path_is_dir(S.toolchain);
    in.compiler_cached = given_folder || path_exists(path_join(path_join(tools, id), ".grimhollow-toolchain"));
    in.archive_cached = (!S.toolchain.empty() && path_exists(S.toolchain)) || path_exists(path_join(tools, id + ".zip"));
    // A disc image in an archive is extracted into the build cache while the
    // pack is made from it: at least the pack's bytes, and the archive's own.
    if (discarc_is_archive(S.disc))
        in.extract_bytes = std::max(pack_bytes(S.package_dir), std::max<int64_t>(file_size_u(S.disc), 0));
    return in;
}

}  // namespace

std::string inst_path_arg(std::string_view text) {
    std::string s = path_unquote(text);
    return s.empty() ? s : path_abs(s);
}

std::string inst_disc_problem(const std::string& disc) {
    if (!path_exists(disc)) return xprintf("The disc image %s does not exist.", disc.c_str());
    if (!path_is_dir(disc) && readable_kind(disc)) return "";
    std::string text = xprintf("%s: not a .gdi, .cue or .chd disc image.", disc.c_str());
    if (const std::string next = disc_directions(disc); !next.empty()) text += " " + next;
    return text;
}

std::string inst_space_problem() {
    const space_inputs in = job_inputs();
    const space_check c = space_check_for(S.target_dir, S.cache_dir, space_needed(in));
    if (c.fits) return "";
    if (in.pack_bytes > 0 && !discarc_is_archive(S.disc))
        return c.text + " Or keep using the disc image where it is (the game data then stays on the disc image).";
    return c.text;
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
