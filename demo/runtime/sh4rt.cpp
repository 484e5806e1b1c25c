// The demo game's runtime: a headless test mode with the interface the setup's
// boot check relies on. It reads the game data (the installed pack or the disc
// image) through the disc layer, runs the translated blocks once per vertical
// blank, and writes "[hash] <name> cyc=... ram=... fb=..." checkpoint lines
// whose states depend on the translated code, the boot program and the data.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "discimg.h"
#include "sh4rt.h"

namespace {

const char* env_or(const char* name, const char* def) {
    const char* v = getenv(name);
    return v && *v ? v : def;
}

uint64_t fnv(const uint8_t* p, size_t n, uint64_t h = 0xcbf29ce484222325ULL) {
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ULL;
    return h;
}

struct checkpoint {
    long vblank;
    std::string name;
};

// Route script: one "<vblank> <checkpoint name>" a line; "#" comments.
std::vector<checkpoint> read_route(const char* path) {
    std::vector<checkpoint> out;
    FILE* f = fopen(path, "rb");
    if (!f) return out;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        long v;
        char name[64];
        if (line[0] != '#' && sscanf(line, "%ld %63s", &v, name) == 2) out.push_back({v, name});
    }
    fclose(f);
    return out;
}

}  // namespace

extern "C" int sh4rt_run(int argc, char** argv) {
    if (strcmp(env_or("DUSKMIRE_WINDOW", "1"), "0") != 0) {
        fprintf(stderr, "duskmire: this demo build has no window; it runs only its headless test mode\n");
        return 0;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: duskmire <boot program> <data path>\n");
        return 2;
    }
    const char* data = env_or("DUSKMIRE_GDI", argv[2]);
    const long exit_after = atol(env_or("DUSKMIRE_EXIT_AFTER_VBLANKS", "365"));
    const long hash_at = atol(env_or("DUSKMIRE_HASH_AT", "360"));
    FILE* log = fopen(env_or("DUSKMIRE_LOG", "log.txt"), "wb");

    // RAM: the boot program as loaded.
    std::vector<uint8_t> ram(65536, 0);
    if (FILE* b = fopen(argv[1], "rb")) {
        fread(ram.data(), 1, ram.size(), b);
        fclose(b);
    } else {
        fprintf(stderr, "duskmire: cannot read the boot program %s\n", argv[1]);
        return 3;
    }
    char err[1400];
    discimg_ptr img(discimg_open(data, err, sizeof err));
    if (!img) {
        fprintf(stderr, "duskmire: cannot open the game data: %s\n", err);
        return 3;
    }
    std::vector<uint8_t> sector(2048);
    if (discimg_read(img.get(), 45150, 1, sector.data(), 0) != 0) {
        fprintf(stderr, "duskmire: cannot read the boot header (code %d)\n", discimg_last_error(img.get()));
        return 3;
    }
    uint64_t s = fnv(sector.data(), sector.size(), fnv(ram.data(), ram.size()));
    uint64_t fb = 0x811c9dc5;
    uint64_t cycles = 0;

    std::vector<checkpoint> route;
    if (const char* script = getenv("DUSKMIRE_INPUT_SCRIPT")) route = read_route(script);
    FILE* hashes = fopen(env_or("DUSKMIRE_HASH_OUT", "hash.txt"), "wb");
    auto write_hash = [&](const char* name) {
        if (hashes) {
            fprintf(hashes, "[hash] %s cyc=%llu ram=%016llx fb=%016llx\n", name, (unsigned long long)cycles,
                    (unsigned long long)s, (unsigned long long)fb);
            fflush(hashes);
        }
    };

    for (long v = 1; v <= exit_after; v++) {
        s = sh4rt_blocks[unsigned(v) % sh4rt_block_count](s, ram.data());
        if (v % 60 == 0) s = duskmire_overlay_mix(arm7x_step(s));
        // One data sector per frame, as a game streams from its disc.
        if (discimg_read(img.get(), 45150 + uint32_t(v % 64), 1, sector.data(), 0) != 0) {
            fprintf(stderr, "duskmire: a data read failed at frame %ld (code %d)\n", v, discimg_last_error(img.get()));
            return 4;
        }
        s ^= fnv(sector.data(), 64);
        ram[size_t(s % ram.size())] ^= uint8_t(s >> 56);
        fb = fnv(reinterpret_cast<const uint8_t*>(&s), sizeof s, fb ^ uint64_t(v));
        cycles += 3333333;  // one 60 Hz frame of a 200 MHz SH-4
        if (v == hash_at) write_hash("title");
        for (const checkpoint& c : route)
            if (c.vblank == v) write_hash(c.name.c_str());
    }
    if (log) {
        fprintf(log, "duskmire demo: %ld vertical blanks from %s\n", exit_after, data);
        fclose(log);
    }
    if (hashes) fclose(hashes);
    return 0;
}
