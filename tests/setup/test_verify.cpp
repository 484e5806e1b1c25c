// The disc check and the game data install, as runs of the real program on
// the synthetic images: every wrong image ends with its own message and exit
// code 2, a good one in any form passes, and --make-manifest reproduces the
// release manifest.
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "discimg.h"
#include "pack.h"
#include "setup.h"
#include "retry_waits.h"
#include "setup_run.h"
#include "small_disk.h"


using namespace setuptest;

namespace {

std::string img(const std::string& rel) { return grimtest::fixture("images/" + rel); }

// path -> sha256 from an image folder's listing.
std::map<std::string, std::string> listing(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::istringstream in(file_text(img(dir + "/duskmire.files.txt")));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream l(line);
        std::string path, lba, size, sha;
        l >> path >> lba >> size >> sha;
        out[path] = sha;
    }
    return out;
}

// The output holds this line (with the protocol's line end).
bool said(const std::string& out, const std::string& line) { return has_line_starting(out, line + NL); }

// Runs that check the disc in place and stop at the compiler stage.
struct env : compiler_stop_env {
    using compiler_stop_env::compiler_stop_env;
    run_result run(const std::string& image, const std::vector<std::string>& extra = {"--disc-in-place"}) const {
        return run_with(image, extra);
    }
};

// A copy of the image whose file system lists DATA/STAGE01.DAT twice, with
// both names changed to a line feed and the start of a progress line.
std::string image_with_a_line_feed_in_a_name(const std::string& dir) {
    const std::string from = img("damage-dup-entry");
    const std::string to = join(dir, "lf-name");
    EXPECT_EQ(mkdir_p(to), 0);
    for (const char* f : {"duskmire.gdi", "track01.bin", "track02.raw", "track03.bin"}) {
        std::string bytes = file_text(join(from, f));
        if (std::string(f) == "track03.bin") {
            int changed = 0;
            for (size_t at; (at = bytes.find("STAGE01.DAT;1")) != std::string::npos; changed++)
                bytes.replace(at, 11, "\nprogress 1");
            EXPECT_EQ(changed, 2);
        }
        put_file(join(to, f), bytes);
    }
    return join(to, "duskmire.gdi");
}

TEST(DiscCheck, EveryImageFormPassesAndEveryWrongImageHasItsMessage) {
    const env e("disc-check");
    const auto good = listing("gdi");
    const auto bad = listing("damage-byte");
    const std::string stage02 = "DATA/STAGE02.DAT";
    const std::string lf_name = image_with_a_line_feed_in_a_name(e.dir);
    struct row {
        std::string image;
        int code;
        std::string last;
        // The release manifest with the text `from` replaced by `to`.
        std::string from = "", to = "";
    };
    const std::string at_compiler = "error: cannot read " + e.missing_zip;
    const std::string abs_entry = "{\"path\": \"ABS.TXT\", \"size\": 45, ";
    const std::string abs_sha = "\"sha256\": \"" + good.at("ABS.TXT") + "\"";
    const std::string not_listed = "error: expected.json does not list 1ST_READ.BIN and KESTRA/MANATEE.DRV";
    const std::vector<row> rows = {
        {"gdi/duskmire.gdi", 1, at_compiler},
        {"cue/duskmire.cue", 1, at_compiler},
        {"cue-onebin/duskmire-onebin.cue", 1, at_compiler},
        {"chd/duskmire-cdlz.chd", 1, at_compiler},
        {"chd/duskmire-cdzl.chd", 1, at_compiler},
        {"chd/duskmire-cdfl.chd", 1, at_compiler},
        {"chd/duskmire-none.chd", 1, at_compiler},
        {"chd/duskmire-onebin.chd", 1, at_compiler},
        {"other-product/duskmire.gdi", 2,
         "wrong-input disc This disc is DUSKMIRE (T-51208N V1.002), not Duskmire for Dreamcast (USA, T-51207N "
         "V1.002). GRIMHOLLOW needs an image of the USA disc."},
        {"other-version/duskmire.gdi", 2,
         "wrong-input disc This is Duskmire T-51207N V1.000; GRIMHOLLOW needs the USA release T-51207N V1.002."},
        {"damage-extra-file/duskmire.gdi", 2,
         "wrong-input disc The image has 14 files, the original disc 13: the image is modified or not the original "
         "disc."},
        {"damage-byte/duskmire.gdi", 2,
         "wrong-input disc DATA/STAGE02.DAT does not match the original disc (SHA-256 " +
             bad.at(stage02).substr(0, 16) + "..., expected " + good.at(stage02).substr(0, 16) +
             "...): the image is damaged or modified. Make a new image of your disc."},
        {"chd/damage-byte.chd", 2,
         "wrong-input disc DATA/STAGE02.DAT does not match the original disc (SHA-256 " +
             bad.at(stage02).substr(0, 16) + "..., expected " + good.at(stage02).substr(0, 16) +
             "...): the image is damaged or modified. Make a new image of your disc."},
        {"damage-truncate/duskmire.gdi", 2,
         "wrong-input disc MOVIE/INTRO.SFD could not be read from the image (a read error or a truncated image)."},
        {"damage-dup-entry/duskmire.gdi", 2,
         "wrong-input disc DATA/STAGE01.DAT is listed twice in the image's file system: the image is damaged or "
         "modified. Make a new image of your disc."},
        // A name's control bytes never break the line (nor start one).
        {lf_name, 2,
         "wrong-input disc DATA/?progress 1 is listed twice in the image's file system: the image is damaged or "
         "modified. Make a new image of your disc."},
        // The image against a manifest that says otherwise.
        {"gdi/duskmire.gdi", 2,
         "wrong-input disc ABX.TXT is missing from the disc image: the image is incomplete or not the original disc.",
         "\"ABS.TXT\"", "\"ABX.TXT\""},
        {"gdi/duskmire.gdi", 2,
         "wrong-input disc ABS.TXT has the wrong size (45 bytes, the original has 46): the image is damaged or "
         "modified. Make a new image of your disc.",
         abs_entry, "{\"path\": \"ABS.TXT\", \"size\": 46, "},
        {"gdi/duskmire.gdi", 2,
         "wrong-input disc ABS.TXT has the wrong size (45 bytes, the original has -1): the image is damaged or "
         "modified. Make a new image of your disc.",
         abs_entry, "{\"path\": \"ABS.TXT\", "},
        // Faults of the release's manifest.
        {"gdi/duskmire.gdi", 1, not_listed, "\"files\": [", "\"file_list\": ["},
        {"gdi/duskmire.gdi", 1, not_listed, "\"1ST_READ.BIN\"", "\"1ST_READ.BAK\""},
        {"gdi/duskmire.gdi", 1, "error: expected.json lists abs.txt twice", "\"BIB.TXT\"", "\"abs.txt\""},
        {"gdi/duskmire.gdi", 1, "error: expected.json: a file entry without path or sha256", abs_entry + abs_sha,
         abs_entry + "\"sha\": \"\""},
    };
    const std::string manifest_path = join(path_dir(e.exe), "expected.json");
    for (const row& r : rows) {
        SCOPED_TRACE(r.image + (r.from.empty() ? "" : " with " + r.from + " -> " + r.to));
        std::string manifest = release_manifest();
        if (!r.from.empty()) {
            const size_t at = manifest.find(r.from);
            ASSERT_NE(at, std::string::npos) << r.from;
            manifest.replace(at, r.from.size(), r.to);
        }
        put_file(manifest_path, manifest);
        run_result res = e.run(r.image == lf_name ? lf_name : img(r.image));
        EXPECT_EQ(res.code, r.code) << r.image << "\n" << res.out;
        EXPECT_EQ(last_line(res.out), r.last) << r.image;
        EXPECT_EQ(count_lines_starting(res.out, "wrong-input disc ") + count_lines_starting(res.out, "error: "), 1)
            << res.out;
        EXPECT_FALSE(has_line_starting(res.out, "progress 1")) << res.out;
        if (r.last == at_compiler) {
            EXPECT_NE(res.out.find("progress 0.250 Disc checked: every file matches the original"), std::string::npos)
                << r.image;
            EXPECT_NE(res.out.find("Disc: DUSKMIRE T-51207N V1.002 ("), std::string::npos) << r.image;
        }
    }
}

// A track file name in a GDI or CUE sheet holding the Unicode line and
// paragraph separators, NEL, the 8-bit CSI and bytes that are not UTF-8: the
// error names the file with each of them shown as '?', on the console and in
// the log, so a Unicode line splitter sees the same lines as a byte-wise one.
TEST(DiscCheck, UnicodeLineBreaksInASheetsFileNamesAreShownAsQuestionMarks) {
    const env e("odd-sheet-names");
    const std::string odd = "tr\xE2\x80\xA8" "ack\xE2\x80\xA9" "one\xC2\x85" "two\xC2\x9B" "2J\xFF\xC3" ".bin";
    const std::string shown = "tr?ack?one?two?2J??.bin";
    struct row {
        const char* sheet;
        std::string text;
    } rows[] = {
        {"odd.gdi", "3\r\n1 0 4 2352 " + odd + " 0\r\n2 450 0 2352 track02.raw 0\r\n3 45000 4 2352 track03.bin 0\r\n"},
        {"odd.cue", "FILE \"" + odd + "\" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n"},
    };
    const std::string log_path = join(join(e.out, "logs"), "setup.log");
    for (const row& r : rows) {
        SCOPED_TRACE(r.sheet);
        const std::string sheet = join(e.dir, r.sheet);
        put_file(sheet, r.text);
        rm_rf(log_path);
        run_result res = e.run(sheet);
        EXPECT_EQ(res.code, 2) << res.out;
        const std::string last = last_line(res.out);
        EXPECT_EQ(last.rfind("wrong-input disc ", 0), 0u) << last;
        EXPECT_NE(last.find(shown), std::string::npos) << last;
        const std::string log = file_text(log_path);
        EXPECT_NE(log.find(shown), std::string::npos) << log;
        for (const char* raw : {"\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x85", "\xC2\x9B", "\xFF"}) {
            EXPECT_EQ(res.out.find(raw), std::string::npos) << res.out;
            EXPECT_EQ(log.find(raw), std::string::npos) << log;
        }
    }
}

TEST(DiscCheck, MakeManifestReproducesTheReleaseManifestInEveryForm) {
    const std::string want = file_text(img("gdi/duskmire.manifest.json"));
    for (const char* image : {"gdi/duskmire.gdi", "cue/duskmire.cue", "cue-onebin/duskmire-onebin.cue",
                              "chd/duskmire-default.chd", "chd/duskmire-cdlz.chd"}) {
        run_result r = run_setup({"--make-manifest", img(image)});
        EXPECT_EQ(r.code, 0) << image;
        EXPECT_EQ(r.out, want) << image;
    }
    run_result missing = run_setup({"--make-manifest", img("gdi/no-such.gdi")});
    EXPECT_EQ(missing.code, 2);
    EXPECT_NE(missing.out.find("cannot open"), std::string::npos) << missing.out;
}

// With a build record that says this image was fully verified against this
// manifest, only the two program files are streamed: an image with one extra
// file then passes.
TEST(DiscCheck, AnAlreadyVerifiedImageChecksOnlyTheProgramFiles) {
    const env e("two-files");
    // The absolute form, as the program makes it: the fingerprint names it.
    const std::string image = path_abs(img("damage-extra-file/duskmire.gdi"));
    char err[1200], fp[65];
    {
        discimg_ptr d(discimg_open(image.c_str(), err, sizeof err));
        ASSERT_TRUE(d) << err;
        disc_fingerprint(d.get(), image.c_str(), fp);
    }
    std::string text = release_manifest();
    G.manifest = json_parse(text.c_str());
    ASSERT_TRUE(G.manifest);
    const std::string mh = manifest_hash();
    mkdir_p(e.out);
    put_file(join(e.out, "build.json"),
             "{\"disc_fingerprint\": \"" + std::string(fp) + "\", \"manifest\": \"" + mh + "\"}\n");
    run_result r = e.run(image);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(last_line(r.out), "error: cannot read " + e.missing_zip);
    EXPECT_NE(file_text(join(join(e.out, "logs"), "setup.log")).find("verified 2 files"), std::string::npos);
    // Both verified copies are in the work folder.
    EXPECT_TRUE(path_exists(join(join(e.cache, "work"), "1ST_READ.BIN")));
    EXPECT_TRUE(path_exists(join(join(e.cache, "work"), "MANATEE.DRV")));
}

TEST(DataInstall, InstallsVerifiesAndReusesThePack) {
    const env e("data");
    const std::string pack = join(join(e.out, "data"), "duskmire.ghd");
    run_result r = e.run(img("gdi/duskmire.gdi"), {"--install-data"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("Game data: installed ("), std::string::npos) << r.out;
    EXPECT_TRUE(path_exists(pack));
    EXPECT_FALSE(path_exists(pack + ".part"));

    // The run stopped (at the compiler) before its build recorded the pack:
    // the next run knows the pack as this install's, checks it and keeps it.
    const int64_t written = file_mtime_u(pack);
    run_result again = e.run(img("gdi/duskmire.gdi"), {"--install-data"});
    EXPECT_TRUE(
        said(again.out, "Game data: " + pack + " was written by an earlier run that stopped before the end; checking it"))
        << again.out;
    EXPECT_TRUE(has_line_starting(again.out, "Game data: the installed copy verifies (")) << again.out;
    EXPECT_EQ(file_mtime_u(pack), written);

    // A pack this install did not write (copied from elsewhere: no note of
    // its writing) is written again.
    delete_u(pack_note_path(pack));
    again = e.run(img("gdi/duskmire.gdi"), {"--install-data"});
    EXPECT_NE(again.out.find("Game data: " + pack +
                             " was not written by this install (no recorded SHA-256); writing it again from your "
                             "disc image"),
              std::string::npos)
        << again.out;
    EXPECT_NE(again.out.find("Game data: installed ("), std::string::npos);
}

// Runs that stopped while writing the pack, or before its data reached the
// disk: the next run says so, and writes it again.
TEST(DataInstall, APackAnEarlierRunDidNotFinishIsWrittenAgain) {
    const env e("data-stopped");
    const std::string pack = join(join(e.out, "data"), "duskmire.ghd");
    mkdir_p(join(e.out, "data"));
    put_file(pack + ".part", "the start of a pack");
    run_result r = e.run(img("gdi/duskmire.gdi"), {"--install-data"});
    EXPECT_TRUE(said(r.out, "Game data: " + pack + ".part is incomplete: an earlier run stopped while writing it; "
                            "writing it again from your disc image"))
        << r.out;
    EXPECT_TRUE(has_line_starting(r.out, "Game data: installed (")) << r.out;
    EXPECT_FALSE(path_exists(pack + ".part"));

    // The pack in place with its note, cut short (its data never reached
    // the disk).
    std::string bytes = file_text(pack);
    put_file(pack, bytes.substr(0, bytes.size() / 2));
    r = e.run(img("gdi/duskmire.gdi"), {"--install-data"});
    EXPECT_TRUE(has_line_starting(r.out, "Game data: " + pack + " is incomplete: an earlier run stopped while "
                                         "writing it (" + pack + " is damaged: "))
        << r.out;
    EXPECT_TRUE(has_line_starting(r.out, "Game data: installed (")) << r.out;
    EXPECT_EQ(file_text(pack).size(), bytes.size());
}

// What players pick by mistake, given to --disc: each gets its next step,
// and nothing is made but the log; a pasted path in quotes or a path
// relative to where the setup was started is the image it names.
TEST(SetupDiscArgs, EachMistakeGetsItsDirection) {
    const env e("disc-args");
    const std::string held = join(e.dir, "held");
    const std::string lone = join(held, "lone");
    const std::string empty_dir = join(held, "empty");
    ASSERT_EQ(mkdir_p(lone), 0);
    ASSERT_EQ(mkdir_p(empty_dir), 0);
    put_file(join(lone, "track03.bin"), std::string(2352, '\0'));
    for (const char* f : {"Duskmire (USA).rar", "Duskmire.cdi", "Duskmire.NRG"})
        put_file(join(held, f), "not an image");
    const std::string cue_bin = path_abs(join(img("cue"), "duskmire (Track 3).bin"));
    const std::string gdi = path_abs(join(img("gdi"), "duskmire.gdi"));
    const std::string at_compiler = "error: cannot read " + e.missing_zip;
    const std::string cannot = "wrong-input disc The disc image cannot be read: ";
    const std::string archive = "It is an archive: extract it, then choose the .gdi, .cue or .chd file inside.";
    const std::string cdi = "image does not hold the whole GD-ROM: read your disc again as GDI, CUE or CHD.";
    struct row {
        std::string arg;
        int code;
        std::string starts, ends;  // of the last line
        std::string cwd = "";
    };
    const row rows[] = {
        // A .zip or .7z is read as the image it holds (the archive tests);
        // other archives are the player's to unpack.
        {join(held, "Duskmire (USA).rar"), 2, cannot + join(held, "Duskmire (USA).rar") + ": not a .gdi, .cue or .chd disc image. ", archive},
        {cue_bin, 2, cannot + cue_bin + ": not a .gdi, .cue or .chd disc image. ",
         "It is one track of an image: choose the .gdi or .cue file beside it (duskmire.cue)."},
        {join(lone, "track03.bin"), 2, cannot, ". It is one track of an image: choose the .gdi or .cue file beside it."},
        {join(held, "Duskmire.cdi"), 2, cannot, ". A .cdi " + cdi},
        {join(held, "Duskmire.NRG"), 2, cannot, ". A .nrg " + cdi},
        {path_abs(img("gdi")), 2, cannot,
         ". It is a folder: choose the .gdi, .cue or .chd file in it (duskmire.gdi)."},
        {empty_dir, 2, cannot, ". It is a folder, and it holds no .gdi, .cue or .chd file: choose your disc image."},
        {join(held, "duskmire.gdi"), 2, "wrong-input disc The disc image " + join(held, "duskmire.gdi") +
                                            " does not exist.", ""},
        // Pasted with quotes (and spaces), or relative to the current folder.
        {"\"" + gdi + "\"", 1, at_compiler, ""},
        {"  \"" + gdi + "\" ", 1, at_compiler, ""},
        {"duskmire.gdi", 1, at_compiler, "", path_abs(img("gdi"))},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.arg);
        rm_rf(e.out);
        rm_rf(e.cache);
        run_result res = run_program(e.exe, {"--disc", r.arg, "--out", e.out, "--cache", e.cache, "--keep-cache",
                                             "--disc-in-place", "--toolchain", e.missing_zip},
                                     {}, r.cwd);
        EXPECT_EQ(res.code, r.code) << res.out;
        const std::string last = last_line(res.out);
        EXPECT_EQ(last.rfind(r.starts, 0), 0u) << last;
        EXPECT_TRUE(last.size() >= r.ends.size() && last.compare(last.size() - r.ends.size(), r.ends.size(), r.ends) == 0)
            << last;
        if (r.code == 2) {
            // Only the log was made.
            std::vector<dir_entry> made;
            list_dir(e.out, made);
            ASSERT_EQ(made.size(), 1u);
            EXPECT_EQ(made[0].name, "logs");
            EXPECT_FALSE(path_exists(e.cache));
        }
    }
}

TEST(SetupArgs, VersionOnStandardOutput) {
    const env e("version");
    run_result r = run_program(e.exe, {"--version", "--out"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, std::string("grimhollow-setup 9.9.9") + NL);
    // Without a release manifest beside it: the version it was built as.
    const std::string bare = make_release(join(e.dir, "bare"), std::nullopt);
    r = run_program(bare, {"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("grimhollow-setup ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("9.9.9"), std::string::npos) << r.out;
}

// The build cache on a full disk: the copy of the disc's program files
// names the full disk (not the image), and no partial copy stays.
TEST(SmallDisk, AFullCacheNamesTheDiskNotTheImage) {
    grimtest::small_disk disk("setup-cache-full");
    if (disk.root.empty()) GTEST_SKIP() << disk.why;
    env e("cache-full");
    e.cache = join(disk.root, "cache");
    ASSERT_EQ(mkdir_p(join(e.cache, "work")), 0);
    ASSERT_TRUE(disk.fill(64 * 1024));
    run_result r = e.run(img("gdi/duskmire.gdi"));
    EXPECT_EQ(r.code, 1) << r.out;
    const std::string part = join(join(e.cache, "work"), "1ST_READ.BIN.part");
    EXPECT_EQ(last_line(r.out),
              "error: cannot write " + part + ": the disk is full (free some space on that drive and try again)");
    EXPECT_FALSE(path_exists(part));
}

// The finished pack cannot be moved over the old one: the run goes on in
// place with a note that names the pack. (Its retries are counted through
// the setup's record of its waits, which are not slept.)
TEST(DataInstall, APackThatCannotBePutInPlaceFallsBackToTheImage) {
    const env e("data-held");
    const std::string pack = join(join(e.out, "data"), "duskmire.ghd");
    mkdir_p(join(e.out, "data"));
#ifdef _WIN32
    // Another program holds the old pack open without sharing.
    put_file(pack, "not a pack");
    HANDLE h = CreateFileW(u2w(pack).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
#else
    // POSIX lets a file held open be replaced; a folder in its place cannot be.
    mkdir_p(join(pack, "in-the-way"));
#endif
    const std::string waits = join(e.dir, "retry-waits.txt");
    run_result r = e.run_with(img("gdi/duskmire.gdi"), {"--install-data"},
                              {std::string(FS_RETRY_WAIT_ENV) + "=0", std::string(FS_RETRY_LOG_ENV) + "=" + waits});
#ifdef _WIN32
    CloseHandle(h);
#endif
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("note: the game data could not be put in place (" + pack +
                         "). The game reads your disc image where it is instead."),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(path_exists(pack + ".part"));
    const std::vector<unsigned> w = grimtest::logged_waits(waits);
#ifdef _WIN32
    // The move was tried 21 times (20 retries), with a wait after each that
    // grows from 250 ms to 2250 ms.
    ASSERT_EQ(w.size(), 21u);
    EXPECT_EQ(w.front(), 250u);
    EXPECT_EQ(w.back(), 2250u);
#else
    EXPECT_EQ(w.size(), 0u) << "a folder in the way is not a file held open: no retries";
#endif
}

#ifndef _WIN32
// A drive with less free space than the pack and its margin: the pack is not
// written and the game reads the image in place.
TEST(DataInstall, TooLittleSpaceKeepsTheImageInPlace) {
    const env e("data-space");
    mkdir_p(e.out);
    if (system(("mount -t tmpfs -o size=16m grimtest '" + e.out + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    run_result r = e.run(img("gdi/duskmire.gdi"), {"--install-data"});
    system(("umount '" + e.out + "'").c_str());
    EXPECT_EQ(r.code, 1) << r.out;
    // The figure needed is the one compared: the pack and the room kept free.
    EXPECT_NE(r.out.find("note: the game data was not installed: it needs 68 MB on that drive (3.9 MB of game "
                         "data and 64 MB kept free for the game) and "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" is free. The game reads your disc image where it is instead (keep it there)."),
              std::string::npos);
}
#endif

TEST(GameIcon, PreparedFromTheBootProgramOrLeftOut) {
    const std::string dir = grimtest::scratch_dir("icon");
    G.work_dir = dir;
    const std::string ico = join(join(dir, "icon"), "duskmire.ico");
    for (const char* variant : {"normal", "two-names", "low-copy", "low-extra", "zero-palette", "one-colour",
                                "two-valid", "no-name"}) {
        const std::string expect = file_text(img(std::string("boot/") + variant + ".txt"));
        icon_prepare(img(std::string("boot/") + variant + ".bin").c_str());
        const bool want = expect.rfind("icon 0x", 0) == 0;
        EXPECT_EQ(path_exists(ico), want) << variant;
        if (want) {
            // Seven images, the first 16x16 DIB at offset 118.
            auto f = read_all(ico);
            ASSERT_TRUE(f);
            EXPECT_EQ((*f)[4], 7);
            EXPECT_EQ(uint8_t((*f)[6]), 16);
        }
    }
    icon_prepare(join(dir, "missing.bin").c_str());
    EXPECT_FALSE(path_exists(ico));
}

}  // namespace

// A pack left in the game folder by another release's run (its note vouches
// for it, the disc is the same) holds other files than this release lists:
// it is written again, not reused.
TEST(DataInstall, ALeftoverPackOfAnotherReleaseIsWrittenAgain) {
    const env e("data-other-release");
    const std::string pack = join(join(e.out, "data"), "duskmire.ghd");
    mkdir_p(join(e.out, "data"));
    char err[1200], sha[65] = {};
    {
        discimg_ptr other(discimg_open(img("damage-extra-file/duskmire.gdi").c_str(), err, sizeof err));
        ASSERT_TRUE(other) << err;
        ASSERT_EQ(discdata_write(other.get(), pack.c_str(), nullptr, nullptr, sha, err, sizeof err), 0) << err;
    }
    put_file(pack_note_path(pack), std::string(sha) + "\n");
    run_result r = e.run(img("gdi/duskmire.gdi"), {"--install-data"});
    EXPECT_TRUE(said(r.out, "Game data: " + pack + " holds the files of another release, not those this release "
                            "lists; writing it again from your disc image"))
        << r.out;
    EXPECT_TRUE(has_line_starting(r.out, "Game data: installed (")) << r.out;
    EXPECT_NE(file_text(pack_note_path(pack)), std::string(sha) + "\n") << "the pack of this release's files";
}
