// CHD files that chdman cannot make: cdzs and 3-byte base lengths, the
// mode 2 ECC, and damaged or hostile files, written by the tests' writer.
#include "chd.h"
#include "chd_test_util.h"
#include "chd_writer.h"
#include "chd_internal.h"
#include "grimtest.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace chdtest;

// A CHD opened from bytes (through a scratch file: the stream is a real file
// on every platform).
struct FromBytes {
    // Declared before chd because members are destroyed in reverse order: the reader must close
    // while the stream it was opened on still exists.
    std::unique_ptr<FILE, Closer> file;
    std::unique_ptr<chd_file, Closer> chd;
    chd_error err = CHDERR_NONE;

    // The static counter gives every instance in the process its own file name, so two of them
    // alive in one test do not overwrite each other. On failure err holds the reason and the
    // object can still be inspected.
    explicit FromBytes(const std::vector<uint8_t>& bytes) {
        static int n = 0;
        std::string dir = grimtest::scratch_dir("chd");
        std::string path = dir + (dir.find('\\') != std::string::npos ? "\\" : "/") + "t" + std::to_string(n++) + ".chd";
        {
            // The inner scope closes the stream, and so flushes it, before fopen reads the same
            // path below.
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
        file.reset(fopen(path.c_str(), "rb"));
        if (!file) {
            err = CHDERR_READ_ERROR;
            return;
        }
        // Starts as null so that a failed open which stores nothing leaves chd empty.
        // RefusedAtOpen checks this pairing of error and handle.
        chd_file* c = nullptr;
        err = chd_open_file(file.get(), &c);
        chd.reset(c);
    }
};

// Builds `count` CD frames of 2448 bytes: a 2352-byte sector followed by 96 bytes of made-up
// subcode. Eight frames give 19584 bytes. The seed fixes the subcode, and mt19937 yields the same
// numbers on every platform, so a failing case can be repeated.
std::vector<uint8_t> frames_of(const std::vector<uint8_t>& sectors, size_t first, uint32_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < count; i++) {
        // Sector numbers wrap at the end of the source: with 8 sectors and first = 6, four frames
        // take sectors 6, 7, 0 and 1. The source must be non-empty and a whole number of sectors,
        // or the division or the copy goes out of range.
        size_t at = (first + i) * 2352 % sectors.size();
        out.insert(out.end(), sectors.begin() + at, sectors.begin() + at + 2352);
        for (int k = 0; k < 96; k++) out.push_back(uint8_t(rng() & 0x3F));  // subcode-like
    }
    return out;
}

// The slot is an index into Options::compression, so the same number means a different codec in
// each test's table.
chdw::Hunk codec_hunk(int slot, std::vector<uint8_t> data, bool strip) {
    chdw::Hunk h;
    h.kind = chdw::Hunk::codec;
    h.slot = slot;
    // One flag per whole frame, so 19584 bytes give 8 flags. This has to come before data is moved
    // from on the next line, when its size can no longer be relied on.
    h.strip_ecc.assign(data.size() / 2448, strip);
    h.data = std::move(data);
    return h;
}

// Carries no data of its own: expected_of finds the contents through ref. The index is not checked
// here, which lets the open cases build forward and self references.
chdw::Hunk self_hunk(uint32_t ref) {
    chdw::Hunk h;
    h.kind = chdw::Hunk::self;
    h.ref = ref;
    return h;
}

// Holds its bytes uncompressed, so reading it back involves no codec and only the CRC can reject
// it.
chdw::Hunk stored_hunk(std::vector<uint8_t> data) {
    chdw::Hunk h;
    h.kind = chdw::Hunk::none;
    h.data = std::move(data);
    return h;
}

// Each hunk as it must read back (references resolved).
std::vector<std::vector<uint8_t>> expected_of(const std::vector<chdw::Hunk>& hunks) {
    // Works in one pass because every earlier entry is already resolved when it is copied: if hunk
    // 7 refers to 4 and 4 to 1, out[4] already holds the data of hunk 1. A reference must
    // therefore point to a lower index.
    std::vector<std::vector<uint8_t>> out;
    for (const auto& h : hunks) out.push_back(h.kind == chdw::Hunk::self ? out[h.ref] : h.data);
    return out;
}

// Writes the hunks, opens the result and compares each hunk with its resolved contents. The ASSERT
// macros return only from this helper, so callers use it as their last step.
void expect_reads_back(const chdw::Options& opt, const std::vector<chdw::Hunk>& hunks) {
    FromBytes f(chdw::write_chd(opt, hunks).bytes);
    ASSERT_EQ(f.err, CHDERR_NONE) << chd_error_string(f.err);
    auto want = expected_of(hunks);
    std::vector<uint8_t> buf(opt.hunk_bytes);
    // Twice, the second time backwards: references must not depend on order.
    for (int pass = 0; pass < 2; pass++) {
        for (size_t k = 0; k < hunks.size(); k++) {
            // With 11 hunks the second pass starts at index 10, so a reference is read before the
            // hunk it points to.
            size_t i = pass ? hunks.size() - 1 - k : k;
            chd_error e = chd_read(f.chd.get(), uint32_t(i), buf.data());
            ASSERT_EQ(e, CHDERR_NONE) << "hunk " << i << ": " << chd_error_string(e);
            ASSERT_TRUE(buf == want[i]) << "hunk " << i;
        }
    }
}

TEST(WrittenChd, CdCodecsRestoreStrippedEccOfMode1AndMode2Sectors) {
    auto mode1 = slurp(fx("track01.bin"));
    auto mode2 = slurp(fx("mode2.bin"));
    // The fixture sizes are fixed here because the frame numbers below count on them: the highest
    // range, 208 to 215, stays inside 300 sectors, and the mode 2 hunks use all 8 of theirs.
    ASSERT_EQ(mode1.size(), 300u * 2352);
    ASSERT_EQ(mode2.size(), 8u * 2352);
    chdw::Options opt;
    opt.compression[0] = chdw::tag("cdzs");
    opt.compression[1] = chdw::tag("cdzl");
    opt.compression[2] = chdw::tag("zstd");
    opt.compression[3] = chdw::tag("zlib");
    // Slots 0 and 1 are the CD codecs and carry stripped frames; slots 2 and 3 compress the frames
    // whole, so their strip flag is false. The references are 4 to 1, 7 to 4 and 10 to 0, which
    // covers both a direct link and a chain.
    std::vector<chdw::Hunk> hunks = {
        codec_hunk(0, frames_of(mode1, 0, 8, 1), true),
        codec_hunk(0, frames_of(mode2, 0, 8, 2), true),
        codec_hunk(1, frames_of(mode1, 136, 8, 3), true),
        codec_hunk(1, frames_of(mode2, 0, 8, 4), true),
        self_hunk(1),
        codec_hunk(0, frames_of(mode1, 40, 8, 5), false),
        stored_hunk(frames_of(mode1, 120, 8, 6)),
        self_hunk(4),  // a reference to a reference
        codec_hunk(2, frames_of(mode1, 200, 8, 7), false),
        codec_hunk(3, frames_of(mode1, 208, 8, 8), false),
        self_hunk(0),
    };
    // Half the frames of one hunk stripped: the flags are per frame.
    hunks[5].strip_ecc = {true, false, true, false, false, false, false, true};
    expect_reads_back(opt, hunks);
}

TEST(WrittenChd, LargeHunksUseThreeLengthBytes) {
    auto mode1 = slurp(fx("track01.bin"));
    chdw::Options opt;
    // 27 is the smallest frame count that crosses 65536 bytes: 26 frames make 63648, for which two
    // length bytes are still enough.
    opt.hunk_bytes = 27 * 2448;  // 66096: the base stream's length takes 3 bytes
    opt.compression[0] = chdw::tag("cdzs");
    opt.compression[1] = chdw::tag("cdzl");
    // Both CD codecs have to parse the wider length field, and the reference repeats the check
    // through hunk 0.
    std::vector<chdw::Hunk> hunks = {
        codec_hunk(0, frames_of(mode1, 0, 27, 1), true),
        codec_hunk(1, frames_of(mode1, 27, 27, 2), true),
        self_hunk(0),
    };
    expect_reads_back(opt, hunks);
}

TEST(WrittenChd, MetadataIndexCountsWithinItsTag) {
    chdw::Options opt;
    opt.compression[0] = chdw::tag("zlib");
    const uint32_t a = chd_tag('C', 'H', 'T', '2'), b = chd_tag('C', 'H', 'T', 'R');
    // The two tags alternate so that position in the list and index within a tag differ: "a2" is
    // the fifth entry but index 2 of its tag, and "b1" is the fourth but index 1.
    opt.meta = {{a, 1, "a0"}, {b, 2, "b0"}, {a, 1, "a1"}, {b, 0, "b1"}, {a, 1, "a2"}};
    FromBytes f(chdw::write_chd(opt, {stored_hunk(std::vector<uint8_t>(opt.hunk_bytes, 7))}).bytes);
    ASSERT_EQ(f.err, CHDERR_NONE);
    struct Want { uint32_t tag, index; const char* text; uint8_t flags; };
    for (const Want& w : {Want{a, 0, "a0", 1}, Want{a, 2, "a2", 1}, Want{b, 0, "b0", 2}, Want{b, 1, "b1", 0}}) {
        char buf[16] = {};
        uint32_t len = 0, tag = 0;
        // Preset to a value that no entry uses, so a call that forgets to store the flags fails
        // the comparison below.
        uint8_t flags = 0xFF;
        ASSERT_EQ(chd_get_metadata(f.chd.get(), w.tag, w.index, buf, sizeof buf, &len, &tag, &flags), CHDERR_NONE);
        EXPECT_EQ(len, 3u);  // with its NUL
        EXPECT_STREQ(buf, w.text);
        EXPECT_EQ(tag, w.tag);
        EXPECT_EQ(flags, w.flags);
    }
    char buf[4];
    // There are three entries with this tag, so index 3 is the first one past the end; the entries
    // of the other tag must not be counted in.
    EXPECT_EQ(chd_get_metadata(f.chd.get(), a, 3, buf, sizeof buf, nullptr, nullptr, nullptr), CHDERR_METADATA_NOT_FOUND);
}

// --- files refused at open ---

struct Base {
    // The parts of a file before it is written, kept apart so that a case can change them and
    // still get matching checksums from the writer.
    chdw::Options opt;
    std::vector<chdw::Hunk> hunks;
};

// A small valid file with one compressed hunk, one stored hunk and one reference, 24 frames in
// all, which agrees with the 16 + 8 frames of the track metadata. The cases rely on this shape:
// hunk 2 refers to hunk 0, and there is a metadata entry with index 1.
Base small_cd() {
    auto mode1 = slurp(fx("track01.bin"));
    Base b;
    b.opt.compression[0] = chdw::tag("cdzl");
    b.opt.meta = {{chd_tag('C', 'H', 'G', 'D'), 1, "TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:16 PAD:0 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0"},
                  {chd_tag('C', 'H', 'G', 'D'), 1, "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:8 PAD:0 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0"}};
    b.hunks = {codec_hunk(0, frames_of(mode1, 0, 8, 1), true), stored_hunk(frames_of(mode1, 8, 8, 2)), self_hunk(0)};
    return b;
}

struct OpenCase {
    const char* name;
    // Changes made here pass through the writer, so the file is consistent apart from the fault
    // itself. An empty function skips the step.
    std::function<void(Base&)> setup;                                  // before writing
    // Patches finished bytes and leaves checksums as they were unless the case rewrites them. The
    // Written argument supplies the offsets of the map and the metadata entries.
    std::function<void(std::vector<uint8_t>&, const chdw::Written&)> damage;  // after
    chd_error want;
};

// GoogleTest finds this through the argument's namespace and prints the case name in place of a
// dump of the object's bytes.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class RefusedAtOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(RefusedAtOpen, WithItsError) {
    const OpenCase& c = GetParam();
    Base b = small_cd();
    if (c.setup) c.setup(b);
    chdw::Written w = chdw::write_chd(b.opt, b.hunks);
    // The damage works on a copy; the offsets in w keep describing the layout as it was written.
    std::vector<uint8_t> bytes = w.bytes;
    if (c.damage) c.damage(bytes, w);
    FromBytes f(bytes);
    EXPECT_EQ(f.err, c.want) << chd_error_string(f.err);
    // A handle must come back exactly when the open succeeds, so a refused file leaves the caller
    // nothing to close.
    EXPECT_EQ(f.chd == nullptr, c.want != CHDERR_NONE);
}

using chdw::put_be;

// Reads a big-endian number of up to 8 bytes: 00 00 4C 80 gives 19584. The caller must keep at +
// bytes within the vector.
uint64_t be_at(const std::vector<uint8_t>& b, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v = (v << 8) | b[at + i];
    return v;
}

// Replaces the map with one of `hunks` entries of codec 0 (4-bit type code
// 0, then a 24-bit length and a 16-bit CRC, all zero) of which only
// `map_bytes` bytes of zero bits are stored, with the CRC of those entries.
void zero_bit_map(std::vector<uint8_t>& b, const chdw::Written& w, uint32_t hunks, uint32_t map_bytes) {
    const uint32_t hunk_bytes = uint32_t(be_at(b, 56, 4));
    // The logical size has to agree with the hunk count, or the file would be refused for that
    // mismatch and not for its map. The product is formed in 64 bits because 2^23 hunks of 19584
    // bytes far exceed 32.
    put_be(b, 32, uint64_t(hunks) * hunk_bytes, 8);
    // Keeps the 16-byte map header, whose fields are patched below, and cuts off the old map bits
    // and whatever follows them.
    b.resize(w.map_offset + 16);
    const uint64_t first = be_at(b, w.map_offset + 4, 6);
    uint8_t e[12] = {};
    // The 48-bit offset goes in high byte first, with shifts from 40 down to 0. Since each length
    // is zero the offset never advances, so this one entry stands for all hunks.
    for (int k = 0; k < 6; k++) e[4 + k] = uint8_t(first >> (40 - 8 * k));  // type 0, length 0, crc 0
    uint16_t crc = 0xFFFF;
    // Feeding the previous result back in gives the CRC of all entries in a row without building
    // them: 2^23 entries of 12 bytes would take about 100 MB.
    for (uint32_t i = 0; i < hunks; i++) crc = chd_detail::crc16(e, sizeof e, crc);
    put_be(b, w.map_offset, map_bytes, 4);
    put_be(b, w.map_offset + 10, crc, 2);
    // Code lengths: a run of sixteen 4s (every symbol's code is itself).
    b.push_back(0x14);
    b.push_back(0xD0);
    // map_bytes includes the two code length bytes just added. An entry takes 4 + 24 + 16 = 44
    // bits, so 40000 of them need 220000 bytes plus those two; 11400 bytes hold only about two
    // thousand.
    b.resize(w.map_offset + 16 + map_bytes, 0);
}

// Fixed offsets address header fields: 8 is the header length, 12 the version, 16 the first codec,
// 32 the logical size, 40 the map offset and 56 the hunk size. The "Valid" row proves that the
// undamaged base opens, so the errors in the other rows come from their own change.
const OpenCase open_cases[] = {
    {"Valid", nullptr, nullptr, CHDERR_NONE},
    {"NoSignature", nullptr, [](auto& b, auto&) { b[0] = 'X'; }, CHDERR_INVALID_FILE},
    {"Empty", nullptr, [](auto& b, auto&) { b.clear(); }, CHDERR_INVALID_FILE},
    {"OnlySignature", nullptr, [](auto& b, auto&) { b.resize(10); }, CHDERR_INVALID_FILE},
    {"HeaderCut", nullptr, [](auto& b, auto&) { b.resize(100); }, CHDERR_INVALID_DATA},
    {"Version3", nullptr, [](auto& b, auto&) { put_be(b, 12, 3, 4); }, CHDERR_UNSUPPORTED_VERSION},
    {"Version4", nullptr, [](auto& b, auto&) { put_be(b, 12, 4, 4); }, CHDERR_UNSUPPORTED_VERSION},
    {"Version6", nullptr, [](auto& b, auto&) { put_be(b, 12, 6, 4); }, CHDERR_UNSUPPORTED_VERSION},
    {"ShortHeaderLength", nullptr, [](auto& b, auto&) { put_be(b, 8, 108, 4); }, CHDERR_INVALID_DATA},
    {"MapOffsetZero", nullptr, [](auto& b, auto&) { put_be(b, 40, 0, 8); }, CHDERR_UNFINISHED},
    {"ParentSha1", nullptr, [](auto& b, auto&) { b[110] = 0x5A; }, CHDERR_REQUIRES_PARENT},
    {"ZeroHunkSize", nullptr, [](auto& b, auto&) { put_be(b, 56, 0, 4); }, CHDERR_INVALID_DATA},
    {"HugeHunkSize", nullptr, [](auto& b, auto&) { put_be(b, 56, 0x80000000u, 4); }, CHDERR_INVALID_DATA},
    // Billions of hunks promised by a map of a few bytes: refused before
    // anything of that size is allocated.
    {"HugeLogicalSize", nullptr, [](auto& b, auto&) { put_be(b, 32, uint64_t(1) << 62, 8); }, CHDERR_INVALID_DATA},
    {"MoreHunksThanTheMapHolds", nullptr, [](auto& b, auto&) { put_be(b, 32, uint64_t(19584) * 4000000, 8); },
     CHDERR_INVALID_DATA},
    {"MapOffsetPastTheEnd", nullptr, [](auto& b, auto&) { put_be(b, 40, b.size() + 100, 8); }, CHDERR_INVALID_DATA},
    {"TruncatedMap", nullptr, [](auto& b, auto&) { b.erase(b.end() - 3, b.end()); }, CHDERR_INVALID_DATA},
    {"TruncatedHunkData", [](Base& x) { x.opt.map_before_data = true; }, [](auto& b, auto&) { b.pop_back(); },
     CHDERR_INVALID_DATA},
    {"MapCrc", nullptr, [](auto& b, auto& w) { b[w.map_offset + 11] ^= 1; }, CHDERR_INVALID_DATA},
    // The last entry (hunk 2's reference to hunk 0) is 24 zero bits: a map
    // that says it ends before them is damaged, even though zeros read in
    // their place would give the same entries.
    {"MapEndsBeforeItsEntries", nullptr, [](auto& b, auto& w) { put_be(b, w.map_offset, be_at(b, w.map_offset, 4) - 3, 4); },
     CHDERR_INVALID_DATA},
    // Eight million hunks in a map of 11.4 KB whose CRC is right for the
    // entries that zero bits past its end would give.
    {"HunksPromisedByBitsPastTheMap", nullptr, [](auto& b, auto& w) { zero_bit_map(b, w, 1u << 23, 11400); },
     CHDERR_INVALID_DATA},
    // The same hunks in a map that holds all their bits opens.
    {"HunksInAMapThatHoldsTheirBits", nullptr, [](auto& b, auto& w) { zero_bit_map(b, w, 40000, 40000 * 44 / 8 + 2); },
     CHDERR_NONE},
    {"MapBitsDamaged", nullptr, [](auto& b, auto& w) { b[w.map_offset + 16 + 2] ^= 0x40; }, CHDERR_INVALID_DATA},
    {"SelfReferenceToLaterHunk", [](Base& x) { x.hunks[1] = self_hunk(2); }, nullptr, CHDERR_INVALID_DATA},
    {"SelfReferenceToItself", [](Base& x) { x.hunks[2] = self_hunk(2); }, nullptr, CHDERR_INVALID_DATA},
    {"MetadataLoop", [](Base& x) { x.opt.meta_loop_to = 0; }, nullptr, CHDERR_INVALID_DATA},
    {"MetadataLoopOnItself", [](Base& x) { x.opt.meta_loop_to = 1; }, nullptr, CHDERR_INVALID_DATA},
    {"MetadataPastTheEnd", nullptr, [](auto& b, auto& w) { put_be(b, w.meta_offset[1] + 8, b.size() - 8, 8); },
     CHDERR_INVALID_DATA},
    {"MetadataLengthPastTheEnd", nullptr, [](auto& b, auto& w) { put_be(b, w.meta_offset[1] + 5, 0xFFFFFF, 3); },
     CHDERR_INVALID_DATA},
    {"UnknownCodecInUse", nullptr, [](auto& b, auto&) { put_be(b, 16, chd_tag('a', 'v', 'h', 'u'), 4); },
     CHDERR_UNSUPPORTED_CODEC},
    // A slot that no hunk uses may name anything.
    {"UnknownCodecUnused", [](Base& x) { x.opt.compression[3] = chd_tag('a', 'v', 'h', 'u'); }, nullptr, CHDERR_NONE},
    {"CdCodecForHunksThatAreNotFrames",
     [](Base& x) {
         // 4096 is not a multiple of 2448. The file is written correctly with zlib, and only
         // afterwards is slot 0 renamed to a CD codec, so the hunk size is the one thing that no
         // longer fits.
         x.opt.hunk_bytes = 4096;
         x.opt.compression[0] = chdw::tag("zlib");
         x.hunks = {codec_hunk(0, std::vector<uint8_t>(4096, 1), false)};
     },
     [](auto& b, auto&) { put_be(b, 16, chd_tag('c', 'd', 'z', 'l'), 4); }, CHDERR_UNSUPPORTED_CODEC},
};

// The case name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedAtOpen, ::testing::ValuesIn(open_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The table's suite is registered with the prefix "Cases/", so this plain suite can share its name
// without mixing fixtures.
TEST(RefusedAtOpen, TruncatedChdmanFiles) {
    // The compressed map is at the end of the file, the uncompressed one
    // right after the header: both kinds are cut short.
    for (const char* name : {"default.chd", "none.chd"}) {
        auto bytes = slurp(fx(name));
        // Guarantees that all four lengths below really shorten the file.
        ASSERT_GT(bytes.size(), 10000u);
        // 124 bytes are a complete header with nothing behind it; 16 bytes reach just past the
        // version field. With the version readable the error is damaged data, while the 10-byte
        // case in the table is not recognised as a CHD at all.
        for (size_t keep : {bytes.size() - 1, bytes.size() / 2, size_t(124), size_t(16)}) {
            std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + keep);
            FromBytes f(cut);
            EXPECT_EQ(f.err, CHDERR_INVALID_DATA) << name << ", kept " << keep;
        }
    }
}

TEST(RefusedAtOpen, NullArguments) {
    chd_file* c = nullptr;
    EXPECT_EQ(chd_open_file(nullptr, &c), CHDERR_NO_INTERFACE);
    // stdin only serves as a stream that is not null; the call has to stop at the missing output
    // pointer.
    EXPECT_EQ(chd_open_file(stdin, nullptr), CHDERR_NO_INTERFACE);
    uint8_t buf[16];
    EXPECT_EQ(chd_read(nullptr, 0, buf), CHDERR_NO_INTERFACE);
    EXPECT_EQ(chd_get_metadata(nullptr, 0, 0, buf, sizeof buf, nullptr, nullptr, nullptr), CHDERR_NO_INTERFACE);
    EXPECT_EQ(chd_get_header(nullptr), nullptr);
    // Passes simply by returning: closing null has to do nothing.
    chd_close(nullptr);
}

// --- damage found when a hunk is read ---

TEST(DamagedHunk, WrongCrcIsDamagedDataAndOtherHunksStillRead) {
    Base b = small_cd();
    b.hunks[0].bad_crc = true;  // cdzl hunk, referenced by hunk 2
    b.hunks[1].bad_crc = true;  // stored hunk
    // Added before writing as hunk 3, the one whose CRC is right, so that it can show the damage
    // stays local to the other hunks.
    b.hunks.push_back(codec_hunk(0, frames_of(slurp(fx("track01.bin")), 100, 8, 9), true));
    FromBytes f(chdw::write_chd(b.opt, b.hunks).bytes);
    ASSERT_EQ(f.err, CHDERR_NONE);
    std::vector<uint8_t> buf(b.opt.hunk_bytes);
    // Hunk 2 fails because it resolves to hunk 0. Asking for it twice checks that a failed result
    // is not kept and handed out as good the second time.
    for (uint32_t i : {0u, 1u, 2u, 2u}) EXPECT_EQ(chd_read(f.chd.get(), i, buf.data()), CHDERR_CHECKSUM) << i;
    EXPECT_EQ(chd_read(f.chd.get(), 3, buf.data()), CHDERR_NONE);
    EXPECT_TRUE(buf == b.hunks[3].data);
    EXPECT_NE(std::string(chd_error_string(CHDERR_CHECKSUM)).find("damaged data"), std::string::npos);
}

TEST(DamagedHunk, CorruptStreamsFailAndTheDecoderRecovers) {
    auto mode1 = slurp(fx("track01.bin"));
    chdw::Options opt;
    opt.compression[0] = chdw::tag("cdzl");
    opt.compression[1] = chdw::tag("cdzs");
    opt.compression[2] = chdw::tag("zlib");
    opt.compression[3] = chdw::tag("zstd");
    std::vector<chdw::Hunk> hunks;
    // Each slot gets two neighbouring hunks: 2 * slot is damaged later and 2 * slot + 1 stays
    // intact. Slot 3, for example, owns hunks 6 and 7. Only slots 0 and 1, the CD codecs, strip
    // ECC.
    for (int slot = 0; slot < 4; slot++) {
        hunks.push_back(codec_hunk(slot, frames_of(mode1, 8 * slot, 8, slot), slot < 2));
        hunks.push_back(codec_hunk(slot, frames_of(mode1, 40 + 8 * slot, 8, slot + 10), slot < 2));
    }
    chdw::Written w = chdw::write_chd(opt, hunks);
    // Damage the first hunk of every codec in several ways.
    struct Damage { const char* name; std::function<void(std::vector<uint8_t>&, uint64_t at)> apply; };
    // In a CD codec hunk of 8 frames one byte of ECC flags comes first, so the 2-byte base length
    // sits at offset 1. For zlib and zstd the same patch simply hits bytes of the compressed
    // stream.
    const Damage damages[] = {
        {"garbage", [](auto& b, uint64_t at) { for (int k = 0; k < 40; k++) b[at + k] ^= 0xA5; }},
        {"base length too large", [](auto& b, uint64_t at) { put_be(b, at + 1, 0xFFFF, 2); }},
        {"base length zero", [](auto& b, uint64_t at) { put_be(b, at + 1, 0, 2); }},
    };
    for (const Damage& d : damages) {
        // Starts from the undamaged bytes each time, so the kinds of damage do not add up.
        std::vector<uint8_t> bytes = w.bytes;
        for (int slot = 0; slot < 4; slot++) d.apply(bytes, w.hunk_offset[2 * slot]);
        FromBytes f(bytes);
        ASSERT_EQ(f.err, CHDERR_NONE) << d.name;
        std::vector<uint8_t> buf(opt.hunk_bytes);
        for (int slot = 0; slot < 4; slot++) {
            chd_error e = chd_read(f.chd.get(), 2 * slot, buf.data());
            // Either error is right: the decoder may reject the stream, or it may finish with
            // wrong bytes that the CRC then catches.
            EXPECT_TRUE(e == CHDERR_DECOMPRESSION_ERROR || e == CHDERR_CHECKSUM)
                << d.name << ", slot " << slot << ": " << chd_error_string(e);
            // Uses the same codec straight after its failure, so state left over from the broken
            // stream would show up here.
            ASSERT_EQ(chd_read(f.chd.get(), 2 * slot + 1, buf.data()), CHDERR_NONE) << d.name << ", slot " << slot;
            EXPECT_TRUE(buf == hunks[2 * slot + 1].data) << d.name << ", slot " << slot;
        }
    }
}

}  // namespace
