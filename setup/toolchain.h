// The pinned compiler: its identifier, archive digest and download address
// (build settings, see the top-level CMakeLists), and the download primitive.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

inline constexpr const char* TOOLCHAIN_ID = "llvm-mingw-20261202-ucrt-x86_64-trim1";
const char* toolchain_pinned_sha256();
std::string toolchain_default_url();

// How long a download may go without receiving a byte, and how long it may
// take to connect, in seconds. GRIMHOLLOW_TEST_DOWNLOAD_LIMITS ("STALL" or
// "STALL,CONNECT", seconds) may shorten either; it never lengthens them.
struct download_limits {
    double stall_s = 60;
    double connect_s = 30;
};
inline constexpr const char* DOWNLOAD_LIMITS_ENV = "GRIMHOLLOW_TEST_DOWNLOAD_LIMITS";
download_limits download_limits_from(const char* setting);
download_limits download_limits_from_env();

// The result code of a download that ran out of one of its limits on Linux:
// HRESULT_FROM_WIN32(ERROR_TIMEOUT), so it reads as a time-out wherever it is
// looked up. (On Windows the code is the E_ABORT that ends the binding.)
inline constexpr unsigned long DOWNLOAD_TIMED_OUT = 0x800705B4ul;

// Called as the download goes: the bytes received so far and the length the
// server gave (0 when it gave none).
using download_progress_fn = std::function<void(uint64_t got, uint64_t total)>;

// Downloads url to path (overwriting it), ending it when a limit runs out.
// 0 on success, else a nonzero result code shown to the user in hexadecimal
// (HRESULT on Windows, CURLcode, the HTTP status or DOWNLOAD_TIMED_OUT
// elsewhere). A time-out is also named in the log.
unsigned long download_to_file(const std::string& url, const std::string& path, const download_limits& limits,
                               const download_progress_fn& on_progress);

// The progress lines of the compiler download: one when another whole per
// cent is done or 250 ms have passed, and never the same line twice. The
// fraction runs from DOWNLOAD_FRACTION towards CHECK_FRACTION, the value of
// the digest check that follows.
inline constexpr double DOWNLOAD_FRACTION = 0.26;
inline constexpr double CHECK_FRACTION = 0.27;
// The size of the pinned archive, for the bar when the server gives no length.
inline constexpr uint64_t DOWNLOAD_EXPECTED_BYTES = 86000000;

class download_meter {
public:
    using clock_fn = std::function<double()>;                               // seconds, monotonic
    using line_fn = std::function<void(double fraction, const std::string& text)>;  // one progress line
    download_meter(clock_fn now, line_fn line) : now_(std::move(now)), line_(std::move(line)) {}
    void update(uint64_t got, uint64_t total);
    // A line for the last amount, however soon after the previous one.
    void finish();

private:
    void emit(bool forced);
    clock_fn now_;
    line_fn line_;
    uint64_t got_ = 0, total_ = 0;
    bool seen_ = false;
    double last_time_ = 0;
    int last_percent_ = -1;
    std::string last_text_;
    double last_fraction_ = -1;
};
