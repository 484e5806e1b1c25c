// CHD files made by chdman from the fixture GDI: every frame must decode to
// the bytes of the source tracks.
#include "chd.h"
#include "chd_test_util.h"
#include "chd_internal.h"
#include "grimtest.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace {

using namespace chdtest;

// Gives the metadata entry as a string that still holds its terminating NUL, since len counts that
// byte. A failed lookup gives an empty string, which no expectation in the tests below matches.
std::string metadata_text(chd_file* chd, uint32_t tag, uint32_t index) {
    char buf[256];
    uint32_t len = 0, found = 0;
    uint8_t flags = 0;
    if (chd_get_metadata(chd, tag, index, buf, sizeof buf - 1, &len, &found, &flags) != CHDERR_NONE) return {};
    // len is the entry's full length even when the buffer took less, so it has to be capped before
    // it sizes the copy.
    return std::string(buf, std::min<uint32_t>(len, sizeof buf - 1));
}

// The disc as the CHD lays it out: each track padded with zero frames to
// FRAMES, then to a multiple of 4; audio stored big-endian; no subcode.
std::vector<uint8_t> expected_frames() {
    const uint32_t frames[3] = {450, 44550, 300};
    const char* files[3] = {"track01.bin", "track02.raw", "track03.bin"};
    std::vector<uint8_t> out;
    for (int t = 0; t < 3; t++) {
        std::vector<uint8_t> src = slurp(fx(files[t]));
        const uint32_t n = uint32_t(src.size() / 2352);
        // Rounds up to a multiple of 4: 450 becomes 452, 44550 becomes 44552 and 300 stays. That
        // makes 45304 frames, or 5663 hunks of 8, the count the header is checked against.
        const uint32_t padded = (frames[t] + 3) / 4 * 4;
        for (uint32_t i = 0; i < padded; i++) {
            // The frame starts as zeros, so the 96 bytes after the 2352 of sector data stay zero,
            // as does the whole frame once the source has run out.
            uint8_t frame[2448] = {};
            if (i < n) {
                memcpy(frame, &src[size_t(i) * 2352], 2352);
                // Only the second track is audio; its 16-bit samples have their bytes swapped,
                // while the data tracks are taken as they are.
                if (t == 1)
                    for (int k = 0; k < 2352; k += 2) std::swap(frame[k], frame[k + 1]);
            }
            out.insert(out.end(), frame, frame + sizeof frame);
        }
    }
    return out;
}

const std::vector<uint8_t>& expected() {
    // Built at the first call and then shared by the tests of the process, as it reads three files
    // and holds about 111 MB.
    static const std::vector<uint8_t> e = expected_frames();
    return e;
}

struct CdCase {
    const char* file;
    // In slot order; the slots past the end of the list must be 0 in the header.
    std::vector<std::string> codecs;
};

// GoogleTest finds this by overload when it prints a parameter; without it a failure would show
// the struct's raw bytes.
void PrintTo(const CdCase& c, std::ostream* os) { *os << c.file; }

class ChdmanCd : public ::testing::TestWithParam<CdCase> {};

TEST_P(ChdmanCd, EveryFrameMatchesTheSourceTracks) {
    const CdCase& c = GetParam();
    Opened o = open_chd(fx(c.file));
    ASSERT_TRUE(o.chd);
    const chd_header* h = chd_get_header(o.chd.get());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->version, 5u);
    EXPECT_EQ(h->length, 124u);
    EXPECT_EQ(h->hunk_bytes, 19584u);
    EXPECT_EQ(h->unit_bytes, 2448u);
    const std::vector<uint8_t>& want = expected();
    // These two must stop the test on a mismatch: the loop below indexes the expected bytes by
    // hunk number and would run past their end.
    ASSERT_EQ(h->logical_bytes, want.size());
    ASSERT_EQ(h->hunk_count, 5663u);
    for (int i = 0; i < 4; i++) {
        uint32_t t = i < int(c.codecs.size()) ? chd_tag(c.codecs[i][0], c.codecs[i][1], c.codecs[i][2], c.codecs[i][3]) : 0;
        EXPECT_EQ(h->compression[i], t) << "slot " << i;
    }

    std::vector<uint8_t> hunk(h->hunk_bytes);
    for (uint32_t i = 0; i < h->hunk_count; i++) {
        chd_error e = chd_read(o.chd.get(), i, hunk.data());
        ASSERT_EQ(e, CHDERR_NONE) << "hunk " << i << ": " << chd_error_string(e);
        // Compared frame by frame so that a failure names the disc's frame: frame 3 of hunk 2 is
        // frame 19, at byte 46512 of the expected image.
        for (uint32_t f = 0; f < 8; f++) {
            size_t at = size_t(i) * hunk.size() + f * 2448;
            ASSERT_EQ(memcmp(hunk.data() + f * 2448, want.data() + at, 2448), 0) << "frame " << i * 8 + f;
        }
    }
    // Hunks count from 0, so hunk_count is the first number that is out of range.
    EXPECT_EQ(chd_read(o.chd.get(), h->hunk_count, hunk.data()), CHDERR_HUNK_OUT_OF_RANGE);
}

// The test names are the file names cut at the dot ("default.chd" gives "default"), as GoogleTest
// takes only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Codecs, ChdmanCd,
                         ::testing::Values(CdCase{"default.chd", {"cdlz", "cdzl", "cdfl"}}, CdCase{"cdlz.chd", {"cdlz"}},
                                           CdCase{"cdzl.chd", {"cdzl"}}, CdCase{"cdfl.chd", {"cdfl"}},
                                           CdCase{"none.chd", {}}),
                         [](const auto& info) { return std::string(info.param.file).substr(0, std::string(info.param.file).find('.')); });

TEST(ChdmanCd, MapUsesEveryKindOfHunk) {
    // The fixture is only worth as much as what it makes chdman write: check
    // that the files hold every codec, stored hunks, references and sectors
    // whose ECC chdman left out.
    struct Want { const char* file; int types_needed[6]; };
    // The arrays are indexed by the map's type number: 0 to 3 are the codec slots, 4 is a stored
    // hunk and 5 a self reference. A 1 asks for at least one such hunk; a 0 asks nothing.
    const Want wants[] = {
        {"default.chd", {1, 1, 1, 0, 0, 1}},  // cdlz, cdzl, cdfl, -, -, self
        {"cdlz.chd", {1, 0, 0, 0, 1, 1}},     // cdlz, stored, self
    };
    for (const Want& w : wants) {
        Opened o = open_chd(fx(w.file));
        ASSERT_TRUE(o.chd);
        int seen[8] = {};
        bool ecc_flagged = false;
        for (const auto& e : o.chd->map) {
            seen[e.type]++;
            // Slot 0 is cdlz in both files. Its hunks begin with a bitmap of one bit per frame
            // whose ECC was left out, and 8 frames fit in the one byte read here. The first
            // nonzero byte ends the search.
            if (e.type == 0 && !ecc_flagged) {
                uint8_t flag = 0;
                ASSERT_EQ(fseek(o.file.get(), long(e.offset), SEEK_SET), 0);
                ASSERT_EQ(fread(&flag, 1, 1, o.file.get()), 1u);
                ecc_flagged = flag != 0;
            }
        }
        for (int t = 0; t < 6; t++)
            if (w.types_needed[t]) {
                EXPECT_GT(seen[t], 0) << w.file << " type " << t;
            }
        EXPECT_TRUE(ecc_flagged) << w.file << ": no cdlz hunk with stripped ECC";
    }
}

TEST(ChdmanCd, GdromTrackMetadata) {
    Opened o = open_chd(fx("default.chd"));
    ASSERT_TRUE(o.chd);
    const uint32_t chgd = chd_tag('C', 'H', 'G', 'D');
    // The NUL is added by hand because a std::string made from a literal stops before it.
    EXPECT_EQ(metadata_text(o.chd.get(), chgd, 0),
              std::string("TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:450 PAD:150 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0") + '\0');
    EXPECT_EQ(metadata_text(o.chd.get(), chgd, 1),
              std::string("TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:44550 PAD:44290 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0") + '\0');
    EXPECT_EQ(metadata_text(o.chd.get(), chgd, 2).substr(0, 40), "TRACK:3 TYPE:MODE1_RAW SUBTYPE:NONE FRAM");

    // One byte more than the call is told of: buf[7] must still be 0 afterwards, which shows that
    // the reader kept to the 7 bytes it was given.
    char buf[8] = {};
    uint32_t len = 0, found = 0;
    uint8_t flags = 0;
    // A short buffer gets the start of the text and the full length.
    ASSERT_EQ(chd_get_metadata(o.chd.get(), chgd, 0, buf, 7, &len, &found, &flags), CHDERR_NONE);
    EXPECT_EQ(std::string(buf, 7), "TRACK:1");
    EXPECT_EQ(buf[7], 0);
    // 97 characters and the NUL, though only 7 bytes were copied.
    EXPECT_EQ(len, 98u);
    EXPECT_EQ(found, chgd);
    EXPECT_EQ(chd_get_metadata(o.chd.get(), chgd, 3, buf, sizeof buf, &len, &found, &flags), CHDERR_METADATA_NOT_FOUND);
    EXPECT_EQ(chd_get_metadata(o.chd.get(), chd_tag('C', 'H', 'T', '2'), 0, buf, sizeof buf, &len, &found, &flags),
              CHDERR_METADATA_NOT_FOUND);
}

TEST(ChdmanCd, DifferenceFileIsRefusedAtOpen) {
    FilePtr f(fopen(fx("child.chd").c_str(), "rb"));
    ASSERT_TRUE(f);
    // A pointer that is not null and is never followed, so that the check below proves the failed
    // open itself wrote null.
    chd_file* c = reinterpret_cast<chd_file*>(1);
    EXPECT_EQ(chd_open_file(f.get(), &c), CHDERR_REQUIRES_PARENT);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(std::string(chd_error_string(CHDERR_REQUIRES_PARENT)).find("parent"), std::string::npos);
}

// A damaged hunk of each CD codec fails, and the next hunk of the same codec
// still decodes (the decoders start afresh for every hunk).
TEST(ChdmanCd, DamagedHunkFailsAndTheNextOneDecodes) {
    for (const char* name : {"cdlz.chd", "cdzl.chd", "cdfl.chd"}) {
        std::vector<uint8_t> bytes = slurp(fx(name));
        std::vector<uint32_t> codec_hunks;
        std::vector<chd_detail::MapEntry> map;
        {
            Opened o = open_chd(fx(name));
            ASSERT_TRUE(o.chd);
            // Copied out because the handle, and its map with it, goes at the end of this scope.
            map = o.chd->map;
        }
        // Each of these files has a single codec, in slot 0, so type 0 picks its hunks. The first
        // one gets damaged and the second must still decode; they need not be neighbours.
        for (uint32_t i = 0; i < map.size() && codec_hunks.size() < 2; i++)
            if (map[i].type == 0 && map[i].length > 64) codec_hunks.push_back(i);
        ASSERT_EQ(codec_hunks.size(), 2u) << name;
        const auto& bad = map[codec_hunks[0]];
        // Changes only the copy in memory; the fixture that other tests read stays as it is.
        grimtest::damage_middle(bytes, bad.offset, bad.length, 0x5A, 16);

        std::string path = grimtest::scratch_dir("chd-damaged") + "/" + name;
        {
            // Closed at the end of this scope, which flushes the buffered bytes before the file is
            // opened again for reading.
            FilePtr out(fopen(path.c_str(), "wb"));
            ASSERT_TRUE(out);
            ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), out.get()), bytes.size());
        }
        Opened d = open_chd(path);
        ASSERT_TRUE(d.chd) << name;
        std::vector<uint8_t> hunk(19584);
        chd_error e = chd_read(d.chd.get(), codec_hunks[0], hunk.data());
        // Which error comes depends on where the damage shows: the decoder may reject the stream,
        // or decode it to wrong bytes that the checksum then catches.
        EXPECT_TRUE(e == CHDERR_DECOMPRESSION_ERROR || e == CHDERR_CHECKSUM) << name << ": " << chd_error_string(e);
        // Read through the same handle on purpose, since a new one would hide decoder state left
        // over from the failure.
        ASSERT_EQ(chd_read(d.chd.get(), codec_hunks[1], hunk.data()), CHDERR_NONE) << name;
        EXPECT_EQ(memcmp(hunk.data(), expected().data() + size_t(codec_hunks[1]) * 19584, 19584), 0) << name;
    }
}

// Generic codecs over a raw image: the hunks hold the file's bytes as is.
class ChdmanRaw : public ::testing::TestWithParam<const char*> {};

TEST_P(ChdmanRaw, HunksMatchTheSource) {
    Opened o = open_chd(fx(std::string("raw_") + GetParam() + ".chd"));
    ASSERT_TRUE(o.chd);
    const chd_header* h = chd_get_header(o.chd.get());
    std::vector<uint8_t> src = slurp(fx("track02.raw"));
    ASSERT_EQ(h->logical_bytes, src.size());
    std::vector<uint8_t> hunk(h->hunk_bytes);
    for (uint32_t i = 0; i < h->hunk_count; i++) {
        chd_error e = chd_read(o.chd.get(), i, hunk.data());
        ASSERT_EQ(e, CHDERR_NONE) << "hunk " << i << ": " << chd_error_string(e);
        // The last hunk may reach past the end of the source, so only the bytes the source has are
        // compared. With hunks of 4096 and a source of 10000 bytes, hunk 2 starts at 8192 and n is
        // 1808.
        size_t at = size_t(i) * hunk.size(), n = std::min(hunk.size(), src.size() - at);
        ASSERT_EQ(memcmp(hunk.data(), src.data() + at, n), 0) << "hunk " << i;
    }
}

// Each value is the middle of a fixture's name, so "zlib" opens raw_zlib.chd; a new value needs a
// file to match.
INSTANTIATE_TEST_SUITE_P(Codecs, ChdmanRaw, ::testing::Values("zlib", "lzma", "flac"));

}  // namespace
