// Thread primitives of the CHD reader (Windows: slim reader/writer lock,
// condition variables and _beginthreadex).
#include "chd_thread.h"

#include <windows.h>
#include <process.h>

namespace chd_detail {

// Backs Lock, Cond and Thread with Win32 objects held behind p_, where Cond::wait sleeps on the
// very SRWLOCK that a Hold has taken.
struct Lock::Impl {
    SRWLOCK l = SRWLOCK_INIT;
};
Lock::Lock() : p_(std::make_unique<Impl>()) {}
Lock::~Lock() = default;
void Lock::lock() { AcquireSRWLockExclusive(&p_->l); }
void Lock::unlock() { ReleaseSRWLockExclusive(&p_->l); }

struct Cond::Impl {
    CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
};
Cond::Cond() : p_(std::make_unique<Impl>()) {}
Cond::~Cond() = default;
// Sleeping frees the lock and waking retakes it in exclusive mode (flags 0), so held_ in the Hold
// stays true throughout.
void Cond::wait(Hold& held) { SleepConditionVariableSRW(&p_->cv, &held.lock().p_->l, INFINITE, 0); }
void Cond::wake_all() { WakeAllConditionVariable(&p_->cv); }

struct Thread::Impl {
    HANDLE h = nullptr;
    void (*fn)(void*) = nullptr;
    void* arg = nullptr;
    static unsigned __stdcall run(void* self) {
        auto* p = static_cast<Impl*>(self);
        p->fn(p->arg);
        return 0;
    }
};
Thread::Thread() : p_(std::make_unique<Impl>()) {}
// The running thread uses the Impl that p_ owns, so it must have ended before p_ is destroyed.
Thread::~Thread() { join(); }
bool Thread::start(void (*fn)(void*), void* arg) {
    if (p_->h) return false;
    // Stored before the thread exists, because run reads both as soon as it begins.
    p_->fn = fn;
    p_->arg = arg;
    // _beginthreadex (not CreateThread) sets up the C runtime for the thread.
    uintptr_t h = _beginthreadex(nullptr, 0, &Impl::run, p_.get(), 0, nullptr);
    if (!h) return false;
    p_->h = reinterpret_cast<HANDLE>(h);
    return true;
}
void Thread::join() {
    if (!p_->h) return;
    WaitForSingleObject(p_->h, INFINITE);
    CloseHandle(p_->h);
    p_->h = nullptr;
}

}  // namespace chd_detail
