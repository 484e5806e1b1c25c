// Fuzz target of the CHD reader: opens the input as a CHD twice, without and
// with decode-ahead workers, reads its metadata and a bounded number of
// hunks in an order that starts, uses and drops the read-ahead, and aborts
// when the two readers give different bytes or errors. The input lives in a
// memory file with a descriptor (memfd), which the workers read at offsets.
#include "chd.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Reader {
    FILE* f = nullptr;
    chd_file* chd = nullptr;
    chd_error err = CHDERR_NONE;
    Reader(int fd, unsigned workers) {
        int d = dup(fd);
        if (d < 0 || !(f = fdopen(d, "rb"))) {
            if (d >= 0) close(d);
            err = CHDERR_READ_ERROR;
            return;
        }
        err = chd_open_file_workers(f, workers, &chd);
    }
    ~Reader() {
        chd_close(chd);  // before the stream it reads
        if (f) fclose(f);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int fd = memfd_create("chd_fuzz", 0);
    if (fd < 0) return 0;
    if (write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    {
        Reader plain(fd, 0), ahead(fd, 3);
        if (plain.err != ahead.err) abort();  // opening is the same with or without workers
        if (plain.err == CHDERR_NONE) {
            const chd_header* h = chd_get_header(plain.chd);
            char text[256];
            uint32_t len, tag;
            uint8_t flags;
            for (uint32_t t : {chd_tag('C', 'H', 'G', 'D'), chd_tag('C', 'H', 'T', '2'), chd_tag('C', 'H', 'T', 'R')})
                for (uint32_t i = 0; i < 4; i++)
                    if (chd_get_metadata(plain.chd, t, i, text, sizeof text, &len, &tag, &flags) != CHDERR_NONE) break;
            // The first hunks in order (the read-ahead starts at the second),
            // the last one, back to the third and on, and one past the end.
            std::vector<uint32_t> order;
            for (uint32_t i = 0; i < h->hunk_count && i < 24; i++) order.push_back(i);
            if (h->hunk_count) order.push_back(h->hunk_count - 1);
            for (uint32_t i = 3; i < h->hunk_count && i < 8; i++) order.push_back(i);
            order.push_back(h->hunk_count);
            std::vector<uint8_t> a(h->hunk_bytes), b(h->hunk_bytes);
            for (uint32_t hunk : order) {
                chd_error ea = chd_read(plain.chd, hunk, a.data());
                chd_error eb = chd_read(ahead.chd, hunk, b.data());
                if (ea != eb || (ea == CHDERR_NONE && a != b)) abort();
            }
        }
    }
    close(fd);
    return 0;
}
