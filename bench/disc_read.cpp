// Reads a whole disc image sequentially through discimg_read and reports the
// throughput (and for a CHD the decode-ahead workers it used), or writes the image's game data pack (for the pack benchmark).
//   bench_disc_read <image> raw|cooked
//   bench_disc_read <image> --write-pack <out.ghd>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "chd.h"
#include "discimg.h"
#include "pack.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <image> raw|cooked | --write-pack <out>\n", argv[0]);
        return 1;
    }
    char err[1400];
    discimg_ptr img(discimg_open(argv[1], err, sizeof err));
    if (!img) {
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    if (strcmp(argv[2], "--write-pack") == 0 && argc > 3) {
        char sha[65];
        if (discdata_write(img.get(), argv[3], nullptr, nullptr, sha, err, sizeof err) != 0) {
            fprintf(stderr, "%s\n", err);
            return 1;
        }
        return 0;
    }
    const int raw = strcmp(argv[2], "raw") == 0;
    const uint32_t per_call = 256;
    // On a 64-byte boundary, as the setup's own read buffers are.
    read_buffer buf = read_buffer_alloc(size_t(per_call) * 2352);
    uint64_t bytes = 0;
    for (int t = 0; t < discimg_track_count(img.get()); t++) {
        const discimg_track* tr = discimg_track_at(img.get(), t);
        if (!raw && !tr->is_data) continue;
        for (uint32_t done = 0; done < tr->sectors;) {
            uint32_t n = std::min(per_call, tr->sectors - done);
            if (discimg_read(img.get(), tr->fad + done, n, buf.get(), raw) != 0) {
                fprintf(stderr, "read failed at FAD %u (code %d)\n", tr->fad + done, discimg_last_error(img.get()));
                return 1;
            }
            done += n;
            bytes += uint64_t(n) * (raw ? 2352 : 2048);
        }
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    char workers[48] = "";
    if (img->chd) snprintf(workers, sizeof workers, " (%u decode-ahead workers)", chd_workers(img->chd.get()));
    printf("%s %s%s: %.0f MB in %.2f s, %.0f MB/s\n", discimg_kind(img.get()), raw ? "raw" : "cooked", workers,
           bytes / 1e6, s, bytes / 1e6 / s);
    return 0;
}
