// The game data pack: the writer's exact bytes, round trips through the
// image layer, each refusal of the header reader, the verifier's findings,
// cancellation and failures that leave no partial file, the size computation.
#include "disc_test_util.h"
#include "discfs.h"
#include "fs.h"
#include "pack.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "small_disk.h"

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

using namespace disctest;

namespace {

// Writes the low byte first by shifting, so the result doesn't depend on the byte order of the
// machine running the test: 4096 is stored as 00 10 00 00.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
// The top byte is widened to unsigned before its shift, because as a plain int a value of 0x80 or
// more would be pushed into the sign bit. The middle bytes fit an int as they are.
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

#ifndef _WIN32
// A limit on the size of the files this process writes, while in scope: a
// write past it fails with EFBIG (SIGXFSZ ignored), as a write to a full
// disk fails.
struct file_size_limit {
    rlimit before{};
    void (*handler)(int) = SIG_DFL;
    // True only once the lowered limit is in force. The test asserts it before trusting any
    // result, since without the limit the write would simply succeed.
    bool set = false;
    explicit file_size_limit(uint64_t bytes) {
        if (getrlimit(RLIMIT_FSIZE, &before) != 0) return;
        // The signal is ignored before the limit drops. By default SIGXFSZ ends the process, so
        // the first write past the limit would kill the test run instead of returning EFBIG.
        handler = signal(SIGXFSZ, SIG_IGN);
        rlimit l = before;
        // Only the soft limit is lowered. The hard limit keeps its value, which is what lets an
        // unprivileged process raise the soft one again in the destructor.
        l.rlim_cur = rlim_t(bytes);
        set = setrlimit(RLIMIT_FSIZE, &l) == 0;
    }
    ~file_size_limit() {
        // Undone in reverse order: the old limit comes back first, so the default handler is never
        // active while the low limit still holds.
        setrlimit(RLIMIT_FSIZE, &before);
        signal(SIGXFSZ, handler);
    }
    // A copy would run the destructor a second time and could lift the limit while the first
    // object is still in scope.
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;
};
#endif

// A file that can't be opened gives an empty vector, the same as an empty file, so callers that
// need the difference must check the size or use exists().
std::vector<uint8_t> slurp(const std::string& path) {
    std::vector<uint8_t> v;
    FILE* f = discimg_fopen(path.c_str(), "rb");
    if (!f) return v;
    uint8_t buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) v.insert(v.end(), buf, buf + n);
    fclose(f);
    return v;
}

bool exists(const std::string& path) {
    // The error_code overload doesn't throw for a failed lookup; a path that can't be examined
    // counts as not there.
    std::error_code ec;
    return std::filesystem::exists(fspath(path), ec);
}

// A source image written as a GDI sheet with one file per track.
struct src_track {
    int number;
    // As written in the sheet, without the 150-sector lead-in. The image layer reports it as a
    // FAD, so lba 45000 shows up as 45150 in the tests.
    uint32_t lba;
    int type;  // 4 data, 0 audio
    // Bytes stored per sector in the track file: 2048, 2336 or 2352 in these tests. In the pack
    // each sector takes 2352 whatever this is.
    uint32_t size;
    // Sets the length of the track file only. The sheet has no field for it, so the image layer
    // has to get the count from the file.
    uint32_t sectors;
};

// Writes one sheet line per track, such as "1 45000 4 2352 track1.bin 0", after a first line with
// the track count. The file names depend on the track number alone, so two images made in one
// folder share their files.
std::string make_gdi(const std::string& dir, const std::vector<src_track>& tracks) {
    std::string sheet = std::to_string(tracks.size()) + "\n";
    // Each track is made with its own seed, so that tracks swapped or read from the wrong place
    // don't compare equal.
    uint32_t seed = 7;
    for (const auto& t : tracks) {
        const std::string name = "track" + std::to_string(t.number) + ".bin";
        make_track(join(dir, name), seed++, t.sectors, t.size, t.type == 4 ? 1 : 0);
        sheet += std::to_string(t.number) + " " + std::to_string(t.lba) + " " + std::to_string(t.type) + " " +
                 std::to_string(t.size) + " " + name + " 0\n";
    }
    const std::string path = join(dir, "disc.gdi");
    write_text(path, sheet);
    return path;
}

// The pack of an open image, built here from the format's tables alone.
std::vector<uint8_t> expected_pack(discimg* img) {
    std::vector<uint8_t> data;
    uint64_t count = 0;
    const int n = discimg_track_count(img);
    for (int i = 0; i < n; ++i) {
        const discimg_track* t = discimg_track_at(img, i);
        // The last argument 1 asks for raw sectors of 2352 bytes, also from tracks stored with
        // less; 0 asks for user data. The sizes below rely on 2352 per sector.
        auto raw = read(img, t->fad, t->sectors, 1);
        data.insert(data.end(), raw.begin(), raw.end());
        count += t->sectors;
    }
    // Rounded up, so a short last chunk still gets a table entry: 17 sectors give (17 + 15) / 16 =
    // 2 chunks, 16 give 1.
    const uint32_t chunks = uint32_t((count + 15) / 16);
    // The table starts at 4096 with four bytes per chunk, and the data begins at the next multiple
    // of 4096. For 2 chunks: (4096 + 8 + 4095) / 4096 = 2, so 8192. With 1024 chunks the table
    // fills its page exactly and the result is still 8192.
    const uint64_t data_offset = (4096 + 4 * uint64_t(chunks) + 4095) / 4096 * 4096;
    std::vector<uint8_t> file(data_offset, 0);
    // This pointer is good only until the sector data is appended at the end, which may move the
    // buffer. The header and table must be finished before that.
    uint8_t* h = file.data();
    for (uint32_t j = 0; j < chunks; ++j) {
        // The last chunk covers just the sectors that are left, with no padding in its checksum.
        // With 17 sectors, chunk 1 has min(16, 17 - 16) = 1 sector, or 2352 bytes. The start,
        // 37632, is 16 * 2352.
        size_t len = size_t(std::min<uint64_t>(16, count - 16 * uint64_t(j))) * 2352;
        put32(h + 4096 + 4 * j, uint32_t(crc32(0, data.data() + size_t(j) * 37632, uInt(len))));
    }
    memcpy(h, "GRHLDATA", 8);
    put32(h + 8, 1);
    put32(h + 12, 4096);
    put32(h + 16, uint32_t(n));
    put32(h + 20, 16);
    put64(h + 24, data_offset);
    put64(h + 32, count * 2352);
    put64(h + 40, count);
    put64(h + 48, 4096);
    put32(h + 56, chunks);
    // Covers the used entries only, not the zero padding behind them, and needs the table filled
    // in first.
    put32(h + 60, uint32_t(crc32(0, h + 4096, uInt(4 * chunks))));
    char hex[65];
    // The digest is taken over the sector data alone. Header fields can differ between two packs
    // without changing it, which the test that packs a pack makes use of.
    sha256_mem(data.data(), data.size(), hex);
    for (int i = 0; i < 32; ++i) h[64 + i] = uint8_t(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    // At most 7 characters go into the 8-byte field at 96, so its last byte stays zero from the
    // initial fill and the text is always terminated.
    strncpy(reinterpret_cast<char*>(h + 96), discimg_kind(img), 7);
    uint64_t first = 0;
    for (int i = 0; i < n; ++i) {
        const discimg_track* t = discimg_track_at(img, i);
        // Entries are 32 bytes from offset 128. Bytes 20 to 23 of each are reserved and stay zero.
        // Even 99 tracks end at 128 + 99 * 32 = 3296, inside the 4096-byte header.
        uint8_t* e = h + 128 + 32 * i;
        put32(e, uint32_t(t->number));
        put32(e + 4, t->fad);
        put32(e + 8, t->sectors);
        put32(e + 12, uint32_t(t->is_data));
        put32(e + 16, uint32_t(t->sector_size));
        // The index of the track's first sector within the pack, counted without the gaps between
        // tracks on the disc. Tracks of 40, 10 and 30 sectors get 0, 40 and 50.
        put64(e + 24, first);
        first += t->sectors;
    }
    // Has to be the last change to the header: it sums all 4096 bytes, with its own four still
    // zero at this point.
    put32(h + 104, uint32_t(crc32(0, h, 4096)));
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

struct written {
    std::string path;
    // The digest in hex as the writer handed it out, kept apart from the bytes so that tests can
    // compare it with one computed from the file.
    std::string sha;
    std::vector<uint8_t> bytes;
};

written write_pack_of(discimg* img, const std::string& dir, const char* name = "duskmire.ghd") {
    written w;
    w.path = join(dir, name);
    char sha[65] = {};
    // Filled beforehand so that the empty text expected after a success proves the writer cleared
    // the buffer, and not merely that it left it alone.
    char err[512] = "untouched";
    int rc = discdata_write(img, w.path.c_str(), nullptr, nullptr, sha, err, sizeof err);
    EXPECT_EQ(rc, 0) << err;
    EXPECT_STREQ(err, "");
    w.sha = sha;
    w.bytes = slurp(w.path);
    return w;
}

// Rewrites header_crc after a deliberate change, so that a later check sees it.
void fix_header_crc(std::vector<uint8_t>& f) {
    // The sum counts its own field as zero, so the old value must be wiped before it is taken. The
    // file must still hold at least 4096 bytes.
    put32(&f[104], 0);
    put32(&f[104], uint32_t(crc32(0, f.data(), 4096)));
}

struct verify_result {
    int rc;
    std::string err;
    std::string sha;
};
// Returns everything the verifier reports at once. The result is 0 for a sound pack, -1 for a
// refused one and -2 when the progress callback stops it; the digest stays empty if the verifier
// writes none.
verify_result verify(const std::string& path, discdata_progress progress = nullptr, void* ctx = nullptr) {
    char err[512] = "untouched";
    char sha[65] = {};
    int rc = discdata_verify(path.c_str(), progress, ctx, sha, err, sizeof err);
    return {rc, err, sha};
}

// Gives the refusal text, or an empty string if the header was accepted. The checks inside run
// only on a refusal.
std::string header_error(const std::string& path) {
    char err[512] = "untouched";
    discdata_header h;
    // Junk in the table and the track count shows that a refusal leaves neither old nor half-read
    // values for the caller to use.
    std::vector<uint32_t> table{1, 2, 3};
    h.track_count = 5;
    if (discdata_read_header(path.c_str(), &h, &table, err, sizeof err) == 0) return "";
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(h.track_count, 0u) << "the header is cleared first";
    return err;
}

// ------------------------------------------------------------ CRC-32

TEST(DiscDataCrc, IsZlibsCrc) {
    // The published check value of the common CRC-32 for these nine digits, which ties the
    // function to the standard independently of the zlib comparison below.
    EXPECT_EQ(discdata_crc32(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(discdata_crc32(0, nullptr, 0), 0u);
    std::vector<uint8_t> v = make_sectors(3, 40, 2352);
    const uint32_t whole = discdata_crc32(0, v.data(), v.size());
    EXPECT_EQ(whole, uint32_t(crc32(0, v.data(), uInt(v.size()))));
    // A running value continues over pieces of any size.
    uint32_t c = 0;
    // The pieces are 1, 4, 13, 40 bytes and so on: the position moves by the old step before the
    // step grows. The min cuts the last piece at the end of the buffer.
    for (size_t at = 0, step = 1; at < v.size(); at += step, step = step * 3 + 1)
        c = discdata_crc32(c, v.data() + at, std::min(step, v.size() - at));
    EXPECT_EQ(c, whole);
    // Nothing to add keeps a running value, also without a buffer.
    EXPECT_EQ(discdata_crc32(whole, nullptr, 0), whole);
    EXPECT_EQ(discdata_crc32(whole, v.data(), 0), whole);
    // Every start alignment and the short lengths around the vector widths.
    for (size_t from = 0; from < 16; ++from)
        for (size_t len : {1, 7, 8, 15, 16, 17, 31, 32, 63, 64, 65, 127, 128, 255, 256, 257, 1000, 2352}) {
            // Starts from a nonzero running value, so that an implementation which handles only a
            // fresh start correctly on some path would fail here.
            ASSERT_EQ(discdata_crc32(0x12345678u, v.data() + from, len),
                      uint32_t(crc32(0x12345678u, v.data() + from, uInt(len))))
                << from << "+" << len;
        }
}

// ------------------------------------------------------------ writing

TEST(DiscDataWrite, SeventeenSectorPackLayout) {
    const std::string dir = grimtest::scratch_dir("pack17");
    auto o = open_image(make_gdi(dir, {{1, 45000, 4, 2352, 17}}));
    ASSERT_NE(o.img, nullptr) << o.err;
    const written w = write_pack_of(o.img.get(), dir);
    // 17 * 2352 = 39984 bytes of sectors behind one page of header and one page of table.
    ASSERT_EQ(w.bytes.size(), 8192u + 39984u);
    EXPECT_EQ(w.bytes, expected_pack(o.img.get()));
    EXPECT_EQ(discdata_size_for(o.img.get()), w.bytes.size());

    // Two chunks; the second covers the one last sector.
    EXPECT_EQ(get32(&w.bytes[56]), 2u);
    // Entry 1 of the table is at 4096 + 4, and its chunk begins 16 sectors into the data.
    EXPECT_EQ(get32(&w.bytes[4100]), uint32_t(crc32(0, &w.bytes[8192 + 16 * 2352], 2352)));
    // The two entries end at 4104; the remaining 4088 bytes up to the data must be zero.
    EXPECT_EQ(std::vector<uint8_t>(w.bytes.begin() + 4104, w.bytes.begin() + 8192), std::vector<uint8_t>(4088, 0));
    char hex[65];
    sha256_mem(&w.bytes[8192], 39984, hex);
    EXPECT_EQ(w.sha, hex);

    discdata_header h;
    std::vector<uint32_t> table;
    char err[256] = "untouched";
    ASSERT_EQ(discdata_read_header(w.path.c_str(), &h, &table, err, sizeof err), 0) << err;
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.track_count, 1u);
    EXPECT_EQ(h.chunk_sectors, 16u);
    EXPECT_EQ(h.chunk_count, 2u);
    EXPECT_EQ(h.data_offset, 8192u);
    EXPECT_EQ(h.data_bytes, 39984u);
    EXPECT_EQ(h.sector_count, 17u);
    EXPECT_EQ(h.table_offset, 4096u);
    EXPECT_STREQ(h.source_kind, "gdi");
    EXPECT_EQ(h.tracks[0].fad, 45150u);
    EXPECT_EQ(h.tracks[0].sectors, 17u);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1], get32(&w.bytes[4100]));
    // The table, the error buffer and its size are optional for callers that want the header only.
    EXPECT_EQ(discdata_read_header(w.path.c_str(), &h, nullptr, nullptr, 0), 0);

    auto v = verify(w.path);
    EXPECT_EQ(v.rc, 0) << v.err;
    EXPECT_EQ(v.sha, w.sha);
    EXPECT_EQ(discdata_is(w.path.c_str()), 1);
}

TEST(DiscDataWrite, EveryTrackFormatRoundTripsThroughTheImageLayer) {
    const std::string dir = grimtest::scratch_dir("pack-formats");
    // Data track of 2352, audio track, a 2336 track and a 2048 track in the
    // high-density area; 300 + 45 + 3 + 161 sectors cross several batches.
    auto src = open_image(make_gdi(dir, {{1, 0, 4, 2352, 300},
                                         {2, 450, 0, 2352, 45},
                                         {3, 600, 4, 2336, 3},
                                         {4, 45000, 4, 2048, 161}}));
    ASSERT_NE(src.img, nullptr) << src.err;
    const written w = write_pack_of(src.img.get(), dir);
    EXPECT_EQ(w.bytes, expected_pack(src.img.get()));
    EXPECT_EQ(discdata_size_for(src.img.get()), w.bytes.size());

    auto pack = open_image(w.path);
    ASSERT_NE(pack.img, nullptr) << pack.err;
    ASSERT_EQ(discimg_track_count(pack.img.get()), 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const discimg_track* s = discimg_track_at(src.img.get(), i);
        const discimg_track* p = discimg_track_at(pack.img.get(), i);
        EXPECT_EQ(p->number, s->number);
        EXPECT_EQ(p->fad, s->fad);
        EXPECT_EQ(p->sectors, s->sectors);
        EXPECT_EQ(p->is_data, s->is_data);
        EXPECT_EQ(p->sector_size, s->sector_size);
        EXPECT_EQ(read(pack.img.get(), p->fad, p->sectors, 1), read(src.img.get(), s->fad, s->sectors, 1));
        // User data is compared for data tracks only; the audio track is covered by the raw
        // comparison above.
        if (s->is_data) {
            EXPECT_EQ(read(pack.img.get(), p->fad, p->sectors, 0), read(src.img.get(), s->fad, s->sectors, 0));
        }
    }
    // The 2048-byte track is stored as user data plus 304 zero bytes.
    const size_t at = 8192 + size_t(348) * 2352;
    auto user = read(src.img.get(), 45150, 1, 0);
    EXPECT_EQ(0, memcmp(&w.bytes[at], user.data(), 2048));
    EXPECT_EQ(std::vector<uint8_t>(w.bytes.begin() + at + 2048, w.bytes.begin() + at + 2352), std::vector<uint8_t>(304, 0));

    // A pack written from a pack is the same file, but for its source kind.
    const written again = write_pack_of(pack.img.get(), dir, "again.ghd");
    EXPECT_EQ(again.sha, w.sha);
    discdata_header h;
    ASSERT_EQ(discdata_read_header(again.path.c_str(), &h, nullptr, nullptr, 0), 0);
    EXPECT_STREQ(h.source_kind, "data");
}

struct progress_log {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    size_t stop_at = SIZE_MAX;  // nonzero answer on this call (0-based)
};
int log_progress(void* ctx, uint64_t done, uint64_t total) {
    auto* p = static_cast<progress_log*>(ctx);
    p->calls.emplace_back(done, total);
    // The call is recorded before the test, so the size is already one higher than the 0-based
    // index: with stop_at 0 the first call answers 1 and stops. SIZE_MAX is never exceeded, so the
    // default lets the run finish.
    return p->calls.size() > p->stop_at;
}

TEST(DiscDataWrite, ProgressAndCancellation) {
    const std::string dir = grimtest::scratch_dir("pack-cancel");
    auto o = open_image(make_gdi(dir, {{1, 0, 4, 2352, 200}, {2, 45000, 4, 2048, 100}}));
    ASSERT_NE(o.img, nullptr) << o.err;
    const std::string path = join(dir, "duskmire.ghd");
    char err[256];

    progress_log all;
    ASSERT_EQ(discdata_write(o.img.get(), path.c_str(), log_progress, &all, nullptr, err, sizeof err), 0) << err;
    const uint64_t total = 300 * 2352;
    // Batches of up to 128 sectors, per track.
    const std::vector<std::pair<uint64_t, uint64_t>> want = {
        {128 * 2352, total}, {200 * 2352, total}, {300 * 2352, total}};
    EXPECT_EQ(all.calls, want);

    progress_log vlog;
    char sha[65];
    EXPECT_EQ(discdata_verify(path.c_str(), log_progress, &vlog, sha, err, sizeof err), 0) << err;
    // The verifier reads the data as one run and ignores track borders, so its second batch is a
    // full 128 and ends at 256.
    const std::vector<std::pair<uint64_t, uint64_t>> vwant = {
        {128 * 2352, total}, {256 * 2352, total}, {300 * 2352, total}};
    EXPECT_EQ(vlog.calls, vwant);

    // The verifier stops without a text and leaves the file alone.
    const auto before = slurp(path);
    progress_log vstop;
    vstop.stop_at = 0;
    // The buffer gets a text first, so that finding it empty afterwards shows the verifier cleared
    // it.
    strcpy(err, "untouched");
    EXPECT_EQ(discdata_verify(path.c_str(), log_progress, &vstop, nullptr, err, sizeof err), -2);
    EXPECT_STREQ(err, "");
    EXPECT_EQ(vstop.calls.size(), 1u);
    EXPECT_EQ(slurp(path), before);

    // The writer stops after its first batch and removes what it wrote.
    progress_log stop;
    stop.stop_at = 0;
    // The path still holds the finished pack from above. A cancelled write doesn't bring that one
    // back: nothing is left under the name.
    EXPECT_EQ(discdata_write(o.img.get(), path.c_str(), log_progress, &stop, nullptr, err, sizeof err), -2);
    EXPECT_STREQ(err, "cancelled");
    EXPECT_EQ(stop.calls.size(), 1u);
    EXPECT_FALSE(exists(path));
}

TEST(DiscDataWrite, FailuresLeaveNoFile) {
    const std::string dir = grimtest::scratch_dir("pack-fail");
    char err[512];
    // Stays as it is through the failures below, since the writer fills in the digest only when
    // the pack is complete.
    char sha[65] = "unchanged";

    // A null image is treated like one without tracks and gets an ordinary error.
    EXPECT_EQ(discdata_write(nullptr, join(dir, "x.ghd").c_str(), nullptr, nullptr, sha, err, sizeof err), -1);
    EXPECT_STREQ(err, "the image has no tracks");
    EXPECT_STREQ(sha, "unchanged");

    auto o = open_image(make_gdi(dir, {{1, 0, 4, 2352, 20}, {2, 45000, 4, 2048, 300}}));
    ASSERT_NE(o.img, nullptr) << o.err;
    const std::string nowhere = join(join(dir, "missing-folder"), "duskmire.ghd");
    EXPECT_EQ(discdata_write(o.img.get(), nowhere.c_str(), nullptr, nullptr, sha, err, sizeof err), -1);
    // The expected text is rebuilt from the last system error, so no call that might change that
    // error should be put between the write and this line.
    EXPECT_EQ(std::string(err), "cannot write " + nowhere + ": " + fs_reason(fs_last_error()));
    EXPECT_EQ(fs_cause_of(fs_last_error()), fs_cause::other);

    // The second track's file disappears: the read fails at the start of the
    // batch that needs it, and the partial pack is deleted.
    std::filesystem::remove(fspath(join(dir, "track2.bin")));
    const std::string path = join(dir, "duskmire.ghd");
    EXPECT_EQ(discdata_write(o.img.get(), path.c_str(), nullptr, nullptr, sha, err, sizeof err), -1);
    // FAD 45150 is the first sector of track 2 (45000 + 150). Track 1 had been read by then, so
    // there was a partial file to delete.
    EXPECT_STREQ(err, "the disc image cannot be read at FAD 45150 (damaged or truncated?)");
    EXPECT_FALSE(exists(path));
    EXPECT_STREQ(sha, "unchanged");

#ifndef _WIN32
    // The disk fills up (a file-size limit stands in for it): while the
    // header's place is reserved, in the sector data, or one byte short of
    // the end. The partial pack is removed; a limit of exactly the pack's
    // size is enough.
    {
        // Needs its own folder because make_gdi reuses the name track2.bin: made in the parent
        // folder, it would bring back the file whose absence the last checks of this test depend
        // on.
        std::filesystem::create_directories(fspath(join(dir, "whole")));
        auto whole = open_image(make_gdi(join(dir, "whole"), {{1, 0, 4, 2352, 20}, {2, 45000, 4, 2048, 300}}));
        ASSERT_NE(whole.img, nullptr) << whole.err;
        const uint64_t size = discdata_size_for(whole.img.get());
        ASSERT_EQ(size, 8192u + 320u * 2352u);
        const std::string full = join(dir, "full.ghd");
        for (uint64_t limit : {uint64_t(4000), uint64_t(8192 + 100000), size - 1, size}) {
            SCOPED_TRACE(limit);
            int rc;
            {
                file_size_limit fs(limit);
                ASSERT_TRUE(fs.set) << "cannot set a file-size limit";
                rc = discdata_write(whole.img.get(), full.c_str(), nullptr, nullptr, sha, err, sizeof err);
            }
            if (limit == size) {
                EXPECT_EQ(rc, 0) << err;
                EXPECT_EQ(discdata_verify(full.c_str(), nullptr, nullptr, nullptr, err, sizeof err), 0) << err;
                continue;
            }
            EXPECT_EQ(rc, -1);
            // Not a full disk, so not called one: the system's words for it.
            EXPECT_EQ(std::string(err), "cannot write " + full + ": " + fs_reason(EFBIG));
            EXPECT_FALSE(exists(full)) << "the partial pack is removed";
        }
    }
#endif

    // Texts are cut to the buffer, and a null buffer is fine.
    char small[10];
    EXPECT_EQ(discdata_write(o.img.get(), path.c_str(), nullptr, nullptr, nullptr, small, sizeof small), -1);
    // Nine characters and the terminating zero fill the ten bytes. The write still fails at the
    // missing track 2 file.
    EXPECT_STREQ(small, "the disc ");
    EXPECT_EQ(discdata_write(o.img.get(), path.c_str(), nullptr, nullptr, nullptr, nullptr, 0), -1);
}

// A pack written to a full disk (a small real file system): the error names
// the full disk and the partial pack is gone, natively and under Wine.
TEST(SmallDisk, APackOnAFullDiskNamesItAndLeavesNoFile) {
    grimtest::small_disk disk("pack-full");
    if (disk.root.empty()) GTEST_SKIP() << disk.why;
    // The source lives in the ordinary scratch folder, so reading it doesn't depend on the small
    // disk.
    const std::string dir = grimtest::scratch_dir("pack-full-src");
    auto o = open_image(make_gdi(dir, {{1, 0, 4, 2352, 20}, {2, 45000, 4, 2048, 300}}));
    ASSERT_NE(o.img, nullptr) << o.err;
    // The pack needs 8192 + 320 * 2352 = 760832 bytes, well over 256 KiB.
    ASSERT_TRUE(disk.fill(256 * 1024));
    const std::string path = path_join(disk.root, "duskmire.ghd.part");
    char err[1400] = "";
    char sha[65] = "unchanged";
    EXPECT_EQ(discdata_write(o.img.get(), path.c_str(), nullptr, nullptr, sha, err, sizeof err), -1);
    EXPECT_EQ(std::string(err), "cannot write " + path + ": the disk is full (free some space on that drive and try "
                                "again)");
    EXPECT_FALSE(exists(path));
    EXPECT_STREQ(sha, "unchanged");
}

// ------------------------------------------------------------ reading the header

TEST(DiscDataHeader, EachRefusal) {
    const std::string dir = grimtest::scratch_dir("pack-header");
    auto o = open_image(make_gdi(dir, {{1, 0, 4, 2352, 40}, {2, 450, 0, 2352, 10}, {3, 45000, 4, 2048, 30}}));
    ASSERT_NE(o.img, nullptr) << o.err;
    const written good = write_pack_of(o.img.get(), dir, "good.ghd");
    // 80 sectors make 5 chunks, so the table ends at 4096 + 20. The changed values below are
    // picked around these numbers and around the track starts 0, 40 and 50.
    ASSERT_EQ(good.bytes.size(), 8192u + 80 * 2352);
    using bytes = std::vector<uint8_t>;

    struct tc {
        const char* what;
        void (*change)(bytes&);
        bool fix_crc;  // rewrite header_crc so that the later checks see the change
        // The end of the message only; the path and "is damaged:" are put in front when it is
        // compared.
        const char* reason;
    };
    // The reasons also fix the order of the checks: length, magic, version, header checksum, sums,
    // track table, file length, checksum table. Some cases carry two faults to show which is
    // reported first. Several sit right at a boundary: the last track has 30 sectors, so a start
    // of 0xFFFFFFFF - 29 puts its end at exactly 2^32, and a start of 150 + 39 lies on the last
    // sector of track 1.
    const tc cases[] = {
        {"shorter than its header", [](bytes& f) { f.resize(4095); }, false, "it is shorter than its header"},
        {"empty file", [](bytes& f) { f.clear(); }, false, "it is shorter than its header"},
        {"magic", [](bytes& f) { f[7] = 'B'; }, false, "it is not a GRIMHOLLOW game data file"},
        {"magic before a bad version", [](bytes& f) { f[0] = 'g'; f[8] = 2; }, false,
         "it is not a GRIMHOLLOW game data file"},
        {"version", [](bytes& f) { f[8] = 2; }, false, "it has an unknown format version"},
        {"version before the checksum", [](bytes& f) { f[8] = 0; f[200] ^= 1; }, false,
         "it has an unknown format version"},
        {"header_size", [](bytes& f) { f[13] = 0; }, false, "its header is damaged (checksum)"},
        {"reserved byte after the CRC", [](bytes& f) { f[110] = 1; }, false, "its header is damaged (checksum)"},
        {"reserved byte at the end", [](bytes& f) { f[4095] = 1; }, false, "its header is damaged (checksum)"},
        {"source kind", [](bytes& f) { f[97] = 'x'; }, false, "its header is damaged (checksum)"},
        {"header_crc itself", [](bytes& f) { f[104] ^= 0x80; }, false, "its header is damaged (checksum)"},
        {"track_count 0", [](bytes& f) { put32(&f[16], 0); }, true, "its header does not add up"},
        {"track_count 100", [](bytes& f) { put32(&f[16], 100); }, true, "its header does not add up"},
        {"chunk_sectors", [](bytes& f) { put32(&f[20], 32); }, true, "its header does not add up"},
        {"data_bytes", [](bytes& f) { put64(&f[32], 80 * 2352 + 1); }, true, "its header does not add up"},
        {"sector_count", [](bytes& f) { put64(&f[40], 81); }, true, "its header does not add up"},
        {"chunk_count", [](bytes& f) { put32(&f[56], 6); }, true, "its header does not add up"},
        {"table_offset", [](bytes& f) { put64(&f[48], 8192); }, true, "its header does not add up"},
        {"data_offset inside the table", [](bytes& f) { put64(&f[24], 4096 + 4 * 5 - 1); }, true,
         "its header does not add up"},
        {"sector count whose size wraps 64 bits",
         [](bytes& f) {
             // 0x7000000000000001 * 2352 wraps to 2352 in 64 bits, and the chunk count cut to 32
             // bits becomes 1. The three fields agree with each other as if there were one sector,
             // so only the sum over the track table, 80 sectors, exposes them.
             put64(&f[40], 0x7000000000000001ull);
             put64(&f[32], 0x7000000000000001ull * 2352);
             put32(&f[56], uint32_t((0x7000000000000001ull + 15) / 16));
         },
         true, "its track table does not match its size"},
        {"track number 0", [](bytes& f) { put32(&f[128 + 32], 0); }, true, "its track table is damaged"},
        {"track number 100", [](bytes& f) { put32(&f[128], 100); }, true, "its track table is damaged"},
        {"first of track 2", [](bytes& f) { put64(&f[128 + 32 + 24], 39); }, true, "its track table is damaged"},
        {"track 2 overlaps track 1", [](bytes& f) { put32(&f[128 + 32 + 4], 150 + 39); }, true,
         "its track table is damaged"},
        {"track end past 32 bits", [](bytes& f) { put32(&f[128 + 64 + 4], 0xFFFFFFFFu - 29); }, true,
         "its track table is damaged"},
        {"sector_size 2340", [](bytes& f) { put32(&f[128 + 64 + 16], 2340); }, true, "its track table is damaged"},
        {"sectors do not add up", [](bytes& f) { put32(&f[128 + 64 + 8], 29); }, true,
         "its track table does not match its size"},
        {"one byte appended", [](bytes& f) { f.push_back(0); }, false,
         "it is incomplete or has the wrong length (an interrupted install?)"},
        {"last byte missing", [](bytes& f) { f.pop_back(); }, false,
         "it is incomplete or has the wrong length (an interrupted install?)"},
        {"header and table only", [](bytes& f) { f.resize(8192); }, false,
         "it is incomplete or has the wrong length (an interrupted install?)"},
        {"table entry", [](bytes& f) { f[4096 + 4 * 3] ^= 1; }, false, "its checksum table is damaged"},
        {"table_crc", [](bytes& f) { f[60] ^= 1; }, true, "its checksum table is damaged"},
    };
    const std::string path = join(dir, "duskmire.ghd");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes f = good.bytes;
        c.change(f);
        // Cases that shorten the file below 4096 bytes leave fix_crc false, because this would
        // write past their end.
        if (c.fix_crc) fix_header_crc(f);
        write_bytes(path, f.data(), f.size());
        EXPECT_EQ(header_error(path), path + " is damaged: " + c.reason);
        // The verifier must refuse with the same text as the header reader, before it gets to the
        // sector data.
        auto v = verify(path);
        EXPECT_EQ(v.rc, -1);
        EXPECT_EQ(v.err, path + " is damaged: " + c.reason);
    }
    const std::string missing = join(dir, "missing.ghd");
    // A file that can't be opened is reported as such and not called damaged.
    EXPECT_EQ(header_error(missing), "cannot open " + missing);
    EXPECT_EQ(discdata_is(missing.c_str()), 0);

    // Changes the reader does not look at: is_data and the reserved fields of
    // a track entry (with a valid header CRC).
    bytes f = good.bytes;
    put32(&f[128 + 12], 7);
    f[128 + 20] = 1;
    // Byte 4000 lies behind the room for 99 track entries, which ends at 3296.
    f[4000] = 9;
    // Fills all eight bytes of the field without a terminating zero.
    memcpy(&f[96], "verylong", 8);
    fix_header_crc(f);
    write_bytes(path, f.data(), f.size());
    EXPECT_EQ(header_error(path), "");
    discdata_header h;
    ASSERT_EQ(discdata_read_header(path.c_str(), &h, nullptr, nullptr, 0), 0);
    EXPECT_STREQ(h.source_kind, "verylon");  // the last byte is forced to NUL
    EXPECT_EQ(h.tracks[0].is_data, 7u);
}

TEST(DiscDataHeader, IsAPack) {
    const std::string dir = grimtest::scratch_dir("pack-is");
    const std::string a = join(dir, "a"), b = join(dir, "b"), c = join(dir, "c");
    // The eight magic bytes are enough here, though the header reader would refuse such a short
    // file; a yes doesn't mean the pack can be opened.
    write_text(a, "GRHLDATA");
    // One byte short of the magic.
    write_text(b, "GRHLDAT");
    write_text(c, "MComprHD........");
    EXPECT_EQ(discdata_is(a.c_str()), 1);
    EXPECT_EQ(discdata_is(b.c_str()), 0);
    EXPECT_EQ(discdata_is(c.c_str()), 0);
    EXPECT_EQ(discdata_is(dir.c_str()), 0);
    EXPECT_EQ(discdata_is(""), 0);
    EXPECT_EQ(discdata_is(nullptr), 0);
}

// ------------------------------------------------------------ verifying

TEST(DiscDataVerify, DamagedChunksAndDigest) {
    const std::string dir = grimtest::scratch_dir("pack-verify");
    auto o = open_image(make_gdi(dir, {{1, 0, 4, 2352, 150}, {2, 45000, 4, 2048, 150}}));
    ASSERT_NE(o.img, nullptr) << o.err;
    const written good = write_pack_of(o.img.get(), dir, "good.ghd");
    const std::string path = join(dir, "duskmire.ghd");

    struct tc {
        uint64_t sector;
        size_t byte;
        // The reported number is the damaged sector rounded down to a multiple of 16, so 40 gives
        // 32 and 63 gives 48. Sector 299 falls in the short last chunk, 288 to 299.
        const char* first;  // first sector of the chunk reported
    };
    const tc cases[] = {{40, 0, "32"}, {48, 2351, "48"}, {63, 100, "48"}, {299, 5, "288"}, {0, 16, "0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sector);
        auto f = good.bytes;
        // Sectors are counted from the start of the pack's data, not by FAD, so chunks take no
        // notice of the track border at 150.
        f[8192 + c.sector * 2352 + c.byte] ^= 0x10;
        write_bytes(path, f.data(), f.size());
        auto v = verify(path);
        EXPECT_EQ(v.rc, -1);
        EXPECT_EQ(v.err, path + " is damaged: sectors from " + c.first + " fail their checksum");
    }

    // A header whose digest is wrong (but whose CRCs are right): the
    // computed digest is still handed out.
    auto f = good.bytes;
    // The first byte of the stored digest. The chunks still match their checksums, so the run gets
    // through to the digest comparison at the end.
    f[64] ^= 0xFF;
    fix_header_crc(f);
    write_bytes(path, f.data(), f.size());
    auto v = verify(path);
    EXPECT_EQ(v.rc, -1);
    EXPECT_EQ(v.err, path + " is damaged: its SHA-256 does not match its header");
    EXPECT_EQ(v.sha, good.sha);
}

TEST(DiscDataVerify, CorruptedChunkThreeOnReadAndVerify) {
    const std::string dir = grimtest::scratch_dir("pack-chunk3");
    auto src = open_image(make_gdi(dir, {{1, 45000, 4, 2352, 100}}));
    ASSERT_NE(src.img, nullptr) << src.err;
    const written w = write_pack_of(src.img.get(), dir);
    auto f = w.bytes;
    f[8192 + 50 * 2352 + 1000] ^= 0x01;  // sector 50 lies in chunk 3 (48..63)
    write_bytes(w.path, f.data(), f.size());

    auto v = verify(w.path);
    EXPECT_EQ(v.rc, -1);
    EXPECT_EQ(v.err, w.path + " is damaged: sectors from 48 fail their checksum");

    auto pack = open_image(w.path);  // the header and table are sound
    ASSERT_NE(pack.img, nullptr) << pack.err;
    int rc = 0;
    testing::internal::CaptureStderr();
    // Sector 63 itself is intact, but its checksum covers the whole chunk with the damaged sector
    // 50, so the read is refused.
    read(pack.img.get(), 45150 + 63, 1, 0, &rc);
    // Fetched before the next reads on this image, which could replace it.
    const int code = discimg_last_error(pack.img.get());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(code, DISCIMG_ERR_DAMAGED);
    EXPECT_NE(said.find("sectors 48-63 fail their checksum"), std::string::npos) << said;
    // Sectors 0 to 47 are chunks 0 to 2, right up to the damaged one: neighbours stay readable
    // after a failed read. Only the pack's read reports into rc.
    EXPECT_EQ(read(pack.img.get(), 45150, 48, 1, &rc), read(src.img.get(), 45150, 48, 1));
    EXPECT_EQ(rc, 0);
    // Starts with chunk 4 and runs through the last chunk, which holds just sectors 96 to 99.
    EXPECT_EQ(read(pack.img.get(), 45150 + 64, 36, 0, &rc), read(src.img.get(), 45150 + 64, 36, 0));
    EXPECT_EQ(rc, 0);
}

// ------------------------------------------------------------ size

TEST(DiscDataSize, DataOffsetFollowsTheChunkCount) {
    struct tc {
        uint32_t sectors;
        uint64_t data_offset;
    };
    // Up to 1024 chunks the data starts at 8192.
    const tc cases[] = {{1, 8192}, {16, 8192}, {17, 8192}, {16384, 8192}, {16385, 12288}, {32768, 12288},
                        {32769, 16384}, {555000, 4096 + 139264}};
    const std::string dir = grimtest::scratch_dir("pack-size");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sectors);
        const uint32_t chunks = (c.sectors + 15) / 16;
        EXPECT_EQ(discdata_data_offset_for(chunks), c.data_offset);
        // A sparse track file of that many sectors, split over two tracks.
        const std::string a = join(dir, "a.bin"), b = join(dir, "b.bin");
        // Emptied in each round, so the resize below creates new zero-filled space and no length
        // from the round before remains.
        write_bytes(a, "", 0);
        write_bytes(b, "", 0);
        // Halved rounding down, with the odd sector going to the second track. For one sector this
        // file stays empty and the image must still open.
        std::filesystem::resize_file(fspath(a), uintmax_t(c.sectors / 2) * 2352);
        std::filesystem::resize_file(fspath(b), uintmax_t(c.sectors - c.sectors / 2) * 2048);
        const std::string sheet = join(dir, "disc.gdi");
        write_text(sheet, "2\n1 0 0 2352 a.bin 0\n2 45000 4 2048 b.bin 0\n");
        auto o = open_image(sheet);
        ASSERT_NE(o.img, nullptr) << o.err;
        // Uses 2352 per sector for both tracks, although the second is stored with 2048.
        EXPECT_EQ(discdata_size_for(o.img.get()), c.data_offset + uint64_t(c.sectors) * 2352);
    }
    std::error_code ec;
    std::filesystem::remove_all(fspath(dir), ec);  // the sparse files look large
    // Without chunks there is no table, so the data would start right behind the header.
    EXPECT_EQ(discdata_data_offset_for(0), 4096u);
    // Four times this count no longer fits 32 bits, so the function has to widen before it
    // multiplies.
    EXPECT_EQ(discdata_data_offset_for(0xFFFFFFFFu), (4096 + 4 * 0xFFFFFFFFull + 4095) / 4096 * 4096);
    // A null image counts as having no tracks, which leaves the header page alone.
    EXPECT_EQ(discdata_size_for(nullptr), 4096u);
}

// ------------------------------------------------------------ the standard image

int hash_piece(void* ctx, const uint8_t* data, size_t len) {
    sha256_update(static_cast<sha256_ctx*>(ctx), data, len);
    return 0;
}

TEST(DiscDataImages, PackOfTheStandardImageReadsLikeTheImage) {
    const std::string gdi = join(join(grimtest::fixture("images"), "gdi"), "duskmire.gdi");
    if (!exists(gdi)) GTEST_SKIP() << "fixture images not made";
    auto src = open_image(gdi);
    ASSERT_NE(src.img, nullptr) << src.err;
    const std::string dir = grimtest::scratch_dir("pack-fixture");
    const std::string path = join(dir, "duskmire.ghd");
    char err[512] = "";
    char sha[65] = "";
    ASSERT_EQ(discdata_write(src.img.get(), path.c_str(), nullptr, nullptr, sha, err, sizeof err), 0) << err;
    EXPECT_EQ(file_size_u(path), int64_t(discdata_size_for(src.img.get())));
    auto v = verify(path);
    ASSERT_EQ(v.rc, 0) << v.err;
    EXPECT_EQ(v.sha, sha);

    auto pack = open_image(path);
    ASSERT_NE(pack.img, nullptr) << pack.err;
    disc_ip a, b;
    ASSERT_EQ(disc_read_ip(src.img.get(), &a, err, sizeof err), 0) << err;
    ASSERT_EQ(disc_read_ip(pack.img.get(), &b, err, sizeof err), 0) << err;
    EXPECT_EQ(0, memcmp(&a, &b, sizeof a));
    std::vector<disc_file> fa, fb;
    ASSERT_EQ(disc_list_files(src.img.get(), &fa, err, sizeof err), 0) << err;
    ASSERT_EQ(disc_list_files(pack.img.get(), &fb, err, sizeof err), 0) << err;
    // Must stop the test on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(fa.size(), fb.size());
    for (size_t i = 0; i < fa.size(); ++i) {
        SCOPED_TRACE(fa[i].path);
        EXPECT_EQ(fa[i].path, fb[i].path);
        EXPECT_EQ(fa[i].fad, fb[i].fad);
        EXPECT_EQ(fa[i].size, fb[i].size);
        char ha[65], hb[65];
        // The arrays decay to pointers inside the tuples, so out writes straight into ha or hb.
        // The same file is read once from the source and once from the pack, each with a fresh
        // hash context.
        for (auto [img, f, out] : {std::tuple{src.img.get(), &fa[i], ha}, std::tuple{pack.img.get(), &fb[i], hb}}) {
            sha256_ctx c;
            ASSERT_EQ(sha256_init(&c), 0);
            EXPECT_EQ(disc_stream(img, f, hash_piece, &c), 0);
            sha256_final(&c, out);
        }
        EXPECT_STREQ(ha, hb);
    }
}

}  // namespace
