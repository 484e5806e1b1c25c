// SHA-256 through the system's service: known digests, incremental feeding,
// files read in several 1 MiB chunks.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include "fs.h"
#include "grimtest.h"
#include "sha256.h"

namespace {
// While set, aligned allocations that may fail (read_buffer_alloc's kind)
// do: a test runs out of memory on purpose.
bool g_no_aligned_memory = false;
}  // namespace

void* operator new[](std::size_t n, std::align_val_t align, const std::nothrow_t&) noexcept {
    if (g_no_aligned_memory) return nullptr;
    try {
        return ::operator new[](n, align);
    } catch (...) {
        return nullptr;
    }
}

namespace {
// 3 MiB + 123 bytes of a fixed pattern: spans four read chunks.
std::string pattern() {
    std::string d(3 * (1u << 20) + 123, '\0');
    for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<char>((i * 7 + (i >> 10)) & 0xff);
    return d;
}
constexpr const char* kPatternDigest = "28c70573e15374d5af2096650015b6a6e1b9121c579fac31dba2965fd7810441";
}  // namespace

TEST(Sha256, KnownDigests) {
    struct {
        std::string data;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (auto& c : cases) {
        char out[65];
        std::memset(out, 'x', sizeof out);
        sha256_mem(c.data.data(), c.data.size(), out);
        EXPECT_STREQ(out, c.hex) << c.data.size() << " bytes";
        EXPECT_EQ(sha256_hex(c.data), c.hex);
    }
}

TEST(Sha256, IncrementalPiecesGiveTheSameDigest) {
    std::string d = pattern();
    sha256_ctx c;
    ASSERT_EQ(sha256_init(&c), 0);
    size_t sizes[] = {0, 1, 63, 64, 65, 1000, 1u << 20};
    size_t off = 0;
    for (size_t i = 0; off < d.size(); i++) {
        size_t n = std::min(sizes[i % 7], d.size() - off);
        sha256_update(&c, d.data() + off, n);
        off += n;
    }
    char out[65];
    sha256_final(&c, out);
    EXPECT_STREQ(out, kPatternDigest);
    EXPECT_EQ(c.hash, nullptr);  // released by final
    EXPECT_EQ(c.provider, nullptr);

    sha256_ctx abandoned;  // released by the destructor
    ASSERT_EQ(sha256_init(&abandoned), 0);
    sha256_update(&abandoned, "x", 1);
}

TEST(Sha256, FileOfSeveralChunksAndEmptyFile) {
    std::string root = grimtest::scratch_dir("sha");
    std::string f = path_join(root, "data.bin");
    ASSERT_EQ(write_all(f, pattern()), 0);
    char out[65];
    ASSERT_EQ(sha256_file(f, out), 0);
    EXPECT_STREQ(out, kPatternDigest);

    std::string e = path_join(root, "empty");
    ASSERT_EQ(write_all(e, ""), 0);
    ASSERT_EQ(sha256_file(e, out), 0);
    EXPECT_STREQ(out, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, FileErrors) {
    std::string root = grimtest::scratch_dir("shaerr");
    char out[65];
    EXPECT_EQ(sha256_file(path_join(root, "missing"), out), -1);
    EXPECT_EQ(sha256_file(root, out), -1);  // a folder

    // No memory for the read buffer: a failure, not the end of the process.
    const std::string f = path_join(root, "data");
    ASSERT_EQ(write_all(f, "abc"), 0);
    g_no_aligned_memory = true;
    std::memset(out, 'x', sizeof out);
    const int rc = sha256_file(f, out);
    g_no_aligned_memory = false;
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(out, "");
    ASSERT_EQ(sha256_file(f, out), 0);
    EXPECT_STREQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
#ifndef _WIN32
    // Opens, but the first read fails (EIO): a read error is a failure, not
    // the digest of what was read before it.
    EXPECT_EQ(sha256_file("/proc/self/mem", out), -1);
    EXPECT_STREQ(out, "");
#endif
}
