// SHA-256 through OpenSSL's libcrypto (EVP). The context's hash handle is the
// EVP_MD_CTX; OpenSSL needs no separate provider handle here.
#include <openssl/evp.h>

#include "sha256.h"

sha256_ctx::~sha256_ctx() {
    if (hash) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(hash));
    hash = nullptr;
}

// The new digest context is fully started before the old one is freed, so a failed call returns -1
// and leaves c as it was.
int sha256_init(sha256_ctx* c) {
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    if (!m) return -1;
    if (EVP_DigestInit_ex(m, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(m);
        return -1;
    }
    if (c->hash) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(c->hash));
    c->hash = m;
    return 0;
}

void sha256_update(sha256_ctx* c, const void* data, size_t n) {
    if (!c->hash) return;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        // A 3 GiB block goes in as three pieces of 2^30 bytes; n == 0 makes no call.
        size_t k = n < (size_t(1) << 30) ? n : (size_t(1) << 30);
        EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(c->hash), p, k);
        p += k;
        n -= k;
    }
}

void sha256_final(sha256_ctx* c, char out[65]) {
    out[0] = 0;
    if (!c->hash) return;
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // On failure out keeps the empty string set above. The context is freed either way, so a
    // second final also gives "" and needs a new sha256_init first.
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(c->hash), d, &len) == 1 && len == 32) sha256_hex_bytes(d, out);
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(c->hash));
    c->hash = nullptr;
}
