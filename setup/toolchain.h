// The pinned compiler: its identifier, archive digest and download address
// (build settings, see the top-level CMakeLists), and the download primitive.
#pragma once
#include <string>

inline constexpr const char* TOOLCHAIN_ID = "llvm-mingw-20261202-ucrt-x86_64-trim1";
const char* toolchain_pinned_sha256();
std::string toolchain_default_url();

// Downloads url to path (overwriting it). 0 on success, else a nonzero result
// code shown to the user in hexadecimal (HRESULT on Windows, CURLcode or the
// HTTP status elsewhere).
unsigned long download_to_file(const std::string& url, const std::string& path);
