// The few thread primitives of the CHD reader's decode-ahead workers: one
// lock, condition variables over it and joinable threads. std::thread and
// std::mutex natively; the Win32 calls on Windows, whose default mingw-w64
// runtime has neither.
#pragma once
#include <memory>

namespace chd_detail {

class Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void lock();
    void unlock();

private:
    friend class Cond;
    struct Impl;
    std::unique_ptr<Impl> p_;
};

// Holds a Lock for a scope; it may be let go and taken again meanwhile, and
// is released on leaving the scope only when it is held then.
class Hold {
public:
    explicit Hold(Lock& l) : l_(l) { take(); }
    ~Hold() {
        if (held_) l_.unlock();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    void release() {
        held_ = false;
        l_.unlock();
    }
    void take() {
        l_.lock();
        held_ = true;
    }
    Lock& lock() { return l_; }

private:
    Lock& l_;
    bool held_ = false;
};

class Cond {
public:
    Cond();
    ~Cond();
    Cond(const Cond&) = delete;
    Cond& operator=(const Cond&) = delete;
    // Releases the held lock while waiting, holds it again on return (which
    // may be spurious: callers wait in a loop on their own condition).
    void wait(Hold& held);
    void wake_all();

private:
    struct Impl;
    std::unique_ptr<Impl> p_;
};

class Thread {
public:
    Thread();
    ~Thread();  // joins a thread still running
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Runs fn(arg) on a new thread; false when the system gives none.
    bool start(void (*fn)(void*), void* arg);
    void join();

private:
    struct Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace chd_detail
