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

// An open CHD and its stream (declared first: the handle closes before it).
struct Opened {
    FilePtr file;
    ChdPtr chd;
};

// Opens a CHD with this many decode-ahead workers; -1: as chd_open_file
// does (the run's setting). A failure is the test's, and leaves chd null.
inline Opened open_chd(const std::string& path, int workers = -1) {
    Opened o;
    o.file.reset(fopen(path.c_str(), "rb"));
    EXPECT_TRUE(o.file) << path;
    if (!o.file) return o;
    chd_file* c = nullptr;
    const chd_error e =
        workers < 0 ? chd_open_file(o.file.get(), &c) : chd_open_file_workers(o.file.get(), unsigned(workers), &c);
    EXPECT_EQ(e, CHDERR_NONE) << path << ": " << chd_error_string(e);
    o.chd.reset(c);
    return o;
}

}  // namespace chdtest
