// URL download through libcurl (the Linux-hosted setup).
#include <curl/curl.h>

#include <cstdio>

#include "fs.h"
#include "toolchain.h"

namespace {
size_t write_cb(char* data, size_t size, size_t n, void* f) { return fwrite(data, size, n, static_cast<FILE*>(f)); }
}  // namespace

unsigned long download_to_file(const std::string& url, const std::string& path) {
    unique_file out(ufopen(path, "wb"));
    if (!out) return 0x80070005ul;  // like E_ACCESSDENIED: the target cannot be written
    CURL* curl = curl_easy_init();
    if (!curl) return 0x8007000Eul;  // like E_OUTOFMEMORY
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out.get());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    bool closed = fclose(out.release()) == 0;
    if (rc == CURLE_HTTP_RETURNED_ERROR && status) return (unsigned long)status;
    if (rc != CURLE_OK) return (unsigned long)rc;
    return closed ? 0 : 0x8007001Dul;  // like ERROR_WRITE_FAULT
}
