// SHA-256 through the system's cryptography service (CNG on Windows,
// OpenSSL's libcrypto natively). Digests are 64 lower-case hex digits.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// An incremental hash: the provider handle and the hash object handle.
// sha256_final releases both; the destructor releases them when a context is
// abandoned before it was finished.
struct sha256_ctx {
    void* provider = nullptr;
    void* hash = nullptr;
    sha256_ctx() = default;
    ~sha256_ctx();
    sha256_ctx(const sha256_ctx&) = delete;
    sha256_ctx& operator=(const sha256_ctx&) = delete;
};

int sha256_init(sha256_ctx* c);                                 // 0 or -1
void sha256_update(sha256_ctx* c, const void* data, size_t n);  // pieces of at most 2^30 bytes
void sha256_final(sha256_ctx* c, char out[65]);
// Digest of a memory block; out is "" when the service cannot be opened.
void sha256_mem(const void* data, size_t n, char out[65]);
std::string sha256_hex(std::string_view data);
// Digest of a whole file; 0, or -1 when it cannot be opened, read or hashed.
int sha256_file(const std::string& path, char out[65]);

// 32 digest bytes as 64 lower-case hex digits (used by the per-OS backends).
void sha256_hex_bytes(const unsigned char digest[32], char out[65]);
