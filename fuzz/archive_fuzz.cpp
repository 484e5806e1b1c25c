// libFuzzer target for disc images inside archives. The input is a ZIP or 7z
// file (the first two bytes tell which form libarchive bids for, so either
// works as a seed): its listing is read, the one disc image chosen and, when
// it is small, extracted into a folder of its own. Beside listing and
// extraction faults it stops at any file written outside that folder and at
// a failed extraction that left the folder behind. The same bytes go through
// the 7z layout reader and, for each LZMA2 folder it finds, the block walk;
// a layout or block list that does not hold together stops the run too.
// Seeds: the archives the tests write (tests/disc/test_archive.cpp,
// tests/disc/test_archive_7z_layout.cpp) or any small .zip and .7z.
// libarchive sizes some of its buffers by the sizes a 7z header gives (some
// of several GB), and copes when they cannot be had: run with
// ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1024 and
// -malloc_limit_mb=4096 -rss_limit_mb=4096 (a lower malloc limit stops the
// run at libarchive's first large request).
#include "archive_7z_layout.h"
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

// The 7z reader on the input's bytes: whatever it answers must hold
// together (files inside their folders, folders inside the input, blocks
// that follow one another and add up to their folder).
void check_7z_layout(const uint8_t* data, size_t size) {
    discarc_7z_layout lay;
    if (discarc_7z_parse_layout(data, size, lay) != 0) return;
    for (const discarc_7z_file& f : lay.files) {
        if (!f.has_stream) continue;
        if (f.folder >= lay.folders.size() || f.offset + f.size > lay.folders[f.folder].unpack_size) abort();
    }
    for (const discarc_7z_folder& f : lay.folders) {
        if (f.pack_offset > size || f.pack_size > size - f.pack_offset) abort();
        std::vector<discarc_7z_block> blocks;
        if (!f.lzma2_only || discarc_7z_parse_blocks(data, size, f, blocks) != 0) continue;
        uint64_t pack = f.pack_offset, unpack = 0;
        for (const discarc_7z_block& b : blocks) {
            if (b.pack_offset != pack || b.unpack_offset != unpack || b.pack_size == 0 || b.unpack_size == 0) abort();
            pack += b.pack_size;
            unpack += b.unpack_size;
        }
        if (unpack != f.unpack_size || pack > f.pack_offset + f.pack_size) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/archive-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    g_dir = std::string(tmpl) + "/";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_7z_layout(data, size);
    const std::string input = g_dir + "in.archive";
    const std::string folder = g_dir + "out";
    if (write_all(input, data, size) != 0) abort();
    char err[2048];
    std::vector<discarc_entry> entries;
    discarc_image image;
    if (discarc_list(input.c_str(), entries, err, sizeof err) == 0 &&
        discarc_find_image(input.c_str(), entries, image, err, sizeof err) == 0 &&
        image.bytes_at_most < (int64_t(16) << 20)) {
        // Two workers: a 7z in independent blocks takes the threaded way.
        discarc_workers workers;
        workers.jobs = 2;
        std::string image_path;
        const int rc = discarc_extract(input.c_str(), entries, image, folder.c_str(), nullptr, nullptr, image_path,
                                       err, sizeof err, &workers);
        if (rc != 0 && path_exists(folder)) abort();  // a failure must leave nothing
        if (rc == 0 && image_path.rfind(folder + "/", 0) != 0) abort();
    }
    for (const std::string& n : names_in_dir())
        if (n != "in.archive" && n != "out") abort();  // written outside its folder
    rm_rf(folder);
    return 0;
}
