// URL download through the system (URLDownloadToFileW). The address is taken
// out of the URL cache before and after, so an old cached copy is never used.
#include <windows.h>
#include <urlmon.h>
#include <wininet.h>

#include "text.h"
#include "toolchain.h"

unsigned long download_to_file(const std::string& url, const std::string& path) {
    std::wstring wurl = u2w(url), wpath = u2w(path);
    DeleteUrlCacheEntryW(wurl.c_str());
    HRESULT hr = URLDownloadToFileW(nullptr, wurl.c_str(), wpath.c_str(), 0, nullptr);
    DeleteUrlCacheEntryW(wurl.c_str());
    return hr == S_OK ? 0 : (unsigned long)hr;
}
