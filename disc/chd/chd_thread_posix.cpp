// Thread primitives of the CHD reader (POSIX: the C++ standard library).
#include "chd_thread.h"

#include <condition_variable>
#include <mutex>
#include <exception>
#include <thread>

namespace chd_detail {

struct Lock::Impl {
    std::mutex m;
};
Lock::Lock() : p_(std::make_unique<Impl>()) {}
Lock::~Lock() = default;
void Lock::lock() { p_->m.lock(); }
void Lock::unlock() { p_->m.unlock(); }

struct Cond::Impl {
    std::condition_variable cv;
};
Cond::Cond() : p_(std::make_unique<Impl>()) {}
Cond::~Cond() = default;
void Cond::wait(Hold& held) {
    std::unique_lock<std::mutex> ul(held.lock().p_->m, std::adopt_lock);
    p_->cv.wait(ul);
    ul.release();  // the caller keeps holding it
}
void Cond::wake_all() { p_->cv.notify_all(); }

struct Thread::Impl {
    std::thread t;
};
Thread::Thread() : p_(std::make_unique<Impl>()) {}
Thread::~Thread() { join(); }
bool Thread::start(void (*fn)(void*), void* arg) {
    if (p_->t.joinable()) return false;
    try {
        p_->t = std::thread(fn, arg);
    } catch (const std::exception&) {  // no thread (system_error) or no memory for one
        return false;
    }
    return true;
}
void Thread::join() {
    if (p_->t.joinable()) p_->t.join();
}

}  // namespace chd_detail
