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

namespace {

// What the decision and the build's stages share: the fingerprint of the image,
// the hash of the manifest's file list, and the installed files they compare.
struct build_plan {
    char fingerprint[65] = {};
    std::string mhash;
    std::string out_exe;
    std::string out_boot;
    const char* mode = "lto";
};

// The recorded build still describes the installed game: same release, same
// mode, and the installed program is the recorded one. boot_same tells whether
// the installed boot program is the recorded one too.
struct previous_state {
    bool match = false;
    bool boot_same = false;
};

build_plan make_plan(setup_disc& disc) {
    build_plan p;
    disc_fingerprint(disc.image, disc.disc_path.c_str(), p.fingerprint);
    p.mhash = manifest_hash();
    p.out_exe = path_join(G.out_dir, "duskmire.exe");
    p.out_boot = path_join(path_join(path_join(G.out_dir, "data"), "files"), "1ST_READ.BIN");
    p.mode = G.fast ? "fast" : "lto";
    return p;
}

previous_state compare_with_previous(const PreviousBuild& prev, const build_plan& p) {
    previous_state s;
    s.match = eq(prev.version, G.version) && eq(prev.mode, p.mode) && prev.exe_sha256 && prev.boot_sha256;
    if (!s.match) return s;
    const auto exe_now = file_sha(p.out_exe);
    const auto boot_now = file_sha(p.out_boot);
    s.match = exe_now && *exe_now == *prev.exe_sha256 && boot_now;
    s.boot_same = s.match && *boot_now == *prev.boot_sha256;
    return s;
}

// The game is built and reads the installed pack: "Already built" when the pack
// verifies as recorded, otherwise a repair of the game data (neither returns).
[[noreturn]] void keep_or_repair_pack(const PreviousBuild& prev, setup_disc& disc, const build_plan& p) {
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
    repair_data(disc.image, prev, disc.disc_path.c_str(), disc.using_pack, p.fingerprint, p.mhash.c_str(),
                p.out_exe.c_str(), p.out_boot.c_str(), disc.pack_path.c_str(), reason.c_str());
}

// Ends the run when nothing needs doing; returns when a full build follows.
void decide(const PreviousBuild& prev, setup_disc& disc, const build_plan& p) {
    const previous_state s = compare_with_previous(prev, p);
    if (!s.match || !s.boot_same) return;
    if (disc.installed_before && G.data_choice != 2) keep_or_repair_pack(prev, disc, p);
    if (!disc.installed_before && G.data_choice != 1 && eq(prev.disc, disc.disc_path) &&
        eq(prev.disc_fingerprint, p.fingerprint))
        already_built();
}

// Whether the game will read the image where it is (1) or an installed pack (0).
int choose_in_place(const PreviousBuild& prev, const setup_disc& disc) {
    if (disc.using_pack) return 0;
    if (G.data_choice) return G.data_choice == 2;
    if (interactive()) {
        std::string q = xprintf("Install the game data (%s, recommended)? The game then no longer needs your disc "
                                "image. (n: keep using the disc image where it is)",
                                size_text(int64_t(discdata_size_for(disc.image))).c_str());
        return !ask_yes_no(q.c_str(), 1);
    }
    return !disc.installed_before && prev.game_data.has_value();
}

// An update that reads the installed pack checks it against its record first:
// an unusable pack stops the update with the installed version kept.
void check_pack_for_update(const setup_disc& disc, const PreviousBuild& prev) {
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
}

// The SHA-256 that the manifest gives the boot program and the sound driver.
struct program_hashes {
    const char* boot = nullptr;
    const char* driver = nullptr;
};

program_hashes expected_program_hashes() {
    program_hashes w;
    if (const json_node* files = json_get(G.manifest.get(), "files"); files && files->type == JSON_ARRAY)
        for (const json_node& e : files->children) {
            const char* p = json_str(&e, "path");
            if (!p) continue;
            if (ascii_ieq(p, "1ST_READ.BIN")) w.boot = json_str(&e, "sha256");
            if (ascii_ieq(p, "KESTRA/MANATEE.DRV")) w.driver = json_str(&e, "sha256");
        }
    if (!w.boot || !w.driver) fail("expected.json does not list 1ST_READ.BIN and KESTRA/MANATEE.DRV");
    return w;
}

// The disc check, skipped when the image was verified before and the work
// folder's copies of the two programs are still the expected ones.
void verify_step(setup_disc& disc, bool already_verified, const std::string& boot_copy,
                 const std::string& driver_copy) {
    const program_hashes want = expected_program_hashes();
    const double t = now_s();
    auto copy_ok = [](const std::string& path, const char* sha) {
        auto h = file_sha(path);
        return h && ascii_ieq(*h, sha);
    };
    if (already_verified && copy_ok(boot_copy, want.boot) && copy_ok(driver_copy, want.driver)) {
        progress(0.25, "Disc already checked");
    } else {
        verify_files(disc.image, already_verified ? 0 : 1, 1);
        progress(0.25, "Disc checked: every file matches the original");
    }
    logf_("verify step: %.1f s", now_s() - t);
}

// The compiler, the translation and the compile, each timed in the log.
void make_program(const char* boot_hash, const char* driver_hash, const std::string& work_exe) {
    progress(0.26, "Preparing the compiler");
    double t = now_s();
    setup_toolchain();
    logf_("toolchain step: %.1f s (%s)", now_s() - t, G.toolchain_dir.c_str());

    t = now_s();
    translate(boot_hash, driver_hash);
    logf_("translate step: %.1f s", now_s() - t);

    t = now_s();
    compile_and_link(work_exe.c_str());
    logf_("compile+link step: %.1f s", now_s() - t);
}

// How the built program compares with the official build of this release.
void report_official_hash(const std::string& exe_hash, const std::string& key, const char* official) {
    if (!official)
        say("No official SHA-256 for %s in this release: your build's SHA-256 is %s", key.c_str(), exe_hash.c_str());
    else if (ascii_ieq(exe_hash, official))
        say("Your build matches the official build exactly (SHA-256 %s)", exe_hash.c_str());
    else
        say("warning: your build differs from the official build (SHA-256 %s, official %s). The boot check passed, "
            "so the game plays the same; please report this with logs\\setup.log",
            exe_hash.c_str(), official);
}

// Puts the checked program, the boot program, the data choice and the default
// settings in the game folder.
void install_game(const build_plan& p, const std::string& work_exe, const std::string& boot_copy, int in_place,
                  const std::string& disc_path) {
    progress(0.97, "Installing");
    const std::string data_dir = path_join(G.out_dir, "data");
    mkdir_p(path_join(data_dir, "files"));
    mkdir_p(path_join(G.out_dir, "saves"));
    if (!install_file(boot_copy, p.out_boot))
        fail("cannot write %s: %s", p.out_boot.c_str(), write_reason(p.out_boot).c_str());
    if (!install_file(work_exe, p.out_exe)) fail("cannot replace %s: %s", p.out_exe.c_str(), replace_advice().c_str());
    const std::string image_txt = path_join(data_dir, "disc_image.txt");
    const std::string image_line = in_place ? disc_path + "\n" : std::string("duskmire.ghd\n");
    if (write_atomic(image_txt, image_line) != 0)
        fail("cannot write %s: %s", image_txt.c_str(), write_reason(image_txt).c_str());
    const std::string ini = path_join(G.out_dir, "duskmire.ini");
    const std::string default_ini = path_join(path_join(G.setup_dir, "defaults"), "duskmire.ini");
    if (!path_exists(ini) && path_exists(default_ini)) copy_file_durable(default_ini, ini);
}

// The closing lines: where the game reads its data from.
void report_game_data(const setup_disc& disc, int in_place, int64_t pack_size) {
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
}

}  // namespace

void decide_and_build(const PreviousBuild& prev, setup_disc& disc) {
    const build_plan p = make_plan(disc);
    decide(prev, disc, p);

    // Full build.
    G.work_dir = path_join(G.cache_dir, "work");
    if (cc_work_prepare(G.cache_dir.c_str()) != 0) fail("cannot create %s", G.work_dir.c_str());
    progress(0.01, "Reading the disc image");
    identify(disc.image);
    int in_place = choose_in_place(prev, disc);

    bool already_verified = eq(prev.disc_fingerprint, p.fingerprint) && eq(prev.manifest, p.mhash);
    if (G.update && disc.using_pack && !already_verified && eq(prev.manifest, p.mhash) &&
        nonempty(prev.game_data_sha256)) {
        check_pack_for_update(disc, prev);
        already_verified = true;
    }
    const std::string boot_copy = path_join(G.work_dir, "1ST_READ.BIN");
    const std::string driver_copy = path_join(G.work_dir, "MANATEE.DRV");
    verify_step(disc, already_verified, boot_copy, driver_copy);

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

    const std::string work_exe = path_join(G.work_dir, "duskmire.exe");
    make_program(boot_hash.c_str(), driver_hash.c_str(), work_exe);

    const std::string exe_hash = file_sha(work_exe).value_or("");
    const std::string key = G.toolchain_id + "/" + p.mode;
    const char* official = json_str(json_get(G.manifest.get(), "exe_sha256"), key.c_str());
    logf_("exe sha256 %s (official %s): %s", exe_hash.c_str(), official ? official : "none",
          !official ? "no official hash" : ascii_ieq(exe_hash, official) ? "identical" : "DIFFERENT");

    char hashes[4096] = {};
    const double t = now_s();
    boot_check(work_exe.c_str(), boot_copy.c_str(), data_path.c_str(), path_join(G.work_dir, "bootcheck").c_str(),
               hashes, sizeof hashes);
    logf_("boot step: %.1f s", now_s() - t);
    report_official_hash(exe_hash, key, official);

    install_game(p, work_exe, boot_copy, in_place, disc.disc_path);
    // build.json last: it names the files above, which are on the device by now.
    write_update_check();
    write_build(exe_hash.c_str(), disc.disc_path.c_str(), p.fingerprint, p.mhash.c_str(), boot_hash.c_str(), hashes,
                kind.c_str(), in_place ? nullptr : pack_sha, pack_size);
    report_game_data(disc, in_place, pack_size);
    logf_("total %.1f s", now_s() - G.start_time);
    finish_cache();
    end_run(0);
}
