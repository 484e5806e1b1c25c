// The download's transfer through the system (URLDownloadToFileW). The
// address is taken out of the URL cache before, and it and the system's copy
// of the file (named by BINDSTATUS_CACHEFILENAMEAVAILABLE) after, so an old
// cached copy is never used and none stays behind.
//
// A bind-status callback of ours tells the watcher (download.h) about the
// connection, the redirects and the amounts, and ends the download by
// returning E_ABORT when the watcher says so. OnProgress is called only when something happens, so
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
#include <shlobj.h>

#include <atomic>
#include <utility>
#include <vector>

#include "download.h"
#include "setup.h"
#include "text.h"

namespace {

constexpr UINT WM_DOWNLOAD_TICK = WM_APP + 1;
constexpr UINT WM_DOWNLOAD_WAKE = WM_APP + 2;
constexpr DWORD kTickMs = 250;

class bind_callback final : public IBindStatusCallback {
public:
    bind_callback(download_watch& watch, std::wstring target) : watch_(&watch), target_(std::move(target)) {}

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
    HRESULT STDMETHODCALLTYPE OnProgress(ULONG progress, ULONG progress_max, ULONG status, LPCWSTR text) override {
        if (!watch_) return E_ABORT;
        bool stop = false;
        switch (status) {
        case BINDSTATUS_SENDINGREQUEST:
            // Every request after the first follows a redirect (Wine's
            // download follows them without reporting BINDSTATUS_REDIRECTING).
            stop = watch_->connected() || (++requests_ > 1 && count_redirect(requests_ - 1));
            break;
        case BINDSTATUS_MIMETYPEAVAILABLE:
            stop = watch_->connected();  // from here on the stall and rate limits apply
            break;
        case BINDSTATUS_REDIRECTING:
            stop = count_redirect(++redirecting_);
            break;
        case BINDSTATUS_CACHEFILENAMEAVAILABLE:
            // Where the system keeps its copy: removed after the download.
            if (text && *text) cache_file_ = text;
            stop = watch_->tick();
            break;
        case BINDSTATUS_BEGINDOWNLOADDATA:
        case BINDSTATUS_DOWNLOADINGDATA:
        case BINDSTATUS_ENDDOWNLOADDATA:
            stop = watch_->update(progress, progress_max);
            break;
        default:
            stop = watch_->tick();
            break;
        }
        if (stop) block_target();
        return stop ? E_ABORT : S_OK;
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
        if (binding_ && watch_ && watch_->tick()) {
            block_target();
            IBinding* b = binding_;
            b->AddRef();
            b->Abort();
            b->Release();
        }
    }

    // After the download: nothing more is reported, whoever still holds us.
    void detach() {
        watch_ = nullptr;
        set_binding(nullptr);
    }
    const std::wstring& cache_file() const { return cache_file_; }

    // After the download: the folder that stood in for the target goes.
    void unblock_target() {
        if (blocked_) RemoveDirectoryW(target_.c_str());
        blocked_ = false;
    }

private:
    // An ended download still copies what the system received into the
    // target (Wine's does, from its cache file, while its reader may still
    // be appending to that file from the server: with a server that never
    // ends, the copy never ends either). A folder in the target's place makes
    // that copy fail at once; nothing of the ended download is wanted.
    void block_target() {
        if (blocked_ || target_.empty()) return;
        DeleteFileW(target_.c_str());
        blocked_ = CreateDirectoryW(target_.c_str(), nullptr) != 0;
    }

    ~bind_callback() { set_binding(nullptr); }

    // A redirect, as either count shows it; each is told to the watcher once.
    bool count_redirect(int seen) {
        if (seen <= redirects_) return false;
        redirects_ = seen;
        return watch_->redirected();
    }

    void set_binding(IBinding* b) {
        if (b) b->AddRef();
        if (binding_) binding_->Release();
        binding_ = b;
    }

    std::atomic<LONG> refs_{1};
    download_watch* watch_;
    IBinding* binding_ = nullptr;
    std::wstring cache_file_;
    std::wstring target_;
    bool blocked_ = false;
    int requests_ = 0, redirecting_ = 0, redirects_ = 0;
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

// Deletes one file of the URL cache, with a few retries while the system
// still holds it open. (Handling this thread's messages meanwhile would let
// the ended download go on reading.)
void remove_cache_file(const std::wstring& file) {
    for (int attempt = 0; attempt < 10; attempt++) {
        SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (DeleteFileW(file.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)
            return;
        Sleep(100);
    }
    logf_("download: cannot remove the system's cached copy %s (error %lu)", w2u(file).c_str(), GetLastError());
}

// The address's last part without its extension: the system names its copy
// "<that>[<n>]" and an extension.
std::wstring cache_stem(const std::wstring& url) {
    std::wstring last = url.substr(0, url.find_first_of(L"?#"));
    last = last.substr(last.find_last_of(L'/') + 1);
    return last.substr(0, last.find_last_of(L'.'));
}

// A download ended before its end may leave its copy in the cache folder
// without a cache entry (Wine names it only when the download completes):
// the files of this address's name written since the download began.
void remove_unlisted_copies(const std::wstring& url, const FILETIME& since) {
    const std::wstring stem = cache_stem(url) + L"[";
    if (stem.size() < 2) return;
    PWSTR root = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_InternetCache, 0, nullptr, &root) != S_OK) return;
    std::vector<std::pair<std::wstring, int>> todo = {{root, 0}};
    CoTaskMemFree(root);
    while (!todo.empty()) {
        const auto [dir, depth] = todo.back();
        todo.pop_back();
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
        if (h == INVALID_HANDLE_VALUE) continue;
        do {
            const std::wstring name = fd.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring full = dir + L"\\" + name;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                if (depth < 3) todo.push_back({full, depth + 1});
            } else if (name.compare(0, stem.size(), stem) == 0 && CompareFileTime(&fd.ftLastWriteTime, &since) >= 0) {
                remove_cache_file(full);
            }
        } while (FindNextFileW(h, &fd));
        FindClose(h);
    }
}

// The system's copy of the download, listed in the URL cache or not.
void remove_cached_copy(const std::wstring& url, const std::wstring& file, const FILETIME& since) {
    DeleteUrlCacheEntryW(url.c_str());
    if (!file.empty()) remove_cache_file(file);
    remove_unlisted_copies(url, since);
}

}  // namespace

unsigned long download_transfer(const std::string& url, const std::string& path, download_watch& watch) {
    std::wstring wurl = u2w(url), wpath = u2w(path);
    auto* cb = new bind_callback(watch, wpath);
    FILETIME since;
    GetSystemTimeAsFileTime(&since);
    // (a little earlier: file times may be rounded)
    ULARGE_INTEGER t{{since.dwLowDateTime, since.dwHighDateTime}};
    t.QuadPart -= 20000000;  // 2 s in 100 ns units
    since = {t.LowPart, t.HighPart};
    HRESULT hr;
    {
        ticker tick(cb);
        if (!tick.ok()) logf_("download: no timer for the time limits (error %lu)", GetLastError());
        DeleteUrlCacheEntryW(wurl.c_str());
        hr = URLDownloadToFileW(nullptr, wurl.c_str(), wpath.c_str(), 0, cb);
    }
    cb->detach();
    cb->unblock_target();
    remove_cached_copy(wurl, cb->cache_file(), since);
    cb->Release();
    return hr == S_OK ? 0 : (unsigned long)hr;
}
