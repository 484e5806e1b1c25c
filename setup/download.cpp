// The compiler download's rules, the same for both backends: the limits and
// their test setting, the watcher that ends a transfer that cannot connect,
// stalls, trickles, grows past the pinned archive or redirects without end,
// the log line and result code of each, and the progress meter.
#include "download.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "fs.h"
#include "setup.h"

download_limits download_limits_from(const char* setting) {
    download_limits l;
    if (!setting) return l;
    // "STALL", "STALL,CONNECT" or "STALL,CONNECT,WINDOW": each a number of
    // seconds above 0 that replaces its limit only when it is shorter.
    const char* s = setting;
    for (double* limit : {&l.stall_s, &l.connect_s, &l.rate_window_s}) {
        char* end = nullptr;
        const double v = strtod(s, &end);
        if (end == s) break;
        if (std::isfinite(v) && v > 0) *limit = std::min(*limit, v);
        if (*end != ',') break;
        s = end + 1;
    }
    return l;
}

bool download_scheme_allowed(const std::string& url) {
    const std::string_view u = url;
    return ascii_ieq(u.substr(0, 7), "http://") || ascii_ieq(u.substr(0, 8), "https://");
}

unsigned long download_refused_redirect(const std::string& target) {
    logf_("download: a redirect to %s is not http or https, refused (error 0x%08lX, refused scheme)", target.c_str(),
          DOWNLOAD_REFUSED_SCHEME);
    return DOWNLOAD_REFUSED_SCHEME;
}

download_limits download_limits_from_env() {
    const auto v = env_nonempty(DOWNLOAD_LIMITS_ENV);
    const download_limits l = download_limits_from(v ? v->c_str() : nullptr);
    if (v)
        logf_("download limits: %g s without data, %g s to connect, %llu bytes a second over %g s (set by %s)",
              l.stall_s, l.connect_s, (unsigned long long)l.min_rate, l.rate_window_s, DOWNLOAD_LIMITS_ENV);
    return l;
}

download_watch::download_watch(const download_limits& limits, uint64_t size, download_clock_fn now,
                               download_progress_fn on_progress)
    : limits_(limits), size_(size), now_(std::move(now)), on_progress_(std::move(on_progress)), start_(now_()) {}

bool download_watch::connected() {
    const double now = now_();
    if (!connected_) {
        connected_ = true;
        last_change_ = window_start_ = now;
        window_got_ = got_;
    }
    return check(now);
}

bool download_watch::update(uint64_t got, uint64_t total) {
    if (!connected_) connected();
    const double now = now_();
    if (!seen_ || got != got_) {
        if (got != got_) last_change_ = now;
        seen_ = true;
        got_ = got;
        if (on_progress_) on_progress_(got, total);
    }
    if (total) total_ = total;
    if (size_ && total && total != size_) stop(download_stop::wrong_length);
    if (size_ && got > size_) stop(download_stop::too_large);
    return check(now);
}

bool download_watch::redirected() {
    if (++redirects_ > limits_.max_redirects) stop(download_stop::redirects);
    return check(now_());
}

bool download_watch::tick() { return check(now_()); }

bool download_watch::check(double now) {
    if (why_ != download_stop::none) return true;
    if (!connected_) {
        if (now - start_ >= limits_.connect_s) stop(download_stop::connect);
    } else if (now - last_change_ >= limits_.stall_s) {
        stop(download_stop::stall);
    } else if (now - window_start_ >= limits_.rate_window_s) {
        // A window has passed: it must have brought the lowest rate's worth.
        if (double(got_ - window_got_) < double(limits_.min_rate) * (now - window_start_)) {
            stop(download_stop::slow);
        } else {
            window_start_ = now;
            window_got_ = got_;
        }
    }
    return why_ != download_stop::none;
}

namespace {

// What the log says about a download the watcher ended, and its code.
unsigned long stopped_code(const download_watch& w) {
    const download_limits& l = w.limits();
    const unsigned long long size = w.size();
    switch (w.why()) {
    case download_stop::connect:
        logf_("download: no connection within %g s, stopped (error 0x%08lX, timed out)", l.connect_s,
              DOWNLOAD_TIMED_OUT);
        return DOWNLOAD_TIMED_OUT;
    case download_stop::stall:
        logf_("download: nothing received for %g s, stopped (error 0x%08lX, timed out)", l.stall_s,
              DOWNLOAD_TIMED_OUT);
        return DOWNLOAD_TIMED_OUT;
    case download_stop::slow:
        logf_("download: less than %llu bytes a second for %g s, stopped (error 0x%08lX, timed out)",
              (unsigned long long)l.min_rate, l.rate_window_s, DOWNLOAD_TIMED_OUT);
        return DOWNLOAD_TIMED_OUT;
    case download_stop::too_large:
        logf_("download: more than the pinned archive's %llu bytes, stopped (error 0x%08lX, too large)", size,
              DOWNLOAD_TOO_LARGE);
        return DOWNLOAD_TOO_LARGE;
    case download_stop::wrong_length:
        logf_("download: the server's length is not the pinned archive's %llu bytes, stopped (error 0x%08lX, "
              "wrong length)",
              size, DOWNLOAD_WRONG_LENGTH);
        return DOWNLOAD_WRONG_LENGTH;
    case download_stop::redirects:
        logf_("download: more than %d redirects, stopped (error 0x%08lX, redirect loop)", l.max_redirects,
              DOWNLOAD_REDIRECTS);
        return DOWNLOAD_REDIRECTS;
    case download_stop::none:
        break;
    }
    return 0;
}

// What the log says about a body that ended before the length it had to reach.
unsigned long ended_early(uint64_t got, uint64_t expected) {
    logf_("download: the body ended after %llu of %llu bytes (error 0x%08lX, ended early)", (unsigned long long)got,
          (unsigned long long)expected, DOWNLOAD_ENDED_EARLY);
    return DOWNLOAD_ENDED_EARLY;
}

}  // namespace

unsigned long download_result(const download_watch& watch, unsigned long transfer_rc, int64_t file_size) {
    if (watch.why() != download_stop::none) {
        const unsigned long code = stopped_code(watch);
        // The watcher's reason is the result, whatever code the ended transfer gave.
        if (transfer_rc != 0 && transfer_rc != code)
            logf_("download: the transfer itself ended with 0x%08lX", transfer_rc);
        return code;
    }
    const uint64_t expected = watch.expected();
    if (transfer_rc == DOWNLOAD_ENDED_EARLY) return ended_early(watch.got(), expected);
    if (transfer_rc != 0) return transfer_rc;
    // A body that outgrew the bound after the last amount the backend told.
    if (watch.size() && file_size > int64_t(watch.size())) {
        logf_("download: %lld bytes arrived, more than the pinned archive's %llu (error 0x%08lX, too large)",
              (long long)file_size, (unsigned long long)watch.size(), DOWNLOAD_TOO_LARGE);
        return DOWNLOAD_TOO_LARGE;
    }
    // A transfer that called a short body complete, as both backends do when
    // a server that gave no length closes early: the pinned size shows it.
    if (expected && file_size >= 0 && uint64_t(file_size) < expected) return ended_early(uint64_t(file_size), expected);
    return 0;
}

download_outcome download_to_file(const std::string& url, const std::string& path, const download_limits& limits,
                                  uint64_t size, const download_progress_fn& on_progress) {
    download_watch watch(limits, size, now_s, on_progress);
    unsigned long rc = 0;
    if (!download_scheme_allowed(url)) {
        logf_("download: %s is not an http or https address (error 0x%08lX, refused scheme)", url.c_str(),
              DOWNLOAD_REFUSED_SCHEME);
        rc = DOWNLOAD_REFUSED_SCHEME;
    } else {
        rc = download_transfer(url, path, watch);
    }
    const int64_t file_size = rc == 0 ? file_size_u(path) : -1;
    download_outcome out;
    out.code = download_result(watch, rc, file_size);
    out.got = file_size >= 0 ? uint64_t(file_size) : watch.got();
    out.expected = watch.expected();
    return out;
}

namespace {

// Whole megabytes (10^6 bytes, like the other sizes the setup prints); any
// amount above nothing shows as at least 1.
unsigned whole_mb(uint64_t bytes) {
    if (bytes == 0) return 0;
    return unsigned(std::max<uint64_t>(1, (bytes + 500000) / 1000000));
}

}  // namespace

// How much of the download is done, from 0 to 1. Without a length the
// expected size stands in, and the share stops short of the end.
double download_meter::share() const {
    if (total_) return std::min(1.0, double(got_) / double(total_));
    if (!expected_) return 0;
    return std::min(0.99, double(got_) / double(expected_));
}

void download_meter::update(uint64_t got, uint64_t total) {
    got_ = got;
    total_ = total;
    if (got == 0) return;  // nothing received yet: the first line still stands
    seen_ = true;
    emit(false);
}

void download_meter::finish() { emit(true); }

void download_meter::emit(bool forced) {
    if (!seen_) return;
    const double part = share();
    const int percent = int(part * 100);
    const double t = now_();
    if (!forced && percent <= last_percent_ && t - last_time_ < 0.25) return;
    last_percent_ = std::max(last_percent_, percent);
    const double fraction = DOWNLOAD_FRACTION + (CHECK_FRACTION - DOWNLOAD_FRACTION) * part;
    const std::string text =
        total_ ? xprintf("Downloading the compiler (%u of %u MB)", whole_mb(got_), whole_mb(total_))
               : xprintf("Downloading the compiler (%u MB)", whole_mb(got_));
    // A line as printed (three decimals) that says nothing new is left out.
    if (text == last_text_ && std::lround(fraction * 1000) == std::lround(last_fraction_ * 1000)) return;
    last_time_ = t;
    last_text_ = text;
    last_fraction_ = fraction;
    line_(fraction, text);
}
