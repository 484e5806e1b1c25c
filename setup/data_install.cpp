// Installing the game data pack: reuse a pack that still verifies, else write
// a new one beside it (".part"), read it back, and only then move it into
// place; any trouble writing falls back to reading the image in place.
#include <cstring>

#include "cache.h"
#include "discfs.h"
#include "discimg.h"
#include "pack.h"
#include "setup.h"


namespace {

// What happens when the pack is not installed: the game reads the image
// where it is, but not one inside an archive, for which the run then fails.
const char* in_place_instead() {
    return G.disc_archive ? "A disc image inside an archive cannot be read where it is, so setup stops here."
                          : "The game reads your disc image where it is instead (keep it there).";
}

}  // namespace

int data_progress(void* ctx, uint64_t done, uint64_t total) {
    auto* st = static_cast<data_progress_state*>(ctx);
    double t = now_s();
    if (t - st->last > 0.5) {
        st->last = t;
        double frac = double(done) / double(total ? total : 1);
        progress(0.25, "%s (%d%%)", st->message, int(frac * 100));
    }
    return 0;
}

namespace {

// The SHA-256 that a run noted beside the pack it put in place; empty when
// there is no such note.
std::string written_note(const std::string& note) {
    std::string text = read_all(note).value_or("");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.size() != 64 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return {};
    return text;
}

// 1 when the pack's files are those of the release's manifest, path and size
// for each (a pack left by another release may hold other files).
int pack_has_manifest_files(const std::string& pack) {
    char err[1200];
    discimg_ptr img(discimg_open(pack.c_str(), err, sizeof err));
    std::vector<disc_file> files;
    if (!img || disc_list_files(img.get(), &files, err, sizeof err) != 0) return 0;
    const json_node* list = json_get(G.manifest.get(), "files");
    if (!list || list->type != JSON_ARRAY || size_t(list->count()) != files.size()) return 0;
    for (const json_node& e : list->children) {
        const char* path = json_str(&e, "path");
        const double size = json_num(&e, "size", -1);
        bool found = false;
        for (const disc_file& f : files)
            if (path && ascii_ieq(f.path, path) && double(f.size) == size) found = true;
        if (!found) return 0;
    }
    return 1;
}

// Removes the pack and the note that vouches for it.
void delete_pack(const std::string& pack) {
    delete_u(pack);
    delete_u(pack_note_path(pack));
}

}  // namespace

std::string pack_note_path(const std::string& pack) { return pack + ".sha256"; }

int install_data(discimg* img, const char* pack_path, int using_pack, const char* recorded, char sha_out[65],
                 int64_t* size_out) {
    const std::string pack = pack_path;
    const std::string part = pack + ".part";
    const std::string note = pack_note_path(pack);
    mkdir_p(path_dir(pack));
    // A .part left behind is a run that stopped while writing it.
    const bool part_left = path_exists(part);
    delete_u(part);
    const double t0 = now_s();
    bool have_recorded = recorded && recorded[0];
    // A pack that a stopped run of this install put in place (its build never
    // recorded it) is vouched for by the note written before the move.
    std::string noted;
    bool from_stopped_run = false;
    if (path_exists(pack) && !have_recorded && !using_pack) {
        noted = written_note(note);
        if (!noted.empty()) {
            recorded = noted.c_str();
            have_recorded = from_stopped_run = true;
            say("Game data: %s was written by an earlier run that stopped before the end; checking it", pack.c_str());
        }
    }

    auto finish = [&](int installed) {
        // Nothing is left to read where it is: the extracted image goes at the end of the run.
        if (!installed && G.disc_archive)
            fail("the game data is needed for a disc image in an archive, and it could not be installed (see "
                 "above). Free some space there, or extract the archive and choose the .gdi, .cue or .chd file "
                 "inside.");
        if (installed) *size_out = file_size_u(pack);
        logf_("game data step: %.1f s (%s)", now_s() - t0, installed ? "installed" : "in place");
        return installed;
    };

    if (path_exists(pack) && !have_recorded && !using_pack) {
        say("Game data: %s was not written by this install (no recorded SHA-256); writing it again from your disc "
            "image",
            pack.c_str());
        delete_pack(pack);
    }

    if (using_pack && path_exists(pack) && G.update_pack_sha[0]) {
        memcpy(sha_out, G.update_pack_sha, 65);
        say("Game data: the installed copy verifies; reusing it");
        return finish(1);
    }

    char err[1400];
    if (path_exists(pack)) {
        progress(0.25, "Checking the installed game data");
        data_progress_state st{"Checking the installed game data"};
        char sha[65] = {};
        int rc = discdata_verify(pack.c_str(), data_progress, &st, sha, err, sizeof err);
        bool same = using_pack || (have_recorded && ascii_ieq(sha, recorded));
        const bool ours = rc == 0 && same && is_our_disc(pack.c_str());
        const bool this_release = ours && pack_has_manifest_files(pack);
        if (this_release) {
            memcpy(sha_out, sha, 65);
            say("Game data: the installed copy verifies (%.1f s); reusing it", now_s() - t0);
            return finish(1);
        }
        const char* reason = rc != 0 ? err : ours ? "its files are not those of this release" : "a different disc";
        if (G.update)
            fail_disc("The installed game data cannot be used (%s). This version stays installed: start "
                      "GRIMHOLLOW.exe and choose your disc image to repair it, then update again.",
                      reason);
        if (using_pack && rc != 0)
            fail_disc("The installed game data is damaged (%s), and the disc image is not available to repair it. "
                      "Choose your disc image (the .gdi, .cue or .chd) and run setup again.",
                      err);
        if (ours)
            say("Game data: %s holds the files of another release, not those this release lists; writing it "
                "again from your disc image",
                pack.c_str());
        else if (from_stopped_run)
            say("Game data: %s is incomplete: an earlier run stopped while writing it (%s); writing it again from "
                "your disc image",
                pack.c_str(), reason);
        else
            say("Game data: the installed copy cannot be used (%s); writing it again", reason);
        delete_pack(pack);
    }

    const int64_t needed = int64_t(discdata_size_for(img));
    const int64_t free_bytes = disk_free_u(path_dir(pack));
    logf_("game data: %lld bytes needed, %lld free", (long long)needed, (long long)free_bytes);
    if (free_bytes >= 0 && free_bytes < needed + kPackMargin) {
        say("note: the game data was not installed: it needs %s on that drive (%s of game data and %s kept free for "
            "the game) and %s is free. %s",
            size_text(needed + kPackMargin).c_str(), size_text(needed).c_str(), size_text(kPackMargin).c_str(),
            size_text(free_bytes).c_str(), in_place_instead());
        return finish(0);
    }
    if (part_left)
        say("Game data: %s is incomplete: an earlier run stopped while writing it; writing it again from your disc "
            "image",
            part.c_str());

    progress(0.25, "%s (%s)", "Installing the game data", size_text(needed).c_str());
    data_progress_state wst{"Installing the game data"};
    char written_sha[65] = {};
    if (discdata_write(img, part.c_str(), data_progress, &wst, written_sha, err, sizeof err) != 0) {
        delete_u(part);
        say("note: the game data could not be written (%s). %s", err, in_place_instead());
        return finish(0);
    }
    data_progress_state vst{"Checking the game data"};
    char read_sha[65] = {};
    int vrc = discdata_verify(part.c_str(), data_progress, &vst, read_sha, err, sizeof err);
    if (vrc != 0 || !ascii_ieq(read_sha, written_sha)) {
        if (vrc == 0) copy_cut(err, sizeof err, "its SHA-256 differs from the one written");
        delete_u(part);
        say("note: the game data did not verify after writing (%s). The game reads your disc image where it is "
            "instead.",
            err);
        return finish(0);
    }
    // The note goes first: a run stopped after the move finds a pack that
    // this install wrote, and checks it instead of writing it again.
    if (write_atomic(note, std::string(written_sha) + "\n") != 0) logf_("game data: cannot write %s", note.c_str());
    if (move_replace(part, pack, 20) != 0) {
        delete_u(part);
        delete_u(note);
        say("note: the game data could not be put in place (%s). The game reads your disc image where it is "
            "instead.",
            pack.c_str());
        return finish(0);
    }
    memcpy(sha_out, written_sha, 65);
    say("Game data: installed (%s, SHA-256 %.16s...) in %.1f s", size_text(file_size_u(pack)).c_str(), written_sha,
        now_s() - t0);
    return finish(1);
}
