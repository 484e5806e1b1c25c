// The download's transfer through the system's URL monikers, with a binding
// of our own: an asynchronous bind to a stream whose body this file reads and
// writes itself, on a message loop of its own.
//
// So the system's own file download, which copies its cache file into the
// target after the transfer, plays no part: the bytes that arrive are the
// bytes counted, a body that ends before its length is known as such, the
// watcher (download.h) is asked between messages at least every 250 ms (the
// loop's wait has that limit, so a stalled server needs no timer), and no
// cache file is written (BINDF_NOWRITECACHE); what the system may still have
// cached of the address is removed before and after.
//
// Redirects are not followed by the system: each one is cancelled where the
// binding reports it (IBindCallbackRedirect, or a 3xx answer), its target is
// resolved against the address it came from, refused unless it is http or
// https, counted by the watcher, and then fetched by a new binding. No
// connection is ever made to a target of another scheme.
#include <windows.h>
#include <urlmon.h>
#include <wininet.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>
#include <vector>

#include "download.h"
#include "fs.h"
#include "setup.h"
#include "text.h"

namespace {

constexpr DWORD kTickMs = 250;
// How long an aborted binding may take to report its end.
constexpr ULONGLONG kAbortGraceMs = 10000;

bool ok_status(DWORD status) { return status >= 200 && status < 300; }
bool redirect_status(DWORD status) { return status >= 300 && status < 400; }

// What the bindings of one download share: the target, the watcher, and the
// amounts.
struct transfer_state {
    download_watch* watch;
    FILE* out;
    uint64_t got = 0;
    uint64_t announced = 0;  // the final answer's Content-Length (0: none)
    bool write_failed = false;
};

// A header's value from the raw CRLF-separated headers of an answer.
std::wstring header_value(const wchar_t* headers, const wchar_t* name) {
    if (!headers) return {};
    const std::wstring all = headers, key = std::wstring(name) + L":";
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find(L"\r\n", pos);
        if (end == std::wstring::npos) end = all.size();
        const std::wstring line = all.substr(pos, end - pos);
        if (line.size() >= key.size() && CompareStringOrdinal(line.c_str(), int(key.size()), key.c_str(),
                                                              int(key.size()), TRUE) == CSTR_EQUAL) {
            size_t v = key.size();
            while (v < line.size() && (line[v] == L' ' || line[v] == L'\t')) v++;
            size_t e = line.size();
            while (e > v && (line[e - 1] == L' ' || line[e - 1] == L'\t')) e--;
            return line.substr(v, e - v);
        }
        pos = end + 2;
    }
    return {};
}

// One binding: one request and its answer.
class bind_callback final : public IBindStatusCallback, public IHttpNegotiate, public IBindCallbackRedirect {
public:
    explicit bind_callback(transfer_state& st) : st_(&st) {}

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IBindStatusCallback)) {
            *out = static_cast<IBindStatusCallback*>(this);
        } else if (IsEqualIID(riid, __uuidof(IHttpNegotiate))) {
            *out = static_cast<IHttpNegotiate*>(this);
        } else if (IsEqualIID(riid, __uuidof(IBindCallbackRedirect))) {
            *out = static_cast<IBindCallbackRedirect*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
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
    HRESULT STDMETHODCALLTYPE OnProgress(ULONG, ULONG, ULONG status, LPCWSTR text) override {
        if (!st_) return E_ABORT;
        switch (status) {
        case BINDSTATUS_FINDINGRESOURCE:
        case BINDSTATUS_CONNECTING:
            reached_ = std::max(reached_, status == BINDSTATUS_CONNECTING ? stage::connecting : stage::resolving);
            if (st_->watch->tick()) want_abort();
            break;
        case BINDSTATUS_SENDINGREQUEST:
        case BINDSTATUS_MIMETYPEAVAILABLE:
            // From here on the stall and rate limits apply.
            reached_ = std::max(reached_, stage::sent);
            if (st_->watch->connected()) want_abort();
            break;
        case BINDSTATUS_REDIRECTING:
            // (only when the system follows a redirect after all: this one
            // is cancelled and taken over like the others)
            if (text && *text && target_.empty()) target_ = text;
            want_abort();
            break;
        default:
            if (st_->watch->tick()) want_abort();
            break;
        }
        return abort_ ? E_ABORT : S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnStopBinding(HRESULT hr, LPCWSTR) override {
        result_ = hr;
        stopped_ = true;
        set_binding(nullptr);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBindInfo(DWORD* flags, BINDINFO* info) override {
        if (flags)
            *flags = BINDF_ASYNCHRONOUS | BINDF_ASYNCSTORAGE | BINDF_PULLDATA | BINDF_GETNEWESTVERSION |
                     BINDF_NOWRITECACHE | BINDF_PRAGMA_NO_CACHE;
        if (info) {
            const ULONG size = info->cbSize;
            ZeroMemory(info, size);
            info->cbSize = size;
            info->dwBindVerb = BINDVERB_GET;
            // Redirects come to Redirect() below instead of being followed.
            info->dwOptions = BINDINFO_OPTIONS_DISABLEAUTOREDIRECTS;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDataAvailable(DWORD, DWORD, FORMATETC*, STGMEDIUM* medium) override {
        if (!st_ || !medium || medium->tymed != TYMED_ISTREAM || !medium->pstm) return S_OK;
        // Pull everything there is now (until E_PENDING or the end): only
        // then does the binding report more.
        static char buf[1 << 16];
        for (;;) {
            ULONG n = 0;
            const HRESULT hr = medium->pstm->Read(buf, sizeof buf, &n);
            if (n > 0 && body_wanted() && !abort_) {
                if (fwrite(buf, 1, n, st_->out) != n) {
                    st_->write_failed = true;
                    want_abort();
                }
                st_->got += n;
                if (st_->watch->update(st_->got, st_->announced)) want_abort();
            }
            if (hr != S_OK || n == 0) break;
        }
        if (!body_wanted()) want_abort();  // an error page or a redirect's body: not wanted
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnObjectAvailable(REFIID, IUnknown*) override { return S_OK; }

    // IHttpNegotiate
    HRESULT STDMETHODCALLTYPE BeginningTransaction(LPCWSTR, LPCWSTR, DWORD, LPWSTR* extra) override {
        if (extra) *extra = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnResponse(DWORD status, LPCWSTR headers, LPCWSTR, LPWSTR* extra) override {
        if (extra) *extra = nullptr;
        status_ = status;
        reached_ = std::max(reached_, stage::sent);
        if (!st_) return S_OK;
        if (st_->watch->connected()) want_abort();
        if (redirect_status(status)) {
            if (target_.empty()) target_ = header_value(headers, L"Location");
        } else if (ok_status(status)) {
            const std::wstring length = header_value(headers, L"Content-Length");
            st_->announced = length.empty() ? 0 : _wcstoui64(length.c_str(), nullptr, 10);
            // An announced length other than the pinned archive's ends it now.
            if (st_->watch->update(st_->got, st_->announced)) want_abort();
        }
        return S_OK;
    }

    // IBindCallbackRedirect: every redirect is cancelled here and followed
    // (or refused) by download_transfer.
    HRESULT STDMETHODCALLTYPE Redirect(LPCWSTR url, VARIANT_BOOL* cancel) override {
        if (url && target_.empty()) target_ = url;
        if (cancel) *cancel = VARIANT_TRUE;
        return S_OK;
    }

    // On the loop: the watcher's tick, and the abort it asks for.
    void tick() {
        if (st_ && !abort_ && st_->watch->tick()) want_abort();
    }
    void want_abort() { abort_ = true; }
    bool abort_wanted() const { return abort_; }
    void abort() {
        if (IBinding* b = binding_) {
            b->AddRef();
            b->Abort();
            b->Release();
        }
    }
    // After the download: nothing more is reported, whoever still holds us.
    void detach() {
        st_ = nullptr;
        set_binding(nullptr);
    }

    // How far the request came: the system's download gives one code for
    // several causes, which the last step reached tells apart.
    enum class stage { none, resolving, connecting, sent };
    stage reached() const { return reached_; }
    bool stopped() const { return stopped_; }
    HRESULT result() const { return result_; }
    DWORD status() const { return status_; }
    const std::wstring& target() const { return target_; }

private:
    ~bind_callback() { set_binding(nullptr); }

    // The body of a success answer (or of one whose status the binding never
    // told: the digest check still judges what arrives).
    bool body_wanted() const { return status_ == 0 || ok_status(status_); }

    void set_binding(IBinding* b) {
        if (b) b->AddRef();
        if (binding_) binding_->Release();
        binding_ = b;
    }

    std::atomic<LONG> refs_{1};
    transfer_state* st_;
    IBinding* binding_ = nullptr;
    bool stopped_ = false, abort_ = false;
    HRESULT result_ = S_OK;
    DWORD status_ = 0;
    stage reached_ = stage::none;
    std::wstring target_;
};

// Runs one binding of url to its end on this thread's message loop; false
// when it did not end within the grace after an abort.
bool run_binding(const std::wstring& url, bind_callback* cb) {
    IMoniker* mon = nullptr;
    HRESULT hr = CreateURLMonikerEx(nullptr, url.c_str(), &mon, URL_MK_UNIFORM);
    if (FAILED(hr)) {
        cb->OnStopBinding(hr, nullptr);
        return true;
    }
    IBindCtx* ctx = nullptr;
    hr = CreateAsyncBindCtx(0, cb, nullptr, &ctx);
    if (FAILED(hr)) {
        mon->Release();
        cb->OnStopBinding(hr, nullptr);
        return true;
    }
    IStream* stream = nullptr;
    hr = mon->BindToStorage(ctx, nullptr, IID_IStream, reinterpret_cast<void**>(&stream));
    if (stream) stream->Release();
    if (FAILED(hr) && !cb->stopped()) cb->OnStopBinding(hr, nullptr);
    bool aborted = false;
    ULONGLONG abort_deadline = 0;
    while (!cb->stopped()) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, kTickMs, QS_ALLINPUT);
        MSG m;
        for (int n = 0; n < 256 && !cb->stopped() && PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE); n++) {
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
        if (cb->stopped()) break;
        cb->tick();
        if (cb->abort_wanted() && !aborted) {
            aborted = true;
            abort_deadline = GetTickCount64() + kAbortGraceMs;
            cb->abort();
        } else if (aborted && GetTickCount64() > abort_deadline) {
            break;
        }
    }
    ctx->Release();
    mon->Release();
    return cb->stopped();
}

// The code of a failed binding that the watcher did not cause: the codes of
// download.h, so that the same cause reads the same on every system.
unsigned long player_code(HRESULT hr, bool answered, bind_callback::stage reached) {
    using stage = bind_callback::stage;
    switch (hr) {
    case INET_E_RESOURCE_NOT_FOUND:
    case HRESULT_FROM_WIN32(ERROR_INTERNET_NAME_NOT_RESOLVED):
        return DOWNLOAD_HOST_NOT_FOUND;
    case INET_E_CANNOT_CONNECT:
    case INET_E_NO_SESSION:
    case HRESULT_FROM_WIN32(ERROR_INTERNET_CANNOT_CONNECT):
    case HRESULT_FROM_WIN32(ERROR_INTERNET_CONNECTION_ABORTED):
    case HRESULT_FROM_WIN32(ERROR_INTERNET_CONNECTION_RESET):
        return answered ? DOWNLOAD_ENDED_EARLY : DOWNLOAD_CANNOT_CONNECT;
    case INET_E_CONNECTION_TIMEOUT:
    case HRESULT_FROM_WIN32(ERROR_INTERNET_TIMEOUT):
        return DOWNLOAD_TIMED_OUT;
    case INET_E_SECURITY_PROBLEM:
    case INET_E_INVALID_CERTIFICATE:
    case HRESULT_FROM_WIN32(ERROR_INTERNET_SEC_CERT_DATE_INVALID):
    case HRESULT_FROM_WIN32(ERROR_INTERNET_SEC_CERT_CN_INVALID):
    case HRESULT_FROM_WIN32(ERROR_INTERNET_INVALID_CA):
    case HRESULT_FROM_WIN32(ERROR_INTERNET_SEC_CERT_ERRORS):
    case HRESULT_FROM_WIN32(ERROR_INTERNET_SEC_CERT_REVOKED):
    case HRESULT_FROM_WIN32(ERROR_INTERNET_SECURITY_CHANNEL_ERROR):
        return DOWNLOAD_SECURITY;
    case INET_E_UNKNOWN_PROTOCOL:
        return DOWNLOAD_REFUSED_SCHEME;
    case E_OUTOFMEMORY:
        return DOWNLOAD_OUT_OF_MEMORY;
    default:
        // A general failure: a broken body once the answer came, else where
        // the request stopped (the name, or the connection).
        if (answered) return DOWNLOAD_ENDED_EARLY;
        if (reached == stage::connecting) return DOWNLOAD_CANNOT_CONNECT;
        if (reached == stage::resolving) return DOWNLOAD_HOST_NOT_FOUND;
        return DOWNLOAD_FAILED;
    }
}

// Deletes one file of the URL cache, with a few retries while the system
// still holds it open.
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

// Copies of an address that the system keeps in its cache folder without a
// cache entry: the files of this address's name written since the download
// began. Only files inside the cache folder are ever touched.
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

// A redirect's target as an absolute address (a Location may be relative).
std::wstring resolve(const std::wstring& base, const std::wstring& target) {
    std::vector<wchar_t> buf(4096);
    DWORD n = 0;
    if (CoInternetCombineUrl(base.c_str(), target.c_str(), 0, buf.data(), DWORD(buf.size()), &n, 0) == S_OK)
        return std::wstring(buf.data());
    return target;
}

// COM on this thread for the download (a single-threaded apartment, whose
// calls come through the message loop), undone after.
struct com_apartment {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ~com_apartment() {
        if (SUCCEEDED(hr)) CoUninitialize();
    }
};

}  // namespace

unsigned long download_transfer(const std::string& url, const std::string& path, download_watch& watch) {
    unique_file out(ufopen(path, "wb"));
    if (!out) return DOWNLOAD_CANNOT_OPEN;
    com_apartment com;
    transfer_state st{&watch, out.get()};
    FILETIME since;
    GetSystemTimeAsFileTime(&since);
    // (a little earlier: file times may be rounded)
    ULARGE_INTEGER t{{since.dwLowDateTime, since.dwHighDateTime}};
    t.QuadPart -= 20000000;  // 2 s in 100 ns units
    since = {t.LowPart, t.HighPart};

    std::vector<std::wstring> fetched;
    std::wstring current = u2w(url);
    unsigned long rc = 0;
    for (;;) {
        DeleteUrlCacheEntryW(current.c_str());
        // Each address once: a redirect loop asks for the same one again and
        // again, and its cache copies are looked for once after the end.
        if (std::find(fetched.begin(), fetched.end(), current) == fetched.end()) fetched.push_back(current);
        auto* cb = new bind_callback(st);
        const bool ended = run_binding(current, cb);
        cb->detach();
        const HRESULT hr = cb->result();
        const DWORD status = cb->status();
        const std::wstring target = cb->target();
        const bind_callback::stage reached = cb->reached();
        cb->Release();
        if (!ended) logf_("download: the ended transfer did not report its end");
        if (watch.why() != download_stop::none) {
            rc = (unsigned long)E_ABORT;  // the watcher names it
            break;
        }
        if (st.write_failed) {
            rc = DOWNLOAD_WRITE_FAULT;
            break;
        }
        if (!target.empty()) {
            const std::wstring next = resolve(current, target);
            if (!download_scheme_allowed(w2u(next))) {
                rc = download_refused_redirect(w2u(next.substr(0, 512)));  // (the log's copy not endless)
                break;
            }
            if (watch.redirected()) {
                rc = (unsigned long)E_ABORT;
                break;
            }
            current = next;
            continue;
        }
        if (status && !ok_status(status)) {
            rc = status;  // the server's error status, as on every system
            break;
        }
        const bool answered = ok_status(status);
        if (SUCCEEDED(hr)) {
            if (st.announced && st.got < st.announced) rc = DOWNLOAD_ENDED_EARLY;
            break;
        }
        rc = player_code(hr, answered && st.got < watch.expected(), reached);
        logf_("download: the system's download ended with 0x%08lX (error 0x%08lX)", (unsigned long)hr, rc);
        break;
    }
    if (fclose(out.release()) != 0 && rc == 0) rc = DOWNLOAD_WRITE_FAULT;
    for (const std::wstring& u : fetched) {
        DeleteUrlCacheEntryW(u.c_str());
        remove_unlisted_copies(u, since);
    }
    return rc;
}
