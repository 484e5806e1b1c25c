// The build decision ("Already built", a repair of the game data, or a full
// build) and the full build's stages in order. Nothing of the installed game
// is replaced before the boot check has passed.
#include <cstring>

#include "cache.h"
#include "discimg.h"
#include "pack.h"
#include "setup.h"

namespace {

bool eq(const std::optional<std::string>& a, const std::string& b) { return a && *a == b; }
bool nonempty(const std::optional<std::string>& a) { return a && !a->empty(); }

}  // namespace

std::string manifest_hash() {
    strbuf lines;
    const json_node* files = json_get(G.manifest.get(), "files");
    if (files && files->type == JSON_ARRAY)
        for (const json_node& e : files->children) {
            const char* p = json_str(&e, "path");
            const char* h = json_str(&e, "sha256");
            sb_printf(&lines, "%s|%.0f|%s\n", p ? p : "", json_num(&e, "size", -1), h ? h : "");
        }
    char out[65];
    sha256_mem(lines.c_str(), lines.len, out);
    return out;
}

namespace {

std::optional<std::string> file_sha(const std::string& path) {
    char h[65];
    if (sha256_file(path, h) != 0) return std::nullopt;
    return std::string(h);
}

[[noreturn]] void end_run(int code) {
    close_log();
    exit(code);
}

void close_image(setup_disc& disc) {
    discimg_close(disc.image);
    disc.image = nullptr;
}

// Copies src to "<dst>.new" and moves it over dst (40 retries: the running
// game may hold it). The copy reaches the device before the move, so that
// build.json, written after it, never names a file a power cut emptied.
bool install_file(const std::string& src, const std::string& dst) {
    const std::string tmp = dst + ".new";
    if (copy_file_u(src, tmp) != 0) return false;
    if (move_durable(tmp, dst, 40) != 0) {
        delete_u(tmp);
        return false;
    }
    return true;
}

[[noreturn]] void already_built() {
    progress(1, "Already built");
    write_update_check();
    if (G.cache_choice == 1) finish_cache();
    end_run(0);
}

}  // namespace

void decide_and_build(const PreviousBuild& prev, setup_disc& disc) {
    char fingerprint[65];
    disc_fingerprint(disc.image, disc.disc_path.c_str(), fingerprint);
    const std::string mhash = manifest_hash();
    const std::string out_exe = path_join(G.out_dir, "duskmire.exe");
    const std::string out_boot = path_join(path_join(path_join(G.out_dir, "data"), "files"), "1ST_READ.BIN");
    const char* mode = G.fast ? "fast" : "lto";

    // Decision.
    bool match = eq(prev.version, G.version) && eq(prev.mode, mode) && prev.exe_sha256 && prev.boot_sha256;
    std::optional<std::string> exe_now, boot_now;
    if (match) {
        exe_now = file_sha(out_exe);
        boot_now = file_sha(out_boot);
        match = exe_now && *exe_now == *prev.exe_sha256 && boot_now;
    }
    const bool boot_same = match && *boot_now == *prev.boot_sha256;

    if (match && boot_same && disc.installed_before && G.data_choice != 2) {
        std::string reason;
        if (!path_exists(disc.pack_path)) {
            reason = "it is missing";
        } else if (prev.game_data_size <= 0 || prev.game_data_size != file_size_u(disc.pack_path)) {
            reason = "it has the wrong length (an interrupted copy?)";
        } else {
            progress(0.25, "Checking the installed game data");
            data_progress_state st{"Checking the installed game data"};
            char sha[65] = {}, err[1400] = {};
            if (discdata_verify(disc.pack_path.c_str(), data_progress, &st, sha, err, sizeof err) != 0)
                reason = err;
            else if (!nonempty(prev.game_data_sha256) || ascii_ieq(*prev.game_data_sha256, sha))
                already_built();
            else
                reason = "its SHA-256 is not the one recorded";
        }
        repair_data(disc.image, prev, disc.disc_path.c_str(), disc.using_pack, fingerprint, mhash.c_str(),
                    out_exe.c_str(), out_boot.c_str(), disc.pack_path.c_str(), reason.c_str());
    }
    if (match && boot_same && !disc.installed_before && G.data_choice != 1 && eq(prev.disc, disc.disc_path) &&
        eq(prev.disc_fingerprint, fingerprint))
        already_built();

    // Full build.
    G.work_dir = path_join(G.cache_dir, "work");
    if (cc_work_prepare(G.cache_dir.c_str()) != 0) fail("cannot create %s", G.work_dir.c_str());

    progress(0.01, "Reading the disc image");
    identify(disc.image);

    int in_place;
    if (disc.using_pack) {
        in_place = 0;
    } else if (G.data_choice) {
        in_place = G.data_choice == 2;
    } else if (interactive()) {
        std::string q = xprintf("Install the game data (%s, recommended)? The game then no longer needs your disc "
                                "image. (n: keep using the disc image where it is)",
                                size_text(int64_t(discdata_size_for(disc.image))).c_str());
        in_place = !ask_yes_no(q.c_str(), 1);
    } else {
        in_place = !disc.installed_before && prev.game_data.has_value();
    }

    bool already_verified = eq(prev.disc_fingerprint, fingerprint) && eq(prev.manifest, mhash);

    if (G.update && disc.using_pack && !already_verified && eq(prev.manifest, mhash) &&
        nonempty(prev.game_data_sha256)) {
        progress(0.02, "Checking the installed game data");
        data_progress_state st{"Checking the installed game data"};
        char sha[65] = {}, err[1400] = {};
        int rc = discdata_verify(disc.pack_path.c_str(), data_progress, &st, sha, err, sizeof err);
        if (rc != 0 || !ascii_ieq(sha, *prev.game_data_sha256) || !is_our_disc(disc.pack_path.c_str()))
            fail_disc("The installed game data cannot be used (%s). This version stays installed: start "
                      "GRIMHOLLOW.exe and choose your disc image to repair it, then update again.",
                      rc != 0 && err[0] ? err : "a different SHA-256");
        memcpy(G.update_pack_sha, sha, 65);
        logf_("update: the installed game data verifies (SHA-256 as recorded)");
        already_verified = true;
    }

    const char* boot_want = nullptr;
    const char* driver_want = nullptr;
    if (const json_node* files = json_get(G.manifest.get(), "files"); files && files->type == JSON_ARRAY)
        for (const json_node& e : files->children) {
            const char* p = json_str(&e, "path");
            if (!p) continue;
            if (ascii_ieq(p, "1ST_READ.BIN")) boot_want = json_str(&e, "sha256");
            if (ascii_ieq(p, "KESTRA/MANATEE.DRV")) driver_want = json_str(&e, "sha256");
        }
    if (!boot_want || !driver_want) fail("expected.json does not list 1ST_READ.BIN and KESTRA/MANATEE.DRV");

    const std::string boot_copy = path_join(G.work_dir, "1ST_READ.BIN");
    const std::string driver_copy = path_join(G.work_dir, "MANATEE.DRV");
    double t = now_s();
    auto copy_ok = [](const std::string& p, const char* want) {
        auto h = file_sha(p);
        return h && ascii_ieq(*h, want);
    };
    if (already_verified && copy_ok(boot_copy, boot_want) && copy_ok(driver_copy, driver_want)) {
        progress(0.25, "Disc already checked");
    } else {
        verify_files(disc.image, already_verified ? 0 : 1, 1);
        progress(0.25, "Disc checked: every file matches the original");
    }
    logf_("verify step: %.1f s", now_s() - t);

    const std::string boot_hash = file_sha(boot_copy).value_or("");
    const std::string driver_hash = file_sha(driver_copy).value_or("");
    const std::string kind = discimg_kind(disc.image);
    icon_prepare(boot_copy.c_str());

    std::string data_path = disc.disc_path;
    char pack_sha[65] = {};
    int64_t pack_size = 0;
    if (!in_place) {
        const char* recorded = prev.game_data_sha256 ? prev.game_data_sha256->c_str() : nullptr;
        if (install_data(disc.image, disc.pack_path.c_str(), disc.using_pack, recorded, pack_sha, &pack_size))
            data_path = disc.pack_path;
        else
            in_place = 1;
    }
    close_image(disc);

    progress(0.26, "Preparing the compiler");
    t = now_s();
    setup_toolchain();
    logf_("toolchain step: %.1f s (%s)", now_s() - t, G.toolchain_dir.c_str());

    t = now_s();
    translate(boot_hash.c_str(), driver_hash.c_str());
    logf_("translate step: %.1f s", now_s() - t);

    const std::string work_exe = path_join(G.work_dir, "duskmire.exe");
    t = now_s();
    compile_and_link(work_exe.c_str());
    logf_("compile+link step: %.1f s", now_s() - t);

    const std::string exe_hash = file_sha(work_exe).value_or("");
    const std::string key = G.toolchain_id + "/" + mode;
    const char* official = json_str(json_get(G.manifest.get(), "exe_sha256"), key.c_str());
    logf_("exe sha256 %s (official %s): %s", exe_hash.c_str(), official ? official : "none",
          !official ? "no official hash" : ascii_ieq(exe_hash, official) ? "identical" : "DIFFERENT");

    char hashes[4096] = {};
    t = now_s();
    boot_check(work_exe.c_str(), boot_copy.c_str(), data_path.c_str(), path_join(G.work_dir, "bootcheck").c_str(),
               hashes, sizeof hashes);
    logf_("boot step: %.1f s", now_s() - t);

    if (!official)
        say("No official SHA-256 for %s in this release: your build's SHA-256 is %s", key.c_str(), exe_hash.c_str());
    else if (ascii_ieq(exe_hash, official))
        say("Your build matches the official build exactly (SHA-256 %s)", exe_hash.c_str());
    else
        say("warning: your build differs from the official build (SHA-256 %s, official %s). The boot check passed, "
            "so the game plays the same; please report this with logs\\setup.log",
            exe_hash.c_str(), official);

    // Install the result.
    progress(0.97, "Installing");
    const std::string data_dir = path_join(G.out_dir, "data");
    mkdir_p(path_join(data_dir, "files"));
    mkdir_p(path_join(G.out_dir, "saves"));
    if (!install_file(boot_copy, out_boot)) fail("cannot write %s: %s", out_boot.c_str(), fs_last_reason().c_str());
    if (!install_file(work_exe, out_exe))
        fail("cannot replace %s: %s", out_exe.c_str(), replace_advice().c_str());
    const std::string image_txt = path_join(data_dir, "disc_image.txt");
    const std::string image_line = in_place ? disc.disc_path + "\n" : std::string("duskmire.ghd\n");
    if (write_atomic(image_txt, image_line) != 0) fail("cannot write %s", image_txt.c_str());
    const std::string ini = path_join(G.out_dir, "duskmire.ini");
    const std::string default_ini = path_join(path_join(G.setup_dir, "defaults"), "duskmire.ini");
    if (!path_exists(ini) && path_exists(default_ini)) copy_file_durable(default_ini, ini);

    // build.json last: it names the files above, which are on the device by now.
    write_update_check();
    write_build(exe_hash.c_str(), disc.disc_path.c_str(), fingerprint, mhash.c_str(), boot_hash.c_str(), hashes,
                kind.c_str(), in_place ? nullptr : pack_sha, pack_size);

    if (in_place) {
        if (path_exists(disc.pack_path)) {
            if (delete_retried(disc.pack_path))
                say("Game data: removed the earlier installed copy (the game reads your disc image where it is)");
            else
                say("note: the earlier installed copy of the game data, %s, could not be removed (in use?); the game "
                    "reads your disc image where it is, and you can delete that file yourself",
                    disc.pack_path.c_str());
        }
        progress(1, "Done: GRIMHOLLOW is ready");
        say("Game data: not installed; the game reads your disc image where it is: %s (keep it there)",
            disc.disc_path.c_str());
    } else {
        progress(1, "Done: GRIMHOLLOW is ready");
        say("Game data: %s in %s; the game no longer needs your disc image (you can move or delete it)",
            size_text(pack_size).c_str(), disc.pack_path.c_str());
    }
    logf_("total %.1f s", now_s() - G.start_time);
    finish_cache();
    end_run(0);
}
