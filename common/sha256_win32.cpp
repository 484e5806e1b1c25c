// SHA-256 through CNG: an algorithm provider handle and a hash object handle.
#include <windows.h>
#include <bcrypt.h>

#include "sha256.h"

namespace {
void release(sha256_ctx* c) {
    if (c->hash) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(c->hash));
    if (c->provider) BCryptCloseAlgorithmProvider(static_cast<BCRYPT_ALG_HANDLE>(c->provider), 0);
    c->hash = c->provider = nullptr;
}
}  // namespace

sha256_ctx::~sha256_ctx() { release(this); }

int sha256_init(sha256_ctx* c) {
    release(c);
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return -1;
    BCRYPT_HASH_HANDLE h = nullptr;
    // No object buffer: CNG keeps the hash object itself (Windows 7 and later).
    if (!BCRYPT_SUCCESS(BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0))) {
        BCryptCloseAlgorithmProvider(alg, 0);
        return -1;
    }
    c->provider = alg;
    c->hash = h;
    return 0;
}

void sha256_update(sha256_ctx* c, const void* data, size_t n) {
    if (!c->hash) return;
    // The service takes 32-bit lengths: pieces of at most 2^30 bytes.
    auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
    while (n > 0) {
        ULONG k = static_cast<ULONG>(n < (size_t(1) << 30) ? n : (size_t(1) << 30));
        BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(c->hash), p, k, 0);
        p += k;
        n -= k;
    }
}

void sha256_final(sha256_ctx* c, char out[65]) {
    out[0] = 0;
    if (c->hash) {
        unsigned char d[32];
        if (BCRYPT_SUCCESS(BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(c->hash), d, sizeof d, 0)))
            sha256_hex_bytes(d, out);
    }
    release(c);
}
