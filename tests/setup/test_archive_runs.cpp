// Runs of the real program with a disc image inside a ZIP or 7z archive
// (natively, and the .exe under Wine in the Windows tree): the image is
// extracted with its progress lines, checked and installed as from the image
// itself, and the extracted files are gone when the run ends, whatever the
// result, and after a killed run by the next run or the cache clearing.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "cache.h"
#include "setup_run.h"
#include "sevenz_writer.h"

using namespace setuptest;
using arctest::form;

namespace {

std::string img(const std::string& rel) { return grimtest::fixture("images/" + rel); }

// Runs that check the disc, install the pack and stop at the compiler stage.
struct env : compiler_stop_env {
    using compiler_stop_env::compiler_stop_env;
    std::string extracted() const { return join(join(cache, "work"), "disc"); }
    std::string pack() const { return join(join(out, "data"), "duskmire.ghd"); }
    run_result run(const std::string& disc, const std::vector<std::string>& extra = {"--install-data"}) const {
        run_result r = run_with(disc, extra);
        // The lines end in NL ("\r\n" on Windows); the checks read "\n".
        for (size_t at; (at = r.out.find("\r\n")) != std::string::npos;) r.out.erase(at, 1);
        return r;
    }
};

// The files of an image folder: its sheet first, then the tracks it names.
struct image_set {
    const char* folder;
    const char* sheet;
    std::vector<std::string> tracks;
};
const image_set kSets[] = {
    {"gdi", "duskmire.gdi", {"track01.bin", "track02.raw", "track03.bin"}},
    {"cue", "duskmire.cue", {"duskmire (Track 1).bin", "duskmire (Track 2).bin", "duskmire (Track 3).bin"}},
};

// The set in an archive under prefix; the tracks around the sheet, a file
// that is not part of the image beside them.
std::string archive_of(const std::string& dir, const image_set& s, form f, const std::string& prefix) {
    const std::string arc = join(dir, std::string("Duskmire (USA)") + (f == form::sevenz ? ".7z" : ".zip"));
    const std::string from = img(s.folder);
    std::vector<arctest::item> items = {arctest::file_from(prefix + s.tracks[0], join(from, s.tracks[0])),
                                        arctest::file_from(prefix + s.sheet, join(from, s.sheet)),
                                        arctest::text_file(prefix + "readme.txt", "from my collection")};
    for (size_t i = 1; i < s.tracks.size(); i++)
        items.push_back(arctest::file_from(prefix + s.tracks[i], join(from, s.tracks[i])));
    EXPECT_TRUE(arctest::write_archive(arc, f, items));
    return arc;
}

// The set in a 7z whose data is cut into independent LZMA2 blocks of
// block_size bytes, as a 7z made on several cores stores it (with a coded
// header, as 7-Zip writes it); change may alter what the header says.
std::string blocks_archive_of(const std::string& dir, const image_set& s, size_t block_size,
                              void (*change)(sztest::plan&) = nullptr) {
    const std::string from = img(s.folder);
    const std::string prefix = "Duskmire (USA)/";
    std::vector<sztest::entry> items = {sztest::folder("Duskmire (USA)"),
                                        sztest::file(prefix + "readme.txt", "from my collection")};
    for (const std::string& t : s.tracks) items.push_back(sztest::file(prefix + t, read_all(join(from, t)).value_or("")));
    items.insert(items.begin() + 2, sztest::file(prefix + s.sheet, read_all(join(from, s.sheet)).value_or("")));
    sztest::options o;
    o.block_size = block_size;
    sztest::plan p = sztest::make_plan(items, o);
    if (change) change(p);
    const std::string arc = join(dir, "Duskmire (USA) blocks.7z");
    EXPECT_EQ(write_all(arc, sztest::archive(p, sztest::coding::lzma)), 0);
    return arc;
}

size_t list_files(const std::string& dir) {
    std::vector<dir_entry> v;
    return list_dir(dir, v) == 0 ? v.size() : 0;
}

}  // namespace

// Each set in each form, at the top and in a subfolder, reaches the end of
// the disc check and installs the same pack as the image itself; the
// extraction folder is gone after the run (which ends at the compiler).
TEST(ArchiveRuns, ImageInAnArchiveIsCheckedAndInstalledAsTheImageItself) {
    const form forms[] = {form::zip_deflate, form::zip_store, form::sevenz};
    for (const image_set& s : kSets) {
        const env plain(std::string("arc-plain-") + s.folder);
        run_result r = plain.run(join(img(s.folder), s.sheet));
        ASSERT_TRUE(has_line(r.out, "progress 0.250 Disc checked: every file matches the original")) << r.out;
        const std::string want = sha_of(plain.pack());
        for (form f : forms)
            for (const char* prefix : {"", "Dreamcast/Duskmire (USA)/"}) {
                SCOPED_TRACE(std::string(s.folder) + " in " + arctest::form_name(f) + " under '" + prefix + "'");
                const env e(std::string("arc-run-") + s.folder);
                const std::string arc = archive_of(e.dir, s, f, prefix);
                r = e.run(arc);
                EXPECT_EQ(r.code, 1) << r.out;
                EXPECT_EQ(last_line(r.out), "error: cannot read " + e.missing_zip) << r.out;
                EXPECT_TRUE(has_line(r.out, "progress 0.010 Extracting your disc image (0%)")) << r.out;
                EXPECT_TRUE(has_line(r.out, "progress 0.010 Extracting your disc image (100%)")) << r.out;
                EXPECT_TRUE(has_line(r.out, "progress 0.250 Disc checked: every file matches the original")) << r.out;
                EXPECT_EQ(sha_of(e.pack()), want);
                EXPECT_FALSE(path_exists(e.extracted()));
            }
    }
}

// A 7z in independent blocks (from the test writer, and from 7-Zip itself
// where it is installed) is decoded by several threads (--jobs of them)
// into the same files: the same pack, the folder gone afterwards. A block
// that does not decode, or a file whose CRC differs, sends the extraction
// back to the one pass, which names the damage; nothing stays.
TEST(ArchiveRuns, SevenZipInBlocksIsDecodedInParts) {
    for (const image_set& s : kSets) {
        SCOPED_TRACE(s.folder);
        const env plain(std::string("arc-blocks-plain-") + s.folder);
        ASSERT_TRUE(has_line(plain.run(join(img(s.folder), s.sheet)).out,
                             "progress 0.250 Disc checked: every file matches the original"));
        const env e(std::string("arc-blocks-") + s.folder);
        const std::string arc = blocks_archive_of(e.dir, s, size_t(192) << 10);
        run_result r = e.run(arc, {"--install-data", "--jobs", "4"});
        EXPECT_TRUE(has_line(r.out, "progress 0.010 Extracting your disc image (100%)")) << r.out;
        EXPECT_TRUE(has_line(r.out, "progress 0.250 Disc checked: every file matches the original")) << r.out;
        EXPECT_EQ(sha_of(e.pack()), sha_of(plain.pack()));
        EXPECT_FALSE(path_exists(e.extracted()));
        const std::string log = file_text(join(join(e.out, "logs"), "setup.log"));
        EXPECT_NE(log.find("decoded by up to 4 threads"), std::string::npos) << log;
    }

#ifndef _WIN32
    // 7-Zip's own multi-threaded LZMA2, in blocks of 256 KiB.
    if (std::system("7zz i >/dev/null 2>&1") == 0) {
        const env plain("arc-7zz-plain");
        plain.run(join(img("gdi"), "duskmire.gdi"));
        const env e("arc-7zz");
        const std::string arc = join(e.dir, "made by 7zz.7z");
        const std::string from = img("gdi");
        const std::string cmd = "cd '" + from + "' && 7zz a -bso0 -bsp0 -t7z -m0=LZMA2:d=256k:c=256k -mmt=4 '" + arc +
                                "' duskmire.gdi track01.bin track02.raw track03.bin";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        run_result r = e.run(arc, {"--install-data", "--jobs", "4"});
        EXPECT_TRUE(has_line(r.out, "progress 0.250 Disc checked: every file matches the original")) << r.out;
        EXPECT_EQ(sha_of(e.pack()), sha_of(plain.pack()));
        EXPECT_FALSE(path_exists(e.extracted()));
        const std::string log = file_text(join(join(e.out, "logs"), "setup.log"));
        EXPECT_NE(log.find("decoded by up to 4 threads"), std::string::npos) << log;
    }
#endif

    {
        // A dictionary of 1.5 GiB declared (as `7z -md=1536m` writes): each
        // part's decoder holds no more than the part's output, so as many
        // run at once as --jobs says.
        const env plain("arc-blocks-bigdict-plain");
        plain.run(join(img("gdi"), "duskmire.gdi"));
        const env e("arc-blocks-bigdict");
        const std::string arc = blocks_archive_of(e.dir, kSets[0], size_t(192) << 10,
                                                  [](sztest::plan& p) { p.coder_props = "\x25"; });
        run_result r = e.run(arc, {"--install-data", "--jobs", "4"});
        EXPECT_TRUE(has_line(r.out, "progress 0.250 Disc checked: every file matches the original")) << r.out;
        EXPECT_EQ(sha_of(e.pack()), sha_of(plain.pack()));
        const std::string log = file_text(join(join(e.out, "logs"), "setup.log"));
        EXPECT_NE(log.find("decoded by up to 4 threads"), std::string::npos) << log;
    }

    const env e("arc-blocks-damaged");
    const std::string good = read_all(blocks_archive_of(e.dir, kSets[0], size_t(192) << 10)).value_or("");
    const std::string crc_off = blocks_archive_of(e.dir, kSets[0], size_t(192) << 10,
                                                  [](sztest::plan& p) { p.crcs.back() ^= 1; });
    const std::string wrong_crc = read_all(crc_off).value_or("");
    struct damage {
        const char* what;
        const std::string* archive;
        size_t at;     // a byte of the packed data (every byte there belongs to some block) ...
        uint8_t mask;  // ... and how it is changed; 0: unchanged
    };
    const damage rows[] = {{"a changed byte early in the stream", &good, 32 + 1000, 0x5A},
                           {"a changed byte in its middle", &good, 32 + good.size() / 3, 0x01},
                           {"a track's CRC that differs", &wrong_crc, 0, 0}};
    for (const damage& d : rows) {
        SCOPED_TRACE(d.what);
        std::string bytes = *d.archive;
        if (d.mask) bytes[d.at] = char(uint8_t(bytes[d.at]) ^ d.mask);
        const std::string damaged = join(e.dir, "damaged.7z");
        ASSERT_EQ(write_all(damaged, bytes), 0);
        run_result r = e.run(damaged, {"--install-data", "--jobs", "4"});
        EXPECT_EQ(r.code, 2) << r.out;
        EXPECT_TRUE(has_line_starting(r.out, "wrong-input disc The archive " + damaged + " is damaged (")) << r.out;
        EXPECT_FALSE(path_exists(e.extracted()));
        EXPECT_FALSE(path_exists(e.pack()));
        const std::string log = file_text(join(join(e.out, "logs"), "setup.log"));
        EXPECT_NE(log.find("disc archive: decoding in parts stopped ("), std::string::npos) << log;
    }
}

// --disc-in-place with an archive is refused in one line before anything is
// extracted; a bad archive is a wrong-input end that leaves no folder.
TEST(ArchiveRuns, InPlaceAndBadArchivesAreRefused) {
    const env e("arc-refused");
    const std::string arc = archive_of(e.dir, kSets[0], form::zip_deflate, "");
    run_result r = e.run(arc, {"--disc-in-place"});
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(last_line(r.out), "wrong-input disc --disc-in-place is not possible with an archive (" + arc +
                                    "): the game cannot read a disc image inside one. Leave out --disc-in-place to "
                                    "install the game data from it, or extract the archive and choose the .gdi, "
                                    ".cue or .chd file inside.")
        << r.out;
    EXPECT_FALSE(path_exists(e.extracted()));
    EXPECT_FALSE(path_exists(e.pack()));

    const std::string empty = join(e.dir, "empty.7z");
    ASSERT_TRUE(arctest::write_archive(empty, form::sevenz, {arctest::text_file("readme.txt", "nothing here")}));
    r = e.run(empty);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(last_line(r.out), "wrong-input disc The archive " + empty +
                                    " holds no disc image: it needs a .gdi or .cue file with its track files, or a "
                                    ".chd file.")
        << r.out;

    // A sheet that, as the disc layer reads it, names a file outside the
    // archive (the sector size run into the name): refused after extraction,
    // before the file is read for the pack.
    const std::string secret = join(e.dir, "secret.bin");
    ASSERT_EQ(copy_file_u(join(img("gdi"), "track02.raw"), secret), 0);
    const std::string escape = "../../../../secret.bin";  // from <cache>/work/disc/image
    const std::string glued = join(e.dir, "glued.zip");
    ASSERT_TRUE(arctest::write_archive(
        glued, form::zip_deflate,
        {arctest::text_file("duskmire.gdi", "3\n1 0 4 2352 track01.bin 0\n2 450 0 2352" + escape +
                                                " 0\n3 45000 4 2352 track03.bin 0\n"),
         arctest::file_from("track01.bin", join(img("gdi"), "track01.bin")),
         arctest::file_from("track03.bin", join(img("gdi"), "track03.bin")), arctest::text_file("0", "decoy")}));
    r = e.run(glued);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_TRUE(has_line_starting(r.out, "wrong-input disc duskmire.gdi in the archive " + glued +
                                             " names a track file that is not one of the archive's files beside it"))
        << r.out;
    EXPECT_FALSE(path_exists(e.extracted()));
    EXPECT_FALSE(path_exists(e.pack()));

    // A damaged track: found only while extracting, after files were written.
    std::string bytes = read_all(archive_of(e.dir, kSets[0], form::zip_store, "")).value_or("");
    const std::string track3 = read_all(join(img("gdi"), "track03.bin")).value_or("");
    const size_t at = bytes.find(track3.substr(200000, 64));
    ASSERT_NE(at, std::string::npos);
    bytes[at] = char(bytes[at] ^ 1);
    const std::string damaged = join(e.dir, "damaged.zip");
    ASSERT_EQ(write_all(damaged, bytes), 0);
    r = e.run(damaged);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_TRUE(has_line_starting(r.out, "wrong-input disc The archive " + damaged + " is damaged (")) << r.out;
    EXPECT_FALSE(path_exists(e.extracted()));
    EXPECT_FALSE(path_exists(e.pack()));
}

// A disc image in an archive cannot be read where it is: when its data
// cannot be installed, the run fails instead of leaving the game to read it.
TEST(ArchiveRuns, DataThatCannotBeInstalledFailsTheRun) {
    const env e("arc-no-pack");
    ASSERT_EQ(mkdir_p(join(join(e.out, "data"), "duskmire.ghd.part")), 0);  // the pack cannot be written
    run_result r = e.run(archive_of(e.dir, kSets[1], form::sevenz, "img/"));
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has_line_starting(r.out, "note: the game data could not be written (")) << r.out;
    // Not the text for an image read where it is: this one cannot be.
    EXPECT_NE(r.out.find("). A disc image inside an archive cannot be read where it is, so setup stops here.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("where it is instead"), std::string::npos) << r.out;
    EXPECT_EQ(last_line(r.out),
              "error: the game data is needed for a disc image in an archive, and it could not be installed (see "
              "above). Free some space there, or extract the archive and choose the .gdi, .cue or .chd file inside.")
        << r.out;
    EXPECT_FALSE(path_exists(e.pack()));
    EXPECT_FALSE(path_exists(e.extracted()));
}

#ifndef _WIN32
// The output and the cache on one small drive with room for the extracted
// image but not for the pack made from it too: the run is refused before
// anything is extracted, naming both figures.
TEST(ArchiveRuns, SpaceCheckCountsTheImageAndThePack) {
    env e("arc-space");
    const std::string drive = join(e.dir, "drive");
    ASSERT_EQ(mkdir_p(drive), 0);
    if (system(("mount -t tmpfs -o size=68m grimtest '" + drive + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    e.out = join(drive, "out");
    e.cache = join(drive, "cache");
    run_result r = e.run(archive_of(e.dir, kSets[0], form::zip_deflate, ""));
    const bool extracted = path_exists(e.extracted());
    EXPECT_EQ(system(("umount '" + drive + "'").c_str()), 0);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has_line_starting(r.out, "error: Extracting the disc image and installing the game data from it need "))
        << r.out;
    EXPECT_FALSE(has_line_starting(r.out, "progress 0.010 Extracting your disc image (0%)")) << r.out;
    EXPECT_FALSE(extracted);
}
#endif

// What a killed run left in the work folder: the next run removes it (also
// with an image that is no archive), and so does the cache clearing.
TEST(ArchiveRuns, LeftoverOfAKilledRunIsRemoved) {
    auto leave_extraction = [](const env& e) {
        ASSERT_EQ(cc_work_prepare(e.cache.c_str()), 0);
        ASSERT_EQ(mkdir_p(join(join(e.extracted(), "image"), "tracks")), 0);
        ASSERT_EQ(mkdir_p(join(e.extracted(), "pending")), 0);
        put_file(join(join(e.extracted(), "image"), "duskmire.gdi"), "3\n");
        put_file(join(join(join(e.extracted(), "image"), "tracks"), "t1.bin"), std::string(4096, 'x'));
        put_file(join(join(e.extracted(), "pending"), "3"), std::string(4096, 'x'));
    };
    {
        const env e("arc-leftover-run");
        leave_extraction(e);
        run_result r = e.run(join(img("gdi"), "duskmire.gdi"));
        EXPECT_TRUE(has_line(r.out, "progress 0.250 Disc checked: every file matches the original")) << r.out;
        EXPECT_FALSE(path_exists(e.extracted()));
    }
    {
        const env e("arc-leftover-clear");
        leave_extraction(e);
        cc_stats st{};
        EXPECT_EQ(cc_clear(e.cache.c_str(), "llvm-mingw-20261202-ucrt-x86_64-trim1", 0, nullptr, 0, &st), 0);
        EXPECT_FALSE(path_exists(e.extracted()));
        EXPECT_EQ(st.foreign, 0);
        EXPECT_EQ(st.failed, 0);
    }
    {
        // Not setup's work folder (no marker): nothing in it is touched.
        const env e("arc-leftover-foreign");
        ASSERT_EQ(mkdir_p(e.extracted()), 0);
        put_file(join(e.extracted(), "mine.txt"), "kept");
        e.run(join(img("gdi"), "duskmire.gdi"));
        EXPECT_EQ(file_text(join(e.extracted(), "mine.txt")), "kept");
        run_result r = e.run(archive_of(e.dir, kSets[0], form::zip_deflate, ""));
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_TRUE(has_line_starting(r.out, "error: cannot extract the disc image into " + e.extracted() +
                                                 ": it is there already and setup did not make it."))
            << r.out;
        EXPECT_EQ(file_text(join(e.extracted(), "mine.txt")), "kept");
        EXPECT_EQ(list_files(e.extracted()), 1u);
    }
}
