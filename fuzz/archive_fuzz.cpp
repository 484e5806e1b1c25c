// libFuzzer target for disc images inside archives. The input is a ZIP or 7z
// file (the first two bytes tell which form libarchive bids for, so either
// works as a seed): its listing is read, the one disc image chosen and, when
// it is small, extracted into a folder of its own. Beside listing and
// extraction faults it stops at any file written outside that folder and at
// a failed extraction that left the folder behind. Seeds: the archives the
// tests write (tests/disc/test_archive.cpp) or any small .zip and .7z.
// libarchive sizes some of its buffers by the sizes a 7z header gives, and
// copes when they cannot be had: run with
// ASAN_OPTIONS=allocator_may_return_null=1 -malloc_limit_mb=2048.
#include "archive_image.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fs.h"

namespace {

std::string g_dir;

// The names directly in g_dir.
std::vector<std::string> names_in_dir() {
    std::vector<std::string> out;
    DIR* d = opendir(g_dir.c_str());
    if (!d) abort();
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/archive-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    g_dir = std::string(tmpl) + "/";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = g_dir + "in.archive";
    const std::string folder = g_dir + "out";
    if (write_all(input, data, size) != 0) abort();
    char err[2048];
    std::vector<discarc_entry> entries;
    discarc_image image;
    if (discarc_list(input.c_str(), entries, err, sizeof err) == 0 &&
        discarc_find_image(input.c_str(), entries, image, err, sizeof err) == 0 &&
        image.bytes_at_most < (int64_t(16) << 20)) {
        std::string image_path;
        const int rc = discarc_extract(input.c_str(), entries, image, folder.c_str(), nullptr, nullptr, image_path,
                                       err, sizeof err);
        if (rc != 0 && path_exists(folder)) abort();  // a failure must leave nothing
        if (rc == 0 && image_path.rfind(folder + "/", 0) != 0) abort();
    }
    for (const std::string& n : names_in_dir())
        if (n != "in.archive" && n != "out") abort();  // written outside its folder
    rm_rf(folder);
    return 0;
}
