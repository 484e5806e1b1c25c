// CHD images: track metadata to track table (CHGD, CHT2, CHTR; stored "V"
// pregaps; 4-frame padding; the high-density jump), frame addressing, the
// audio byte swap and the error texts. The CHDs are written by the test
// itself, uncompressed, so that every metadata case is exactly as wanted.
#include "chd_internal.h"
#include "disc_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

using namespace disctest;

namespace {

void be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
void be64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
uint32_t tag4(const char* t) {
    return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 | uint8_t(t[3]);
}

// Frame f of a test CHD: recognisable bytes, mode byte 1 at 15.
std::vector<uint8_t> frame_bytes(uint32_t f) {
    std::vector<uint8_t> v(2448);
    for (uint32_t i = 0; i < 2448; ++i) v[i] = pattern(77, f, i);
    v[15] = 1;
    return v;
}

struct meta {
    const char* tag;
    std::string text;
};

// An uncompressed version 5 CHD of `frames` frames; metadata entries in order.
void write_chd(const std::string& path, uint32_t frames, const std::vector<meta>& metas, uint32_t hunk_bytes = 8 * 2448) {
    const uint32_t hunks = uint32_t((uint64_t(frames) * 2448 + hunk_bytes - 1) / hunk_bytes);
    std::vector<uint8_t> file(hunk_bytes, 0);  // header, padded to the first hunk
    std::vector<uint8_t> body(size_t(hunks) * hunk_bytes, 0);
    for (uint32_t f = 0; f < frames; ++f) {
        auto b = frame_bytes(f);
        size_t at = size_t(f) * 2448;
        memcpy(body.data() + at, b.data(), std::min<size_t>(2448, body.size() - at));
    }
    file.insert(file.end(), body.begin(), body.end());
    const uint64_t map_offset = file.size();
    for (uint32_t h = 0; h < hunks; ++h) {
        uint8_t e[4];
        be32(e, h + 1);  // hunk h stored at (h + 1) * hunk_bytes
        file.insert(file.end(), e, e + 4);
    }
    const uint64_t meta_offset = metas.empty() ? 0 : file.size();
    for (size_t i = 0; i < metas.size(); ++i) {
        std::string data = metas[i].text;
        data.push_back('\0');
        uint8_t h[16];
        be32(h, tag4(metas[i].tag));
        be32(h + 4, uint32_t(data.size()));
        h[4] = 1;  // flags (checksum); the length is 24 bits
        const uint64_t next = i + 1 < metas.size() ? file.size() + 16 + data.size() : 0;
        be64(h + 8, next);
        file.insert(file.end(), h, h + 16);
        file.insert(file.end(), data.begin(), data.end());
    }
    uint8_t* hd = file.data();
    memcpy(hd, "MComprHD", 8);
    be32(hd + 8, 124);
    be32(hd + 12, 5);
    be64(hd + 32, uint64_t(hunks) * hunk_bytes);
    be64(hd + 40, map_offset);
    be64(hd + 48, meta_offset);
    be32(hd + 56, hunk_bytes);
    be32(hd + 60, 2448);
    write_bytes(path, file.data(), file.size());
}

std::string chgd(int n, const char* type, int frames, int pregap = 0, const char* pgtype = "MODE1", int pad = 0,
                 int postgap = 0) {
    return "TRACK:" + std::to_string(n) + " TYPE:" + type + " SUBTYPE:NONE FRAMES:" + std::to_string(frames) +
           " PAD:" + std::to_string(pad) + " PREGAP:" + std::to_string(pregap) + " PGTYPE:" + pgtype +
           " PGSUB:NONE POSTGAP:" + std::to_string(postgap);
}
std::string cht2(int n, const char* type, int frames, int pregap = 0, const char* pgtype = "MODE1", int postgap = 0) {
    return "TRACK:" + std::to_string(n) + " TYPE:" + type + " SUBTYPE:NONE FRAMES:" + std::to_string(frames) +
           " PREGAP:" + std::to_string(pregap) + " PGTYPE:" + pgtype + " PGSUB:NONE POSTGAP:" + std::to_string(postgap);
}
std::string chtr(int n, const char* type, int frames) {
    return "TRACK:" + std::to_string(n) + " TYPE:" + type + " SUBTYPE:NONE FRAMES:" + std::to_string(frames);
}

struct want {
    int number;
    uint32_t fad, sectors;
    int is_data, sector_size, chd_frame, chd_swap;
};

struct chd_case {
    const char* name;
    std::vector<meta> metas;
    std::vector<want> tracks;
    std::string err = "";  // "$P" stands for the path
    uint32_t hunk_bytes = 8 * 2448;
};

TEST(ChdImage, MetadataCases) {
    const std::string bad1 = chgd(1, "MODE1_RAW", -1);
    const std::string bad2 = chgd(2, "AUDIO", 10, 1000001);
    const std::vector<chd_case> cases = {
        {"gd-rom with a stored pregap",
         {{"CHGD", chgd(1, "MODE1_RAW", 302)}, {"CHGD", chgd(2, "AUDIO", 250, 150, "VAUDIO")}, {"CHGD", chgd(3, "MODE1_RAW", 40)}},
         {{1, 150, 302, 1, 2352, 0, 0}, {2, 602, 100, 0, 2352, 454, 1}, {3, 45150, 40, 1, 2352, 556, 0}}},
        {"the high-density jump does not go back",
         {{"CHGD", chgd(1, "MODE1_RAW", 45100)}, {"CHGD", chgd(3, "MODE1_RAW", 8)}},
         {{1, 150, 45100, 1, 2352, 0, 0}, {3, 45250, 8, 1, 2352, 45100, 0}}},
        {"pregap that is not stored, postgap",
         {{"CHT2", cht2(1, "MODE1", 10)}, {"CHT2", cht2(2, "AUDIO", 20, 150, "AUDIO", 30)}, {"CHT2", cht2(3, "MODE2", 5)}},
         {{1, 150, 10, 1, 2048, 0, 0}, {2, 310, 20, 0, 2352, 12, 1}, {3, 360, 5, 1, 2336, 32, 0}}},
        {"a stored pregap longer than the track",
         {{"CHT2", cht2(1, "AUDIO", 100, 150, "V")}},
         {{1, 300, 0, 0, 2352, 150, 1}}},
        {"CHT2 wins over CHTR; no high-density jump without CHGD",
         {{"CHTR", chtr(1, "MODE1_RAW", 99)}, {"CHT2", cht2(1, "MODE2_RAW", 7)}, {"CHT2", cht2(3, "MODE2_FORM1", 9)},
          {"CHTR", chtr(2, "AUDIO", 99)}},
         {{1, 150, 7, 1, 2352, 0, 0}, {3, 157, 9, 1, 2048, 8, 0}}},
        {"CHTR only", {{"CHTR", chtr(1, "MODE2_FORM_MIX", 3)}, {"CHTR", chtr(2, "AUDIO", 5)}},
         {{1, 150, 3, 1, 2336, 0, 0}, {2, 153, 5, 0, 2352, 4, 1}}},
        {"two frames per hunk", {{"CHTR", chtr(1, "MODE1_RAW", 9)}}, {{1, 150, 9, 1, 2352, 0, 0}}, "", 2 * 2448},
        {"hunk size that is not whole frames", {{"CHTR", chtr(1, "MODE1_RAW", 9)}}, {},
         "$P: not a CD/GD-ROM CHD (hunk size 4096)", 4096},
        {"unknown track type", {{"CHGD", chgd(1, "MODE1_RAW", 10)}, {"CHGD", chgd(2, "MODE2_FORM2", 10)}}, {},
         "$P: unsupported track type MODE2_FORM2"},
        {"types are case-sensitive", {{"CHTR", chtr(1, "audio", 10)}}, {}, "$P: unsupported track type audio"},
        {"negative frames", {{"CHGD", bad1}}, {}, "$P: bad track metadata: " + bad1},
        {"pregap too long", {{"CHGD", chgd(1, "MODE1_RAW", 10)}, {"CHGD", bad2}}, {}, "$P: bad track metadata: " + bad2},
        {"missing fields", {{"CHGD", chtr(1, "MODE1_RAW", 10)}}, {}, "$P: bad track metadata: " + chtr(1, "MODE1_RAW", 10)},
        {"track 0", {{"CHTR", chtr(0, "MODE1_RAW", 10)}}, {}, "$P: bad track metadata: " + chtr(0, "MODE1_RAW", 10)},
        {"no track metadata", {{"GDDD", "CYLS:1,HEADS:1"}}, {}, "$P: a CHD without CD or GD-ROM tracks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = join(grimtest::scratch_dir("chd"), "disc.chd");
        write_chd(path, 600, c.metas, c.hunk_bytes);
        auto o = open_image(path);
        if (!c.err.empty()) {
            EXPECT_EQ(o.img, nullptr);
            std::string e = c.err;
            e.replace(0, 2, path);
            EXPECT_EQ(o.err, e);
            continue;
        }
        ASSERT_NE(o.img, nullptr) << o.err;
        EXPECT_STREQ(discimg_kind(o.img.get()), "chd");
        EXPECT_EQ(o.img->frames_per_hunk, c.hunk_bytes / 2448);
        EXPECT_EQ(discimg_file_count(o.img.get()), 1);
        EXPECT_EQ(std::string(discimg_file_path(o.img.get(), 0)), path);
        EXPECT_EQ(discimg_file_path(o.img.get(), 1), nullptr);
        ASSERT_EQ(discimg_track_count(o.img.get()), int(c.tracks.size()));
        for (size_t i = 0; i < c.tracks.size(); ++i) {
            SCOPED_TRACE(i);
            const discimg_track* t = discimg_track_at(o.img.get(), int(i));
            const want& w = c.tracks[i];
            EXPECT_EQ(t->number, w.number);
            EXPECT_EQ(t->fad, w.fad);
            EXPECT_EQ(t->sectors, w.sectors);
            EXPECT_EQ(t->is_data, w.is_data);
            EXPECT_EQ(t->sector_size, w.sector_size);
            EXPECT_EQ(t->chd_frame, w.chd_frame);
            EXPECT_EQ(t->chd_swap, w.chd_swap);
        }
    }
}

TEST(ChdImage, ReadsFramesSwapsAudioAndPadsShortSectors) {
    const std::string path = join(grimtest::scratch_dir("chd-read"), "Disc \xC3\xA4.chd");
    write_chd(path, 600,
              {{"CHGD", chgd(1, "MODE1_RAW", 302)},
               {"CHGD", chgd(2, "AUDIO", 250, 150, "VAUDIO")},
               {"CHGD", chgd(3, "MODE1", 40)}});
    auto o = open_image(path);
    ASSERT_NE(o.img, nullptr) << o.err;
    discimg* img = o.img.get();
    int rc = 0;

    auto raw1 = read(img, 150, 302, 1, &rc);
    ASSERT_EQ(rc, 0);
    auto cooked1 = read(img, 150, 302, 0, &rc);
    ASSERT_EQ(rc, 0);
    for (uint32_t s = 0; s < 302; ++s) {
        auto f = frame_bytes(s);
        ASSERT_EQ(0, memcmp(raw1.data() + s * 2352, f.data(), 2352)) << s;
        ASSERT_EQ(0, memcmp(cooked1.data() + s * 2048, f.data() + 16, 2048)) << s;
    }

    read(img, 602, 1, 0, &rc);
    EXPECT_EQ(discimg_last_error(img), DISCIMG_ERR_RANGE);
    auto audio = read(img, 602, 100, 1, &rc);
    ASSERT_EQ(rc, 0);
    for (uint32_t s = 0; s < 100; ++s) {
        auto f = frame_bytes(454 + s);
        for (uint32_t i = 0; i < 2352; i += 2) {
            ASSERT_EQ(audio[s * 2352 + i], f[i + 1]);
            ASSERT_EQ(audio[s * 2352 + i + 1], f[i]);
        }
    }

    auto raw3 = read(img, 45150, 40, 1, &rc);
    ASSERT_EQ(rc, 0);
    auto cooked3 = read(img, 45150, 40, 0, &rc);
    ASSERT_EQ(rc, 0);
    const std::vector<uint8_t> zeros(304, 0);
    for (uint32_t s = 0; s < 40; ++s) {
        auto f = frame_bytes(556 + s);
        ASSERT_EQ(0, memcmp(raw3.data() + s * 2352, f.data(), 2048));
        ASSERT_EQ(0, memcmp(raw3.data() + s * 2352 + 2048, zeros.data(), 304));
        ASSERT_EQ(0, memcmp(cooked3.data() + s * 2048, f.data(), 2048));
    }

    // Batches are counted per track run, the failing one too.
    discimg_times_take(nullptr);
    read(img, 150 + 298, 4 + 100, 1, &rc);
    EXPECT_EQ(rc, -1) << "the gap between track 1 and the pregap of track 2 is no track's";
    read(img, 45150, 40, 1, &rc);
    discimg_times t;
    discimg_times_take(&t);
    EXPECT_EQ(t.reads, 2u);
}

TEST(ChdImage, HunkBeyondTheFileFailsAndTheImageStaysUsable) {
    const std::string path = join(grimtest::scratch_dir("chd-cut"), "disc.chd");
    // Metadata claims more frames than the container has hunks for.
    write_chd(path, 16, {{"CHTR", chtr(1, "MODE1_RAW", 40)}});
    auto o = open_image(path);
    ASSERT_NE(o.img, nullptr) << o.err;
    int rc = 0;
    read(o.img.get(), 150 + 30, 1, 1, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(discimg_last_error(o.img.get()), DISCIMG_ERR_DAMAGED);  // hunk out of range
    EXPECT_EQ(o.img->cached_hunk, -1);
    auto ok = read(o.img.get(), 150 + 3, 1, 1, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(0, memcmp(ok.data(), frame_bytes(3).data(), 2352));
}

// CTest runs the CHD cases with the reader's workers off and with three of
// them: the run's setting must reach the images opened here.
TEST(ChdImage, TheRunsSettingReachesTheImage) {
    const char* v = getenv("GRIMHOLLOW_CHD_THREADS");
    if (!v) GTEST_SKIP() << "not run by CTest";
    auto o = open_image(join(join(grimtest::fixture("images"), "chd"), "duskmire-default.chd"));
    ASSERT_NE(o.img, nullptr) << o.err;
    EXPECT_EQ(chd_workers(o.img->chd.get()), unsigned(atoi(v)));
}

// A damaged hunk of a chdman CHD, read the way the disc check reads (long
// sequential reads): every sector before it comes as in the sound image; the
// read that reaches it fails as damaged data, and single reads fail at
// exactly its sectors; the sectors after it read as in the sound image.
TEST(ChdImage, DamagedHunkFailsAtItsOwnSectors) {
    const std::string sound_path = join(join(grimtest::fixture("images"), "chd"), "duskmire-default.chd");
    auto sound = open_image(sound_path);
    ASSERT_NE(sound.img, nullptr) << sound.err;
    ASSERT_EQ(discimg_track_count(sound.img.get()), 3);
    const discimg_track t = *discimg_track_at(sound.img.get(), 2);
    const uint32_t fph = sound.img->frames_per_hunk;

    // A compressed hunk well inside track 3, damaged in the middle.
    std::ifstream in(fspath(sound_path), std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    uint32_t hunk = 0;
    {
        discimg_stream f(discimg_fopen(sound_path.c_str(), "rb"));  // declared first: the handle closes before it
        ASSERT_NE(f, nullptr);
        chd_file* c = nullptr;
        ASSERT_EQ(chd_open_file_workers(f.get(), 0, &c), CHDERR_NONE);
        const std::unique_ptr<chd_file, discimg_chd_closer> chd(c);
        for (uint32_t h = (uint32_t(t.chd_frame) + fph - 1) / fph + 20; h < chd->map.size() && !hunk; h++) {
            const auto& e = chd->map[h];
            if (e.type <= 3 && e.length > 64) {
                grimtest::damage_middle(bytes, e.offset, e.length, 0x3C);
                hunk = h;
            }
        }
    }
    ASSERT_NE(hunk, 0u);
    const std::string bad_path = join(grimtest::scratch_dir("chd-damaged-hunk"), "duskmire.chd");
    write_bytes(bad_path, bytes.data(), bytes.size());
    auto bad = open_image(bad_path);
    ASSERT_NE(bad.img, nullptr) << bad.err;
    const uint32_t first = t.fad + hunk * fph - uint32_t(t.chd_frame);  // the hunk's first sector
    ASSERT_LT(first + fph, t.fad + t.sectors);

    int rc = 0;
    uint32_t fad = t.fad;
    const uint32_t batch = 27;  // batches that straddle hunks
    for (; fad < first; fad += batch) {
        auto got = read(bad.img.get(), fad, batch, 1, &rc);
        if (rc != 0) break;
        ASSERT_TRUE(got == read(sound.img.get(), fad, batch, 1)) << fad;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(discimg_last_error(bad.img.get()), DISCIMG_ERR_DAMAGED);
    EXPECT_LE(fad, first);
    EXPECT_GT(fad + batch, first);
    for (uint32_t f = first - 2; f < first + fph + 2; f++) {
        auto got = read(bad.img.get(), f, 1, 1, &rc);
        if (f < first || f >= first + fph) {
            EXPECT_EQ(rc, 0) << f;
            EXPECT_TRUE(got == read(sound.img.get(), f, 1, 1)) << f;
        } else {
            EXPECT_EQ(rc, -1) << f;
            EXPECT_EQ(discimg_last_error(bad.img.get()), DISCIMG_ERR_DAMAGED) << f;
        }
    }
    for (fad = first + fph; fad < t.fad + t.sectors; fad += batch) {
        const uint32_t n = std::min(batch, t.fad + t.sectors - fad);
        auto got = read(bad.img.get(), fad, n, 1, &rc);
        ASSERT_EQ(rc, 0) << fad;
        ASSERT_TRUE(got == read(sound.img.get(), fad, n, 1)) << fad;
    }
}

}  // namespace
