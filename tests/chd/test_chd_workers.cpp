// The CHD reader's decode-ahead workers: how many there are, and that a
// reader with workers gives what the reader without them gives, hunk for
// hunk and error for error, in any order of reads, and closes at any point;
// and the read-ahead's fallbacks, each brought about on purpose.
#include "chd.h"
#include "chd_internal.h"
#include "chd_test_util.h"
#include "chd_thread.h"
#include "chd_writer.h"
#include "fs.h"
#include "grimtest.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif
#include <string>
#include <vector>

namespace {

using namespace chdtest;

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
    Opened o = open_chd(fx("default.chd"), 0);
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
        grimtest::damage_middle(bytes, e.offset, e.length, 0xA5);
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

// Which thread runs a decode: the test's own (the reader's caller) is 0,
// every other thread gets a number of its own at its first decode.
std::atomic<int> g_threads{0};
thread_local int t_thread = -1;
struct CallerThread {
    CallerThread() { t_thread = 0; }
};
int thread_number() {
    if (t_thread < 0) t_thread = ++g_threads;
    return t_thread;
}

// Wraps a handle's decoding: records which thread decoded each hunk, can hold
// a worker's decode of one hunk back until the test lets it go, and can leave
// workers without decoders. It outlives the handle, so that a decode running
// at or after close is seen.
struct Probe {
    chd_detail::Lock lock;
    chd_detail::Cond cond;
    int64_t hold_hunk = -1;
    bool holding = false, released = false;
    unsigned decoders_left = ~0u;  // workers that still get decoders
    unsigned prepares = 0;
    std::map<uint32_t, int> caller_decodes, worker_decodes;
    std::map<uint32_t, void (*)()> throws;  // hunks whose every decode throws
    std::set<int> workers;
    std::atomic<int> active{0};
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};

    // The first decode of this hunk on a worker waits inside until release().
    void hold(uint32_t hunk) {
        chd_detail::Hold h(lock);
        hold_hunk = hunk;
    }
    void wait_until_held() {
        chd_detail::Hold h(lock);
        while (!holding) cond.wait(h);
    }
    void release() {
        chd_detail::Hold h(lock);
        released = true;
        cond.wake_all();
    }
    int decodes(uint32_t hunk, bool on_worker) {
        chd_detail::Hold h(lock);
        auto& m = on_worker ? worker_decodes : caller_decodes;
        auto it = m.find(hunk);
        return it == m.end() ? 0 : it->second;
    }
    size_t worker_count() {
        chd_detail::Hold h(lock);
        return workers.size();
    }

    chd_error prepare(const chd_file& chd, chd_detail::DecodeState& st) {
        {
            chd_detail::Hold h(lock);
            prepares++;
            if (decoders_left == 0) return CHDERR_OUT_OF_MEMORY;
            decoders_left--;
        }
        return chd_detail::make_decoders(chd, st);
    }
    chd_error decode(const chd_file& chd, chd_detail::DecodeState& st, uint32_t hunk, uint8_t* dst) {
        if (closed) late++;
        active++;
        const int thread = thread_number();
        {
            chd_detail::Hold h(lock);
            (thread ? worker_decodes : caller_decodes)[hunk]++;
            if (thread) workers.insert(thread);
            if (thread && int64_t(hunk) == hold_hunk && !holding) {
                holding = true;
                cond.wake_all();
                while (!released) cond.wait(h);
            }
        }
        void (*fail)() = nullptr;
        {
            chd_detail::Hold h(lock);
            if (auto it = throws.find(hunk); it != throws.end()) fail = it->second;
        }
        struct Leave {
            Probe& p;
            ~Leave() { p.active--; }
        } leave{*this};
        if (fail) fail();
        const chd_error e = chd_detail::decode_hunk(chd, st, hunk, dst);
        if (closed) late++;
        return e;
    }
    void attach(chd_file* chd) {
        chd->decoding.prepare = [this](const chd_file& c, chd_detail::DecodeState& st) { return prepare(c, st); };
        chd->decoding.decode = [this](const chd_file& c, chd_detail::DecodeState& st, uint32_t hunk, uint8_t* dst) {
            return decode(c, st, hunk, dst);
        };
    }
    // Closes the handle: no decode may still run when it returns.
    void close(Opened& o) {
        o.chd.reset();
        EXPECT_EQ(active.load(), 0) << "a decode runs on after close";
        closed = true;
    }
};

// Reads the hunks in this order from a reader with workers and from one
// without; every result must be the same.
void expect_same_reads(const std::string& path, unsigned workers, const std::vector<uint32_t>& order,
                       const char* what) {
    Opened plain = open_chd(path, 0), ahead = open_chd(path, workers);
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
    Opened o = open_chd(bad, 3);
    for (uint32_t h : damaged) {
        Result r = read_hunk(o.chd.get(), h);
        EXPECT_TRUE(r.err == CHDERR_DECOMPRESSION_ERROR || r.err == CHDERR_CHECKSUM) << h << ": " << chd_error_string(r.err);
    }
}

// Closes the handle within a bound that only a hang passes (joining the
// workers waits for at most one hunk's decoding each); no decode may run on
// after it.
void close_in_time(Probe& p, Opened& o, const std::string& what) {
    const auto t0 = std::chrono::steady_clock::now();
    p.close(o);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(20)) << what << ": close hangs";
}

TEST(ChdWorkers, CloseStopsWorkersAtAnyPoint) {
    CallerThread caller;
    std::vector<uint32_t> damaged;
    const std::string bad = damaged_default(&damaged);
    ASSERT_FALSE(damaged.empty());
    std::vector<std::unique_ptr<Probe>> probes;  // kept to the end: a late decode shows there
    for (unsigned w : {1u, 4u, 16u}) {
        // Opened and closed without a read; after one read; in the middle of
        // reading ahead (every worker busy); right after an error.
        for (int reads : {0, 1, 2, 5, 40, 300}) {
            const std::string what = std::to_string(w) + " workers, " + std::to_string(reads) + " reads";
            probes.push_back(std::make_unique<Probe>());
            Probe& p = *probes.back();
            Opened o = open_chd(fx("default.chd"), w);
            ASSERT_TRUE(o.chd);
            p.attach(o.chd.get());
            for (int i = 0; i < reads; i++) ASSERT_EQ(read_hunk(o.chd.get(), uint32_t(i)).err, CHDERR_NONE) << what;
            close_in_time(p, o, what);
        }
        probes.push_back(std::make_unique<Probe>());
        Probe& p = *probes.back();
        Opened o = open_chd(bad, w);
        ASSERT_TRUE(o.chd);
        p.attach(o.chd.get());
        for (uint32_t i = damaged[0] - 3;; i++)
            if (read_hunk(o.chd.get(), i).err != CHDERR_NONE) break;
        close_in_time(p, o, std::to_string(w) + " workers, after an error");
    }
    for (const auto& p : probes) EXPECT_EQ(p->late.load(), 0) << "a worker decoded after close";
}

// The read-ahead's fallbacks, each brought about by holding a worker's decode
// back, never by timing; with the workers off the same reads give the same
// bytes on the caller's thread alone.
class ReadAheadFallback : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override {
        opened_ = open_chd(fx("default.chd"), int(GetParam()));
        plain_ = open_chd(fx("default.chd"), 0);
        ASSERT_TRUE(opened_.chd && plain_.chd);
        probe_.attach(opened_.chd.get());
        // The ring of three workers (the same reads run without workers).
        ring_ = chd_detail::ring_slots(3, chd_get_header(opened_.chd.get())->hunk_bytes);
    }
    void TearDown() override {
        probe_.release();  // a failed expectation must not leave a worker waiting
        probe_.close(opened_);
        EXPECT_EQ(probe_.late.load(), 0);
    }
    bool workers() const { return GetParam() > 0; }
    // Reads hunks [from, to) in order; each must be what the plain reader gives.
    void read_range(uint32_t from, uint32_t to) {
        for (uint32_t h = from; h < to; h++) {
            Result a = read_hunk(opened_.chd.get(), h), b = read_hunk(plain_.chd.get(), h);
            ASSERT_EQ(a.err, b.err) << "hunk " << h;
            ASSERT_TRUE(a.bytes == b.bytes) << "hunk " << h;
        }
    }
    // Reads hunks 0 and 1 (which start the workers) with a worker held in
    // hunk `held`'s decode; the workers' ring is then full up to hunk 50.
    void start_with_held(uint32_t held) {
        probe_.hold(held);
        read_range(0, 2);
        if (workers()) probe_.wait_until_held();
    }

    CallerThread caller_;
    Probe probe_;  // outlives the handles
    Opened opened_, plain_;
    size_t ring_ = 0;
};

// A worker that does not finish its hunk while the others overtake it (a
// thread the system took off its processor): the caller decodes the hunk
// itself rather than wait, and the worker's copy goes when it is done.
TEST_P(ReadAheadFallback, HeldUpWorkerIsOvertakenAndTheCallerDecodesItsHunk) {
    start_with_held(10);
    read_range(2, 11);
    EXPECT_EQ(probe_.decodes(10, false), 1) << "the caller decoded hunk 10";
    EXPECT_EQ(probe_.decodes(10, true), workers() ? 1 : 0);
    probe_.release();
    read_range(11, 200);
}

// A hunk that the window gave up (a jump away) while its worker still holds
// the slot: the window stops at that slot until the worker is done, so the
// hunk that would go there next is the caller's to decode.
TEST_P(ReadAheadFallback, SlotOfAGivenUpHunkStopsTheWindowUntilItsWorkerIsDone) {
    start_with_held(10);
    const uint32_t from = 1000;  // a jump, then two hunks in a row: the window starts again at 1002
    const uint32_t blocked = from + 2 + uint32_t((10 + ring_ - (from + 2) % ring_) % ring_);  // the next hunk of slot 10
    read_range(from, blocked + 1);
    EXPECT_EQ(probe_.decodes(blocked, true), 0) << "hunk " << blocked << " went into the held slot";
    EXPECT_EQ(probe_.decodes(blocked, false), 1);
    probe_.release();
    read_range(blocked + 1, blocked + 3 * uint32_t(ring_));
}

// Workers that cannot have their decoders are workers fewer: one of three
// runs, or none, and the reads give the same bytes.
TEST_P(ReadAheadFallback, WorkersWithoutDecodersAreWorkersFewer) {
    probe_.decoders_left = 1;
    start_with_held(10);  // the one worker waits in hunk 10
    read_range(2, 300);
    EXPECT_EQ(probe_.worker_count(), workers() ? 1u : 0u);
    EXPECT_EQ(probe_.prepares, workers() ? 2u : 0u) << "the second worker's decoders failed: no third is tried";
}

// A decode that throws, on a worker or on the caller's thread, is that
// hunk's error; the lock and the reads after it are unharmed.
TEST_P(ReadAheadFallback, ExceptionInADecodeIsThatHunksError) {
    struct Case {
        uint32_t hunk;
        void (*fail)();
        chd_error want;
    };
    const Case cases[] = {
        {20, [] { throw std::runtime_error("decoder"); }, CHDERR_DECOMPRESSION_ERROR},
        {21, [] { throw std::bad_alloc(); }, CHDERR_OUT_OF_MEMORY},
        {40, [] { throw std::length_error("vector"); }, CHDERR_OUT_OF_MEMORY},
        {41, [] { throw 7; }, CHDERR_DECOMPRESSION_ERROR},
    };
    for (const Case& c : cases) probe_.throws[c.hunk] = c.fail;
    for (int pass = 0; pass < 2; pass++) {  // in order (read ahead), then each hunk again on its own
        for (uint32_t h = 0; h < 120; h++) {
            const Case* c = nullptr;
            for (const Case& k : cases)
                if (k.hunk == h) c = &k;
            if (!c) {
                if (pass == 0) read_range(h, h + 1);
                continue;
            }
            EXPECT_EQ(read_hunk(opened_.chd.get(), h).err, c->want) << "hunk " << h << ", pass " << pass;
        }
    }
    // The failures were the decodes', not the handle's: once the decoder
    // works, the same hunks read as they should.
    {
        chd_detail::Hold h(probe_.lock);
        probe_.throws.clear();
    }
    read_range(0, 120);
}

TEST_P(ReadAheadFallback, NoWorkerWithDecodersLeavesEveryHunkToTheCaller) {
    probe_.decoders_left = 0;
    read_range(0, 300);
    EXPECT_EQ(probe_.worker_count(), 0u);
    EXPECT_EQ(probe_.prepares, workers() ? 1u : 0u);
    EXPECT_EQ(probe_.decodes(150, false), 1);
}

INSTANTIATE_TEST_SUITE_P(Workers, ReadAheadFallback, ::testing::Values(0u, 3u),
                         [](const auto& info) { return std::to_string(info.param) + "workers"; });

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
    Opened o = open_chd(big, 16);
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
    Opened f = open_chd(fx("cdzl.chd"), 0);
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

// Keeps this process (its thread, natively) on the first `n` processors it
// may use for one scope; the old mask comes back.
class ScopedAffinity {
public:
    explicit ScopedAffinity(int n) {
#ifdef _WIN32
        DWORD_PTR system = 0;
        ok_ = GetProcessAffinityMask(GetCurrentProcess(), &old_, &system) != 0;
        DWORD_PTR mask = 0;
        for (DWORD_PTR bit = 1, left = old_; left && n > 0; bit <<= 1)
            if (left & bit) {
                mask |= bit;
                left &= ~bit;
                n--;
            }
        ok_ = ok_ && n == 0 && SetProcessAffinityMask(GetCurrentProcess(), mask);
#else
        CPU_ZERO(&old_);
        ok_ = sched_getaffinity(0, sizeof old_, &old_) == 0;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c = 0; c < CPU_SETSIZE && n > 0; c++)
            if (CPU_ISSET(c, &old_)) {
                CPU_SET(c, &set);
                n--;
            }
        ok_ = ok_ && n == 0 && sched_setaffinity(0, sizeof set, &set) == 0;
#endif
    }
    ~ScopedAffinity() {
#ifdef _WIN32
        if (ok_) SetProcessAffinityMask(GetCurrentProcess(), old_);
#else
        if (ok_) sched_setaffinity(0, sizeof old_, &old_);
#endif
    }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
#ifdef _WIN32
    DWORD_PTR old_ = 0;
#else
    cpu_set_t old_;
#endif
};

// The compile's jobs and the workers follow the processors this process may
// use (its affinity mask, as `taskset` sets it), not the machine's.
TEST(ChdWorkers, DefaultCountFollowsTheAffinityMask) {
    ScopedEnv e("GRIMHOLLOW_CHD_THREADS", nullptr);
    const int all = cpu_count();
    ASSERT_GE(all, 1);
    for (int n : {1, 2, 3, 18}) {
        if (n > all) continue;
        ScopedAffinity a(n);
        ASSERT_TRUE(a.ok()) << n << " processors";
        EXPECT_EQ(cpu_count(), n);
        EXPECT_EQ(chd_default_workers(), unsigned(n > 17 ? 16 : n - 1)) << n << " processors";
    }
    EXPECT_EQ(cpu_count(), all);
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
