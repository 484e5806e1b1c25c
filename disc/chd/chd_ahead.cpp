// Decode-ahead of CHD hunks on worker threads. While the caller reads hunks
// in ascending order, the workers decode the next ones into a ring of slots
// (hunk h in slot h mod ring size); the caller takes each hunk from its slot,
// or decodes it itself when no worker has begun it yet, so that it never
// waits for work nobody does. Every worker has its own decoders and reads the
// file at offsets of its own. A hunk's result, bytes or error, is the one
// decode_hunk gives; an error waits in its slot until the caller reaches that
// hunk. Every wait is for an event (a slot queued, a hunk finished), never
// for a time: the system's timer tick (about 15.6 ms on Windows) is far
// coarser than a hunk's decoding.
#include "chd_internal.h"
#include "chd_thread.h"

#include <cstring>

namespace chd_detail {

namespace {

// Extra memory of all workers together, for any hunk size (the ring and
// every worker's buffers and decoders).
constexpr uint64_t kBudgetBytes = 48ull << 20;

// Ring slots per worker: about 512 KiB of hunks, 4 to 16 of them. A deep
// ring keeps the workers going while the caller is busy elsewhere or has
// lost its processor for a while; it is refilled a quarter at a time, so
// that workers are woken once per batch, not once per hunk read.
unsigned slots_per_worker(uint32_t hunk_bytes) {
    const uint32_t n = (512u << 10) / hunk_bytes;
    return n < 4 ? 4 : n > 16 ? 16 : n;
}

// A worker's share: its ring slots, the stored bytes of one hunk (at most
// twice a hunk and a little, checked at open), its copy of the hunk that
// references use, the decoders' scratch (a hunk's sectors and subcode per CD
// codec, an LZMA window of about 1.5 hunks) and their fixed tables.
uint64_t worker_bytes(uint32_t hunk_bytes) {
    return uint64_t(hunk_bytes) * (slots_per_worker(hunk_bytes) + 8) + (1u << 20);
}

}  // namespace

unsigned plan_workers(unsigned wanted, uint32_t hunk_bytes) {
    if (wanted > kMaxWorkers) wanted = kMaxWorkers;
    const uint64_t fit = kBudgetBytes / worker_bytes(hunk_bytes);
    return fit < wanted ? unsigned(fit) : wanted;
}

size_t ring_slots(unsigned workers, uint32_t hunk_bytes) { return size_t(workers) * slots_per_worker(hunk_bytes); }

class ReadAhead {
public:
    ReadAhead(const chd_file& chd, unsigned workers) : chd_(chd), wanted_(workers) {}

    ~ReadAhead() {
        {
            Hold held(lock_);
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
    bool start();
    bool threads() {
        if (!started_) {
            started_ = true;
            running_ = start();
        }
        return running_;
    }
    Slot& slot(uint32_t hunk) { return slots_[hunk % slots_.size()]; }
    void decode_slot(Slot& s, DecodeState& st, Hold& held);
    void drop(uint32_t from, uint32_t to);
    void restart(uint32_t at);
    void fill();
    chd_error read_outside(Hold& held, DecodeState& caller, uint32_t hunk, uint8_t* dst);
    bool await_worker(Hold& held, DecodeState& caller, uint32_t hunk);
    unsigned overtaken(uint32_t hunk, unsigned enough);
    chd_error take_decoded(Hold& held, Slot& s, uint8_t* dst);
    chd_error decode_here(Hold& held, DecodeState& caller, uint32_t hunk, uint8_t* dst) {
        held.release();
        return decode_caught(chd_, caller, hunk, dst);
    }

    const chd_file& chd_;
    const unsigned wanted_;
    Lock lock_;
    Cond work_;  // workers wait for queued slots
    Cond done_;  // the caller waits for a hunk to be finished
    std::vector<Slot> slots_;
    std::vector<std::unique_ptr<Worker>> workers_;
    bool started_ = false, running_ = false, stop_ = false;
    // The window: hunks [begin_, next_) each hold their slot; those from
    // take_ on are queued, those below it taken by a decoder. Empty when
    // begin_ == next_.
    uint32_t begin_ = 0, take_ = 0, next_ = 0;
    int64_t last_ = -1;  // the hunk the caller read last
};

// Decoders for every worker, then the threads; false when none runs.
bool ReadAhead::start() {
    try {
        slots_.resize(ring_slots(wanted_, chd_.header.hunk_bytes));
        for (unsigned i = 0; i < wanted_; i++) {
            auto w = std::make_unique<Worker>();
            w->owner = this;
            if (chd_.decoding.prepare(chd_, w->state) != CHDERR_NONE) break;
            workers_.push_back(std::move(w));
        }
    } catch (...) {
        // As many workers as could be made (memory, or decoders, ran out).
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

// Gives up the window's hunks [from, to) (a slot that a decoder works on is
// freed when it is done).
void ReadAhead::drop(uint32_t from, uint32_t to) {
    for (uint32_t h = from; h < to; h++) {
        Slot& s = slot(h);
        if (s.state == State::decoding)
            s.dropped = true;
        else
            s.state = State::free;
    }
}

// An empty window that grows from hunk `at`.
void ReadAhead::restart(uint32_t at) {
    drop(begin_, next_);
    begin_ = take_ = next_ = at;
}

// Queues the hunks after the window into their slots, once a quarter of the
// ring is free for them (or the window is empty), and wakes the workers
// once for the batch. A slot still held by a dropped hunk's decoder stops
// the window there until it is free.
void ReadAhead::fill() {
    const uint32_t hunks = uint32_t(chd_.map.size());
    const uint64_t end = uint64_t(begin_) + slots_.size();
    if (begin_ != next_ && end - next_ < slots_.size() / 4) return;
    bool queued = false;
    while (next_ < hunks && next_ < end) {
        Slot& s = slot(next_);
        if (s.state != State::free) break;
        s.hunk = next_++;
        s.state = State::queued;
        s.dropped = false;
        queued = true;
    }
    if (queued) work_.wake_all();
}

// Decodes a queued slot with the given decoders; called and returning with
// the lock held, which is let go meanwhile. Every outcome, an exception too,
// is the hunk's result.
void ReadAhead::decode_slot(Slot& s, DecodeState& st, Hold& held) {
    s.state = State::decoding;
    const uint32_t hunk = s.hunk;
    held.release();
    chd_error e = CHDERR_OUT_OF_MEMORY;
    try {
        s.data.resize(chd_.header.hunk_bytes);
        e = decode_caught(chd_, st, hunk, s.data.data());
    } catch (...) {
        // No memory for the slot's buffer.
    }
    held.take();
    if (s.dropped) {
        s.dropped = false;
        s.state = State::free;
    } else {
        s.err = e;
        s.state = State::ready;
    }
    done_.wake_all();
}

void ReadAhead::run(Worker& w) {
    Hold held(lock_);
    while (!stop_) {
        // The lowest queued hunk: the caller wants that one first.
        if (take_ < next_)
            decode_slot(slot(take_++), w.state, held);
        else
            work_.wait(held);
    }
}

// A hunk outside the window. The same hunk again keeps the window; a jump
// drops it, and two hunks in a row (this one after the last) start it again
// just after this one.
chd_error ReadAhead::read_outside(Hold& held, DecodeState& caller, uint32_t hunk, uint8_t* dst) {
    const bool again = int64_t(hunk) == last_;
    const bool sequential = int64_t(hunk) == last_ + 1;
    last_ = hunk;
    if (sequential && threads()) {
        restart(hunk + 1);
        fill();
    } else if (!again) {
        restart(0);
    }
    return decode_here(held, caller, hunk, dst);
}

// Of the hunks taken after this one, how many a decoder has finished (up to
// `enough`).
unsigned ReadAhead::overtaken(uint32_t hunk, unsigned enough) {
    unsigned n = 0;
    for (uint32_t h = hunk + 1; h < take_ && n < enough; h++)
        if (slot(h).state == State::ready) n++;
    return n;
}

// Waits until the worker at this hunk is done; false when it has been held
// up. When the workers are behind (the next hunk is not ready yet), decode
// the next queued one for the ring rather than wait: one decoder more. When
// they are ahead, wait: this one is nearly done, and the caller's own work
// is what limits. A worker that the system has taken off its processor (a
// busy machine) would hold everything up, though: once as many hunks taken
// after this one have been finished as there are workers, every other
// decoder has overtaken it, and the caller decodes the hunk itself.
bool ReadAhead::await_worker(Hold& held, DecodeState& caller, uint32_t hunk) {
    const Slot& s = slot(hunk);
    const unsigned patience = unsigned(workers_.size());
    while (s.state == State::decoding) {
        if (overtaken(hunk, patience) >= patience) return false;
        const bool ahead = hunk + 1 < next_ && slot(hunk + 1).state == State::ready;
        if (!ahead && take_ < next_)
            decode_slot(slot(take_++), caller, held);
        else
            done_.wait(held);
    }
    return true;
}

// Copies a finished slot out and frees it.
chd_error ReadAhead::take_decoded(Hold& held, Slot& s, uint8_t* dst) {
    s.state = State::consuming;
    held.release();
    const chd_error e = s.err;
    if (e == CHDERR_NONE) memcpy(dst, s.data.data(), chd_.header.hunk_bytes);
    held.take();
    s.state = State::free;
    fill();
    return e;
}

chd_error ReadAhead::read(DecodeState& caller, uint32_t hunk, uint8_t* dst) {
    Hold held(lock_);
    if (!(begin_ <= hunk && hunk < next_)) return read_outside(held, caller, hunk, dst);
    // The hunks skipped over are not wanted any more; this one's slot is the
    // caller's from now on.
    last_ = hunk;
    drop(begin_, hunk);
    Slot& s = slot(hunk);
    begin_ = hunk + 1;
    if (take_ <= hunk) {
        // No decoder has begun it: decoding it here beats waiting.
        take_ = hunk + 1;
        s.state = State::free;
        fill();
        return decode_here(held, caller, hunk, dst);
    }
    if (!await_worker(held, caller, hunk)) {
        // Its worker's copy goes when it is done.
        s.dropped = true;
        fill();
        return decode_here(held, caller, hunk, dst);
    }
    return take_decoded(held, s, dst);
}

void ReadAheadStop::operator()(ReadAhead* r) const { delete r; }

std::unique_ptr<ReadAhead, ReadAheadStop> make_read_ahead(const chd_file& chd, unsigned workers) {
    return std::unique_ptr<ReadAhead, ReadAheadStop>(new ReadAhead(chd, workers));
}

chd_error read_ahead(ReadAhead& r, DecodeState& caller, uint32_t hunk, uint8_t* dst) {
    return r.read(caller, hunk, dst);
}

}  // namespace chd_detail
