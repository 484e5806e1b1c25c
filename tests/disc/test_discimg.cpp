// The image model: opening by kind, accessors, sector reads (cooked and raw,
// batches, track boundaries, failures that leave the image usable), the
// game data pack's chunk checks and their one-time diagnostics, UTF-8 paths.
#include "disc_test_util.h"
#include "pack.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

using namespace disctest;

namespace {

// ------------------------------------------------------------ opening

TEST(DiscImgOpen, ErrorsAndKindChoice) {
    const std::string dir = grimtest::scratch_dir("open");
    const std::string iso = join(dir, "disc.iso");
    write_text(iso, "whatever");
    const std::string fake_chd = join(dir, "disc.gdi");
    // The eight signature bytes and 200 zero bytes: enough to be taken for a CHD by content, but
    // not a file the CHD reader can open. The sheet parser is never asked, although the name ends
    // in .gdi.
    write_text(fake_chd, std::string("MComprHD") + std::string(200, '\0'));
    const std::string short_gdi = join(dir, "short.gdi");
    // Five bytes cannot hold the whole eight-byte signature, so the extension decides and the text
    // goes to the GDI parser, which finds neither a track count nor a track.
    write_text(short_gdi, "MComp");
    const std::string pack_txt = join(dir, "pack.txt");
    // Just the pack signature with nothing after it: enough to be recognised as a pack under a
    // .txt name, and then refused for lacking the rest of the header.
    write_text(pack_txt, "GRHLDATA");

    struct tc {
        const char* what;
        std::string path;
        std::string err;       // exact text, or a prefix when prefix is set
        bool prefix = false;
    };
    const std::string missing_gdi = join(dir, "missing.gdi");
    const std::string missing_chd = join(dir, "missing.CHD");
    const tc cases[] = {
        {"empty path", "", "no disc image given"},
        {"missing sheet", missing_gdi, "cannot open " + missing_gdi},
        {"missing chd (opened by the CHD reader)", missing_chd, "cannot open " + missing_chd},
        {"unknown extension", iso, iso + ": not a .gdi, .cue or .chd disc image"},
        {"CHD signature wins over .gdi", fake_chd, fake_chd + ": not a readable CHD (", true},
        {"short file is not a CHD", short_gdi, short_gdi + ": expected 0 tracks, found 0"},
        {"pack signature wins over any extension", pack_txt, pack_txt + " is damaged: it is shorter than its header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto o = open_image(c.path);
        EXPECT_EQ(o.img, nullptr);
        // What follows the open parenthesis is the CHD reader's own wording, so that case compares
        // only as many characters as the expected text has. The full message is printed on a
        // mismatch.
        if (c.prefix)
            EXPECT_EQ(o.err.substr(0, c.err.size()), c.err) << o.err;
        else
            EXPECT_EQ(o.err, c.err);
    }
    // Eight bytes hold seven characters and the terminator, so "no disc image given" arrives as
    // "no disc". A null path gives the same text as the empty path above.
    char err[8] = "unused";
    EXPECT_EQ(discimg_open(nullptr, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "no disc");  // cut to the buffer
    // An error buffer is optional: null with size 0 must still fail cleanly, without writing the
    // message anywhere.
    EXPECT_EQ(discimg_open(iso.c_str(), nullptr, 0), nullptr);
    // With size 0 not even a terminator may be written, so the old contents survive the failed
    // open.
    strcpy(err, "keep");
    EXPECT_EQ(discimg_open(iso.c_str(), err, 0), nullptr);
    EXPECT_STREQ(err, "keep");
}

// Every call here accepts a null image and answers with its "nothing" value: an empty kind, zero
// counts, null pointers, index -1. A read fails with -1, and asking for the last error of no image
// gives the range code.
TEST(DiscImgOpen, NullImage) {
    uint8_t buf[2352];
    EXPECT_STREQ(discimg_kind(nullptr), "");
    EXPECT_EQ(discimg_track_count(nullptr), 0);
    EXPECT_EQ(discimg_track_at(nullptr, 0), nullptr);
    EXPECT_EQ(discimg_track_index(nullptr, 150), -1);
    EXPECT_EQ(discimg_file_count(nullptr), 0);
    EXPECT_EQ(discimg_file_path(nullptr, 0), nullptr);
    EXPECT_EQ(discimg_read(nullptr, 150, 1, buf, 1), -1);
    EXPECT_EQ(discimg_last_error(nullptr), DISCIMG_ERR_RANGE);
    discimg_close(nullptr);
}

// ------------------------------------------------------------ reading

// Four tracks of the four sector formats; tracks 3 and 4 touch, 1 and 2 do not.
struct mixed_image {
    std::string dir, sheet;
    std::vector<uint8_t> t1, t2, t3, t4;
    // Every track gets its own seed, so bytes served from the wrong track do not match. The files
    // hold 100, 100, 100 and 300 sectors, and the sheet names them relative to its own folder.
    mixed_image() {
        dir = grimtest::scratch_dir("mixed");
        t1 = make_sectors(11, 100, 2352);
        // Byte 15 of a 2352-byte sector is its mode. Even sectors become mode 1 and odd ones mode
        // 2, so a cooked read has to pick the data offset for each sector, not once for the track.
        for (uint32_t s = 0; s < 100; ++s) t1[size_t(s) * 2352 + 15] = uint8_t(s % 2 ? 2 : 1);
        t2 = make_sectors(12, 100, 2352);
        t3 = make_sectors(13, 100, 2048);
        t4 = make_sectors(14, 300, 2336);
        write_bytes(join(dir, "t1.bin"), t1.data(), t1.size());
        write_bytes(join(dir, "t2.raw"), t2.data(), t2.size());
        write_bytes(join(dir, "t3.iso"), t3.data(), t3.size());
        write_bytes(join(dir, "t4.bin"), t4.data(), t4.size());
        sheet = join(dir, "mixed.gdi");
        // A sheet position becomes a FAD by adding 150. The tracks therefore cover 150..249,
        // 300..399, 400..499 and 500..799, which leaves 250..299 as the gap. The tests below use
        // these numbers directly. Type 4 is a data track and type 0 is audio.
        write_text(sheet, "4\n1 0 4 2352 t1.bin 0\n2 150 0 2352 t2.raw 0\n3 250 4 2048 t3.iso 0\n4 350 4 2336 t4.bin 0\n");
    }
};

// A raw read gives 2352 bytes per sector and a cooked read 2048, whatever the track file stores.
// Formats that store less are filled up with zeros at the end for raw reads, and formats that
// store more have their leading bytes skipped for cooked ones.
TEST(DiscImgRead, CookedAndRawOfEverySectorFormat) {
    mixed_image m;
    auto o = open_image(m.sheet);
    ASSERT_NE(o.img, nullptr) << o.err;
    discimg* img = o.img.get();
    int rc = 0;

    auto raw1 = read(img, 150, 100, 1, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(raw1, m.t1);
    auto cooked1 = read(img, 150, 100, 0, &rc);
    ASSERT_EQ(rc, 0);
    for (uint32_t s = 0; s < 100; ++s)  // mode 1 at 16, mode 2 at 24
        ASSERT_EQ(0, memcmp(cooked1.data() + s * 2048, m.t1.data() + s * 2352 + (s % 2 ? 24 : 16), 2048)) << s;

    // Audio has no user data to cut out, so the cooked read is refused as a range error. The raw
    // read of the same track that follows must work and must also clear that error code.
    read(img, 300, 1, 0, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(discimg_last_error(img), DISCIMG_ERR_RANGE) << "cooked read of audio";
    EXPECT_EQ(read(img, 300, 100, 1, &rc), m.t2);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(discimg_last_error(img), DISCIMG_OK);

    auto raw3 = read(img, 400, 100, 1, &rc);
    ASSERT_EQ(rc, 0);
    // 304 is 2352 - 2048, the part of a raw sector that a 2048-byte track cannot supply. The first
    // 16 of these zeros serve again below for the 2336-byte track, where 2352 - 2336 = 16.
    std::vector<uint8_t> zeros(304, 0);
    for (uint32_t s = 0; s < 100; ++s) {
        ASSERT_EQ(0, memcmp(raw3.data() + s * 2352, m.t3.data() + s * 2048, 2048));
        ASSERT_EQ(0, memcmp(raw3.data() + s * 2352 + 2048, zeros.data(), 304));
    }
    // Cooked sectors of a 2048-byte track are the file's bytes unchanged, with nothing to skip.
    EXPECT_EQ(read(img, 400, 100, 0, &rc), m.t3);

    auto raw4 = read(img, 500, 300, 1, &rc);
    ASSERT_EQ(rc, 0);
    auto cooked4 = read(img, 500, 300, 0, &rc);
    ASSERT_EQ(rc, 0);
    // A 2336-byte sector starts after the sync and header, so its user data lies at 8 where a full
    // mode 2 sector has it at 24. The raw form puts the stored bytes at offset 0 and does not
    // shift them to where a full sector would have them.
    for (uint32_t s = 0; s < 300; ++s) {
        ASSERT_EQ(0, memcmp(raw4.data() + s * 2352, m.t4.data() + s * 2336, 2336));
        ASSERT_EQ(0, memcmp(raw4.data() + s * 2352 + 2336, zeros.data(), 16));
        ASSERT_EQ(0, memcmp(cooked4.data() + s * 2048, m.t4.data() + s * 2336 + 8, 2048));
    }
}

TEST(DiscImgRead, RangesBatchesAndTrackBoundaries) {
    mixed_image m;
    auto o = open_image(m.sheet);
    ASSERT_NE(o.img, nullptr) << o.err;
    discimg* img = o.img.get();
    int rc = 0;
    // Only the code is listed, because the return value follows from it: 0 for DISCIMG_OK and -1
    // for anything else.
    struct range_case {
        uint32_t fad, count;
        int raw, code;
    };
    const range_case cases[] = {
        {149, 1, 1, DISCIMG_ERR_RANGE},   // before track 1
        {250, 1, 1, DISCIMG_ERR_RANGE},   // fad + sectors of track 1 (gap)
        {240, 20, 1, DISCIMG_ERR_RANGE},  // runs from track 1 into the gap
        {499, 2, 0, DISCIMG_OK},          // data track 3 into data track 4
        {800, 1, 1, DISCIMG_ERR_RANGE},   // past the last track
        {450, 150, 1, DISCIMG_OK},        // 3 into 4, several batches
    };
    // All cases run on one image, so a success after a failure also shows that the code is set
    // anew by each read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fad);
        read(img, c.fad, c.count, c.raw, &rc);
        EXPECT_EQ(rc, c.code ? -1 : 0);
        EXPECT_EQ(discimg_last_error(img), c.code);
    }
    // A track covers its first FAD up to, but not including, first + sectors: 150 + 100 = 250 is
    // already outside track 1. Indexes count from 0, so FAD 500 gives 3 for the fourth track.
    EXPECT_EQ(discimg_track_index(img, 249), 0);
    EXPECT_EQ(discimg_track_index(img, 250), -1);
    EXPECT_EQ(discimg_track_index(img, 500), 3);

    // A crossing read is served per track and in batches of at most 64.
    discimg_times_take(nullptr);
    auto cross = read(img, 450, 150, 1, &rc);
    ASSERT_EQ(rc, 0);
    discimg_times t;
    discimg_times_take(&t);
    EXPECT_EQ(t.reads, 3u);  // 50 sectors of track 3, then 64 + 36 of track 4
    // The first 50 sectors are the second half of track 3, at file sector 50 on, since 450 - 400 =
    // 50. Only their 2048 stored bytes are compared here. The other 100 come from the start of
    // track 4.
    for (uint32_t s = 0; s < 50; ++s) ASSERT_EQ(0, memcmp(cross.data() + s * 2352, m.t3.data() + (50 + s) * 2048, 2048));
    for (uint32_t s = 0; s < 100; ++s)
        ASSERT_EQ(0, memcmp(cross.data() + (50 + s) * 2352, m.t4.data() + s * 2336, 2336));
    discimg_times_take(&t);
    EXPECT_EQ(t.reads, 0u) << "taking the times resets them";

    // count 0 succeeds and clears the code of an earlier failure.
    read(img, 149, 1, 1, &rc);
    ASSERT_EQ(discimg_last_error(img), DISCIMG_ERR_RANGE);
    // FAD 149 lies in no track and the buffer is null, yet an empty read succeeds: with a count of
    // 0 neither the position nor the buffer matters.
    EXPECT_EQ(discimg_read(img, 149, 0, nullptr, 1), 0);
    EXPECT_EQ(discimg_last_error(img), DISCIMG_OK);
}

// The first track covers FAD 150..159 and the second 155..164. The five sectors both claim belong
// to the later track, so a read from 155 returns the second file from its very first sector.
TEST(DiscImgRead, OverlappingTracksUseTheLastOne) {
    const std::string dir = grimtest::scratch_dir("overlap");
    make_track(join(dir, "a.bin"), 1, 10, 2352);
    make_track(join(dir, "b.bin"), 2, 10, 2352);
    write_text(join(dir, "o.gdi"), "2\n1 0 0 2352 a.bin\n2 5 0 2352 b.bin\n");
    auto o = open_image(join(dir, "o.gdi"));
    ASSERT_NE(o.img, nullptr) << o.err;
    EXPECT_EQ(discimg_track_index(o.img.get(), 154), 0);
    EXPECT_EQ(discimg_track_index(o.img.get(), 155), 1);
    int rc = 0;
    EXPECT_EQ(read(o.img.get(), 155, 10, 1, &rc), make_sectors(2, 10, 2352));
}

// A failed read must not spoil the image for later reads. The first half takes the track file away
// before it was ever opened, the second half shortens it while the image is in use.
TEST(DiscImgRead, FailedReadsLeaveTheImageUsable) {
    const std::string dir = grimtest::scratch_dir("recover");
    const auto data = make_sectors(5, 200, 2352, 1);
    const std::string track = join(dir, "t.bin");
    write_bytes(track, data.data(), data.size());
    write_text(join(dir, "r.gdi"), "1\n1 0 4 2352 t.bin\n");
    auto o = open_image(join(dir, "r.gdi"));
    ASSERT_NE(o.img, nullptr) << o.err;
    discimg* img = o.img.get();
    int rc = 0;

    // The track file opens on the first read: gone now, back later.
    std::filesystem::rename(fspath(track), fspath(track + ".away"));
    read(img, 150, 1, 1, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(discimg_last_error(img), DISCIMG_ERR_IO);
    std::filesystem::rename(fspath(track + ".away"), fspath(track));
    EXPECT_EQ(read(img, 150, 64, 1, &rc), std::vector<uint8_t>(data.begin(), data.begin() + 64 * 2352));
    EXPECT_EQ(rc, 0);

    // Shortened behind the image's back: the short read fails, earlier sectors still read.
    o.img.reset();
    o = open_image(join(dir, "r.gdi"));
    ASSERT_NE(o.img, nullptr);
    img = o.img.get();
    // This read makes the image open the track file, so the shortening that follows happens to a
    // file already in use.
    EXPECT_EQ(read(img, 150, 10, 1, &rc), std::vector<uint8_t>(data.begin(), data.begin() + 10 * 2352));
    std::filesystem::resize_file(fspath(track), 100 * 2352);
    // Sectors 90..109 are asked for, but the file now ends after sector 99. The ten sectors that
    // still exist do not make the read a partial success: it fails as a whole. Asking for exactly
    // 90..99 then works.
    read(img, 150 + 90, 20, 1, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(discimg_last_error(img), DISCIMG_ERR_IO);
    EXPECT_EQ(read(img, 150 + 90, 10, 1, &rc),
              std::vector<uint8_t>(data.begin() + 90 * 2352, data.begin() + 100 * 2352));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read(img, 150 + 5, 3, 0, &rc).size(), 3u * 2048);
    EXPECT_EQ(rc, 0);
}

TEST(DiscImgRead, SequentialReadsMatchOneLargeRead) {
    const std::string dir = grimtest::scratch_dir("seq");
    const auto data = make_sectors(9, 1000, 2352, 1);
    write_bytes(join(dir, "t.bin"), data.data(), data.size());
    write_text(join(dir, "s.gdi"), "1\n1 0 4 2352 t.bin\n");
    auto o = open_image(join(dir, "s.gdi"));
    ASSERT_NE(o.img, nullptr) << o.err;
    // Mixed sizes, forward runs and jumps back: every sector arrives whole.
    const uint32_t steps[][2] = {{0, 1}, {1, 63}, {64, 64}, {128, 200}, {10, 5}, {15, 985}, {999, 1}, {500, 1}, {501, 7}};
    for (const auto& s : steps) {
        int rc = 0;
        auto got = read(o.img.get(), 150 + s[0], s[1], 1, &rc);
        ASSERT_EQ(rc, 0);
        // Sector n of the track lies at byte n * 2352 of the generated data, and FAD 150 is sector
        // 0.
        ASSERT_TRUE(std::equal(got.begin(), got.end(), data.begin() + s[0] * 2352)) << s[0];
    }
}

TEST(DiscImgRead, NonAsciiFolderAndNames) {
    // The folder and one track name hold characters outside ASCII, written as UTF-8 byte escapes
    // so that the bytes do not depend on how the compiler reads the source. The same bytes appear
    // inside the sheets.
    const std::string dir = grimtest::scratch_dir("Spiele-\xC3\x84\xC3\xB6-\xE6\x97\xA5\xE6\x9C\xAC");
    const auto d1 = make_sectors(21, 20, 2352, 1);
    const auto d2 = make_sectors(22, 30, 2352);
    write_bytes(join(dir, "Spur 1 \xC3\xA9.bin"), d1.data(), d1.size());
    write_bytes(join(dir, "t2.raw"), d2.data(), d2.size());
    // Both sheets must give one layout. The GDI states position 20 for track 2. The CUE gives no
    // position, so the track follows the 20 sectors of the first file. Either way it starts at FAD
    // 150 + 20 = 170.
    write_text(join(dir, "disc.gdi"), "2\n1 0 4 2352 \"Spur 1 \xC3\xA9.bin\" 0\n2 20 0 2352 t2.raw 0\n");
    write_text(join(dir, "disc.cue"),
               "FILE \"Spur 1 \xC3\xA9.bin\" BINARY\n TRACK 01 MODE1/2352\n  INDEX 01 00:00:00\n"
               "FILE t2.raw BINARY\n TRACK 02 AUDIO\n  INDEX 01 00:00:00\n");
    for (const char* sheet : {"disc.gdi", "disc.cue"}) {
        SCOPED_TRACE(sheet);
        auto o = open_image(join(dir, sheet));
        ASSERT_NE(o.img, nullptr) << o.err;
        ASSERT_EQ(discimg_track_count(o.img.get()), 2);
        // The path handed out is the sheet's folder joined with the track name, without the quotes
        // and with its UTF-8 bytes unchanged.
        EXPECT_EQ(std::string(discimg_file_path(o.img.get(), 0)), join(dir, "Spur 1 \xC3\xA9.bin"));
        int rc = 0;
        EXPECT_EQ(read(o.img.get(), 150, 20, 1, &rc), d1);
        EXPECT_EQ(read(o.img.get(), 170, 30, 1, &rc), d2);
        EXPECT_EQ(rc, 0);
    }
}

// ------------------------------------------------------------ the game data pack

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The fields stand in the order in which write_pack_bytes stores them in a track's entry.
// sector_size is what the source track held, since in the pack itself each sector takes 2352
// bytes.
struct pack_track {
    uint32_t number, fad, sectors, is_data, sector_size;
};

// Writes a pack of the given sector data (2352 bytes per sector) the way the
// format defines it.
void write_pack_bytes(const std::string& path, const std::vector<pack_track>& tracks, const std::vector<uint8_t>& data) {
    const uint64_t count = data.size() / 2352;
    // A chunk is 16 sectors, and a remainder gets a chunk of its own: 170 sectors give (170 + 15)
    // / 16 = 11 chunks, 136 give 9.
    const uint32_t chunks = uint32_t((count + 15) / 16);
    // The checksum table follows the 4096-byte header, and the data starts at the next multiple of
    // 4096. Eleven chunks give (4096 + 44 + 4095) / 4096 * 4096 = 8192. Up to 1024 chunks the
    // result stays 8192, which the tests below write out as a number.
    const uint64_t data_offset = (4096 + 4 * uint64_t(chunks) + 4095) / 4096 * 4096;
    std::vector<uint8_t> table(4 * size_t(chunks));
    for (uint32_t j = 0; j < chunks; ++j) {
        // The last chunk may be short, and its checksum covers only the sectors it has: for 170
        // sectors chunk 10 holds 170 - 160 = 10 of them, with no padding counted.
        size_t n = size_t(std::min<uint64_t>(16, count - 16 * j)) * 2352;
        put32(&table[4 * j], uint32_t(crc32(0, data.data() + size_t(j) * 16 * 2352, uInt(n))));
    }
    // Zero-filled up to the start of the data, so every header byte not set below, and the space
    // between table and data, is zero. The header checksum depends on that.
    std::vector<uint8_t> file(data_offset, 0);
    uint8_t* h = file.data();
    memcpy(h, "GRHLDATA", 8);
    put32(h + 8, 1);
    put32(h + 12, 4096);
    put32(h + 16, uint32_t(tracks.size()));
    put32(h + 20, 16);
    put64(h + 24, data_offset);
    put64(h + 32, count * 2352);
    put64(h + 40, count);
    put64(h + 48, 4096);
    put32(h + 56, chunks);
    put32(h + 60, uint32_t(crc32(0, table.data(), uInt(table.size()))));
    memcpy(h + 96, "gdi", 3);
    // Counts pack sectors, not disc positions. The tracks lie back to back in the pack, however
    // far apart their FADs are.
    uint64_t first = 0;
    for (size_t i = 0; i < tracks.size(); ++i) {
        // Track entries take 32 bytes each from offset 128, so the third one starts at 192. The
        // four bytes before the 64-bit value at 24 stay zero.
        uint8_t* e = h + 128 + 32 * i;
        put32(e, tracks[i].number);
        put32(e + 4, tracks[i].fad);
        put32(e + 8, tracks[i].sectors);
        put32(e + 12, tracks[i].is_data);
        put32(e + 16, tracks[i].sector_size);
        put64(e + 24, first);
        first += tracks[i].sectors;
    }
    // The checksum covers the whole header with its own field still zero, so this must come after
    // every other header write. A field set later would make the header fail its check.
    put32(h + 104, uint32_t(crc32(0, h, 4096)));
    memcpy(file.data() + 4096, table.data(), table.size());
    file.insert(file.end(), data.begin(), data.end());
    write_bytes(path, file.data(), file.size());
}

// Writes a pack the way the format defines it; returns the sector data.
std::vector<uint8_t> write_pack(const std::string& path, const std::vector<pack_track>& tracks) {
    std::vector<uint8_t> data;
    // Each track gets the next seed, so no two tracks hold the same bytes and a sector taken from
    // the wrong track shows up.
    uint32_t seed = 40;
    for (const auto& t : tracks) {
        auto s = make_sectors(seed++, t.sectors, t.sector_size, 1);
        // Sectors are copied one at a time because each must be filled up to 2352 bytes before the
        // next begins. A 2048-byte sector gets 304 zeros after it, a 2352-byte one gets none.
        for (uint32_t i = 0; i < t.sectors; ++i) {
            data.insert(data.end(), s.begin() + size_t(i) * t.sector_size, s.begin() + size_t(i + 1) * t.sector_size);
            data.resize(data.size() + 2352 - t.sector_size, 0);
        }
    }
    write_pack_bytes(path, tracks, data);
    return data;
}

// In all 170 sectors in 11 chunks. In the pack the tracks take sectors 0..99, 100..139 and
// 140..169. Chunk 6 (96..111) is shared by tracks 1 and 2, and chunk 8 (128..143) by tracks 2 and
// 3.
const std::vector<pack_track> PACK_TRACKS = {{1, 150, 100, 1, 2352}, {2, 250, 40, 0, 2352}, {3, 45150, 30, 1, 2048}};

// The signature makes the file a pack under any of these names. Each pass closes its image before
// the next file is written, which matters where names differing only in case mean the same file.
TEST(DiscImgPack, OpensAndReadsAsDataKind) {
    const std::string dir = grimtest::scratch_dir("pack");
    for (const char* name : {"duskmire.ghd", "renamed.bin", "DUSKMIRE.GHD"}) {
        SCOPED_TRACE(name);
        const std::string path = join(dir, name);
        const auto data = write_pack(path, PACK_TRACKS);
        auto o = open_image(path);
        ASSERT_NE(o.img, nullptr) << o.err;
        discimg* img = o.img.get();
        EXPECT_STREQ(discimg_kind(img), "data");
        EXPECT_EQ(discimg_file_count(img), 1);
        EXPECT_EQ(std::string(discimg_file_path(img, 0)), path);
        ASSERT_EQ(discimg_track_count(img), 3);
        const discimg_track* t3 = discimg_track_at(img, 2);
        EXPECT_EQ(t3->number, 3);
        EXPECT_EQ(t3->fad, 45150u);
        EXPECT_EQ(t3->sectors, 30u);
        // The two sizes differ on purpose: sector_size tells how to cut out user data, stride how
        // far apart the sectors lie in the file. The offset below is 8192 + 140 * 2352 = 337472,
        // for the 140 sectors of the two tracks before it.
        EXPECT_EQ(t3->sector_size, 2048);
        EXPECT_EQ(t3->stride, 2352);
        EXPECT_EQ(t3->pack_first, 140);
        EXPECT_EQ(t3->file_offset, 8192 + 140 * 2352);

        discimg_times_take(nullptr);
        int rc = 0;
        EXPECT_EQ(read(img, 150, 100, 1, &rc), std::vector<uint8_t>(data.begin(), data.begin() + 100 * 2352));
        EXPECT_EQ(read(img, 250, 40, 1, &rc), std::vector<uint8_t>(data.begin() + 100 * 2352, data.begin() + 140 * 2352));
        // Track 3 came from 2048-byte sectors, so its user data starts at byte 0 of each stored
        // sector, with no header to skip.
        auto cooked = read(img, 45150, 30, 0, &rc);
        ASSERT_EQ(rc, 0);
        for (uint32_t s = 0; s < 30; ++s)
            ASSERT_EQ(0, memcmp(cooked.data() + s * 2048, data.data() + (140 + s) * 2352, 2048));
        discimg_times t;
        discimg_times_take(&t);
        EXPECT_EQ(t.chunks_verified, 11u);  // 170 sectors; each chunk once, the short last one too
        read(img, 150, 100, 1, &rc);
        discimg_times_take(&t);
        EXPECT_EQ(t.chunks_verified, 0u) << "verified chunks are not read again";
    }
    // Under .chd the extension decides and the CHD reader refuses it.
    const std::string as_chd = join(dir, "pack.chd");
    write_pack(as_chd, PACK_TRACKS);
    auto o = open_image(as_chd);
    EXPECT_EQ(o.img, nullptr);
    // rfind with position 0 can match only at the start, so this tests for the prefix and leaves
    // the CHD reader's own wording open.
    EXPECT_EQ(o.err.rfind(as_chd + ": not a readable CHD (", 0), 0u) << o.err;
}

// One flipped bit must fail the 16 sectors of its chunk and no others, and the advice to the user
// must be printed once, however often the damage is hit.
TEST(DiscImgPack, DamagedChunkIsReportedOnce) {
    const std::string dir = grimtest::scratch_dir("pack-damaged");
    const std::string path = join(dir, "duskmire.ghd");
    const auto data = write_pack(path, PACK_TRACKS);
    {
        FILE* f = discimg_fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        // Sector 50 is in chunk 50 / 16 = 3, which covers sectors 48..63. The file is opened with
        // "r+b" so that the rest of it is kept, and the XOR guarantees a byte different from the
        // stored one.
        fseek(f, long(8192 + 50 * 2352 + 700), SEEK_SET);  // sector 50, chunk 3
        fputc(data[50 * 2352 + 700] ^ 0x40, f);
        fclose(f);
    }
    auto o = open_image(path);
    ASSERT_NE(o.img, nullptr) << o.err;
    discimg* img = o.img.get();
    int rc = 0;
    testing::internal::CaptureStderr();
    // Sector 48 is itself intact, but it shares its chunk with the damaged sector and cannot be
    // verified alone. The second read hits the same chunk from its other end, raw this time.
    read(img, 150 + 48, 1, 0, &rc);
    // The code is taken before the next read, which would overwrite it.
    const int code1 = discimg_last_error(img);
    read(img, 150 + 60, 4, 1, &rc);
    const int code2 = discimg_last_error(img);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code1, DISCIMG_ERR_DAMAGED);
    EXPECT_EQ(code2, DISCIMG_ERR_DAMAGED);
    EXPECT_EQ(said, "[disc] " + path +
                        " is damaged: sectors 48-63 fail their checksum. Run setup again with your disc image "
                        "(GRIMHOLLOW.exe --setup) to repair the game data.\n");
    // The neighbours on both sides still read: 0..47 are chunks 0 to 2, and 64..99 begin with
    // chunk 4.
    EXPECT_EQ(read(img, 150, 48, 1, &rc), std::vector<uint8_t>(data.begin(), data.begin() + 48 * 2352));
    EXPECT_EQ(rc, 0);
    read(img, 150 + 64, 36, 1, &rc);
    EXPECT_EQ(rc, 0);
    read(img, 150 + 40, 20, 1, &rc);  // a batch that only partly touches the chunk fails whole
    EXPECT_EQ(discimg_last_error(img), DISCIMG_ERR_DAMAGED);
}

TEST(DiscImgPack, UnreadablePackIsReportedOnce) {
    const std::string dir = grimtest::scratch_dir("pack-gone");
    const std::string path = join(dir, "duskmire.ghd");
    write_pack(path, PACK_TRACKS);
    int rc = 0;
    {
        // This block closes its image before the next one starts, so the second image begins with
        // nothing read and nothing reported.
        auto o = open_image(path);
        ASSERT_NE(o.img, nullptr) << o.err;
        // Moving the file after the open makes the first sector read fail. Two failed reads give
        // two I/O errors, but only one line on stderr.
        std::filesystem::rename(fspath(path), fspath(path + ".moved"));
        testing::internal::CaptureStderr();
        read(o.img.get(), 150, 1, 1, &rc);
        EXPECT_EQ(discimg_last_error(o.img.get()), DISCIMG_ERR_IO);
        read(o.img.get(), 150, 1, 1, &rc);
        EXPECT_EQ(discimg_last_error(o.img.get()), DISCIMG_ERR_IO);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[disc] " + path +
                      " cannot be opened for reading (it may have been moved, or its drive is not connected)\n");
        std::filesystem::rename(fspath(path + ".moved"), fspath(path));
        read(o.img.get(), 150, 1, 1, &rc);
        EXPECT_EQ(rc, 0) << "the pack is opened again once it is back";
    }
    {
        auto o = open_image(path);
        ASSERT_NE(o.img, nullptr) << o.err;
        // Has the pack opened and chunk 0 verified before the file is cut, so the reads below meet
        // a file that got shorter during use.
        read(o.img.get(), 150, 1, 1, &rc);
        ASSERT_EQ(rc, 0);
        // Leaves sectors 0..149, so the file ends inside chunk 9 (144..159), after six of its
        // sectors.
        std::filesystem::resize_file(fspath(path), 8192 + 150 * 2352);
        testing::internal::CaptureStderr();
        // All ten sectors asked for are still in the file. The read fails all the same, because
        // chunk 9 cannot be checked without its missing sectors 150..159.
        read(o.img.get(), 45150, 10, 0, &rc);  // sectors 140..149: chunk 8 is whole, chunk 9 is cut
        const int rc_first = rc;
        read(o.img.get(), 45150 + 20, 1, 0, &rc);  // sector 160, chunk 10: cut off
        const int code_cut = discimg_last_error(o.img.get());
        // The third failure in a row. The one line printed names sectors 144-159 from the first of
        // them, and the later failures in chunk 10 add nothing.
        read(o.img.get(), 45150 + 20, 1, 0, &rc);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc_first, -1);  // chunk 9 (144..159) is cut as well
        EXPECT_EQ(code_cut, DISCIMG_ERR_IO);
        EXPECT_EQ(said, "[disc] " + path +
                            " could not be read at sectors 144-159 (a read error, not a checksum: the drive may be "
                            "busy, disconnected or failing)\n");
        // Chunk 0 lies well before the cut, so the image keeps serving it after the failures.
        read(o.img.get(), 150, 16, 1, &rc);
        EXPECT_EQ(rc, 0);
    }
}

// ------------------------------------------------------------ where each sector's bytes land

// The cooked bytes of stored 2352-byte sectors [from, from + count), by the
// mode byte of each: 24 for mode 2, 16 for anything else.
std::vector<uint8_t> cooked_of(const std::vector<uint8_t>& raw, uint32_t from, uint32_t count) {
    // Works out the expected bytes separately from the image code. It may be used only for sectors
    // stored whole, where byte 15 is the mode: in a track of 2048-byte sectors that byte is user
    // data.
    std::vector<uint8_t> out;
    for (uint32_t s = from; s < from + count; ++s) {
        const uint8_t* p = raw.data() + size_t(s) * 2352;
        const size_t at = p[15] == 2 ? 24 : 16;
        out.insert(out.end(), p + at, p + at + 2048);
    }
    return out;
}
// Sector numbers count from the start of the given data, not from FAD 150 or the start of a track.
std::vector<uint8_t> raw_of(const std::vector<uint8_t>& raw, uint32_t from, uint32_t count) {
    return std::vector<uint8_t>(raw.begin() + size_t(from) * 2352, raw.begin() + size_t(from + count) * 2352);
}

// A pattern gives the mode byte for a sector number. The lambdas in the table capture nothing, so
// they convert to plain function pointers.
struct mode_pattern {
    const char* what;
    uint8_t (*mode)(uint32_t sector);
};
const mode_pattern MODE_PATTERNS[] = {
    {"all mode 1", [](uint32_t) -> uint8_t { return 1; }},
    {"all mode 2", [](uint32_t) -> uint8_t { return 2; }},
    {"alternating", [](uint32_t s) -> uint8_t { return s % 2 ? 2 : 1; }},
    {"other mode bytes count as mode 1", [](uint32_t s) -> uint8_t { return s % 3 == 0 ? 0 : s % 3 == 1 ? 3 : 0xFF; }},
    {"mode 2 at the edges of 64-sector batches", [](uint32_t s) -> uint8_t { return s % 64 == 63 || s % 64 == 0 ? 2 : 1; }},
};

// Reads (first sector, count, raw) in this order on one open image: batch
// edges, single sectors, jumps back, and raw and cooked reads mixed, so that
// a read that continues where the last one stopped follows one that did not.
const uint32_t READ_STEPS[][3] = {
    {0, 200, 0}, {0, 1, 0}, {1, 64, 0}, {63, 2, 0}, {65, 3, 1}, {68, 60, 0}, {128, 72, 0}, {199, 1, 0},
    {10, 5, 1}, {15, 120, 0}, {135, 65, 1}, {60, 1, 0}, {61, 1, 0}, {62, 1, 0}, {63, 1, 0}, {64, 1, 0},
};

// The same 200 sectors are served from a GDI and from a pack, and both must give the same bytes
// for every mode pattern. The files are written again for each pattern, after the images of the
// pattern before are closed.
TEST(DiscImgRead, CookedReadsFollowEachSectorsMode) {
    const std::string dir = grimtest::scratch_dir("modes");
    for (const auto& p : MODE_PATTERNS) {
        SCOPED_TRACE(p.what);
        auto data = make_sectors(31, 200, 2352);
        // The mode byte is replaced before either file is written, so the pack's checksums are
        // computed over the final bytes.
        for (uint32_t s = 0; s < 200; ++s) data[size_t(s) * 2352 + 15] = p.mode(s);
        write_bytes(join(dir, "t.bin"), data.data(), data.size());
        write_text(join(dir, "m.gdi"), "1\n1 0 4 2352 t.bin 0\n");
        const std::string pack = join(dir, "m.ghd");
        write_pack_bytes(pack, {{1, 150, 200, 1, 2352}}, data);
        for (const std::string& path : {join(dir, "m.gdi"), pack}) {
            SCOPED_TRACE(path);
            auto o = open_image(path);
            ASSERT_NE(o.img, nullptr) << o.err;
            // One image goes through all the steps, so anything it keeps from one read to the next
            // is in play. The file position and the verified chunks must never change what is
            // returned.
            for (const auto& st : READ_STEPS) {
                SCOPED_TRACE(testing::Message() << "sectors " << st[0] << "+" << st[1] << (st[2] ? " raw" : " cooked"));
                int rc = 0;
                const auto got = read(o.img.get(), 150 + st[0], st[1], int(st[2]), &rc);
                ASSERT_EQ(rc, 0) << "code " << discimg_last_error(o.img.get());
                // Compared inside ASSERT_TRUE, so a mismatch reports the pattern, path and sectors
                // from the traces and not two long byte dumps.
                ASSERT_TRUE(got == (st[2] ? raw_of(data, st[0], st[1]) : cooked_of(data, st[0], st[1])));
            }
        }
    }
}

// A pack whose chunks cross its track boundaries: pack sectors 0..36 are
// track 1 (mode 1 and 2 mixed), 37..65 track 2 (audio), 66..135 track 3
// (2048-byte sectors); chunk 8 is the short last one (128..135).
const std::vector<pack_track> CROSSING_TRACKS = {
    {1, 150, 37, 1, 2352}, {2, 300, 29, 0, 2352}, {3, 45150, 70, 1, 2048}};

std::vector<uint8_t> crossing_pack(const std::string& path) {
    // 136 sectors are the three tracks together, 37 + 29 + 70. The data is built as one run
    // because chunks ignore track borders: track 2 begins inside chunk 2 (32..47) and track 3
    // inside chunk 4 (64..79).
    auto data = make_sectors(77, 136, 2352);
    for (uint32_t s = 0; s < 37; ++s) data[size_t(s) * 2352 + 15] = uint8_t(s % 3 ? 1 : 2);
    // Track 3 stands for 2048-byte sectors, so the 304 bytes after the user data must be zero, as
    // write_pack would leave them. Raw reads are compared over all 2352 bytes.
    for (uint32_t s = 66; s < 136; ++s) std::fill_n(data.begin() + size_t(s) * 2352 + 2048, 304, 0);
    write_pack_bytes(path, CROSSING_TRACKS, data);
    return data;
}

TEST(DiscImgPack, ChunksAreCheckedOnceByTheReadThatServesThem) {
    const std::string dir = grimtest::scratch_dir("pack-chunks");
    const std::string path = join(dir, "duskmire.ghd");
    const auto data = crossing_pack(path);
    // Expected bytes for a read given by track index and sector within it. The track's first pack
    // sector, 0, 37 or 66, turns that into a position in the data. Audio has no cooked form, so
    // track 1 gives raw bytes whatever raw says.
    auto want = [&](uint32_t track, uint32_t rel, uint32_t count, int raw) {
        const uint32_t first = track == 0 ? 0 : track == 1 ? 37 : 66;
        if (raw || track == 1) return raw_of(data, first + rel, count);
        if (track == 0) return cooked_of(data, first + rel, count);
        std::vector<uint8_t> v;  // 2048-byte sectors: their first 2048 bytes
        for (uint32_t s = first + rel; s < first + rel + count; ++s)
            v.insert(v.end(), data.begin() + size_t(s) * 2352, data.begin() + size_t(s) * 2352 + 2048);
        return v;
    };
    // chunks is how many chunks the first read has to check, reads how many file reads it takes.
    // Both are counted on an image opened for that case alone.
    struct chunk_case {
        const char* what;
        uint32_t track, rel, count;
        int raw;
        uint32_t chunks, reads;
    };
    // A chunk touched anywhere counts as a whole. From track 3, 64 sectors at 2 are pack sectors
    // 68..131, which touch chunks 4 to 8: five checks, still one read. All 70 sectors are 66..135,
    // split into 64 + 6. The second batch lies in chunk 8, which the first has checked already, so
    // two reads still make five checks.
    const chunk_case cases[] = {
        {"inside one chunk, from its middle", 0, 5, 3, 1, 1, 1},
        {"the same, cooked", 0, 5, 3, 0, 1, 1},
        {"across two chunks", 0, 10, 10, 0, 2, 1},
        {"a track that starts inside the previous track's chunk", 1, 0, 29, 1, 3, 1},
        {"a whole batch from a chunk's middle to the short last chunk", 2, 2, 64, 0, 5, 1},
        {"the same, raw", 2, 2, 64, 1, 5, 1},
        {"the short last chunk alone", 2, 69, 1, 0, 1, 1},
        {"a track in two batches", 2, 0, 70, 1, 5, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new image for each case, because verified chunks are remembered and would lower the
        // next case's count.
        auto o = open_image(path);
        ASSERT_NE(o.img, nullptr) << o.err;
        const uint32_t fad = CROSSING_TRACKS[c.track].fad + c.rel;
        discimg_times_take(nullptr);
        int rc = 0;
        EXPECT_TRUE(read(o.img.get(), fad, c.count, c.raw, &rc) == want(c.track, c.rel, c.count, c.raw));
        EXPECT_EQ(rc, 0);
        discimg_times t;
        discimg_times_take(&t);
        EXPECT_EQ(t.chunks_verified, c.chunks);
        EXPECT_EQ(t.reads, c.reads);
        // Again, and the other way: served as before, with no chunk checked again.
        EXPECT_TRUE(read(o.img.get(), fad, c.count, c.raw, &rc) == want(c.track, c.rel, c.count, c.raw));
        // The audio track is left out, since a cooked read of it is refused. For the others the
        // opposite kind of read must be served from chunks already checked, so the raw and cooked
        // forms share one record.
        if (c.track != 1) {
            EXPECT_TRUE(read(o.img.get(), fad, c.count, !c.raw, &rc) == want(c.track, c.rel, c.count, !c.raw));
        }
        EXPECT_EQ(rc, 0);
        discimg_times_take(&t);
        EXPECT_EQ(t.chunks_verified, 0u);
    }
    // Sector by sector through the disc: each chunk is checked once, by the
    // first read that touches it.
    auto o = open_image(path);
    ASSERT_NE(o.img, nullptr) << o.err;
    discimg_times_take(nullptr);
    // 136 reads of one sector each, but only nine checks. Chunks 2 and 4 are each touched from two
    // tracks and must still be counted once.
    for (uint32_t track = 0; track < 3; ++track)
        for (uint32_t rel = 0; rel < CROSSING_TRACKS[track].sectors; ++rel) {
            int rc = 0;
            ASSERT_TRUE(read(o.img.get(), CROSSING_TRACKS[track].fad + rel, 1, 1, &rc) == want(track, rel, 1, 1)) << rel;
        }
    discimg_times t;
    discimg_times_take(&t);
    EXPECT_EQ(t.chunks_verified, 9u);
}

TEST(DiscImgPack, DamageAnywhereInAChunkFailsEveryReadOfIt) {
    const std::string dir = grimtest::scratch_dir("pack-damage-where");
    const std::string path = join(dir, "duskmire.ghd");
    const auto data = write_pack(path, PACK_TRACKS);
    {
        FILE* f = discimg_fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        // Byte 9 lies before the user data of the sector, so no cooked read would ever return it.
        // Cooked reads must fail all the same, because the checksum covers whole stored sectors.
        fseek(f, long(8192 + 50 * 2352 + 9), SEEK_SET);  // sector 50, chunk 3 (48..63)
        fputc(data[50 * 2352 + 9] ^ 0x01, f);
        fclose(f);
    }
    const std::string line = "[disc] " + path +
                             " is damaged: sectors 48-63 fail their checksum. Run setup again with your disc image "
                             "(GRIMHOLLOW.exe --setup) to repair the game data.\n";
    struct damage_case {
        const char* what;
        uint32_t first, count;  // pack sectors, all in track 1 (FAD 150 on)
        int code;
        // Shows whether the failed read recorded the good chunk it passed. It is 0 if chunk 2 was
        // already verified by the case's own read, and 1 if that read never touched it.
        uint32_t chunk2_checks_after;  // chunk 2 (32..47) checked by a read of it afterwards
    };
    // Sectors 44..48 take in chunk 2 and the start of chunk 3: chunk 2 passes and is recorded
    // although the read fails, so no check is left for later. Sectors 62..71 touch chunks 3 and 4,
    // so chunk 2 is still to be checked.
    const damage_case cases[] = {
        {"the damaged sector itself", 50, 1, DISCIMG_ERR_DAMAGED, 1},
        {"after the damage, in the same chunk", 60, 2, DISCIMG_ERR_DAMAGED, 1},
        {"before the damage, in the same chunk", 48, 2, DISCIMG_ERR_DAMAGED, 1},
        {"from a good chunk into the damaged one", 44, 5, DISCIMG_ERR_DAMAGED, 0},
        {"from the damaged chunk into a good one", 62, 10, DISCIMG_ERR_DAMAGED, 1},
        {"the good chunk just before it", 40, 8, DISCIMG_OK, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new image for each case, since both the one-time message and the record of verified
        // chunks would carry over.
        auto o = open_image(path);
        ASSERT_NE(o.img, nullptr) << o.err;
        discimg* img = o.img.get();
        int rc = 0;
        testing::internal::CaptureStderr();
        const auto got = read(img, 150 + c.first, c.count, 1, &rc);
        const int code = discimg_last_error(img);
        // The cooked read repeats the failure on the same image. It must give the same code and
        // print no second line.
        read(img, 150 + c.first, c.count, 0, &rc);
        const int code_again = discimg_last_error(img);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(code_again, c.code);
        EXPECT_EQ(said, c.code == DISCIMG_OK ? "" : line);
        if (c.code == DISCIMG_OK) {
            EXPECT_TRUE(got == raw_of(data, c.first, c.count));
        }
        // The chunks after it stay readable, and a good chunk that passed in
        // a failed read is not checked again.
        discimg_times_take(nullptr);
        // Sectors 32..47 are exactly chunk 2, so the count below is 0 or 1 and nothing else can
        // add to it.
        EXPECT_TRUE(read(img, 150 + 32, 16, 1, &rc) == raw_of(data, 32, 16));
        discimg_times t;
        discimg_times_take(&t);
        EXPECT_EQ(t.chunks_verified, c.chunk2_checks_after);
        EXPECT_TRUE(read(img, 150 + 64, 36, 0, &rc) == cooked_of(data, 64, 36));
        EXPECT_EQ(rc, 0);
    }
}

// ------------------------------------------------------------ the fixture images

// Every sector the GDI sheet covers, raw, and cooked for data tracks.
struct disc_bytes {
    std::vector<discimg_track> tracks;
    // Both are indexed like tracks. An audio track has an empty cooked entry, so the indexes stay
    // in step.
    std::vector<std::vector<uint8_t>> raw, cooked;
};

// The ranges come from the layout passed in, not from the image's own tracks. An image whose
// tracks are longer, as with padded CHDs, is then still read over the same sectors as the
// reference.
disc_bytes read_all(discimg* img, const std::vector<discimg_track>& layout) {
    disc_bytes d;
    d.tracks = layout;
    for (const auto& t : layout) {
        int rc = 0;
        d.raw.push_back(read(img, t.fad, t.sectors, 1, &rc));
        EXPECT_EQ(rc, 0) << "raw, track " << t.number << ", code " << discimg_last_error(img);
        // Audio tracks are not read cooked, which would fail. The check after this then sees the
        // result of the raw read again.
        d.cooked.push_back(t.is_data ? read(img, t.fad, t.sectors, 0, &rc) : std::vector<uint8_t>());
        EXPECT_EQ(rc, 0) << "cooked, track " << t.number << ", code " << discimg_last_error(img);
    }
    return d;
}

// The user data of raw sectors (2352 bytes each, as raw reads return them)
// that the source stored with sector_size bytes.
std::vector<uint8_t> user_data_of(const std::vector<uint8_t>& raw, int sector_size) {
    std::vector<uint8_t> out;
    for (size_t at = 0; at + 2352 <= raw.size(); at += 2352) {
        // A raw read puts the stored bytes at offset 0, so the stored size decides where user data
        // begins: 0 for 2048, 8 for 2336. Only whole 2352-byte sectors carry a mode byte, so it is
        // looked at last.
        const size_t skip = sector_size == 2048 ? 0 : sector_size == 2336 ? 8 : raw[at + 15] == 2 ? 24 : 16;
        out.insert(out.end(), raw.begin() + at + skip, raw.begin() + at + skip + 2048);
    }
    return out;
}

std::string images_dir() {
    const std::string d = grimtest::fixture("images");
    // An empty result means there are no fixture images, and each test that uses them then skips
    // instead of failing.
    return std::filesystem::exists(fspath(join(d, "gdi"))) ? d : "";
}

// Copies the tracks out, so the list stays usable after its image is closed.
std::vector<discimg_track> tracks_of(discimg* img) {
    std::vector<discimg_track> v;
    for (int i = 0; i < discimg_track_count(img); ++i) v.push_back(*discimg_track_at(img, i));
    return v;
}

// The GDI is the reference. Every other form of the disc must show the same track numbers,
// positions and types and return the same bytes, and only the track lengths may differ.
TEST(FixtureImages, EveryFormReadsLikeTheGdi) {
    const std::string dir = images_dir();
    if (dir.empty()) GTEST_SKIP() << "no fixture images";
    auto gdi = open_image(join(join(dir, "gdi"), "duskmire.gdi"));
    ASSERT_NE(gdi.img, nullptr) << gdi.err;
    const auto layout = tracks_of(gdi.img.get());
    ASSERT_EQ(layout.size(), 3u);
    EXPECT_EQ(layout[0].fad, 150u);
    EXPECT_EQ(layout[1].fad, 600u);
    EXPECT_EQ(layout[2].fad, 45150u);
    const disc_bytes want = read_all(gdi.img.get(), layout);

    // The pack written from the GDI is one more form of the same disc.
    const std::string pack = join(grimtest::scratch_dir("fixture-pack"), "duskmire.ghd");
    char err[1200] = "";
    // The pack is written from the open GDI image by the library itself, unlike the packs above,
    // which the tests put together byte by byte.
    ASSERT_EQ(discdata_write(gdi.img.get(), pack.c_str(), nullptr, nullptr, nullptr, err, sizeof err), 0) << err;

    struct form {
        std::string path;
        const char* kind;
        // chdman pads track 1 up to track 2's LBA and track 2 up to LBA 45000
        // with zero frames, which become part of those tracks; a CUE stores
        // track 2's INDEX 00 frames, which belong to no track.
        std::vector<uint32_t> sectors;
    };
    const std::string chd = join(dir, "chd");
    const std::vector<uint32_t> gdi_sizes = {300, 300, 1075};
    // Padded tracks reach exactly to the next one: 150 + 450 = 600 and 600 + 44550 = 45150. In the
    // GDI sizes track 1 ends at 450 and track 2 at 900, with gaps after them.
    const std::vector<uint32_t> chgd_sizes = {450, 44550, 1075};
    std::vector<form> forms = {
        {join(join(dir, "cue"), "duskmire.cue"), "cue", gdi_sizes},
        {join(join(dir, "cue-onebin"), "duskmire-onebin.cue"), "cue", gdi_sizes},
        {pack, "data", gdi_sizes},
        {join(chd, "duskmire-onebin.chd"), "chd", gdi_sizes},
    };
    for (const char* c : {"cdlz", "cdzl", "cdfl", "none", "default", "cue"})
        forms.push_back({join(chd, std::string("duskmire-") + c + ".chd"), "chd", chgd_sizes});

    for (const auto& f : forms) {
        SCOPED_TRACE(f.path);
        auto o = open_image(f.path);
        ASSERT_NE(o.img, nullptr) << o.err;
        EXPECT_STREQ(discimg_kind(o.img.get()), f.kind);
        const auto tracks = tracks_of(o.img.get());
        ASSERT_EQ(tracks.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(tracks[i].number, layout[i].number);
            EXPECT_EQ(tracks[i].fad, layout[i].fad);
            EXPECT_EQ(tracks[i].is_data, layout[i].is_data);
            EXPECT_EQ(tracks[i].sectors, f.sectors[i]);
        }
        // Read over the GDI's ranges, so for a padded CHD only the 300 sectors that the sheet
        // covers are compared. The padding is checked separately below.
        const disc_bytes got = read_all(o.img.get(), layout);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_TRUE(got.raw[i] == want.raw[i]) << "raw sectors of track " << layout[i].number;
            EXPECT_TRUE(got.cooked[i] == want.cooked[i]) << "cooked sectors of track " << layout[i].number;
        }
        int rc = 0;
        // A length of 450 marks the padded forms. FAD 450..599 is then part of track 1, while in
        // the other forms it lies between the tracks and cannot be read.
        if (f.sectors[0] == 450) {
            // The padding chdman added reads as zero frames.
            auto pad = read(o.img.get(), 450, 150, 1, &rc);
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(pad == std::vector<uint8_t>(pad.size(), 0));
        } else {
            read(o.img.get(), 450, 1, 1, &rc);
            EXPECT_EQ(discimg_last_error(o.img.get()), DISCIMG_ERR_RANGE) << "the pregap of track 2 is no track's";
        }
        // The last frame before track 3. It can be read only where track 2 was padded up to 45150.
        // With 300 sectors track 2 ends at 900, far short of it.
        read(o.img.get(), 45149, 1, 1, &rc);
        EXPECT_EQ(discimg_last_error(o.img.get()), f.sectors[1] == 300 ? DISCIMG_ERR_RANGE : DISCIMG_OK);
    }
}

TEST(FixtureImages, OpenFromANonAsciiFolder) {
    const std::string dir = images_dir();
    if (dir.empty()) GTEST_SKIP() << "no fixture images";
    const std::string to = grimtest::scratch_dir("Bilder \xC3\xBC\xC3\x9F \xE3\x83\x87\xE3\x82\xA3\xE3\x82\xB9\xE3\x82\xAF");
    // The files keep their names because the sheets refer to them by name. copy_file without
    // options throws if the target exists, so each must be new in the folder.
    for (const char* name : {"duskmire.gdi", "track01.bin", "track02.raw", "track03.bin"})
        std::filesystem::copy_file(fspath(join(join(dir, "gdi"), name)), fspath(join(to, name)));
    for (const char* name : {"duskmire.cue", "duskmire (Track 1).bin", "duskmire (Track 2).bin", "duskmire (Track 3).bin"})
        std::filesystem::copy_file(fspath(join(join(dir, "cue"), name)), fspath(join(to, name)));
    std::filesystem::copy_file(fspath(join(join(dir, "chd"), "duskmire-default.chd")), fspath(join(to, "duskmire.chd")));
    auto ref = open_image(join(join(dir, "gdi"), "duskmire.gdi"));
    ASSERT_NE(ref.img, nullptr) << ref.err;
    int rc = 0;
    // Track 3 read from the original folder: its 1075 sectors from FAD 45150 are what each copy
    // has to return.
    const auto want = read(ref.img.get(), 45150, 1075, 0, &rc);
    ASSERT_EQ(rc, 0);
    for (const char* name : {"duskmire.gdi", "duskmire.cue", "duskmire.chd"}) {
        SCOPED_TRACE(name);
        auto o = open_image(join(to, name));
        ASSERT_NE(o.img, nullptr) << o.err;
        // The path must begin with the new folder, which shows that the tracks are found next to
        // the opened sheet and not in the folder they were copied from.
        EXPECT_EQ(std::string(discimg_file_path(o.img.get(), 0)).rfind(to, 0), 0u);
        EXPECT_TRUE(read(o.img.get(), 45150, 1075, 0, &rc) == want);
        EXPECT_EQ(rc, 0);
    }
}

// One disc stored with different sector sizes must give the same user data. Raw reads of data
// tracks can differ between formats, because the shorter ones lack header bytes, so those are
// compared only within a format.
TEST(FixtureImages, EverySectorFormatHoldsTheSameUserData) {
    const std::string dir = images_dir();
    if (dir.empty()) GTEST_SKIP() << "no fixture images";
    auto ref = open_image(join(join(dir, "gdi"), "duskmire.gdi"));
    ASSERT_NE(ref.img, nullptr) << ref.err;
    const auto layout = tracks_of(ref.img.get());
    const disc_bytes want = read_all(ref.img.get(), layout);
    const std::string chd = join(dir, "chd");
    struct variant {
        const char* folder;
        const char* chd;  // made by chdman from the folder's CUE sheet
        int sector_size;
    };
    const variant variants[] = {
        {"gdi-quoted", nullptr, 2352},
        {"gdi-2048", "mode1-2048.chd", 2048},
        {"cue-mode2", "mode2.chd", 2352},
        {"cue-2336", "mode2-2336.chd", 2336},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.folder);
        const std::string folder = join(dir, v.folder);
        // The GDI always comes first, so got.front() is the GDI form that the others of the same
        // format are held against. The CUE and CHD forms are added only where they exist.
        std::vector<std::string> paths = {join(folder, "duskmire.gdi")};
        if (std::filesystem::exists(fspath(join(folder, "duskmire.cue")))) paths.push_back(join(folder, "duskmire.cue"));
        if (v.chd) paths.push_back(join(chd, v.chd));
        std::vector<disc_bytes> got;
        for (const auto& p : paths) {
            SCOPED_TRACE(p);
            auto o = open_image(p);
            ASSERT_NE(o.img, nullptr) << o.err;
            // Checked for the two data tracks only. Track 2 is audio, whose sector size does not
            // follow the variant.
            EXPECT_EQ(discimg_track_at(o.img.get(), 0)->sector_size, v.sector_size);
            EXPECT_EQ(discimg_track_at(o.img.get(), 2)->sector_size, v.sector_size);
            got.push_back(read_all(o.img.get(), layout));
            for (size_t i = 0; i < 3; ++i) {
                // Cooked data is the same whatever the stored format; audio raw too.
                EXPECT_TRUE(got.back().cooked[i] == want.cooked[i]) << "cooked sectors of track " << i + 1;
                if (!layout[i].is_data) {
                    EXPECT_TRUE(got.back().raw[i] == want.raw[i]) << "audio of track " << i + 1;
                }
                // Raw reads agree between the forms of one stored format.
                EXPECT_TRUE(got.back().raw[i] == got.front().raw[i]) << "raw sectors of track " << i + 1;
                // Each cooked sector is its raw sector's user data.
                if (layout[i].is_data) {
                    EXPECT_TRUE(got.back().cooked[i] == user_data_of(got.back().raw[i], v.sector_size))
                        << "cooked against raw, track " << i + 1;
                }
            }
        }
        // With 2048-byte storage nothing exists to fill the rest of a raw sector, so bytes
        // 2048..2351 must be zero. This looks at the first sector of track 3 in the GDI form.
        if (v.sector_size == 2048) {
            const auto& raw3 = got.front().raw[2];
            EXPECT_TRUE(std::all_of(raw3.begin() + 2048, raw3.begin() + 2352, [](uint8_t b) { return b == 0; }));
        }
    }
}

}  // namespace
