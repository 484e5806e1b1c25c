// The pinned compiler: its identifier, archive digest and download address
// (build settings, see the top-level CMakeLists).
#pragma once
#include <cstdint>
#include <string>

#include "cache.h"

inline constexpr const char* TOOLCHAIN_ID = "llvm-mingw-20261202-ucrt-x86_64-trim1";
const char* toolchain_pinned_sha256();
std::string toolchain_default_url();

// The exact size in bytes of the pinned archive (a build setting next to its
// digest): a download that grows past it, or announces another length, stops.
uint64_t toolchain_pinned_size();
