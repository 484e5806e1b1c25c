// libFuzzer target for the game data pack's header reader and verifier, and
// the image layer's reads of a pack. Byte 0 of the input holds flags, the
// rest is the pack file: bit 0 rewrites header_crc, bit 1 rewrites table_crc
// (before it), bit 2 sets the file's length to what the header claims (when
// that is small), so that the fuzzer gets past the checksums and the length
// check to the checks behind them.
#include "discimg.h"
#include "pack.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_path;

uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Scratch files in memory where there is such a folder: the runs are I/O bound otherwise.
    std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/pack-fuzz-XXXXXX" : "/tmp/pack-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    g_path = std::string(tmpl) + "/duskmire.ghd";
    static std::string dir = tmpl;
    atexit([] {
        unlink(g_path.c_str());
        rmdir(dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    std::vector<uint8_t> f(data + 1, data + size);
    if (f.size() >= 4096) {
        if (flags & 4) {
            const uint64_t want = get64(&f[24]) + get64(&f[32]);
            if (want >= 4096 && want <= (1u << 20)) f.resize(size_t(want), 0);
        }
        if (flags & 2) {
            const uint64_t n = 4ull * get32(&f[56]);
            if (4096 + n <= f.size()) put32(&f[60], discdata_crc32(0, &f[4096], size_t(n)));
        }
        if (flags & 1) {
            put32(&f[104], 0);
            put32(&f[104], discdata_crc32(0, f.data(), 4096));
        }
    }
    FILE* out = fopen(g_path.c_str(), "wb");
    if (!out) abort();
    fwrite(f.data(), 1, f.size(), out);
    fclose(out);

    char err[1200];
    discdata_header h;
    std::vector<uint32_t> table;
    const int rc = discdata_read_header(g_path.c_str(), &h, &table, err, sizeof err);
    if (rc == 0) {
        if (table.size() != h.chunk_count) abort();
        char sha[65];
        discdata_verify(g_path.c_str(), nullptr, nullptr, sha, err, sizeof err);
        discimg* img = discimg_open(g_path.c_str(), err, sizeof err);
        if (!img) abort();  // the header was just accepted
        static uint8_t buf[64 * 2352];
        for (int i = 0; i < discimg_track_count(img); ++i) {
            const discimg_track* t = discimg_track_at(img, i);
            const uint32_t n = t->sectors < 64 ? t->sectors : 64;
            discimg_read(img, t->fad, n, buf, 1);
            discimg_read(img, t->fad + (t->sectors ? t->sectors - 1 : 0), 1, buf, 0);
        }
        discimg_close(img);
    } else if (!table.empty() || h.track_count != 0) {
        abort();
    }
    return 0;
}
