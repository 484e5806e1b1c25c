// Digests of memory blocks and files on top of the per-OS incremental hash.
#include "sha256.h"

#include <memory>

#include "fs.h"

void sha256_mem(const void* data, size_t n, char out[65]) {
    sha256_ctx c;
    if (sha256_init(&c) != 0) {
        out[0] = 0;
        return;
    }
    sha256_update(&c, data, n);
    sha256_final(&c, out);
}

std::string sha256_hex(std::string_view data) {
    char out[65];
    sha256_mem(data.data(), data.size(), out);
    return out;
}

int sha256_file(const std::string& path, char out[65]) {
    out[0] = 0;
    unique_file f(ufopen(path, "rb"));
    if (!f) return -1;
    sha256_ctx c;
    if (sha256_init(&c) != 0) return -1;
    // A buffer per call (not one shared static buffer), so files can be
    // hashed on several threads at once.
    constexpr size_t kChunk = 1u << 20;
    read_buffer buf = read_buffer_alloc(kChunk);
    if (!buf) return -1;  // no memory: a failure the caller reports, not an end of the process
    size_t n;
    while ((n = fread(buf.get(), 1, kChunk, f.get())) > 0) sha256_update(&c, buf.get(), n);
    if (ferror(f.get())) return -1;  // a read error is a failure, not a digest of part of the file
    sha256_final(&c, out);
    return 0;
}

void sha256_hex_bytes(const unsigned char digest[32], char out[65]) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[64] = 0;
}
