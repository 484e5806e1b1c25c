// Small helpers of the disc tests: track files with recognisable sectors,
// sheets written on the fly, and an image opener that keeps the error text.
#pragma once
#include "discimg.h"
#include "grimtest.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace disctest {

inline std::filesystem::path fspath(const std::string& p) {
    return std::filesystem::path(reinterpret_cast<const char8_t*>(p.c_str()));
}

inline std::string join(const std::string& dir, const std::string& name) {
#ifdef _WIN32
    return dir + "\\" + name;
#else
    return dir + "/" + name;
#endif
}

inline void write_bytes(const std::string& path, const void* data, size_t n) {
    discimg_stream f(discimg_fopen(path.c_str(), "wb"));
    ASSERT_NE(f, nullptr) << path;
    if (n) {
        ASSERT_EQ(fwrite(data, 1, n, f.get()), n);
    }
    ASSERT_EQ(fclose(f.release()), 0) << path;
}
inline void write_text(const std::string& path, const std::string& text) {
    write_bytes(path, text.data(), text.size());
}

// Byte i of stored sector s of a file made with `seed`. Raw data sectors get
// a mode byte at 15 (1 or 2) so that cooked reads have a defined offset.
inline uint8_t pattern(uint32_t seed, uint32_t s, uint32_t i) {
    uint32_t x = seed * 0x9E3779B1u ^ (s * 0x85EBCA77u) ^ (i * 0xC2B2AE3Du);
    x ^= x >> 15;
    return uint8_t(x);
}
inline std::vector<uint8_t> make_sectors(uint32_t seed, uint32_t sectors, uint32_t size, int mode = 0) {
    std::vector<uint8_t> v(size_t(sectors) * size);
    for (uint32_t s = 0; s < sectors; ++s) {
        uint8_t* p = v.data() + size_t(s) * size;
        for (uint32_t i = 0; i < size; ++i) p[i] = pattern(seed, s, i);
        if (mode && size == 2352) p[15] = uint8_t(mode);
    }
    return v;
}
inline void make_track(const std::string& path, uint32_t seed, uint32_t sectors, uint32_t size, int mode = 0,
                       size_t lead = 0) {
    std::vector<uint8_t> v(lead, 0xEE);
    auto s = make_sectors(seed, sectors, size, mode);
    v.insert(v.end(), s.begin(), s.end());
    write_bytes(path, v.data(), v.size());
}

struct opened {
    discimg_ptr img;
    std::string err;
};
inline opened open_image(const std::string& path) {
    char err[1200];
    memset(err, 'x', sizeof err);
    discimg* img = discimg_open(path.c_str(), err, sizeof err);
    return {discimg_ptr(img), err};
}

inline std::vector<uint8_t> read(discimg* img, uint32_t fad, uint32_t count, int raw, int* rc = nullptr) {
    std::vector<uint8_t> out(size_t(count) * (raw ? 2352 : 2048), 0xCC);
    int r = discimg_read(img, fad, count, out.data(), raw);
    if (rc) *rc = r;
    return out;
}

}  // namespace disctest
