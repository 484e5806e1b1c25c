// Helpers shared by the CHD reader's tests: fixture paths, whole files, and
// owners of the reader's handles and their streams.
#pragma once
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "chd.h"
#include "grimtest.h"

namespace chdtest {

inline std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file of the chd fixture folder.
inline std::string fx(const std::string& name) {
#ifdef _WIN32
    return grimtest::fixture("chd\\" + name);
#else
    return grimtest::fixture("chd/" + name);
#endif
}

struct Closer {
    void operator()(chd_file* c) const { chd_close(c); }
    void operator()(FILE* f) const { fclose(f); }
};
using ChdPtr = std::unique_ptr<chd_file, Closer>;
using FilePtr = std::unique_ptr<FILE, Closer>;

}  // namespace chdtest
