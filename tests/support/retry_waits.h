// The waits between the attempts of the retrying file operations
// (fs_retry_wait: move_replace, copy_file_u, the cache clearing's removals),
// recorded while a recorder lives, so that a test counts the retries and
// checks their schedule instead of timing them. In-process through the hook;
// for a child program through the variables that fs_retry_wait_default
// reads (GRIMHOLLOW_TEST_RETRY_WAIT, GRIMHOLLOW_TEST_RETRY_LOG).
#pragma once
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fs.h"

namespace grimtest {

// Records each wait (its length in ms by the schedule); sleeps none unless
// `sleep` is set, when the real schedule runs too.
class retry_waits {
public:
    explicit retry_waits(bool sleep = false) {
        std::lock_guard<std::mutex> lock(mutex());
        saved_ = fs_retry_wait;
        state() = {};
        state().sleep = sleep;
        fs_retry_wait = [](unsigned ms) {
            bool sleep_too;
            std::function<void()> then;
            {
                std::lock_guard<std::mutex> lock(mutex());
                state().waits.push_back(ms);
                sleep_too = state().sleep;
                then = state().on_wait;
            }
            if (then) then();
            if (sleep_too) sleep_ms(ms);
        };
    }
    ~retry_waits() {
        std::lock_guard<std::mutex> lock(mutex());
        fs_retry_wait = saved_;
        state() = {};
    }
    retry_waits(const retry_waits&) = delete;
    retry_waits& operator=(const retry_waits&) = delete;

    // Called at each wait (after it is recorded), as another program would
    // act while the operation waits: release a file, say.
    void on_wait(std::function<void()> f) {
        std::lock_guard<std::mutex> lock(mutex());
        state().on_wait = std::move(f);
    }
    // The waits so far, in order; taking them starts the record anew.
    std::vector<unsigned> take() {
        std::lock_guard<std::mutex> lock(mutex());
        return std::move(state().waits);
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex());
        return state().waits.size();
    }

private:
    struct record {
        std::vector<unsigned> waits;
        bool sleep = false;
        std::function<void()> on_wait;
    };
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static record& state() {
        static record r;
        return r;
    }
    void (*saved_)(unsigned) = nullptr;
};

// The waits a child program logged through GRIMHOLLOW_TEST_RETRY_LOG (one
// length in ms per line), in order.
inline std::vector<unsigned> logged_waits(const std::string& log) {
    std::vector<unsigned> out;
    std::istringstream in(read_all(log).value_or(""));
    unsigned ms;
    while (in >> ms) out.push_back(ms);
    return out;
}

}  // namespace grimtest
