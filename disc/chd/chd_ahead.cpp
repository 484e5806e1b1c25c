// Decode-ahead of CHD hunks on worker threads. While the caller reads hunks
// in ascending order, the workers decode the next ones into a ring of slots;
// the caller takes each hunk from its slot, or decodes it itself when no
// worker has begun it yet, so that it never waits for work nobody does.
// Every worker has its own decoders and reads the file at offsets of its
// own. A hunk's result, bytes or error, is the one decode_hunk gives; an
// error waits in its slot until the caller reaches that hunk.
#include "chd_internal.h"
#include "chd_thread.h"

#include <cstring>
#include <new>

namespace chd_detail {

namespace {

// Extra memory of all workers together, for any hunk size (the ring and
// every worker's buffers and decoders).
constexpr uint64_t kBudgetBytes = 48ull << 20;
// Ring slots per worker. The ring is refilled a quarter at a time, so that
// workers are woken once per batch, not once per hunk read, while the rest
// of the ring keeps them going.
constexpr unsigned kSlotsPerWorker = 4;

// A worker's share: its ring slots, the stored bytes of one hunk (at most
// twice a hunk and a little, checked at open), its copy of the hunk that
// references use, the decoders' scratch (a hunk's sectors and subcode per CD
// codec, an LZMA window of about 1.5 hunks) and their fixed tables.
uint64_t worker_bytes(uint32_t hunk_bytes) { return uint64_t(hunk_bytes) * (kSlotsPerWorker + 8) + (1u << 20); }

}  // namespace

unsigned plan_workers(unsigned wanted, uint32_t hunk_bytes) {
    if (wanted > kMaxWorkers) wanted = kMaxWorkers;
    const uint64_t fit = kBudgetBytes / worker_bytes(hunk_bytes);
    return fit < wanted ? unsigned(fit) : wanted;
}

class ReadAhead {
public:
    ReadAhead(const chd_file& chd, unsigned workers) : chd_(chd), wanted_(workers) {}

    ~ReadAhead() {
        {
            Hold h(lock_);
            stop_ = true;
        }
        work_.wake_all();
        for (auto& w : workers_) w->thread.join();
    }

    chd_error read(DecodeState& caller, uint32_t hunk, uint8_t* dst);

private:
    enum class State : uint8_t {
        free,
        queued,     // waits for a worker
        decoding,   // a worker decodes it
        ready,      // decoded (or failed): waits for the caller
        consuming,  // the caller copies it out
    };
    struct Slot {
        uint32_t hunk = 0;
        State state = State::free;
        bool dropped = false;  // decoding, but no longer wanted: free it when done
        chd_error err = CHDERR_NONE;
        std::vector<uint8_t> data;
    };
    struct Worker {
        ReadAhead* owner = nullptr;
        DecodeState state;
        Thread thread;
    };

    static void entry(void* w) {
        auto* worker = static_cast<Worker*>(w);
        worker->owner->run(*worker);
    }
    void run(Worker& w);
    Slot* lowest_queued();
    size_t count(State st) const;
    void decode_slot(Slot& s, DecodeState& st);
    bool start();
    bool threads() {
        if (!started_) {
            started_ = true;
            running_ = start();
        }
        return running_;
    }
    void drop_all();
    void drop_below(uint32_t hunk);
    void fill();
    Slot* slot_of(uint32_t hunk);

    const chd_file& chd_;
    const unsigned wanted_;
    Lock lock_;
    Cond work_;  // workers wait for queued slots
    Cond done_;  // the caller waits for its slot
    std::vector<Slot> slots_;
    std::vector<std::unique_ptr<Worker>> workers_;
    bool started_ = false, running_ = false, stop_ = false;
    // The window: hunks [begin_, next_) each hold a slot; begin_ == next_
    // when nothing is read ahead.
    uint32_t begin_ = 0, next_ = 0;
    int64_t last_ = -1;  // the hunk the caller read last
};

// Decoders for every worker, then the threads; false when none runs.
bool ReadAhead::start() {
    try {
        slots_.resize(size_t(wanted_) * kSlotsPerWorker);
        for (unsigned i = 0; i < wanted_; i++) {
            auto w = std::make_unique<Worker>();
            w->owner = this;
            if (make_decoders(chd_, w->state) != CHDERR_NONE) break;
            workers_.push_back(std::move(w));
        }
    } catch (const std::bad_alloc&) {
        // As many workers as memory gave.
    }
    // Threads start last: until then nothing else touches the workers' list.
    size_t running = 0;
    for (auto& w : workers_) {
        if (!w->thread.start(&ReadAhead::entry, w.get())) break;
        running++;
    }
    workers_.resize(running);
    return running > 0 && !slots_.empty();
}

ReadAhead::Slot* ReadAhead::slot_of(uint32_t hunk) {
    for (Slot& s : slots_)
        if (s.state != State::free && !s.dropped && s.hunk == hunk) return &s;
    return nullptr;
}

// Gives up the slots of the window's hunks below `hunk` (a slot that a
// worker decodes is freed when it is done).
void ReadAhead::drop_below(uint32_t hunk) {
    for (Slot& s : slots_) {
        if (s.state == State::free || s.dropped || s.hunk >= hunk) continue;
        if (s.state == State::decoding)
            s.dropped = true;
        else
            s.state = State::free;
    }
}

void ReadAhead::drop_all() {
    drop_below(UINT32_MAX);  // above every hunk number (at most kMaxHunks)
    begin_ = next_ = 0;
}

// Queues the hunks after the window into free slots, one slot each, once a
// quarter of the ring is free (or the window is empty), and wakes the
// workers once for the batch.
void ReadAhead::fill() {
    const uint32_t hunks = uint32_t(chd_.map.size());
    const uint64_t end = uint64_t(begin_) + slots_.size();
    if (begin_ != next_ && count(State::free) < slots_.size() / 4) return;
    bool queued = false;
    for (Slot& s : slots_) {
        if (next_ >= hunks || next_ >= end) break;
        if (s.state != State::free) continue;
        s.hunk = next_++;
        s.state = State::queued;
        s.dropped = false;
        queued = true;
    }
    if (queued) work_.wake_all();
}

size_t ReadAhead::count(State st) const {
    size_t n = 0;
    for (const Slot& s : slots_) n += s.state == st && !s.dropped;
    return n;
}

ReadAhead::Slot* ReadAhead::lowest_queued() {
    Slot* s = nullptr;
    for (Slot& c : slots_)
        if (c.state == State::queued && (!s || c.hunk < s->hunk)) s = &c;
    return s;
}

// Decodes a queued slot with the given decoders; called and returning with
// the lock held, which is let go meanwhile.
void ReadAhead::decode_slot(Slot& s, DecodeState& st) {
    s.state = State::decoding;
    const uint32_t hunk = s.hunk;
    lock_.unlock();
    chd_error e;
    try {
        s.data.resize(chd_.header.hunk_bytes);
        e = decode_hunk(chd_, st, hunk, s.data.data());
    } catch (const std::bad_alloc&) {
        e = CHDERR_OUT_OF_MEMORY;
    }
    lock_.lock();
    if (s.dropped) {
        s.dropped = false;
        s.state = State::free;
    } else {
        s.err = e;
        s.state = State::ready;
        done_.wake_all();
    }
}

void ReadAhead::run(Worker& w) {
    Hold h(lock_);
    while (!stop_) {
        // The lowest queued hunk: the caller wants that one first.
        if (Slot* s = lowest_queued())
            decode_slot(*s, w.state);
        else
            work_.wait(lock_);
    }
}

chd_error ReadAhead::read(DecodeState& caller, uint32_t hunk, uint8_t* dst) {
    lock_.lock();
    Slot* s = begin_ <= hunk && hunk < next_ ? slot_of(hunk) : nullptr;
    if (!s) {
        // Not read ahead. The same hunk again keeps the window; a jump
        // drops it, and two hunks in a row (this one after the last) start
        // it again just after this one.
        const bool again = int64_t(hunk) == last_;
        if (!again) drop_all();
        if (int64_t(hunk) == last_ + 1 && threads()) {
            begin_ = next_ = hunk + 1;
            fill();
        }
        last_ = hunk;
        lock_.unlock();
        return decode_hunk(chd_, caller, hunk, dst);
    }
    // The hunks skipped over are not wanted any more; this one's slot is the
    // caller's from now on.
    last_ = hunk;
    drop_below(hunk);
    begin_ = hunk + 1;
    if (s->state == State::queued) {
        // No worker has begun it: decoding it here beats waiting.
        s->state = State::free;
        fill();
        lock_.unlock();
        return decode_hunk(chd_, caller, hunk, dst);
    }
    // A worker decodes it. When the workers are behind (no later hunk is
    // ready yet), decode the next queued one for the ring rather than wait:
    // one decoder more. When they are ahead, wait: this one is nearly done,
    // and the caller's own work is what limits.
    while (s->state == State::decoding) {
        Slot* q = count(State::ready) == 0 ? lowest_queued() : nullptr;
        if (q)
            decode_slot(*q, caller);
        else
            done_.wait(lock_);
    }
    s->state = State::consuming;
    lock_.unlock();
    const chd_error e = s->err;
    if (e == CHDERR_NONE) memcpy(dst, s->data.data(), chd_.header.hunk_bytes);
    lock_.lock();
    s->state = State::free;
    fill();
    lock_.unlock();
    return e;
}

void ReadAheadStop::operator()(ReadAhead* r) const { delete r; }

std::unique_ptr<ReadAhead, ReadAheadStop> make_read_ahead(const chd_file& chd, unsigned workers) {
    return std::unique_ptr<ReadAhead, ReadAheadStop>(new ReadAhead(chd, workers));
}

chd_error read_ahead(ReadAhead& r, DecodeState& caller, uint32_t hunk, uint8_t* dst) {
    return r.read(caller, hunk, dst);
}

}  // namespace chd_detail
