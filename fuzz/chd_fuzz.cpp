// Fuzz target of the CHD reader: opens the input as a CHD through an
// in-memory stream, then reads its metadata and a bounded number of hunks.
#include "chd.h"

#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!f) return 0;
    chd_file* chd = nullptr;
    if (chd_open_file(f, &chd) == CHDERR_NONE) {
        const chd_header* h = chd_get_header(chd);
        char text[256];
        uint32_t len, tag;
        uint8_t flags;
        for (uint32_t t : {chd_tag('C', 'H', 'G', 'D'), chd_tag('C', 'H', 'T', '2'), chd_tag('C', 'H', 'T', 'R')})
            for (uint32_t i = 0; i < 4; i++)
                if (chd_get_metadata(chd, t, i, text, sizeof text, &len, &tag, &flags) != CHDERR_NONE) break;
        std::vector<uint8_t> hunk(h->hunk_bytes);
        // The first hunks, the last one and one past the end.
        for (uint32_t i = 0; i < h->hunk_count && i < 16; i++) chd_read(chd, i, hunk.data());
        if (h->hunk_count) chd_read(chd, h->hunk_count - 1, hunk.data());
        chd_read(chd, h->hunk_count, hunk.data());
        chd_close(chd);
    }
    fclose(f);
    return 0;
}
