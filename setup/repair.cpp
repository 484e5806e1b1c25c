// Repair of the installed game data alone: the disc is checked again where
// needed, the pack written anew, the installed game boot-checked once more
// and the record rewritten. Nothing is compiled; duskmire.exe is untouched.
#include "discimg.h"
#include "setup.h"

void repair_data(discimg* img, const PreviousBuild& prev, const char* disc_path, int using_pack,
                 const char* fingerprint, const char* manifest_hash, const char* exe_path, const char* boot_path,
                 const char* pack_path, const char* reason) {
    if (using_pack)
        fail_disc("The installed game data cannot be used (%s), and the disc image is not available to repair it. "
                  "Choose your disc image (the .gdi, .cue or .chd) and run setup again.",
                  reason);
    say("Game data: the installed copy cannot be used (%s); repairing it from your disc image (the game itself is "
        "unchanged: nothing is rebuilt)",
        reason);
    progress(0.01, "Reading the disc image");
    identify(img);

    double t = now_s();
    if (prev.disc_fingerprint && *prev.disc_fingerprint == fingerprint && prev.manifest &&
        *prev.manifest == manifest_hash) {
        progress(0.25, "Disc already checked");
    } else {
        verify_files(img, 1, 0);
        progress(0.25, "Disc checked: every file matches the original");
    }
    logf_("verify step: %.1f s", now_s() - t);

    const std::string kind = discimg_kind(img);
    delete_u(pack_path);
    char pack_sha[65] = {};
    int64_t pack_size = 0;
    const int installed = install_data(img, pack_path, 0, nullptr, pack_sha, &pack_size);
    close_disc_image(img);
    const std::string data_path = installed ? pack_path : disc_path;

    const std::string dir = path_join(path_join(G.out_dir, "logs"), "bootcheck");
    char hashes[4096] = {};
    t = now_s();
    boot_check(exe_path, boot_path, data_path.c_str(), dir.c_str(), hashes, sizeof hashes);
    logf_("boot step: %.1f s", now_s() - t);
    rm_rf(dir);

    const std::string image_txt = path_join(path_join(G.out_dir, "data"), "disc_image.txt");
    const std::string line = installed ? std::string("duskmire.ghd\n") : std::string(disc_path) + "\n";
    if (write_atomic(image_txt, line) != 0) fail("cannot write %s: %s", image_txt.c_str(), write_reason(image_txt).c_str());

    G.toolchain_id = prev.toolchain.value_or("");
    write_build(prev.exe_sha256 ? prev.exe_sha256->c_str() : "", disc_path, fingerprint, manifest_hash,
                prev.boot_sha256 ? prev.boot_sha256->c_str() : "", hashes, kind.c_str(), installed ? pack_sha : nullptr,
                pack_size);

    if (installed) {
        progress(1, "Done: the game data is repaired");
    } else {
        progress(1, "Done: the game reads your disc image where it is");
        say("Game data: not installed (see above); the game reads your disc image where it is: %s (keep it there)",
            disc_path);
    }
    logf_("total %.1f s", now_s() - G.start_time);
    if (G.cache_choice == 1) finish_cache();
    close_log();
    exit(0);
}
