// The download's transfer through libcurl (the Linux-hosted setup). The
// transfer callback, called at least once a second, tells the watcher about
// the connection and the amounts and ends the transfer when it says so;
// libcurl itself bounds the connect time and the redirects, and those
// endings go to the watcher too, so that both backends report them alike.
#include <curl/curl.h>

#include <cstdio>
#include <string>

#include "download.h"
#include "fs.h"
#include "setup.h"

namespace {

size_t write_cb(char* data, size_t size, size_t n, void* f) { return fwrite(data, size, n, static_cast<FILE*>(f)); }

struct transfer {
    CURL* curl;
    download_watch* watch;
    bool connected = false;
};

bool success_status(CURL* curl) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status < 300;
}

// Returning 1 ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int xferinfo_cb(void* p, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* t = static_cast<transfer*>(p);
    if (!t->connected) {
        curl_off_t connect_us = 0;
        if (curl_easy_getinfo(t->curl, CURLINFO_CONNECT_TIME_T, &connect_us) != CURLE_OK || connect_us <= 0)
            return t->watch->tick() ? 1 : 0;
        t->connected = true;
        if (t->watch->connected()) return 1;
    }
    // Only the body of the answer itself counts, not that of a redirect or an error page.
    if (!success_status(t->curl)) return t->watch->tick() ? 1 : 0;
    return t->watch->update(uint64_t(dlnow), dltotal > 0 ? uint64_t(dltotal) : 0) ? 1 : 0;
}

// The code of a libcurl result that the watcher did not cause: the one the
// system's download of Windows gives for the same cause (download.h), so
// that the player reads the same text on both systems. `answered`: a
// success status came, so a broken connection broke the body.
unsigned long player_code(CURLcode rc, bool answered) {
    switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
        return DOWNLOAD_REFUSED_SCHEME;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return DOWNLOAD_HOST_NOT_FOUND;
    case CURLE_COULDNT_CONNECT:
        return DOWNLOAD_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
        return DOWNLOAD_TIMED_OUT;
    case CURLE_PARTIAL_FILE:
        return DOWNLOAD_ENDED_EARLY;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
        return answered ? DOWNLOAD_ENDED_EARLY : DOWNLOAD_CANNOT_CONNECT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
        return DOWNLOAD_SECURITY;
    case CURLE_WRITE_ERROR:
        return DOWNLOAD_WRITE_FAULT;  // the file could not be written
    case CURLE_OUT_OF_MEMORY:
        return DOWNLOAD_OUT_OF_MEMORY;
    default:
        return DOWNLOAD_FAILED;
    }
}

}  // namespace

unsigned long download_transfer(const std::string& url, const std::string& path, download_watch& watch) {
    unique_file out(ufopen(path, "wb"));
    if (!out) return DOWNLOAD_CANNOT_OPEN;
    CURL* curl = curl_easy_init();
    if (!curl) return DOWNLOAD_OUT_OF_MEMORY;
    const download_limits& limits = watch.limits();
    transfer t{curl, &watch};
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Only http and https, for the address and for every redirect: never
    // FTP, a local file or any other scheme libcurl knows.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out.get());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, long(limits.max_redirects));
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connect_s * 1000));
    // A larger announced length ends the transfer before the first byte.
    if (watch.size()) curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(watch.size()));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, xferinfo_cb);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const bool success = success_status(curl);
    curl_off_t length = -1, got = 0;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &got);
    std::string refused;
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
        // The refused redirect's target: where libcurl stood when it refused
        // to go on, or the redirect it had to follow from there.
        const char* where = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &where) == CURLE_OK && where &&
            !download_scheme_allowed(where))
            refused = where;
        else if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &where) == CURLE_OK && where)
            refused = where;
    }
    curl_easy_cleanup(curl);
    const bool closed = fclose(out.release()) == 0;
    // Without a response the only time limit that applies is the connect limit.
    if (rc == CURLE_OPERATION_TIMEDOUT && !t.connected) watch.stop(download_stop::connect);
    if (rc == CURLE_TOO_MANY_REDIRECTS) watch.stop(download_stop::redirects);
    // (libcurl refuses a larger announced length before the body.)
    if (rc == CURLE_FILESIZE_EXCEEDED) watch.stop(download_stop::wrong_length);
    // The final amounts, which may have come after the last callback.
    if (success && watch.why() == download_stop::none)
        watch.update(uint64_t(got), length > 0 ? uint64_t(length) : 0);
    if (rc == CURLE_HTTP_RETURNED_ERROR && status) return (unsigned long)status;
    if (rc == CURLE_OK) return closed ? 0 : DOWNLOAD_WRITE_FAULT;
    if (watch.why() != download_stop::none) return (unsigned long)rc;  // the watcher names it
    const unsigned long code = player_code(rc, success);
    logf_("download: libcurl: %s (CURLcode %d, error 0x%08lX)", error_text[0] ? error_text : curl_easy_strerror(rc),
          int(rc), code);
    if (code == DOWNLOAD_REFUSED_SCHEME && !refused.empty()) download_refused_redirect(refused);
    return code;
}
