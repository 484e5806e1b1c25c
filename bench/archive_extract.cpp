// Extracts the disc image of a ZIP or 7z archive into a folder the way the
// setup does (listing, the one image, its files), for bench/archive-extract.sh.
//   bench_archive_extract <archive> <folder>   (the folder must not exist)
// A 7z in independent blocks is decoded by one thread per core, as in the
// setup.
#include <cstdio>
#include <string>
#include <vector>

#include "archive_image.h"
#include "fs.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: bench_archive_extract <archive> <folder>\n");
        return 2;
    }
    char err[2048] = "";
    std::vector<discarc_entry> entries;
    discarc_image image;
    std::string image_path;
    discarc_workers workers;
    workers.jobs = cpu_count();
    workers.log = [](const char* line) { fprintf(stderr, "%s\n", line); };
    if (discarc_list(argv[1], entries, err, sizeof err) != 0 ||
        discarc_find_image(argv[1], entries, image, err, sizeof err) != 0 ||
        discarc_extract(argv[1], entries, image, argv[2], nullptr, nullptr, image_path, err, sizeof err, &workers) != 0) {
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    printf("%s\n", image_path.c_str());
    return 0;
}
