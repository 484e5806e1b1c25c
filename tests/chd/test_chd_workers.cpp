// The CHD reader's decode-ahead workers: how many there are, and that a
// reader with workers gives what the reader without them gives, hunk for
// hunk and error for error, in any order of reads, and closes at any point.
#include "chd.h"
#include "chd_internal.h"
#include "chd_test_util.h"
#include "chd_writer.h"
#include "grimtest.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace chdtest;

struct Opened {
    FilePtr file;
    ChdPtr chd;
};

Opened open_workers(const std::string& path, unsigned workers) {
    Opened o;
    o.file.reset(fopen(path.c_str(), "rb"));
    EXPECT_TRUE(o.file) << path;
    if (!o.file) return o;
    chd_file* c = nullptr;
    EXPECT_EQ(chd_open_file_workers(o.file.get(), workers, &c), CHDERR_NONE) << path;
    o.chd.reset(c);
    return o;
}

std::string write_scratch(const std::string& tag, const std::vector<uint8_t>& bytes) {
    std::string dir = grimtest::scratch_dir(tag);
    std::string path = dir + (dir.find('\\') != std::string::npos ? "\\" : "/") + "disc.chd";
    FilePtr out(fopen(path.c_str(), "wb"));
    EXPECT_TRUE(out);
    if (out) {
        EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), out.get()), bytes.size());
    }
    return path;
}

// default.chd with the stored bytes of a few cdlz hunks damaged (one of
// them the target of self references, so that those fail too).
std::string damaged_default(std::vector<uint32_t>* damaged) {
    std::vector<uint8_t> bytes = slurp(fx("default.chd"));
    Opened o = open_workers(fx("default.chd"), 0);
    if (!o.chd) return {};
    const auto& map = o.chd->map;
    std::vector<bool> referenced(map.size());
    for (const auto& e : map)
        if (e.type == chd_detail::HUNK_SELF) referenced[e.offset] = true;
    bool ref_done = false;
    for (uint32_t i = 100; i < map.size() && damaged->size() < 4; i += 7) {
        const auto& e = map[i];
        if (e.type != 0 || e.length < 64 || (referenced[i] && ref_done)) continue;
        ref_done = ref_done || referenced[i];
        for (uint32_t k = e.length / 2; k < e.length / 2 + 8; k++) bytes[e.offset + k] ^= 0xA5;
        damaged->push_back(i);
    }
    return write_scratch("chd-workers-damaged", bytes);
}

struct Result {
    chd_error err;
    std::vector<uint8_t> bytes;  // empty on an error
};

Result read_hunk(chd_file* chd, uint32_t hunk) {
    Result r;
    std::vector<uint8_t> buf(chd_get_header(chd)->hunk_bytes, 0xCC);
    r.err = chd_read(chd, hunk, buf.data());
    if (r.err == CHDERR_NONE) r.bytes = std::move(buf);
    return r;
}

// Reads the hunks in this order from a reader with workers and from one
// without; every result must be the same.
void expect_same_reads(const std::string& path, unsigned workers, const std::vector<uint32_t>& order,
                       const char* what) {
    Opened plain = open_workers(path, 0), ahead = open_workers(path, workers);
    ASSERT_TRUE(plain.chd && ahead.chd);
    ASSERT_EQ(chd_workers(plain.chd.get()), 0u);
    ASSERT_EQ(chd_workers(ahead.chd.get()), workers);
    for (size_t k = 0; k < order.size(); k++) {
        const uint32_t h = order[k];
        Result a = read_hunk(plain.chd.get(), h), b = read_hunk(ahead.chd.get(), h);
        ASSERT_EQ(a.err, b.err) << what << ", read " << k << " (hunk " << h << "): " << chd_error_string(b.err);
        ASSERT_TRUE(a.bytes == b.bytes) << what << ", read " << k << " (hunk " << h << ")";
    }
}

TEST(ChdWorkers, SameHunksAndErrorsAsWithoutWorkersInAnyOrderOfReads) {
    std::vector<uint32_t> damaged;
    const std::string bad = damaged_default(&damaged);
    ASSERT_EQ(damaged.size(), 4u);
    const uint32_t n = 5663;  // hunks of the fixture discs
    std::vector<uint32_t> all, skips, jumps, repeats;
    for (uint32_t i = 0; i < n; i++) all.push_back(i);
    for (uint32_t i = 0; i < n; i += 3) skips.push_back(i);
    // Back and forth, far ahead, to the end and past it, and back to 0.
    for (uint32_t from : {0u, 40u, 10u, 3000u, 2990u, 5600u, 200u})
        for (uint32_t i = from; i < from + 70 && i <= n; i++) jumps.push_back(i);
    jumps.push_back(0);
    for (uint32_t i = 90; i < 400; i++) {
        repeats.push_back(i);
        if (i % 5 == 0) repeats.push_back(i);  // the same hunk again keeps the window
    }
    for (const char* file : {"default.chd", "cdlz.chd", "cdfl.chd", "none.chd"}) {
        for (unsigned w : {1u, 3u, 8u}) {
            expect_same_reads(fx(file), w, all, file);
            expect_same_reads(fx(file), w, jumps, file);
        }
    }
    // Damaged hunks (and the references to one of them) fail where they are,
    // with the error of the reader without workers, and reading goes on.
    for (unsigned w : {1u, 3u, 8u}) {
        expect_same_reads(bad, w, all, "damaged, in order");
        expect_same_reads(bad, w, skips, "damaged, every third");
        expect_same_reads(bad, w, jumps, "damaged, jumps");
        expect_same_reads(bad, w, repeats, "damaged, repeats");
    }
    Opened o = open_workers(bad, 3);
    for (uint32_t h : damaged) {
        Result r = read_hunk(o.chd.get(), h);
        EXPECT_TRUE(r.err == CHDERR_DECOMPRESSION_ERROR || r.err == CHDERR_CHECKSUM) << h << ": " << chd_error_string(r.err);
    }
}

TEST(ChdWorkers, CloseStopsWorkersAtAnyPoint) {
    std::vector<uint32_t> damaged;
    const std::string bad = damaged_default(&damaged);
    ASSERT_FALSE(damaged.empty());
    for (unsigned w : {1u, 4u, 16u}) {
        // Opened and closed without a read; after one read; in the middle of
        // reading ahead (every worker busy); right after an error.
        for (int reads : {0, 1, 2, 5, 40, 300}) {
            Opened o = open_workers(fx("default.chd"), w);
            ASSERT_TRUE(o.chd);
            for (int i = 0; i < reads; i++) ASSERT_EQ(read_hunk(o.chd.get(), uint32_t(i)).err, CHDERR_NONE);
            o.chd.reset();
        }
        Opened o = open_workers(bad, w);
        ASSERT_TRUE(o.chd);
        for (uint32_t i = damaged[0] - 3;; i++)
            if (read_hunk(o.chd.get(), i).err != CHDERR_NONE) break;
        o.chd.reset();
    }
}

TEST(ChdWorkers, CountFollowsTheMemoryBudgetAndTheStream) {
    using chd_detail::plan_workers;
    struct Case {
        unsigned wanted;
        uint32_t hunk_bytes;
        unsigned want;
    };
    const Case cases[] = {
        {0, 19584, 0},
        {14, 19584, 14},
        {16, 19584, 16},
        {64, 19584, 33},          // 48 MiB for all the workers' buffers
        {100, 2448, 45},          // the budget decides, below the setting's limit
        {16, 1u << 20, 3},        // 1 MiB hunks: three workers
        {16, 4u << 20, 0},        // 4 MiB hunks: none
        {16, 16u << 20, 0},       // the largest hunk a header may give
    };
    for (const Case& c : cases)
        EXPECT_EQ(plan_workers(c.wanted, c.hunk_bytes), c.want) << c.wanted << " for hunks of " << c.hunk_bytes;

    // A file whose hunks are a mebibyte gets three of the sixteen asked for.
    chdw::Options opt;
    opt.hunk_bytes = 2448 * 429;
    opt.compression[0] = chdw::tag("zlib");
    chdw::Hunk h;
    h.kind = chdw::Hunk::none;
    h.data.assign(opt.hunk_bytes, 0x5A);
    const std::string big = write_scratch("chd-workers-big", chdw::write_chd(opt, {h, h}).bytes);
    Opened o = open_workers(big, 16);
    ASSERT_TRUE(o.chd);
    EXPECT_EQ(chd_workers(o.chd.get()), 3u);
    for (uint32_t i : {0u, 1u, 0u, 1u}) EXPECT_TRUE(read_hunk(o.chd.get(), i).bytes == h.data);
#ifndef _WIN32
    // A memory stream has no file to read at offsets: no workers.
    std::vector<uint8_t> bytes = slurp(fx("cdzl.chd"));
    FilePtr mem(fmemopen(bytes.data(), bytes.size(), "rb"));
    ASSERT_TRUE(mem);
    chd_file* c = nullptr;
    ASSERT_EQ(chd_open_file_workers(mem.get(), 8, &c), CHDERR_NONE);
    ChdPtr m(c);
    EXPECT_EQ(chd_workers(m.get()), 0u);
    Opened f = open_workers(fx("cdzl.chd"), 0);
    for (uint32_t i = 0; i < 64; i++) ASSERT_TRUE(read_hunk(m.get(), i).bytes == read_hunk(f.chd.get(), i).bytes) << i;
#endif
}

// Sets an environment variable for one scope (the previous value comes back).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }

private:
    void set(const char* value) {
#ifdef _WIN32
        _putenv_s(name_, value ? value : "");
#else
        if (value)
            setenv(name_, value, 1);
        else
            unsetenv(name_);
#endif
    }
    const char* name_;
    std::optional<std::string> old_;
};

// CTest runs these tests with the workers off and with three of them: the
// run's setting must reach the reader.
TEST(ChdWorkers, TheRunsSettingReachesTheReader) {
    const char* v = getenv("GRIMHOLLOW_CHD_THREADS");
    if (!v) GTEST_SKIP() << "not run by CTest";
    FilePtr f(fopen(fx("default.chd").c_str(), "rb"));
    chd_file* c = nullptr;
    ASSERT_EQ(chd_open_file(f.get(), &c), CHDERR_NONE);
    ChdPtr chd(c);
    EXPECT_EQ(chd_workers(chd.get()), unsigned(atoi(v)));
}

TEST(ChdWorkers, DefaultCountComesFromTheSetting) {
    unsigned fallback = 0;  // processors - 1, at most 16
    {
        ScopedEnv e("GRIMHOLLOW_CHD_THREADS", nullptr);
        fallback = chd_default_workers();
        EXPECT_LE(fallback, 16u);
    }
    struct Case {
        const char* value;
        unsigned want;
    };
    const Case cases[] = {
        {"0", 0}, {"1", 1}, {"5", 5}, {"16", 16}, {"64", 64}, {"65", 64}, {"99999999999999999999", 64},
        {"", fallback}, {"-1", fallback}, {"4 ", fallback}, {"four", fallback}, {"0x4", fallback},
    };
    for (const Case& c : cases) {
        ScopedEnv e("GRIMHOLLOW_CHD_THREADS", c.value);
        EXPECT_EQ(chd_default_workers(), c.want) << "'" << c.value << "'";
    }
    // chd_open_file takes the setting.
    ScopedEnv e("GRIMHOLLOW_CHD_THREADS", "2");
    FilePtr f(fopen(fx("default.chd").c_str(), "rb"));
    chd_file* c = nullptr;
    ASSERT_EQ(chd_open_file(f.get(), &c), CHDERR_NONE);
    ChdPtr chd(c);
    EXPECT_EQ(chd_workers(chd.get()), 2u);
}

}  // namespace
