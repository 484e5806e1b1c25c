// A disc image given as a ZIP or 7z archive: the image inside is extracted
// into a folder of the build cache's work folder for this run, the run goes
// on with the extracted image, and the folder goes when the run ends,
// whatever the result. A run that was killed leaves it to the next run (or
// to the cache clearing, which knows the folder by name).
#include <cstdlib>

#include "archive_image.h"
#include "cache.h"
#include "discimg.h"
#include "setup.h"

namespace {

std::string g_folder;          // this run's extraction folder while it exists
setup_disc* g_disc = nullptr;  // its image is closed before the folder goes

void remove_extracted() {
    if (g_folder.empty()) return;
    if (g_disc && g_disc->image) {
        discimg_close(g_disc->image);
        g_disc->image = nullptr;
    }
    rm_rf(g_folder);
    g_folder.clear();
}

void log_line(const char* line) { logf_("%s", line); }

struct extract_meter {
    double last = 0;
};

int extract_progress(void* ctx, uint64_t done, uint64_t total) {
    auto* m = static_cast<extract_meter*>(ctx);
    const double t = now_s();
    if (t - m->last > 0.5) {
        m->last = t;
        const double frac = total ? double(done) / double(total) : 1.0;
        progress(0.01, "Extracting your disc image (%d%%)", int(frac * 100));
    }
    return 0;
}

}  // namespace

void close_disc_image(discimg* img) {
    if (g_disc && g_disc->image == img) g_disc->image = nullptr;
    discimg_close(img);
}

std::string disc_extract_folder() { return path_join(path_join(G.cache_dir, "work"), "disc"); }

std::string extract_disc(setup_disc& d) {
    const std::string work = path_join(G.cache_dir, "work");
    const std::string folder = disc_extract_folder();
    // What a killed run left; only in a work folder that setup made.
    if (path_exists(folder) && path_exists(path_join(work, ".grimhollow-work"))) rm_rf(folder);
    if (!discarc_is_archive(d.disc_path) || !path_exists(d.disc_path) || path_is_dir(d.disc_path))
        return d.disc_path;

    if (G.data_choice == 2)
        fail_disc("%s", discarc_in_place_refusal(d.disc_path).c_str());
    G.data_choice = 1;  // the game cannot read an archive: its data is installed
    G.disc_archive = 1;
    if (cc_work_prepare(G.cache_dir.c_str()) != 0) fail("cannot create %s", work.c_str());
    // A folder of that name in a work folder that setup did not make is not
    // ours to fill, nor to remove afterwards.
    if (path_exists(folder))
        fail("cannot extract the disc image into %s: it is there already and setup did not make it. Move it away, "
             "or choose another cache folder.",
             folder.c_str());

    char err[2048] = "";
    std::vector<discarc_entry> entries;
    discarc_image image;
    if (discarc_list(d.disc_path.c_str(), entries, err, sizeof err) != 0 ||
        discarc_find_image(d.disc_path.c_str(), entries, image, err, sizeof err) != 0)
        fail_disc("%s", err);

    // The extracted image and the pack made from it exist at once: on one
    // drive, both must fit (the pack holds no more than the image's bytes,
    // and the game keeps room free beside it).
    const int64_t free_bytes = disk_free_u(work);
    const bool pack_too = !path_exists(d.pack_path) && disk_same_u(work, G.out_dir);
    const int64_t pack = pack_too ? image.bytes_at_most + kPackMargin : 0;
    const int64_t need = image.bytes_at_most + pack;
    logf_("disc archive: %s in %s, at most %lld bytes to extract (and %lld for the pack on that drive), %lld free",
          entries[image.image_entry].name.c_str(), d.disc_path.c_str(), (long long)image.bytes_at_most,
          (long long)pack, (long long)free_bytes);
    if (free_bytes >= 0 && free_bytes < need) {
        if (pack_too)
            fail("Extracting the disc image and installing the game data from it need %s (the image %s and the game "
                 "data %s) and %s is free on the drive of %s. Free some space there, or extract the archive "
                 "yourself and choose the .gdi, .cue or .chd file inside.",
                 size_text(need).c_str(), size_text(image.bytes_at_most).c_str(), size_text(pack).c_str(),
                 size_text(free_bytes).c_str(), work.c_str());
        fail("Extracting the disc image needs %s and %s is free on the drive of %s. Free some space there, or "
             "extract the archive yourself and choose the .gdi, .cue or .chd file inside.",
             size_text(image.bytes_at_most).c_str(), size_text(free_bytes).c_str(), work.c_str());
    }

    static bool registered = false;
    if (!registered) {
        registered = true;
        atexit(remove_extracted);
    }
    g_folder = folder;
    g_disc = &d;
    progress(0.01, "Extracting your disc image (0%%)");
    extract_meter meter;
    meter.last = now_s();
    std::string image_path;
    const double t = now_s();
    // A 7z made on several cores is decoded by as many threads as the
    // compiler gets processes.
    discarc_workers workers;
    workers.jobs = G.jobs;
    workers.log = log_line;
    const int rc = discarc_extract(d.disc_path.c_str(), entries, image, folder.c_str(), extract_progress, &meter,
                                   image_path, err, sizeof err, &workers);
    if (rc == -1) fail_disc("%s", err);
    if (rc != 0) fail("%s", err);
    progress(0.01, "Extracting your disc image (100%%)");
    logf_("disc archive: extracted %s in %.1f s", image_path.c_str(), now_s() - t);
    return image_path;
}
