// libFuzzer target for the GDI and CUE sheet readers. The first input byte
// picks the sheet kind, the rest is the sheet. A few track files of odd sizes
// lie beside it so that the placement and the reads run too.
#include "discimg.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string g_dir;

void put_file(const std::string& name, size_t size) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = uint8_t(i * 7 + 3);
    FILE* f = fopen((g_dir + name).c_str(), "wb");
    if (!f) abort();
    fwrite(v.data(), 1, v.size(), f);
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/sheet-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    g_dir = std::string(tmpl) + "/";
    // Names a fuzzer finds quickly: one or two letters, with and without extension.
    put_file("a", 2352 * 3 + 5);
    put_file("b", 2048 * 2);
    put_file("a.bin", 2352 * 40);
    put_file("b.bin", 2336 * 17 + 1);
    put_file("t", 0);
    put_file("1", 2352);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string sheet = g_dir + ((data[0] & 1) ? "s.cue" : "s.gdi");
    FILE* f = fopen(sheet.c_str(), "wb");
    if (!f) abort();
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    char err[1200];
    discimg* img = discimg_open(sheet.c_str(), err, sizeof err);
    if (img) {
        static uint8_t buf[4 * 2352];
        for (int i = 0; i < discimg_track_count(img); ++i) {
            const discimg_track* t = discimg_track_at(img, i);
            discimg_read(img, t->fad, t->sectors < 4 ? t->sectors : 4, buf, 1);
            discimg_read(img, t->fad + (t->sectors ? t->sectors - 1 : 0), 1, buf, 0);
        }
        discimg_close(img);
    }
    return 0;
}
