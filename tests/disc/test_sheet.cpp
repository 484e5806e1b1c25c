// GDI and CUE sheet parsing and track placement, table-driven: each case
// writes a sheet and small track files into a scratch folder and checks the
// track table or the exact error text.
#include "disc_test_util.h"
#include "discimg_internal.h"

#include <gtest/gtest.h>

using namespace disctest;

namespace {

// A file to create next to the sheet. Its length is sectors * size + lead bytes, and the expected
// sector counts in the tables are worked out from that length.
struct track_file {
    const char* name;
    uint32_t sectors;
    uint32_t size;
    // Zero in most cases. The GDI case with a lead of 100 makes a file of 100 + 3 * 2336 bytes,
    // and its track line gives 100 as the byte offset, so exactly 3 sectors remain.
    size_t lead = 0;  // extra bytes in front (GDI offsets)
};

// One expected row of the track table. Rows are compared by position, so they must stand in the
// order in which the image returns its tracks.
struct want_track {
    int number;
    // Counted from 150, so a track at LBA 0 has FAD 150 and one at LBA 45000 has FAD 45150.
    uint32_t fad;
    // Sectors the file can supply from file_offset on, not the distance to the next track on the
    // disc: a 300-sector file at LBA 0 stays at 300 even when the next track starts at LBA 450.
    uint32_t sectors;
    int is_data;
    int sector_size;
    // Index into the image's list of distinct files. Tracks that name the same file carry the same
    // index.
    int file_index;
    // In bytes. For a CUE track it is the INDEX 01 time in frames times the sector size, so
    // 00:02:00 at 2352 bytes gives 150 * 2352.
    int64_t file_offset;
};

// One row of a test table. It holds raw pointers for its texts, so a caller that builds a sheet in
// a std::string must keep that string alive until run_case returns.
struct sheet_case {
    const char* name;
    // Written to disk exactly as given. The two markers are replaced in err alone.
    const char* sheet;                 // "$S" stands for the sheet path, "$D" for its folder prefix
    std::vector<track_file> files;
    std::vector<want_track> tracks;    // when err is empty
    // A non-empty text turns the row into a failure case: opening must give no image and exactly
    // this message, and tracks and file_count are not looked at.
    const char* err = "";
    int file_count = -1;               // checked when >= 0
};

// Puts the real paths into an expected message, since the scratch folder is known only at run
// time. Each search starts again from the front of the string, so the loops end only if the
// inserted path does not itself contain the marker.
std::string expand(std::string s, const std::string& sheet, const std::string& dir) {
    for (size_t at; (at = s.find("$S")) != std::string::npos;) s.replace(at, 2, sheet);
    for (size_t at; (at = s.find("$D")) != std::string::npos;) s.replace(at, 2, dir);
    return s;
}

// Creates the files, writes the sheet as disc.<ext>, opens it, then checks either the error or the
// whole track table. ext does double duty: it is the file extension and also the text discimg_kind
// must return.
void run_case(const sheet_case& c, const char* ext) {
    SCOPED_TRACE(c.name);
    const std::string dir = grimtest::scratch_dir("sheet");
    for (const auto& f : c.files) {
        if (f.sectors > 4096) {  // large layouts: sparse files of the right size
            // Creates an empty file first, because resize_file needs an existing one. It then
            // grows the file without writing data, which is enough here because only lengths
            // matter. The cast makes the multiplication 64-bit, so it cannot wrap at 4 GiB.
            write_bytes(join(dir, f.name), "", 0);
            std::filesystem::resize_file(fspath(join(dir, f.name)), uintmax_t(f.sectors) * f.size + f.lead);
        } else {
            make_track(join(dir, f.name), 1, f.sectors, f.size, 0, f.lead);
        }
    }
    const std::string sheet = join(dir, std::string("disc.") + ext);
    write_text(sheet, c.sheet);
    // The folder part with its closing separator, taken from the library's own sheet_dir so that
    // $D matches messages built as prefix plus file name. SheetDir.Prefix checks that function on
    // its own.
    const std::string prefix = discimg_detail::sheet_dir(sheet.c_str());
    auto o = open_image(sheet);
    if (*c.err) {
        EXPECT_EQ(o.img, nullptr);
        EXPECT_EQ(o.err, expand(c.err, sheet, prefix));
        return;
    }
    // Must be fatal, since everything below uses the image. The error text is printed to show why
    // opening failed.
    ASSERT_NE(o.img, nullptr) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_STREQ(discimg_kind(o.img.get()), ext);
    // Also fatal: the loop below runs over the expected rows and would otherwise ask for tracks
    // the image does not have.
    ASSERT_EQ(discimg_track_count(o.img.get()), int(c.tracks.size()));
    for (size_t i = 0; i < c.tracks.size(); ++i) {
        SCOPED_TRACE("track index " + std::to_string(i));
        const discimg_track* t = discimg_track_at(o.img.get(), int(i));
        const want_track& w = c.tracks[i];
        EXPECT_EQ(t->number, w.number);
        EXPECT_EQ(t->fad, w.fad);
        EXPECT_EQ(t->sectors, w.sectors);
        EXPECT_EQ(t->is_data, w.is_data);
        EXPECT_EQ(t->sector_size, w.sector_size);
        // A sheet track has no extra bytes between sectors, so the step from one sector to the
        // next equals the sector size.
        EXPECT_EQ(t->stride, w.sector_size);
        EXPECT_EQ(t->file_index, w.file_index);
        EXPECT_EQ(t->file_offset, w.file_offset);
    }
    if (c.file_count >= 0) {
        EXPECT_EQ(discimg_file_count(o.img.get()), c.file_count);
    }
    // rfind with position 0 can match only at the very front, so this is a starts-with test: each
    // stored path must carry the sheet's folder, not just the bare name from the sheet.
    for (int i = 0; i < discimg_file_count(o.img.get()); ++i)
        EXPECT_EQ(std::string(discimg_file_path(o.img.get(), i)).rfind(prefix, 0), 0u);
}

// File lengths for the three-track GDI layout. The sheet places them at LBA 0, 450 and 45000,
// which leaves gaps after tracks 1 and 2 that must survive in the track table.
const std::vector<track_file> GD3 = {{"track01.bin", 300, 2352}, {"track02.raw", 200, 2352}, {"track03.bin", 100, 2352}};

TEST(GdiSheet, Cases) {
    // Track line fields are number, LBA, type, sector size, name and an optional byte offset.
    // Sectors are (file length - offset) / sector size, rounded down: 3 * 2352 - 1 = 7055 bytes
    // give 2, and an offset past the end gives 0. LBA 4294967290 is refused because adding 150 no
    // longer fits in 32 bits. A sheet without a count line reports -1, while a count without
    // digits reads as 0. Messages quote the track line without its outer white space.
    const std::vector<sheet_case> cases = {
        {"gd-rom layout", "3\n1 0 4 2352 track01.bin 0\n2 450 0 2352 track02.raw 0\n3 45000 4 2352 track03.bin 0\n",
         GD3,
         {{1, 150, 300, 1, 2352, 0, 0}, {2, 600, 200, 0, 2352, 1, 0}, {3, 45150, 100, 1, 2352, 2, 0}}, "", 3},
        {"white space, CR LF and blank lines",
         "\r\n  3 \r\n\r\n\t1 0 4 2352 track01.bin 0  \r\n2 450 0 2352 track02.raw 0\r\n\r\n 3 45000 4 2352 "
         "track03.bin 0\r\n",
         GD3,
         {{1, 150, 300, 1, 2352, 0, 0}, {2, 600, 200, 0, 2352, 1, 0}, {3, 45150, 100, 1, 2352, 2, 0}}},
        {"quoted name with spaces", "1\n1 0 4 2352 \"Track 01 (Data).bin\" 0\n", {{"Track 01 (Data).bin", 5, 2352}},
         {{1, 150, 5, 1, 2352, 0, 0}}},
        {"no offset field", "1\n1 0 4 2048 t.iso\n", {{"t.iso", 7, 2048}}, {{1, 150, 7, 1, 2048, 0, 0}}},
        {"offset skips a lead-in", "1\n1 10 4 2336 t.bin 100\n", {{"t.bin", 3, 2336, 100}},
         {{1, 160, 3, 1, 2336, 0, 100}}},
        {"offset beyond the file gives 0 sectors", "1\n1 0 4 2352 t.bin 99999\n", {{"t.bin", 3, 2352}},
         {{1, 150, 0, 1, 2352, 0, 99999}}},
        {"partial last sector is not counted", "1\n1 0 4 2352 t.bin 1\n", {{"t.bin", 3, 2352}},
         {{1, 150, 2, 1, 2352, 0, 1}}},
        {"only type 4 is data", "2\n1 0 1 2352 a.bin 0\n2 5 4 2352 b.bin 0\n", {{"a.bin", 2, 2352}, {"b.bin", 2, 2352}},
         {{1, 150, 2, 0, 2352, 0, 0}, {2, 155, 2, 1, 2352, 1, 0}}},
        {"more lines than the count: the rest is ignored",
         "3\n1 0 4 2352 track01.bin 0\n2 450 0 2352 track02.raw 0\n3 45000 4 2352 track03.bin 0\n4 0 4 2352 x 0\n"
         "garbage line\n",
         GD3,
         {{1, 150, 300, 1, 2352, 0, 0}, {2, 600, 200, 0, 2352, 1, 0}, {3, 45150, 100, 1, 2352, 2, 0}}},
        {"two tracks share one file slot", "2\n1 0 4 2352 one.bin 0\n2 100 4 2352 one.bin 4704\n", {{"one.bin", 4, 2352}},
         {{1, 150, 4, 1, 2352, 0, 0}, {2, 250, 2, 1, 2352, 0, 4704}}, "", 1},
        {"count with sign and trailing text", "+1 tracks\n1 0 4 2352 t.bin\n", {{"t.bin", 1, 2352}},
         {{1, 150, 1, 1, 2352, 0, 0}}},
        {"fewer lines than the count", "3\n1 0 4 2352 track01.bin 0\n2 450 0 2352 track02.raw 0\n", GD3, {},
         "$S: expected 3 tracks, found 2"},
        {"empty sheet", "", {}, {}, "$S: expected -1 tracks, found 0"},
        {"blank sheet", " \r\n\t\n\n", {}, {}, "$S: expected -1 tracks, found 0"},
        {"count of zero", "0\n1 0 4 2352 t.bin\n", {{"t.bin", 1, 2352}}, {}, "$S: expected 0 tracks, found 0"},
        {"count without digits", "three\n1 0 4 2352 t.bin\n", {{"t.bin", 1, 2352}}, {}, "$S: expected 0 tracks, found 0"},
        {"negative count", "-2\n", {}, {}, "$S: expected -2 tracks, found 0"},
        {"bad sector size", "1\n 1 0 4 2340 t.bin 0 \n", {{"t.bin", 1, 2352}}, {}, "bad track line in $S: 1 0 4 2340 t.bin 0"},
        {"track 0", "1\n0 0 4 2352 t.bin 0\n", {{"t.bin", 1, 2352}}, {}, "bad track line in $S: 0 0 4 2352 t.bin 0"},
        {"track 100", "1\n100 0 4 2352 t.bin 0\n", {{"t.bin", 1, 2352}}, {}, "bad track line in $S: 100 0 4 2352 t.bin 0"},
        {"negative LBA", "1\n1 -1 4 2352 t.bin 0\n", {{"t.bin", 1, 2352}}, {}, "bad track line in $S: 1 -1 4 2352 t.bin 0"},
        {"LBA past the FAD range", "1\n1 4294967290 4 2352 t.bin 0\n", {{"t.bin", 1, 2352}}, {},
         "bad track line in $S: 1 4294967290 4 2352 t.bin 0"},
        {"negative byte offset", "1\n1 0 4 2352 t.bin -2352\n", {{"t.bin", 2, 2352}}, {},
         "bad track line in $S: 1 0 4 2352 t.bin -2352"},
        {"empty quoted name", "1\n1 0 4 2352 \"\" 0\n", {}, {}, "bad track line in $S: 1 0 4 2352 \"\" 0"},
        {"unclosed quote", "1\n1 0 4 2352 \"t.bin 0\n", {{"t.bin", 1, 2352}}, {}, "bad track line in $S: 1 0 4 2352 \"t.bin 0"},
        {"no name", "1\n1 0 4 2352\n", {}, {}, "bad track line in $S: 1 0 4 2352"},
        {"missing number", "1\n1 0 4 t.bin 0\n", {{"t.bin", 1, 2352}}, {}, "bad track line in $S: 1 0 4 t.bin 0"},
        {"missing track file", "2\n1 0 4 2352 t.bin 0\n2 10 0 2352 missing.raw 0\n", {{"t.bin", 1, 2352}}, {},
         "cannot open track 2 file $Dmissing.raw"},
    };
    for (const auto& c : cases) run_case(c, "gdi");
}

// The sheet really has 100 good lines, so a result of 99 shows that reading stops at the track
// limit and not for lack of lines.
TEST(GdiSheet, CountAboveTheTrackLimit) {
    std::string sheet = "100\n";
    // i % 99 + 1 keeps each number within 1 to 99 (i = 98 gives 99, i = 99 gives 1, i = 100 gives
    // 2), so no line can fail the number check and hide the limit being tested.
    for (int i = 1; i <= 100; ++i) sheet += std::to_string(i % 99 + 1) + " " + std::to_string(i) + " 4 2352 t.bin\n";
    run_case({"100 tracks asked", sheet.c_str(), {{"t.bin", 1, 2352}}, {}, "$S: expected 100 tracks, found 99"}, "gdi");
}

// The 77 bytes cut from the name must not spoil the rest of the line: the expected error is about
// the missing file, not about a bad track line. No track file is created, because the failed open
// is what puts the shortened name into the message.
TEST(GdiSheet, LongBareNameIsCut) {
    std::string name(1100, 'n');
    std::string sheet = "1\n1 0 4 2352 " + name + " 0\n";
    const std::string dir = grimtest::scratch_dir("longname");
    const std::string path = join(dir, "disc.gdi");
    write_text(path, sheet);
    auto o = open_image(path);
    EXPECT_EQ(o.img, nullptr);
    // The name is cut to 1023 bytes, and that is the file looked for.
    EXPECT_EQ(o.err, "cannot open track 1 file " + discimg_detail::sheet_dir(path.c_str()) + name.substr(0, 1023));
}

// Lengths for GD_CUE. The second file is 400 sectors long, of which the first 150 are the gap
// before INDEX 01.
const std::vector<track_file> CUE3 = {{"t1.bin", 300, 2352}, {"t2.bin", 400, 2352}, {"t3.bin", 100, 2352}};
// Leads to the same FADs as the three-track GDI sheet, but by adding up file lengths, since a CUE
// sheet gives no disc addresses. The CR LF endings are part of the test.
const char* const GD_CUE =
    "REM SINGLE-DENSITY AREA\r\n"
    "FILE \"t1.bin\" BINARY\r\n"
    "  TRACK 01 MODE1/2352\r\n"
    "    INDEX 01 00:00:00\r\n"
    "FILE \"t2.bin\" BINARY\r\n"
    "  TRACK 02 AUDIO\r\n"
    "    INDEX 00 00:00:00\r\n"
    "    INDEX 01 00:02:00\r\n"
    "REM HIGH-DENSITY AREA\r\n"
    "FILE \"t3.bin\" BINARY\r\n"
    "  TRACK 03 MODE1/2352\r\n"
    "    INDEX 01 00:00:00\r\n";
// Track 2 starts at 150 + 300 sectors of t1.bin + 150 frames of gap = 600 and keeps 400 - 150 =
// 250 sectors. Track 3 would follow at 850, but the high-density remark moves it to LBA 45000, FAD
// 45150.
const std::vector<want_track> GD_CUE_TRACKS = {
    {1, 150, 300, 1, 2352, 0, 0}, {2, 600, 250, 0, 2352, 1, 150 * 2352}, {3, 45150, 100, 1, 2352, 2, 0}};

// Times are minutes:seconds:frames with 75 frames to the second, so the largest, 99:59:74, is
// frame 449999. Files follow one another on the disc, and an INDEX time counts from the start of
// its own file.
TEST(CueSheet, Cases) {
    // In a shared file a track ends at the next track's INDEX 00 if it has one: with INDEX 00 at
    // frame 150 and INDEX 01 at 300, track 1 gets 150 sectors. PREGAP and POSTGAP take disc space
    // but no file bytes: 150 + 100 + 150 = 400 for track 2, then 400 + 50 + 75 = 525 for track 3.
    // A bad line is reported before a missing INDEX 01, and so is a first track file that cannot
    // be opened. Quoted lines keep their leading blanks but lose the CR.
    const std::vector<sheet_case> cases = {
        {"gd-rom layout", GD_CUE, CUE3, GD_CUE_TRACKS, "", 3},
        {"byte-order mark and lower case", "\xEF\xBB\xBF" "file t1.bin binary\ntrack 1 mode1/2048\nindex 1 0:0:0\n",
         {{"t1.bin", 9, 2048}}, {{1, 150, 9, 1, 2048, 0, 0}}},
        {"MOTOROLA and no type are taken as stored",
         "FILE a.bin MOTOROLA\nTRACK 1 MODE2/2336\nINDEX 01 00:00:00\nFILE b.bin\nTRACK 2 MODE2/2352\nINDEX 01 00:00:00\n",
         {{"a.bin", 4, 2336}, {"b.bin", 3, 2352}}, {{1, 150, 4, 1, 2336, 0, 0}, {2, 154, 3, 1, 2352, 1, 0}}},
        {"several tracks in one file",
         "FILE all.bin BINARY\n TRACK 01 MODE1/2352\n  INDEX 01 00:00:00\n TRACK 02 AUDIO\n  INDEX 00 00:02:00\n"
         "  INDEX 01 00:04:00\n TRACK 03 AUDIO\n  INDEX 01 00:05:00\n",
         {{"all.bin", 500, 2352}},
         {{1, 150, 150, 1, 2352, 0, 0}, {2, 450, 75, 0, 2352, 0, 300 * 2352}, {3, 525, 125, 0, 2352, 0, 375 * 2352}},
         "", 1},
        {"PREGAP and POSTGAP move later tracks",
         "FILE a.bin BINARY\nTRACK 1 MODE1/2352\nINDEX 01 00:00:00\nFILE b.bin BINARY\nTRACK 2 AUDIO\nPREGAP 00:02:00\n"
         "INDEX 01 00:00:00\nPOSTGAP 00:01:00\nFILE c.bin BINARY\nTRACK 3 AUDIO\nINDEX 01 00:00:00\n",
         {{"a.bin", 100, 2352}, {"b.bin", 50, 2352}, {"c.bin", 10, 2352}},
         {{1, 150, 100, 1, 2352, 0, 0}, {2, 400, 50, 0, 2352, 1, 0}, {3, 525, 10, 0, 2352, 2, 0}}},
        {"other commands are ignored",
         "CATALOG 0000000000000\nTITLE \"x\"\nFILE a.bin BINARY\nTRACK 1 AUDIO\nFLAGS DCP\nPERFORMER \"y\"\n"
         "INDEX 01 00:00:00\nISRC ABCDE\n",
         {{"a.bin", 2, 2352}}, {{1, 150, 2, 0, 2352, 0, 0}}},
        {"other index numbers are checked and ignored", "FILE a.bin BINARY\nTRACK 1 AUDIO\nINDEX 01 00:00:00\nINDEX 02 00:00:01\n",
         {{"a.bin", 2, 2352}}, {{1, 150, 2, 0, 2352, 0, 0}}},
        {"largest valid time", "FILE a.bin BINARY\nTRACK 1 AUDIO\nINDEX 01 99:59:74\n", {{"a.bin", 2, 2352}},
         {{1, 150 + 449999, 0, 0, 2352, 0, 449999LL * 2352}}},
        {"the high-density mark is case-sensitive",
         "FILE a.bin BINARY\nTRACK 1 MODE1/2352\nINDEX 01 00:00:00\nREM high-density area\nFILE b.bin BINARY\n"
         "TRACK 3 MODE1/2352\nINDEX 01 00:00:00\n",
         {{"a.bin", 5, 2352}, {"b.bin", 5, 2352}}, {{1, 150, 5, 1, 2352, 0, 0}, {3, 155, 5, 1, 2352, 1, 0}}},
        {"single-density area of exactly 45000 sectors",
         "FILE a.iso BINARY\nTRACK 1 MODE1/2048\nINDEX 01 00:00:00\nREM HIGH-DENSITY AREA\nFILE b.iso BINARY\n"
         "TRACK 3 MODE1/2048\nINDEX 01 00:00:00\n",
         {{"a.iso", 45000, 2048}, {"b.iso", 3, 2048}}, {{1, 150, 45000, 1, 2048, 0, 0}, {3, 45150, 3, 1, 2048, 1, 0}}},
        {"first track in the high-density area", "REM HIGH-DENSITY AREA\nFILE a.bin BINARY\nTRACK 3 MODE1/2352\nINDEX 01 00:00:00\n",
         {{"a.bin", 2, 2352}}, {{3, 45150, 2, 1, 2352, 0, 0}}},
        {"single-density area past 45000",
         "FILE a.iso BINARY\nTRACK 1 MODE1/2048\nINDEX 01 00:00:00\nREM HIGH-DENSITY AREA\nFILE b.iso BINARY\n"
         "TRACK 3 MODE1/2048\nINDEX 01 00:00:00\n",
         {{"a.iso", 45001, 2048}, {"b.iso", 3, 2048}}, {}, "$S: the single-density area runs past LBA 45000"},
        {"WAVE file", "FILE a.wav WAVE\n", {}, {}, "$S: unsupported file type WAVE (BINARY only)"},
        {"unknown track mode", "FILE a.bin BINARY\nTRACK 1 mode2/2048\n", {{"a.bin", 1, 2048}}, {},
         "$S: unsupported track mode MODE2/2048"},
        {"missing track mode", "FILE a.bin BINARY\nTRACK 1\n", {{"a.bin", 1, 2048}}, {}, "$S: unsupported track mode "},
        {"seconds out of range", "FILE a.bin BINARY\n  TRACK 1 AUDIO\n    INDEX 01 00:60:00\r\n", {{"a.bin", 1, 2352}}, {},
         "$S: cannot read line 3:     INDEX 01 00:60:00"},
        {"frames out of range", "FILE a.bin BINARY\nTRACK 1 AUDIO\nINDEX 01 00:00:75\n", {{"a.bin", 1, 2352}}, {},
         "$S: cannot read line 3: INDEX 01 00:00:75"},
        {"time with two fields", "FILE a.bin BINARY\nTRACK 1 AUDIO\nINDEX 01 00:00\n", {{"a.bin", 1, 2352}}, {},
         "$S: cannot read line 3: INDEX 01 00:00"},
        {"negative minutes", "FILE a.bin BINARY\nTRACK 1 AUDIO\nINDEX 01 -1:00:00\n", {{"a.bin", 1, 2352}}, {},
         "$S: cannot read line 3: INDEX 01 -1:00:00"},
        {"index without time", "FILE a.bin BINARY\nTRACK 1 AUDIO\nINDEX 01\n", {{"a.bin", 1, 2352}}, {},
         "$S: cannot read line 3: INDEX 01"},
        {"bad PREGAP time", "FILE a.bin BINARY\nTRACK 1 AUDIO\nPREGAP 0:99:0\n", {{"a.bin", 1, 2352}}, {},
         "$S: cannot read line 3: PREGAP 0:99:0"},
        {"track before any file", "TRACK 01 MODE1/2352\n", {}, {}, "$S: cannot read line 1: TRACK 01 MODE1/2352"},
        {"index before any track", "FILE a.bin BINARY\nINDEX 01 00:00:00\n", {}, {}, "$S: cannot read line 2: INDEX 01 00:00:00"},
        {"postgap before any track", "POSTGAP 00:00:01\n", {}, {}, "$S: cannot read line 1: POSTGAP 00:00:01"},
        {"file without name", "REM\nFILE   \n", {}, {}, "$S: cannot read line 2: FILE   "},
        {"track number 0", "FILE a.bin BINARY\nTRACK 0 AUDIO\n", {}, {}, "$S: cannot read line 2: TRACK 0 AUDIO"},
        {"track number 100", "FILE a.bin BINARY\nTRACK 100 AUDIO\n", {}, {}, "$S: cannot read line 2: TRACK 100 AUDIO"},
        {"track number without digits", "FILE a.bin BINARY\nTRACK x AUDIO\n", {}, {}, "$S: cannot read line 2: TRACK x AUDIO"},
        {"missing INDEX 01 is reported at the end by number",
         "FILE a.bin BINARY\nTRACK 1 AUDIO\nINDEX 01 00:00:00\nTRACK 2 AUDIO\nINDEX 00 00:00:01\nTRACK 3 AUDIO\n"
         "INDEX 01 00:00:02\n",
         {{"a.bin", 5, 2352}}, {}, "$S: track 2 has no INDEX 01"},
        {"a bad line wins over a missing INDEX 01",
         "FILE a.bin BINARY\nTRACK 1 AUDIO\nTRACK 2 AUDIO\nINDEX 01 00:61:00\n", {{"a.bin", 5, 2352}}, {},
         "$S: cannot read line 4: INDEX 01 00:61:00"},
        {"shared file, different sector sizes",
         "FILE a.bin BINARY\nTRACK 1 MODE1/2048\nINDEX 01 00:00:00\nTRACK 2 AUDIO\nINDEX 01 00:00:01\n", {{"a.bin", 5, 2048}},
         {}, "$S: tracks 1 and 2 share a file with different sector sizes"},
        {"missing data file", "FILE nope.bin BINARY\nTRACK 1 AUDIO\nINDEX 01 00:00:00\n", {}, {},
         "cannot open track 1 file $Dnope.bin"},
        {"missing data file of a later track",
         "FILE a.bin BINARY\nTRACK 1 AUDIO\nINDEX 01 00:00:00\nFILE \"b c.bin\" BINARY\nTRACK 2 AUDIO\nINDEX 01 00:00:00\n",
         {{"a.bin", 5, 2352}}, {}, "cannot open track 2 file $Db c.bin"},
        {"the first track's file is checked first", "FILE nope.bin BINARY\nTRACK 1 AUDIO\n", {}, {},
         "cannot open track 1 file $Dnope.bin"},
        {"no tracks", "REM nothing\r\nFILE a.bin BINARY\r\n", {{"a.bin", 5, 2352}}, {}, "$S: no tracks"},
        {"empty sheet", "", {}, {}, "$S: no tracks"},
    };
    for (const auto& c : cases) run_case(c, "cue");
}

// Tests both sides of the track limit with one sheet: 99 tracks open, and a single further TRACK
// line makes the sheet fail.
TEST(CueSheet, NinetyNineTracksAtMost) {
    std::string sheet = "FILE a.bin BINARY\n";
    std::vector<want_track> want;
    // Track i starts at frame i - 1, so each track but the last is one sector long. Frames must
    // stay below 75, hence the split into seconds: track 76 is at 00:01:0 and track 99 at
    // 00:01:23. The fixed "0" before the seconds is enough because they reach only 1.
    for (int i = 1; i <= 99; ++i) {
        sheet += "TRACK " + std::to_string(i) + " AUDIO\nINDEX 01 00:0" + std::to_string((i - 1) / 75) + ":" +
                 std::to_string((i - 1) % 75) + "\n";
        // One sector each, the last one runs to the end of the 100-sector file.
        want.push_back({i, uint32_t(149 + i), i < 99 ? 1u : 2u, 0, 2352, 0, int64_t(i - 1) * 2352});
    }
    run_case({"99 tracks", sheet.c_str(), {{"a.bin", 100, 2352}}, want, "", 1}, "cue");
    // The FILE line and 99 pairs of lines make 199, so the added line is number 200. It uses 99,
    // which is within the valid range, so the range check is not what refuses it.
    const std::string over = sheet + "TRACK 99 AUDIO\n";
    run_case({"100th track", over.c_str(), {{"a.bin", 100, 2352}}, {}, "$S: cannot read line 200: TRACK 99 AUDIO"}, "cue");
}

// cue_token copies the next token into a buffer and returns where reading goes on. The cases cover
// blanks, quotes, an unclosed quote, empty input and tokens longer than the buffer.
TEST(SheetToken, Cases) {
    struct tc {
        const char* in;
        // Counts the terminating zero, so a capacity of 4 keeps 3 characters. The returned pointer
        // still moves past the whole token: "abcdefgh" gives "abc" with offset 8, and the cut-off
        // rest is not read as another token.
        size_t cap;
        const char* tok;
        // Tells an empty quoted token from no token at all. Both leave an empty string in the
        // buffer, but "" in quotes returns offset 2, just after the closing quote, while blank
        // input returns null.
        int rest;  // offset of the returned pointer, -1 for null
    };
    const tc cases[] = {
        {"  abc def", 16, "abc", 5},
        {"\t\"a b\" c", 16, "a b", 6},
        {"\"open to end", 16, "open to end", 12},
        {"\"\" x", 16, "", 2},
        {"   \t ", 16, "", -1},
        {"", 16, "", -1},
        {"abcdefgh", 4, "abc", 8},
        {"\"abcdefgh\"z", 4, "abc", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        char buf[16];
        // Filled with non-zero bytes so that an empty result must have been written by cue_token.
        // A zeroed buffer would pass the empty cases even if the function never touched it.
        memset(buf, 'x', sizeof buf);
        const char* r = discimg_detail::cue_token(c.in, buf, c.cap);
        // The pointer must lie inside the input string for this subtraction to mean anything. Null
        // is mapped to -1, which no real offset can equal.
        EXPECT_EQ(r ? int(r - c.in) : -1, c.rest);
        EXPECT_STREQ(buf, c.tok);
    }
}

// The result keeps its last separator so a file name can be appended directly, and it is empty for
// a bare name. Slash and backslash both count, and whichever comes last ends the prefix.
TEST(SheetDir, Prefix) {
    EXPECT_EQ(discimg_detail::sheet_dir("disc.gdi"), "");
    EXPECT_EQ(discimg_detail::sheet_dir("/a/b/disc.gdi"), "/a/b/");
    EXPECT_EQ(discimg_detail::sheet_dir("C:\\g\\x/disc.cue"), "C:\\g\\x/");
    EXPECT_EQ(discimg_detail::sheet_dir("C:\\g\\disc.cue"), "C:\\g\\");
    // A folder part of 1031 bytes is too long and gives an empty prefix, not a shortened one that
    // would point to another folder.
    std::string longp = std::string(1030, 'a') + "/disc.gdi";
    EXPECT_EQ(discimg_detail::sheet_dir(longp.c_str()), "");
    // The whole path is 1101 bytes, longer than the prefix refused above, yet its 1001-byte folder
    // part is returned in full. The limit therefore applies to the folder part and not to the
    // path.
    longp = std::string(1000, 'a') + "/" + std::string(100, 'b');
    EXPECT_EQ(discimg_detail::sheet_dir(longp.c_str()), std::string(1000, 'a') + "/");
}

}  // namespace
