// The compiler download: its limits, the watcher that applies them to a
// transfer of either backend (on a clock of the caller's choice), the
// progress meter, and the transfer itself (download_posix.cpp with libcurl,
// download_win32.cpp with the system's URL download).
#pragma once
#include <cstdint>
#include <functional>
#include <string>

// How long a download may take to connect, how long it may go without a
// byte, and the lowest rate it must keep over each window of rate_window_s
// seconds once connected. GRIMHOLLOW_TEST_DOWNLOAD_LIMITS ("STALL",
// "STALL,CONNECT" or "STALL,CONNECT,WINDOW", seconds) may shorten each of
// the three times; it never lengthens them.
struct download_limits {
    double stall_s = 60;
    double connect_s = 30;
    double rate_window_s = 60;
    uint64_t min_rate = 10000;  // bytes a second, averaged over the window
    int max_redirects = 10;
};
inline constexpr const char* DOWNLOAD_LIMITS_ENV = "GRIMHOLLOW_TEST_DOWNLOAD_LIMITS";
download_limits download_limits_from(const char* setting);
download_limits download_limits_from_env();

// Result codes of a download that the watcher ended, the same on every
// system (HRESULT forms, so that each reads as what it is wherever it is
// looked up): a time-out (HRESULT_FROM_WIN32(ERROR_TIMEOUT)), a body longer
// than the pinned archive (ERROR_FILE_TOO_LARGE), an announced length that
// is not the pinned archive's (ERROR_INVALID_DATA), too many redirects
// (INET_E_REDIRECT_FAILED).
inline constexpr unsigned long DOWNLOAD_TIMED_OUT = 0x800705B4ul;
inline constexpr unsigned long DOWNLOAD_TOO_LARGE = 0x800700DFul;
inline constexpr unsigned long DOWNLOAD_WRONG_LENGTH = 0x8007000Dul;
inline constexpr unsigned long DOWNLOAD_REDIRECTS = 0x800C0014ul;

// The codes that both backends give for the other failures a player meets,
// each the one the system's own download gives for that cause, so that the
// same failure reads the same on every system: a body that ended before its
// length (HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)), an address or a redirect
// whose scheme is not http or https (INET_E_UNKNOWN_PROTOCOL), a host name
// that does not resolve (INET_E_RESOURCE_NOT_FOUND), a server that refuses
// or drops the connection (INET_E_CANNOT_CONNECT), a failed TLS handshake or
// certificate (INET_E_SECURITY_PROBLEM), and anything else the transfer
// library reports (INET_E_DOWNLOAD_FAILURE; its own code goes to the log).
// A server's error status (404 ...) is given as the status itself.
inline constexpr unsigned long DOWNLOAD_ENDED_EARLY = 0x80070026ul;
inline constexpr unsigned long DOWNLOAD_REFUSED_SCHEME = 0x800C000Dul;
inline constexpr unsigned long DOWNLOAD_HOST_NOT_FOUND = 0x800C0005ul;
inline constexpr unsigned long DOWNLOAD_CANNOT_CONNECT = 0x800C0004ul;
inline constexpr unsigned long DOWNLOAD_SECURITY = 0x800C000Eul;
inline constexpr unsigned long DOWNLOAD_FAILED = 0x800C0008ul;
// And for the target file: it cannot be opened for writing (E_ACCESSDENIED),
// or not all of it was written (HRESULT_FROM_WIN32(ERROR_WRITE_FAULT)); and a
// transfer that ran out of memory (E_OUTOFMEMORY).
inline constexpr unsigned long DOWNLOAD_CANNOT_OPEN = 0x80070005ul;
inline constexpr unsigned long DOWNLOAD_WRITE_FAULT = 0x8007001Dul;
inline constexpr unsigned long DOWNLOAD_OUT_OF_MEMORY = 0x8007000Eul;

// Whether an address (a first request or a redirect's target) may be
// fetched: only http and https, in any case.
bool download_scheme_allowed(const std::string& url);

// Names a redirect whose target download_scheme_allowed refused in the log,
// for both backends alike; gives DOWNLOAD_REFUSED_SCHEME.
unsigned long download_refused_redirect(const std::string& target);

// Called as the download goes: the bytes received so far and the length the
// server gave (0 when it gave none).
using download_progress_fn = std::function<void(uint64_t got, uint64_t total)>;
using download_clock_fn = std::function<double()>;  // seconds, monotonic

// Why the watcher ended a download.
enum class download_stop { none, connect, stall, slow, too_large, wrong_length, redirects };

// Applies the limits to one transfer. The backend tells it when the
// connection stands, every amount, every redirect, and calls tick() at least
// every second meanwhile; each of these answers whether the transfer must
// end now (the first reason found stays).
class download_watch {
public:
    // size: the exact length of the archive expected (0: not known, no bound).
    download_watch(const download_limits& limits, uint64_t size, download_clock_fn now,
                   download_progress_fn on_progress);
    bool connected();
    bool update(uint64_t got, uint64_t total);
    bool redirected();
    bool tick();
    // For a limit that the backend's own transfer enforced (libcurl's
    // connect time-out and redirect count).
    void stop(download_stop why) {
        if (why_ == download_stop::none) why_ = why;
    }
    download_stop why() const { return why_; }
    const download_limits& limits() const { return limits_; }
    uint64_t size() const { return size_; }
    // The body's bytes told so far.
    uint64_t got() const { return got_; }
    // The length the body must reach to be whole: the one the server
    // announced, else the pinned size (0: no bound known).
    uint64_t expected() const { return total_ ? total_ : size_; }

private:
    bool check(double now);
    download_limits limits_;
    uint64_t size_;
    download_clock_fn now_;
    download_progress_fn on_progress_;
    double start_, last_change_ = 0;
    bool connected_ = false, seen_ = false;
    uint64_t got_ = 0, total_ = 0;
    int redirects_ = 0;
    // The rate window: the amount at its start, moved on one window at a time.
    double window_start_ = 0;
    uint64_t window_got_ = 0;
    download_stop why_ = download_stop::none;
};

// The transfer itself, one per backend: fetches url into path (overwriting
// it), reporting to the watch and ending when it says so. 0 on success, else
// one of the codes above (on Windows also a code of the system's download
// that none of them stands for), or the HTTP status of a server's error.
unsigned long download_transfer(const std::string& url, const std::string& path, download_watch& watch);

// The result of a finished transfer: 0, the backend's code, or (when the
// watcher ended it, or the file came out longer than the pinned archive or
// shorter than the length it had to reach) one of the codes above, named in
// the log.
unsigned long download_result(const download_watch& watch, unsigned long transfer_rc, int64_t file_size);

// What a download ended with: its result, and for a body that ended early
// the bytes that arrived and the length it had to reach.
struct download_outcome {
    unsigned long code = 0;
    uint64_t got = 0, expected = 0;
};

// Downloads url to path with the limits and the size bound.
download_outcome download_to_file(const std::string& url, const std::string& path, const download_limits& limits,
                                  uint64_t size, const download_progress_fn& on_progress);

// The progress lines of the compiler download: one when another whole per
// cent is done or 250 ms have passed, and never the same line twice. The
// fraction runs from DOWNLOAD_FRACTION towards CHECK_FRACTION, the value of
// the digest check that follows.
inline constexpr double DOWNLOAD_FRACTION = 0.26;
inline constexpr double CHECK_FRACTION = 0.27;

class download_meter {
public:
    using line_fn = std::function<void(double fraction, const std::string& text)>;  // one progress line
    // expected: the pinned archive's size, for the bar when the server gives
    // no length.
    download_meter(download_clock_fn now, line_fn line, uint64_t expected)
        : now_(std::move(now)), line_(std::move(line)), expected_(expected) {}
    void update(uint64_t got, uint64_t total);
    // A line for the last amount, however soon after the previous one.
    void finish();

private:
    void emit(bool forced);
    double share() const;
    download_clock_fn now_;
    line_fn line_;
    uint64_t expected_;
    uint64_t got_ = 0, total_ = 0;
    bool seen_ = false;
    double last_time_ = 0;
    int last_percent_ = -1;
    std::string last_text_;
    double last_fraction_ = -1;
};
