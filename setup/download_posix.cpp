// URL download through libcurl (the Linux-hosted setup). The transfer
// callback reports the amounts and ends a download that has received nothing
// for the stall limit; libcurl itself ends a connection attempt that takes
// longer than the connect limit.
#include <curl/curl.h>

#include <cstdio>

#include "fs.h"
#include "setup.h"
#include "toolchain.h"

namespace {

size_t write_cb(char* data, size_t size, size_t n, void* f) { return fwrite(data, size, n, static_cast<FILE*>(f)); }

struct transfer {
    CURL* curl;
    const download_limits* limits;
    const download_progress_fn* on_progress;
    bool connected = false;
    double last_change = 0;    // when the amount last changed (or the connection was made)
    curl_off_t last_got = -1;
    bool stalled = false;
};

// Called often while data flow and about once a second while they do not.
// Until the connection stands, only libcurl's connect limit applies.
int xferinfo_cb(void* p, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* t = static_cast<transfer*>(p);
    const double now = now_s();
    if (!t->connected) {
        curl_off_t connect_us = 0;
        if (curl_easy_getinfo(t->curl, CURLINFO_CONNECT_TIME_T, &connect_us) != CURLE_OK || connect_us <= 0)
            return 0;
        t->connected = true;
        t->last_change = now;
    }
    if (dlnow != t->last_got) {
        t->last_got = dlnow;
        t->last_change = now;
        if (*t->on_progress) (*t->on_progress)(uint64_t(dlnow), dltotal > 0 ? uint64_t(dltotal) : 0);
    }
    if (now - t->last_change >= t->limits->stall_s) {
        t->stalled = true;
        return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
    }
    return 0;
}

}  // namespace

unsigned long download_to_file(const std::string& url, const std::string& path, const download_limits& limits,
                               const download_progress_fn& on_progress) {
    unique_file out(ufopen(path, "wb"));
    if (!out) return 0x80070005ul;  // like E_ACCESSDENIED: the target cannot be written
    CURL* curl = curl_easy_init();
    if (!curl) return 0x8007000Eul;  // like E_OUTOFMEMORY
    transfer t{curl, &limits, &on_progress};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out.get());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connect_s * 1000));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, xferinfo_cb);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    const bool closed = fclose(out.release()) == 0;
    if (t.stalled) {
        logf_("download: nothing received for %g s, stopped (error 0x%08lX, timed out)", limits.stall_s,
              DOWNLOAD_TIMED_OUT);
        return DOWNLOAD_TIMED_OUT;
    }
    // Without a response the only time limit that applies is the connect limit.
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        logf_("download: no connection within %g s, stopped (error 0x%08lX, timed out)", limits.connect_s,
              DOWNLOAD_TIMED_OUT);
        return DOWNLOAD_TIMED_OUT;
    }
    if (rc == CURLE_HTTP_RETURNED_ERROR && status) return (unsigned long)status;
    if (rc != CURLE_OK) return (unsigned long)rc;
    return closed ? 0 : 0x8007001Dul;  // like ERROR_WRITE_FAULT
}
