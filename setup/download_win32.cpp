// URL download through the system (URLDownloadToFileW). The address is taken
// out of the URL cache before and after, so an old cached copy is never used.
//
// A bind-status callback of ours reports the amounts (OnProgress) and ends a
// download that has gone too long without a byte, or without a connection,
// by returning E_ABORT. OnProgress is called only when something happens, so
// a stalled server would never give it the chance: a timer of the system's
// timer queue therefore sends a tick every 250 ms to a hidden window of this
// thread. URLDownloadToFileW waits in a message loop of its own that looks
// only at its own window's messages (so a thread timer's WM_TIMER never
// comes), but every peek delivers the messages sent to the thread's windows:
// the tick runs here, between the download's own callbacks, and aborts the
// binding (IBinding::Abort) when a limit has run out. The loop sleeps until a
// message is posted (Wine's wakes by itself only every 5 s), so each tick
// also posts a message to the hidden window, which the tick then takes out
// of the queue again. Nothing but the tick crosses threads.
#include <windows.h>
#include <urlmon.h>
#include <wininet.h>

#include <atomic>

#include "setup.h"
#include "text.h"
#include "toolchain.h"

namespace {

constexpr UINT WM_DOWNLOAD_TICK = WM_APP + 1;
constexpr UINT WM_DOWNLOAD_WAKE = WM_APP + 2;
constexpr DWORD kTickMs = 250;

enum class time_out { none, connect, stall };

class bind_callback final : public IBindStatusCallback {
public:
    bind_callback(const download_limits& limits, const download_progress_fn& on_progress)
        : limits_(limits), on_progress_(&on_progress), start_(now_s()), last_change_(start_) {}

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IBindStatusCallback)) {
            *out = static_cast<IBindStatusCallback*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs_); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG n = --refs_;
        if (n == 0) delete this;
        return ULONG(n);
    }

    // IBindStatusCallback
    HRESULT STDMETHODCALLTYPE OnStartBinding(DWORD, IBinding* binding) override {
        set_binding(binding);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPriority(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnLowResource(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnProgress(ULONG progress, ULONG progress_max, ULONG status, LPCWSTR) override {
        switch (status) {
        case BINDSTATUS_SENDINGREQUEST:
        case BINDSTATUS_MIMETYPEAVAILABLE:
            // Connected: from here on the stall limit applies.
            if (!connected_) {
                connected_ = true;
                last_change_ = now_s();
            }
            break;
        case BINDSTATUS_BEGINDOWNLOADDATA:
        case BINDSTATUS_DOWNLOADINGDATA:
        case BINDSTATUS_ENDDOWNLOADDATA:
            connected_ = true;
            if (!seen_ || progress != last_got_) {
                seen_ = true;
                last_got_ = progress;
                last_change_ = now_s();
                if (on_progress_ && *on_progress_) (*on_progress_)(progress, progress_max);
            }
            break;
        default:
            break;
        }
        return limit_ran_out() ? E_ABORT : S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnStopBinding(HRESULT, LPCWSTR) override {
        set_binding(nullptr);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBindInfo(DWORD* flags, BINDINFO*) override {
        if (flags) *flags = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDataAvailable(DWORD, DWORD, FORMATETC*, STGMEDIUM*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnObjectAvailable(REFIID, IUnknown*) override { return S_OK; }

    // The timer's tick, on the downloading thread.
    void tick() {
        if (binding_ && limit_ran_out()) {
            IBinding* b = binding_;
            b->AddRef();
            b->Abort();
            b->Release();
        }
    }

    // Which limit ended the download.
    time_out timed_out() const { return timed_out_; }
    // After the download: nothing more is reported, whoever still holds us.
    void detach() {
        on_progress_ = nullptr;
        set_binding(nullptr);
    }

private:
    ~bind_callback() { set_binding(nullptr); }

    void set_binding(IBinding* b) {
        if (b) b->AddRef();
        if (binding_) binding_->Release();
        binding_ = b;
    }

    bool limit_ran_out() {
        if (timed_out_ != time_out::none) return true;
        const double now = now_s();
        if (!connected_ && now - start_ >= limits_.connect_s) timed_out_ = time_out::connect;
        else if (connected_ && now - last_change_ >= limits_.stall_s) timed_out_ = time_out::stall;
        return timed_out_ != time_out::none;
    }

    std::atomic<LONG> refs_{1};
    const download_limits limits_;
    const download_progress_fn* on_progress_;
    IBinding* binding_ = nullptr;
    const double start_;
    double last_change_;
    ULONG last_got_ = 0;
    bool seen_ = false, connected_ = false;
    time_out timed_out_ = time_out::none;
};

// The hidden window that receives the ticks, and the timer that sends them.
class ticker {
public:
    explicit ticker(bind_callback* cb) : cb_(cb) {
        static const wchar_t* cls = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = window_proc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = L"GrimhollowDownloadTick";
            RegisterClassW(&wc);
            return wc.lpszClassName;
        }();
        hwnd_ = CreateWindowExW(0, cls, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
        if (!hwnd_) return;
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        if (!CreateTimerQueueTimer(&timer_, nullptr, on_timer, this, kTickMs, kTickMs, WT_EXECUTEDEFAULT))
            timer_ = nullptr;
    }
    ~ticker() {
        // Waits for a running timer callback; a tick still queued then goes to
        // a window that no longer exists and is dropped.
        if (timer_) DeleteTimerQueueTimer(nullptr, timer_, INVALID_HANDLE_VALUE);
        if (hwnd_) {
            drain_wakes();
            DestroyWindow(hwnd_);
        }
    }
    ticker(const ticker&) = delete;
    ticker& operator=(const ticker&) = delete;
    bool ok() const { return timer_ != nullptr; }

private:
    // On the timer queue's thread: at most one tick waits at a time.
    static void CALLBACK on_timer(void* self, BOOLEAN) {
        auto* t = static_cast<ticker*>(self);
        if (!t->pending_.exchange(true)) {
            SendNotifyMessageW(t->hwnd_, WM_DOWNLOAD_TICK, 0, 0);
            PostMessageW(t->hwnd_, WM_DOWNLOAD_WAKE, 0, 0);
        }
    }
    void drain_wakes() {
        MSG m;
        while (PeekMessageW(&m, hwnd_, WM_DOWNLOAD_WAKE, WM_DOWNLOAD_WAKE, PM_REMOVE)) {
        }
    }
    // On the downloading thread.
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_DOWNLOAD_TICK) {
            if (auto* t = reinterpret_cast<ticker*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
                t->drain_wakes();
                t->pending_ = false;
                t->cb_->tick();
            }
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }

    bind_callback* cb_;
    HWND hwnd_ = nullptr;
    HANDLE timer_ = nullptr;
    std::atomic<bool> pending_{false};
};

}  // namespace

unsigned long download_to_file(const std::string& url, const std::string& path, const download_limits& limits,
                               const download_progress_fn& on_progress) {
    std::wstring wurl = u2w(url), wpath = u2w(path);
    auto* cb = new bind_callback(limits, on_progress);
    HRESULT hr;
    {
        ticker tick(cb);
        if (!tick.ok()) logf_("download: no timer for the time limits (error %lu)", GetLastError());
        DeleteUrlCacheEntryW(wurl.c_str());
        hr = URLDownloadToFileW(nullptr, wurl.c_str(), wpath.c_str(), 0, cb);
        DeleteUrlCacheEntryW(wurl.c_str());
    }
    const time_out why = cb->timed_out();
    cb->detach();
    cb->Release();
    if (why != time_out::none && hr != S_OK) {
        const std::string what = why == time_out::connect ? xprintf("no connection within %g s", limits.connect_s)
                                                          : xprintf("nothing received for %g s", limits.stall_s);
        logf_("download: %s, stopped (error 0x%08lX, E_ABORT)", what.c_str(), (unsigned long)E_ABORT);
        // The abort is the result, whatever code the system gave the ended binding.
        if (hr != E_ABORT) logf_("download: the system's download returned 0x%08lX", (unsigned long)hr);
        return (unsigned long)E_ABORT;
    }
    return hr == S_OK ? 0 : (unsigned long)hr;
}
