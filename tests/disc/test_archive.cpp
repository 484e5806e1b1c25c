// Disc images inside ZIP and 7z archives: the one image is found at any
// depth and extracted byte for byte with exactly the files its sheet names,
// and every bad archive is refused with its own text, leaving nothing behind
// and never writing outside the extraction folder.
#include "archive_image.h"

#include <algorithm>
#include <filesystem>
#include <functional>

#include "archive_writer.h"
#include "sevenz_writer.h"
#include "disc_test_util.h"
#include "text.h"

using namespace disctest;
using arctest::form;
using arctest::item;

namespace {

// A small GD-ROM set: track 1 data, track 2 audio, track 3 data at LBA 45000.
struct small_set {
    std::string dir, t1, t2, t3;
    explicit small_set(const std::string& scratch) {
        dir = join(scratch, "set");
        EXPECT_EQ(mkdir_p(dir), 0);
        t1 = join(dir, "t1");
        t2 = join(dir, "t2");
        t3 = join(dir, "t3");
        make_track(t1, 1, 300, 2352, 1);
        make_track(t2, 2, 150, 2352);
        make_track(t3, 3, 400, 2352, 1);
    }
    // A GDI sheet naming the tracks by the given names.
    static std::string gdi(const std::string& n1, const std::string& n2, const std::string& n3) {
        return "3\n1 0 4 2352 " + n1 + " 0\n2 450 0 2352 " + n2 + " 0\n3 45000 4 2352 " + n3 + " 0\n";
    }
    static std::string cue(const std::string& n1, const std::string& n2, const std::string& n3) {
        return "FILE \"" + n1 + "\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
               "FILE \"" + n2 + "\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n"
               "REM HIGH-DENSITY AREA\n"
               "FILE \"" + n3 + "\" BINARY\n  TRACK 03 MODE1/2352\n    INDEX 01 00:00:00\n";
    }
};

// Every file under a folder, relative, sorted ('/' separated).
std::vector<std::string> files_under(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    const auto root = fspath(dir);
    if (!std::filesystem::exists(root, ec)) return out;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) {
            auto rel = std::filesystem::relative(it->path(), root, ec).generic_u8string();
            out.emplace_back(rel.begin(), rel.end());
        }
    std::sort(out.begin(), out.end());
    return out;
}

struct extract_result {
    int rc = 99;
    int64_t bytes_at_most = -1;
    std::string err, image_path;
    std::vector<uint64_t> progress;
};

extract_result extract(const std::string& archive, const std::string& folder) {
    extract_result r;
    char err[2048] = "";
    std::vector<discarc_entry> entries;
    discarc_image image;
    if (discarc_list(archive.c_str(), entries, err, sizeof err) != 0 ||
        discarc_find_image(archive.c_str(), entries, image, err, sizeof err) != 0) {
        r.rc = -1;
        r.err = err;
        return r;
    }
    r.bytes_at_most = image.bytes_at_most;
    auto cb = [](void* ctx, uint64_t done, uint64_t total) {
        auto* v = static_cast<std::vector<uint64_t>*>(ctx);
        EXPECT_LE(done, total);
        v->push_back(done);
        return 0;
    };
    r.rc = discarc_extract(archive.c_str(), entries, image, folder.c_str(), cb, &r.progress, r.image_path, err,
                           sizeof err);
    r.err = err;
    return r;
}

const form kForms[] = {form::zip_deflate, form::zip_store, form::sevenz};

std::string ext_of(form f) { return f == form::sevenz ? ".7z" : ".zip"; }

}  // namespace

TEST(DiscArchive, NamesThatAreArchives) {
    EXPECT_TRUE(discarc_is_archive("C:\\images\\Duskmire (USA).zip"));
    EXPECT_TRUE(discarc_is_archive("/x/duskmire.7Z"));
    EXPECT_TRUE(discarc_is_archive("a.ZIP"));
    EXPECT_FALSE(discarc_is_archive("duskmire.gdi"));
    EXPECT_FALSE(discarc_is_archive("duskmire.zip.gdi"));
    EXPECT_FALSE(discarc_is_archive("duskmire.rar"));
    EXPECT_FALSE(discarc_is_archive("zip"));
}

// A GDI and a CUE set, at the top and in a subfolder, in each form: the
// extracted set opens, holds exactly the sheet and its tracks (under the
// names the sheet gives them, so a name of another letter case still opens),
// and every track is the original byte for byte.
TEST(DiscArchive, GoodSetsAreExtractedExactly) {
    const std::string dir = grimtest::scratch_dir("arc-good");
    const small_set s(dir);
    struct sheet_case {
        const char* name;
        std::string prefix;      // folder inside the archive
        std::string sheet_name;  // the sheet's file name
        std::string sheet;       // its text
        std::vector<std::string> tracks;  // the names it gives t1, t2, t3
    };
    const sheet_case cases[] = {
        {"GDI at the top", "", "duskmire.gdi", small_set::gdi("track01.bin", "track02.raw", "track03.bin"),
         {"track01.bin", "track02.raw", "track03.bin"}},
        {"GDI two folders down", "Dreamcast/Duskmire (USA)/", "Duskmire.gdi",
         small_set::gdi("track01.bin", "track02.raw", "\"track 03.bin\""), {"track01.bin", "track02.raw", "track 03.bin"}},
        {"GDI naming its tracks in capitals", "disc/", "duskmire.gdi",
         small_set::gdi("TRACK01.BIN", "TRACK02.RAW", "TRACK03.BIN"), {"TRACK01.BIN", "TRACK02.RAW", "TRACK03.BIN"}},
        {"CUE at the top", "", "duskmire.cue", small_set::cue("a.bin", "b.bin", "c.bin"), {"a.bin", "b.bin", "c.bin"}},
        {"CUE in a subfolder, tracks below it", "img/", "duskmire.cue",
         small_set::cue("tracks/a.bin", "tracks/b.bin", "tracks/c.bin"),
         {"tracks/a.bin", "tracks/b.bin", "tracks/c.bin"}},
        // Names outside ASCII, as collections name their sets.
        {"CUE with names outside ASCII", "Duskmire \u2013 \u30c0\u30b9\u30af/", "Duskmire (Europe) \u00e9.cue",
         small_set::cue("piste 1 \u00e9.bin", "piste 2 \u2013.bin", "\u30c8\u30e9\u30c3\u30af 3.bin"),
         {"piste 1 \u00e9.bin", "piste 2 \u2013.bin", "\u30c8\u30e9\u30c3\u30af 3.bin"}},
    };
    for (form f : kForms)
        for (const sheet_case& c : cases) {
            SCOPED_TRACE(std::string(arctest::form_name(f)) + ", " + c.name);
#ifdef _WIN32
            // libarchive's ZIP writer of the Windows build stops on a name
            // outside ASCII (a null name inside it); such names are written
            // by the tests' own stored ZIP there, and read in every form.
            if (f == form::zip_deflate && std::string(c.name).find("ASCII") != std::string::npos) continue;
#endif
            const std::string arc = join(dir, "a" + ext_of(f));
            // As the archive stores them: a file the sheet does not name in
            // its folder before it and one elsewhere, the tracks around the
            // sheet, in the archive's letter case (lower).
            auto lower = [](std::string n) {
                for (char& ch : n) ch = ascii_lower(ch);
                return n;
            };
            std::vector<item> items = {
                arctest::text_file(c.prefix + "readme.txt", "not a track"),
                arctest::file_from(c.prefix + lower(c.tracks[0]), s.t1),
                arctest::folder(c.prefix.empty() ? "other" : c.prefix),
                arctest::text_file(c.prefix + c.sheet_name, c.sheet),
                arctest::file_from(c.prefix + lower(c.tracks[1]), s.t2),
                arctest::text_file("elsewhere/notes.txt", "not in the image's folder"),
                arctest::file_from(c.prefix + lower(c.tracks[2]), s.t3),
            };
            ASSERT_TRUE(arctest::write_archive(arc, f, items));
            const std::string folder = join(dir, "out");
            extract_result r = extract(arc, folder);
            ASSERT_EQ(r.rc, 0) << r.err;
            const std::string root = join(folder, DISCARC_IMAGE_DIR);
            EXPECT_EQ(r.image_path, join(root, c.sheet_name));
            std::vector<std::string> want = {c.sheet_name, c.tracks[0], c.tracks[1], c.tracks[2]};
            for (std::string& w : want) w = std::string(DISCARC_IMAGE_DIR) + "/" + w;
            std::sort(want.begin(), want.end());
            EXPECT_EQ(files_under(folder), want);
            EXPECT_EQ(read_all(join(root, c.tracks[0])), read_all(s.t1));
            EXPECT_EQ(read_all(join(root, c.tracks[1])), read_all(s.t2));
            EXPECT_EQ(read_all(join(root, c.tracks[2])), read_all(s.t3));
            opened o = open_image(r.image_path);
            ASSERT_TRUE(o.img) << o.err;
            EXPECT_EQ(discimg_track_count(o.img.get()), 3);
            ASSERT_FALSE(r.progress.empty());
            EXPECT_TRUE(std::is_sorted(r.progress.begin(), r.progress.end()));
            o.img.reset();
            ASSERT_EQ(rm_rf(folder), 0);
        }
}

TEST(DiscArchive, ChdIsExtractedAlone) {
    const std::string chd = grimtest::fixture("images/chd/duskmire-default.chd");
    if (!path_exists(chd)) GTEST_SKIP() << "no CHD fixture (" << chd << ")";
    const std::string dir = grimtest::scratch_dir("arc-chd");
    const std::string arc = join(dir, "d.7z");
    ASSERT_TRUE(arctest::write_archive(arc, form::sevenz,
                                       {arctest::text_file("info.txt", "x"), arctest::file_from("chd/Duskmire.chd", chd)}));
    const std::string folder = join(dir, "out");
    extract_result r = extract(arc, folder);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(files_under(folder), std::vector<std::string>{"image/Duskmire.chd"});
    EXPECT_EQ(read_all(r.image_path), read_all(chd));
}

// Every bad archive: its text (the part that says what is wrong), exit kind
// -1 (the archive is at fault), no extraction folder, and nothing new beside
// it or at the absolute name an entry gives.
TEST(DiscArchive, BadArchivesAreRefusedAndLeaveNothing) {
    const std::string dir = grimtest::scratch_dir("arc-bad");
    const small_set s(dir);
    const std::string gdi = small_set::gdi("track01.bin", "track02.raw", "track03.bin");
    const std::string outside = join(dir, "outside");
    ASSERT_EQ(mkdir_p(outside), 0);
    const std::vector<item> good = {arctest::text_file("duskmire.gdi", gdi), arctest::file_from("track01.bin", s.t1),
                                    arctest::file_from("track02.raw", s.t2), arctest::file_from("track03.bin", s.t3)};
    auto with = [&](std::vector<item> v, item extra) {
        v.push_back(std::move(extra));
        return v;
    };
    // The absolute name an entry may carry points into the scratch folder.
    std::string abs_name = join(outside, "abs.bin");
    for (char& c : abs_name)
        if (c == '\\') c = '/';
    struct row {
        const char* name;
        form f;
        std::vector<item> items;
        std::function<void(std::string&)> patch;  // on the written bytes
        std::string text;
    };
    const std::string t1 = read_all(s.t1).value_or("");
    auto flip_in_track1 = [&](std::string& b) {
        // A stored track's bytes stand in the archive as they are.
        size_t at = b.find(t1.substr(10000, 64));
        ASSERT_NE(at, std::string::npos);
        b[at + 5] = char(b[at + 5] ^ 0x40);
    };
    const row rows[] = {
        {"a flipped byte in a stored track (CRC)", form::zip_store, good, flip_in_track1, "is damaged"},
        {"a flipped byte in a 7z stream", form::sevenz, good,
         [](std::string& b) { b[32 + 4096] = char(b[32 + 4096] ^ 0x40); }, "is damaged"},
        {"a ZIP cut in half", form::zip_deflate, good, [](std::string& b) { b.resize(b.size() / 2); },
         "cannot be read as a ZIP or 7z archive"},
        {"a 7z cut in half", form::sevenz, good, [](std::string& b) { b.resize(b.size() / 2); }, "damaged"},
        {"no image", form::zip_deflate,
         {arctest::file_from("track01.bin", s.t1), arctest::text_file("readme.txt", "x")}, nullptr,
         "holds no disc image"},
        {"two images", form::zip_deflate, with(good, arctest::text_file("other/duskmire.cue", "FILE x BINARY\n")),
         nullptr, "holds more than one disc image (duskmire.gdi and other/duskmire.cue)"},
        {"a GDI and a CHD", form::sevenz, with(good, arctest::text_file("duskmire.chd", "MComprHD")), nullptr,
         "holds more than one disc image"},
        {"a track the sheet names is missing", form::zip_deflate,
         {arctest::text_file("duskmire.gdi", gdi), arctest::file_from("track01.bin", s.t1),
          arctest::file_from("track03.bin", s.t3)},
         nullptr, "but not the track file track02.raw that it names"},
        {"a sheet naming a track above its folder", form::zip_deflate,
         {arctest::text_file("d/duskmire.gdi", small_set::gdi("../track01.bin", "track02.raw", "track03.bin")),
          arctest::file_from("track01.bin", s.t1), arctest::file_from("d/track02.raw", s.t2),
          arctest::file_from("d/track03.bin", s.t3)},
         nullptr, "names the track file ../track01.bin outside its own folder"},
        {"encrypted entries", form::zip_store, good, arctest::zip_set_encrypted, "is protected by a password"},
        {"an entry climbing out with ..", form::zip_deflate, with(good, arctest::text_file("../outside/evil.bin", "x")),
         nullptr, "leads outside the folder it is extracted into or cannot be a file name (../outside/evil.bin)"},
        {"an entry climbing out with ..\\", form::zip_deflate,
         with(good, arctest::text_file("a\\..\\..\\outside\\evil.bin", "x")), nullptr, "leads outside the folder"},
        {"an absolute name", form::zip_deflate, with(good, arctest::text_file(abs_name, "x")), nullptr,
         "leads outside the folder"},
        {"a drive letter", form::zip_deflate, with(good, arctest::text_file("C:/evil.bin", "x")), nullptr,
         "leads outside the folder"},
        {"a device name", form::zip_deflate, with(good, arctest::text_file("disc/CON.bin", "x")), nullptr,
         "cannot be a file name (disc/CON.bin)"},
        {"a name ending in a dot", form::sevenz, with(good, arctest::text_file("track01.bin.", "x")), nullptr,
         "cannot be a file name (track01.bin.)"},
        {"a sheet naming a device", form::zip_deflate,
         {arctest::text_file("duskmire.gdi", small_set::gdi("track01.bin", "track02.raw", "nul")),
          arctest::file_from("track01.bin", s.t1), arctest::file_from("track02.raw", s.t2)},
         nullptr, "names the track file nul outside its own folder or by a name that cannot be a file name"},
        {"a symbolic link", form::zip_deflate,
         with(good, arctest::link("link.bin", "../outside/evil.bin")), nullptr,
         "holds a link or a special file (link.bin)"},
        {"an entry larger than it claims", form::zip_deflate, good,
         [](std::string& b) { arctest::zip_shrink_size(b, "track03.bin", 1000); },
         "track03.bin holds more data than its size of 1000 bytes says"},
        {"not an archive at all", form::zip_deflate, good, [](std::string& b) { b = "3\n1 0 4 2352 t 0\n"; },
         "cannot be read as a ZIP or 7z archive"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        const std::string arc = join(dir, "bad" + ext_of(w.f));
        ASSERT_TRUE(arctest::write_archive(arc, w.f, w.items));
        if (w.patch) {
            std::string bytes = read_all(arc).value_or("");
            w.patch(bytes);
            ASSERT_EQ(write_all(arc, bytes), 0);
        }
        const std::string folder = join(dir, "out");
        extract_result r = extract(arc, folder);
        EXPECT_EQ(r.rc, -1) << r.err;
        EXPECT_NE(r.err.find(w.text), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(arc), std::string::npos) << r.err;
        EXPECT_FALSE(path_exists(folder));
        EXPECT_TRUE(files_under(outside).empty());
        EXPECT_FALSE(path_exists(join(dir, "evil.bin")));
        EXPECT_EQ(r.err.find('\n'), std::string::npos) << r.err;
    }
}

// A write failure is the machine's, not the archive's: the folder cannot be
// made where a file stands.
TEST(DiscArchive, FolderThatCannotBeMadeIsAWriteFailure) {
    const std::string dir = grimtest::scratch_dir("arc-nofolder");
    const small_set s(dir);
    const std::string arc = join(dir, "a.zip");
    ASSERT_TRUE(arctest::write_archive(
        arc, form::zip_store,
        {arctest::text_file("duskmire.gdi", small_set::gdi("t1", "t2", "t3")), arctest::file_from("t1", s.t1),
         arctest::file_from("t2", s.t2), arctest::file_from("t3", s.t3)}));
    const std::string blocker = join(dir, "blocker");
    write_text(blocker, "a file");
    extract_result r = extract(arc, join(blocker, "out"));
    EXPECT_EQ(r.rc, -2) << r.err;
    EXPECT_NE(r.err.find("cannot create"), std::string::npos) << r.err;
    EXPECT_EQ(read_all(blocker), std::optional<std::string>("a file"));
}

namespace {

// The forms of the fault table: ZIP (its sheet is read before anything is
// extracted), a 7z in one LZMA2 stream (its sheet decoded alone first) and a
// 7z in LZMA1 (read in one pass, files before the sheet held as temporaries).
enum class kind { zip, sevenz, sevenz_one_pass };
const char* kind_name(kind k) {
    return k == kind::zip ? "ZIP" : k == kind::sevenz ? "7z (LZMA2)" : "7z (LZMA1, one pass)";
}
bool write_in(const std::string& path, kind k, const std::vector<item>& items) {
    if (k == kind::sevenz_one_pass) return arctest::write_archive(path, form::sevenz, items, "lzma1");
    return arctest::write_archive(path, k == kind::zip ? form::zip_deflate : form::sevenz, items);
}

}  // namespace

// Archives made to mislead the extraction, in each form: each is refused
// with its text and leaves nothing (not even outside the folder), or gives
// exactly the image's own files.
TEST(DiscArchive, MisleadingArchivesAreRefusedOrGiveOnlyTheImage) {
    const std::string dir = grimtest::scratch_dir("arc-faults");
    const small_set s(dir);
    const std::string outside = join(dir, "outside");
    ASSERT_EQ(mkdir_p(outside), 0);
    // A file outside the extraction folder that a sheet may try to reach:
    // from <dir>/out/image, "../../outside/secret.bin".
    const std::string secret = join(outside, "secret.bin");
    ASSERT_EQ(copy_file_u(s.t2, secret), 0);
    const std::string escape = "../../outside/secret.bin";
    const std::string line1 = "1 0 4 2352 track01.bin 0";
    // A track-1 line padded to the reader's 1199 bytes, then on the same
    // physical line a track 2 that leaves the archive.
    const std::string split_gdi =
        "3\n" + line1 + std::string(1199 - line1.size(), ' ') + "2 450 0 2352 " + escape + " 0\n3 45000 4 2352 track03.bin 0\n";
    const std::string split_cue = "REM " + std::string(1195, 'x') + "FILE \"" + escape + "\" BINARY\n" +
                                  small_set::cue("track01.bin", "track02.raw", "track03.bin");
    // A sector size run into the name: the reader takes "../../outside/..."
    // as the name, a token reading would take the offset "0".
    const std::string glued_gdi = "3\n1 0 4 2352 track01.bin 0\n2 450 0 2352" + escape + " 0\n3 45000 4 2352 track03.bin 0\n";
    const std::string gdi = small_set::gdi("track01.bin", "track02.raw", "track03.bin");
    const item t1 = arctest::file_from("track01.bin", s.t1), t2 = arctest::file_from("track02.raw", s.t2),
               t3 = arctest::file_from("track03.bin", s.t3);
    const std::string big(3 << 20, 'u');  // beside the sheet, named by nothing
    struct row {
        const char* name;
        std::vector<item> items;
        std::string text;                  // the refusal; empty: extracted
        std::vector<std::string> files{};  // then: the image's files, relative to its folder
    };
    const std::vector<std::string> set = {"duskmire.gdi", "track01.bin", "track02.raw", "track03.bin"};
    const row rows[] = {
        {"a GDI line longer than the reader's lines", {arctest::text_file("duskmire.gdi", split_gdi), t1, t2, t3},
         "names the track file " + escape + " outside its own folder"},
        {"a CUE line longer than the reader's lines", {arctest::text_file("duskmire.cue", split_cue), t1, t2, t3},
         "names the track file " + escape + " outside its own folder"},
        {"a GDI whose reader names a file outside",
         {arctest::text_file("duskmire.gdi", glued_gdi), t1, t3, arctest::text_file("0", "decoy")},
         "names a track file that is not one of the archive's files beside it (" + escape + ")"},
        {"entries named like temporaries",
         {arctest::file_from("1", s.t1), arctest::file_from("pending/1", s.t2), t3,
          arctest::text_file("duskmire.gdi", small_set::gdi("1", "pending/1", "track03.bin"))},
         "", {"1", "duskmire.gdi", "pending/1", "track03.bin"}},
        {"names that differ only in letter case",
         {arctest::text_file("TRACK01.BIN", "garbage"), t1, t2, t3, arctest::text_file("duskmire.gdi", gdi)},
         "holds both TRACK01.BIN and track01.bin, names that differ only in letter case"},
        {"a sheet naming itself",
         {arctest::text_file("duskmire.gdi", small_set::gdi("track01.bin", "duskmire.gdi", "track03.bin")), t1, t3},
         "names itself as a track file"},
        {"a Finder archive",
         {arctest::text_file("__MACOSX/._duskmire.gdi", "Mac resource"), arctest::text_file("duskmire.gdi", gdi),
          arctest::text_file("__MACOSX/._track01.bin", "Mac"), t1, arctest::text_file("._track02.raw", "Mac"), t2, t3},
         "", set},
        {"a large file beside the sheet",
         {arctest::text_file("duskmire.gdi", gdi), t1, arctest::text_file("unrelated.iso", big), t2, t3}, "", set},
    };
    for (kind k : {kind::zip, kind::sevenz, kind::sevenz_one_pass})
        for (const row& w : rows) {
            SCOPED_TRACE(std::string(kind_name(k)) + ", " + w.name);
            const std::string arc = join(dir, std::string("a") + (k == kind::zip ? ".zip" : ".7z"));
            ASSERT_TRUE(write_in(arc, k, w.items));
            const std::string folder = join(dir, "out");
            extract_result r = extract(arc, folder);
            EXPECT_EQ(read_all(secret), read_all(s.t2));
            EXPECT_EQ(files_under(outside), std::vector<std::string>{"secret.bin"});
            if (!w.text.empty()) {
                EXPECT_EQ(r.rc, -1) << r.err;
                EXPECT_NE(r.err.find(w.text), std::string::npos) << r.err;
                EXPECT_FALSE(path_exists(folder));
                continue;
            }
            ASSERT_EQ(r.rc, 0) << r.err;
            std::vector<std::string> want;
            for (const std::string& f : w.files) want.push_back(std::string(DISCARC_IMAGE_DIR) + "/" + f);
            EXPECT_EQ(files_under(folder), want);
            opened o = open_image(r.image_path);
            ASSERT_TRUE(o.img) << o.err;
            EXPECT_EQ(discimg_track_count(o.img.get()), 3);
            // Only the image's bytes are counted and written (the one-pass
            // 7z holds the files of the sheet's folder met before it).
            uint64_t image_bytes = 0;
            for (const std::string& f : w.files) image_bytes += read_all(join(join(folder, "image"), f))->size();
            ASSERT_FALSE(r.progress.empty());
            if (k != kind::sevenz_one_pass) {
                EXPECT_EQ(r.progress.back(), image_bytes);
                EXPECT_EQ(uint64_t(r.bytes_at_most), image_bytes);
            }
            o.img.reset();
            ASSERT_EQ(rm_rf(folder), 0);
        }
}

// Declared sizes whose sum cannot be true (three of 2^62 bytes) are refused
// before anything is written, whether the sheet says which files count or
// every file of its folder does.
TEST(DiscArchive, DeclaredSizesThatOverflowAreRefused) {
    const std::string dir = grimtest::scratch_dir("arc-overflow");
    const small_set s(dir);
    const std::vector<item> items = {arctest::text_file("duskmire.gdi", small_set::gdi("track01.bin", "track02.raw", "track03.bin")),
                                     arctest::file_from("track01.bin", s.t1), arctest::file_from("track02.raw", s.t2),
                                     arctest::file_from("track03.bin", s.t3)};
    for (kind k : {kind::zip, kind::sevenz_one_pass}) {
        SCOPED_TRACE(kind_name(k));
        const std::string arc = join(dir, std::string("a") + (k == kind::zip ? ".zip" : ".7z"));
        ASSERT_TRUE(write_in(arc, k, items));
        char err[2048] = "";
        std::vector<discarc_entry> entries;
        ASSERT_EQ(discarc_list(arc.c_str(), entries, err, sizeof err), 0) << err;
        for (discarc_entry& e : entries)
            if (e.name != "duskmire.gdi") e.size = int64_t(1) << 62;
        discarc_image image;
        EXPECT_EQ(discarc_find_image(arc.c_str(), entries, image, err, sizeof err), -1);
        EXPECT_NE(std::string(err).find("the sizes it declares for its files cannot be true"), std::string::npos)
            << err;
    }
}

// The other compression methods libarchive reads, natively and on Windows;
// one this build cannot decode is named as such, not called damage.
TEST(DiscArchive, OtherCompressionMethods) {
    const std::string dir = grimtest::scratch_dir("arc-methods");
    const small_set s(dir);
    const std::vector<item> items = {arctest::file_from("track01.bin", s.t1), arctest::file_from("track02.raw", s.t2),
                                     arctest::file_from("track03.bin", s.t3),
                                     arctest::text_file("duskmire.gdi", small_set::gdi("track01.bin", "track02.raw", "track03.bin"))};
    for (const char* method : {"bzip2", "ppmd", "deflate"}) {
        SCOPED_TRACE(method);
        const std::string arc = join(dir, std::string(method) + ".7z");
        ASSERT_TRUE(arctest::write_archive(arc, form::sevenz, items, method));
        const std::string folder = join(dir, "out");
        extract_result r = extract(arc, folder);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(read_all(join(join(folder, "image"), "track03.bin")), read_all(s.t3));
        ASSERT_EQ(rm_rf(folder), 0);
    }
    // The same archive with its coder's ID changed to one no build knows.
    sztest::plan p = sztest::make_plan({sztest::file("duskmire.gdi", small_set::gdi("a", "b", "c")),
                                        sztest::file("a", "x"), sztest::file("b", "y"), sztest::file("c", "z")},
                                       {});
    p.coder_id = "\x22";
    const std::string arc = join(dir, "unknown.7z");
    ASSERT_EQ(write_all(arc, sztest::archive(p)), 0);
    extract_result r = extract(arc, join(dir, "out"));
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.err.find("uses a compression method GRIMHOLLOW cannot read (codec 22). Extract it with an archiver "
                         "and choose the .gdi, .cue or .chd file."),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(path_exists(join(dir, "out")));
}

namespace {
std::vector<std::string> g_lines;  // what the extraction logged
}

// A 7z in independent LZMA2 blocks is decoded by worker threads: exactly
// the image's files (the blocks of an unrelated file beside it are left
// alone), and a part that does not check out sends the extraction back to
// the one pass, which names the damage and leaves nothing.
TEST(DiscArchive, SevenZipBlocksAreDecodedByThreads) {
    const std::string dir = grimtest::scratch_dir("arc-threads");
    const small_set s(dir);
    const std::string gdi = small_set::gdi("track01.bin", "track02.raw", "track03.bin");
    const std::vector<sztest::entry> items = {
        sztest::file("set/duskmire.gdi", gdi), sztest::file("set/track01.bin", read_all(s.t1).value_or("")),
        sztest::file("set/unrelated.bin", std::string(1 << 20, 'u')),
        sztest::file("set/track02.raw", read_all(s.t2).value_or("")),
        sztest::file("set/track03.bin", read_all(s.t3).value_or(""))};
    sztest::options o;
    o.block_size = size_t(64) << 10;
    const sztest::plan good = sztest::make_plan(items, o);
    sztest::plan bad_crc = good;
    bad_crc.crcs.back() ^= 1;
    struct row {
        const char* name;
        const sztest::plan* plan;
        const char* log;  // a line the extraction logs
        int rc;
    };
    const row rows[] = {{"good", &good, "decoded by up to 4 threads", 0},
                        {"a track's CRC differs", &bad_crc, "decoding in parts stopped (the CRC of set/track03.bin differs)", -1}};
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        const std::string arc = join(dir, "blocks.7z");
        ASSERT_EQ(write_all(arc, sztest::archive(*w.plan)), 0);
        char err[2048] = "";
        std::vector<discarc_entry> entries;
        discarc_image image;
        ASSERT_EQ(discarc_list(arc.c_str(), entries, err, sizeof err), 0) << err;
        ASSERT_EQ(discarc_find_image(arc.c_str(), entries, image, err, sizeof err), 0) << err;
        EXPECT_TRUE(image.sheet_known);
        discarc_workers workers;
        workers.jobs = 4;
        workers.log = [](const char* line) { g_lines.emplace_back(line); };
        g_lines.clear();
        const std::string folder = join(dir, "out");
        std::string image_path;
        const int rc = discarc_extract(arc.c_str(), entries, image, folder.c_str(), nullptr, nullptr, image_path, err,
                                       sizeof err, &workers);
        EXPECT_EQ(rc, w.rc) << err;
        ASSERT_FALSE(g_lines.empty());
        EXPECT_NE(g_lines[0].find(w.log), std::string::npos) << g_lines[0];
        if (rc != 0) {
            EXPECT_NE(std::string(err).find("is damaged"), std::string::npos) << err;
            EXPECT_FALSE(path_exists(folder));
            continue;
        }
        EXPECT_EQ(files_under(folder), (std::vector<std::string>{"image/duskmire.gdi", "image/track01.bin",
                                                                 "image/track02.raw", "image/track03.bin"}));
        EXPECT_EQ(read_all(join(join(folder, "image"), "track01.bin")), read_all(s.t1));
        EXPECT_EQ(read_all(join(join(folder, "image"), "track02.raw")), read_all(s.t2));
        EXPECT_EQ(read_all(join(join(folder, "image"), "track03.bin")), read_all(s.t3));
        ASSERT_EQ(rm_rf(folder), 0);
    }
}
