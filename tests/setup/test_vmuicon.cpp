/*
 * Checks the icon code against synthetic data: finding an icon in a boot program, converting it to
 * RGBA, scaling it and packing it as an ICO file. sample_icon builds a 544-byte icon, and place
 * plants it in a filler file with the save name behind it and, on request, a literal pair that
 * points at it. The ICO test compares the stored images with what vmuicon_to_rgba and
 * vmuicon_scale give, so it relies on the conversion test for those two. PNG entries are decoded
 * here with zlib, apart from the code that writes them.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "vmuicon.h"

namespace {

// File offset 0 sits at this address, so a literal that points at offset 4000 holds kLoad + 4000.
constexpr uint32_t kLoad = VMUICON_LOAD_ADDRESS;
const char kName[] = "DUSKMIRE.SAV";  // 12 letters + the NUL = 13 bytes

// Stores x little-endian. The caller must leave four bytes from `at` on, as nothing is
// range-checked.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; i++) v[at + i] = uint8_t(x >> (8 * i));
}

// An icon: palette entry 0 fully transparent, entry 1..15 opaque colours;
// pixel (x, y) = (x + y) % 16, so every value appears.
std::vector<uint8_t> sample_icon() {
    std::vector<uint8_t> icon(544, 0);
    for (int i = 1; i < 16; i++) {
        // ARGB4444, with alpha 15 in the top nibble. Entry 1 is 0xF1E0: red 1, green 14, blue 0,
        // stored as the bytes E0 F1.
        uint16_t c = uint16_t(0xF000 | (i << 8) | ((15 - i) << 4) | (i / 2));
        icon[i * 2] = uint8_t(c);
        icon[i * 2 + 1] = uint8_t(c >> 8);
    }
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x += 2) {
            // Two pixels share a byte and the left one takes the high nibble, so a row is 16 bytes
            // and the bitmap 512.
            int a = (x + y) % 16, b = (x + 1 + y) % 16;
            icon[32 + y * 16 + x / 2] = uint8_t((a << 4) | b);
        }
    return icon;
}

// A boot program holding `icon` at `at` (the name right behind it) and, when
// `pool`, the literal pair at a 4-byte aligned place near the end.
void place(std::vector<uint8_t>& file, size_t at, const std::vector<uint8_t>& icon, bool pool) {
    memcpy(&file[at], icon.data(), icon.size());
    // 544 is the 32-byte palette plus the 512-byte bitmap. The file must reach at least to at +
    // 557.
    memcpy(&file[at + 544], kName, 13);
    if (pool) {
        // Taking off at % 64 gives copies at different offsets different pool places. For 8192
        // bytes and at = 4000 this is 8192 - 64 - 32 = 8096.
        size_t p = (file.size() - 64 - at % 64) & ~size_t(3);
        put32(file, p, kLoad + uint32_t(at));
        put32(file, p + 4, kLoad + uint32_t(at) + 32);
    }
}

std::string locate_err(const std::vector<uint8_t>& f, int* rc, size_t* off) {
    // If the call writes no message, the text returned is "unset", which matches none of the
    // expected errors.
    char err[300] = "unset";
    *rc = vmuicon_locate(f.data(), f.size(), kLoad, off, err, sizeof err);
    return err;
}

TEST(VmuIconLocate, Cases) {
    const auto icon = sample_icon();
    int rc;
    size_t off = 0;

    {  // the name twice: only the second copy has its literal pool
        std::vector<uint8_t> f(8192, 0x11);
        place(f, 1000, icon, false);
        place(f, 4000, icon, true);
        locate_err(f, &rc, &off);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(off, 4000u);
    }
    {  // a literal A followed by another word does not end the scan
        std::vector<uint8_t> f(8192, 0x11);
        place(f, 4000, icon, true);
        put32(f, 100, kLoad + 4000);
        put32(f, 104, 0x12345678);
        locate_err(f, &rc, &off);
        EXPECT_EQ(rc, 0);
    }
    {  // a copy below offset 544 counts as a copy but is never a candidate
        std::vector<uint8_t> f(4096, 0);
        // An icon would have to start 544 bytes before the name, and offset 100 leaves no room for
        // it.
        memcpy(&f[100], kName, 13);
        EXPECT_EQ(locate_err(f, &rc, &off),
                  "none of the 1 copies of the save file name DUSKMIRE.SAV has the icon in front of it "
                  "(palette and bitmap addresses in one literal pool)");
        EXPECT_EQ(rc, -1);
    }
    {  // no copy at all, and a file shorter than the name
        std::vector<uint8_t> f(4096, 0);
        EXPECT_EQ(locate_err(f, &rc, &off), "the save file name DUSKMIRE.SAV is not in the boot file");
        // Five bytes cannot hold the 13-byte name, so an unsigned "size minus name length" would
        // wrap round here.
        std::vector<uint8_t> tiny(5, 0);
        EXPECT_EQ(locate_err(tiny, &rc, &off), "the save file name DUSKMIRE.SAV is not in the boot file");
    }
    {  // an all-zero palette and a one-colour bitmap are not plausible
        auto zero = icon;
        std::fill(zero.begin(), zero.begin() + 32, 0);
        auto flat = icon;
        // 0x55 sets both pixels of a byte to value 5, so the bitmap has a single colour while the
        // palette stays valid.
        std::fill(flat.begin() + 32, flat.end(), 0x55);
        for (const auto* bad : {&zero, &flat}) {
            std::vector<uint8_t> f(8192, 0x11);
            place(f, 2000, *bad, true);
            EXPECT_EQ(locate_err(f, &rc, &off),
                      "none of the 1 copies of the save file name DUSKMIRE.SAV has the icon in front of it "
                      "(palette and bitmap addresses in one literal pool)");
        }
    }
    {  // two plausible copies
        std::vector<uint8_t> f(16384, 0x11);
        place(f, 1000, icon, true);
        place(f, 6000, icon, false);
        // The second pair is written by hand: 6000 is the palette and 6032 the bitmap 32 bytes
        // later. Both copies now qualify, and the search must report that instead of picking one.
        put32(f, 12000, kLoad + 6000);
        put32(f, 12004, kLoad + 6032);
        EXPECT_EQ(locate_err(f, &rc, &off), "2 copies of the save file name DUSKMIRE.SAV look like the icon");
    }
}

TEST(VmuIconConvert, RgbaAndScaling) {
    const auto icon = sample_icon();
    std::vector<uint8_t> rgba(4096);
    vmuicon_to_rgba(icon.data(), icon.data() + 32, rgba.data());
    // pixel (1, 0) has value 1: red 1*17, green 14*17, blue 0, alpha 255
    EXPECT_EQ(rgba[4 + 0], 17);
    // A nibble times 17 spreads 0..15 over 0..255, so 14 becomes 238 and 15 becomes 255.
    EXPECT_EQ(rgba[4 + 1], 14 * 17);
    EXPECT_EQ(rgba[4 + 2], 0);
    EXPECT_EQ(rgba[4 + 3], 255);
    EXPECT_EQ(rgba[3], 0);  // pixel (0, 0) is value 0: transparent

    // One reduction, one enlargement by the uneven factor 1.5, and one by a whole factor of 8.
    for (int n : {16, 48, 256}) {
        std::vector<uint8_t> out(size_t(n) * n * 4);
        // Nearest neighbour, rounding down: at n = 48, output column 5 must copy source column 5 *
        // 32 / 48 = 3.
        vmuicon_scale(rgba.data(), n, out.data());
        for (int y = 0; y < n; y += 7)
            for (int x = 0; x < n; x += 5)
                ASSERT_EQ(0, memcmp(&out[(size_t(y) * n + x) * 4], &rgba[((y * 32 / n) * 32 + x * 32 / n) * 4], 4))
                    << n << " " << x << "," << y;
    }
}

// The top byte is widened before the shift, because 0x80 or more shifted by 24 would not fit a
// signed int.
uint32_t rd32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint32_t rd32be(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// Decodes one of our PNG entries (filter 0 rows) independently of the writer.
std::vector<uint8_t> png_pixels(const uint8_t* png, size_t len, int* w, int* h) {
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_EQ(0, memcmp(png, sig, 8));
    std::vector<uint8_t> z;
    // A chunk takes 12 bytes besides its data: length, type and CRC.
    for (size_t p = 8; p + 12 <= len;) {
        uint32_t n = rd32be(png + p);
        std::string type(reinterpret_cast<const char*>(png + p + 4), 4);
        // The CRC covers the type and the data but not the length field, hence n + 4 bytes from p
        // + 4.
        EXPECT_EQ(crc32(0, png + p + 4, n + 4), rd32be(png + p + 8 + n)) << type;
        if (type == "IHDR") {
            *w = int(rd32be(png + p + 8));
            *h = int(rd32be(png + p + 12));
            // Bit depth 8 and colour type 6, that is RGBA with four bytes a pixel.
            EXPECT_EQ(png[p + 16], 8);
            EXPECT_EQ(png[p + 17], 6);
        } else if (type == "IDAT") {
            // The IDAT chunks together form one zlib stream, so they are joined before anything is
            // decompressed.
            z.insert(z.end(), png + p + 8, png + p + 8 + n);
        }
        p += 12 + n;
    }
    // One filter byte precedes each row, which adds *h bytes to the pixels.
    std::vector<uint8_t> raw(size_t(*w) * *h * 4 + *h);
    uLongf rl = uLongf(raw.size());
    EXPECT_EQ(uncompress(raw.data(), &rl, z.data(), uLong(z.size())), Z_OK);
    std::vector<uint8_t> px;
    for (int y = 0; y < *h; y++) {
        // With filter 0 the row bytes are the pixels themselves, so dropping this byte is all the
        // decoding needed.
        EXPECT_EQ(raw[y * (*w * 4 + 1)], 0);
        px.insert(px.end(), raw.begin() + y * (*w * 4 + 1) + 1, raw.begin() + (y + 1) * (*w * 4 + 1));
    }
    return px;
}

TEST(VmuIconConvert, IcoLayoutPixelsAndMask) {
    const auto icon = sample_icon();
    EXPECT_FALSE(vmuicon_make_ico(nullptr, 1));
    EXPECT_FALSE(vmuicon_make_ico(icon.data(), 0));
    auto ico = vmuicon_make_ico(icon.data(), 1);
    ASSERT_TRUE(ico);
    const uint8_t* f = ico->data();
    EXPECT_EQ(f[0] | f[1] << 8, 0);
    EXPECT_EQ(f[2] | f[3] << 8, 1);
    EXPECT_EQ(f[4] | f[5] << 8, 7);

    std::vector<uint8_t> rgba(4096);
    vmuicon_to_rgba(icon.data(), icon.data() + 32, rgba.data());
    // The first image follows the 6-byte header and seven 16-byte directory entries: 6 + 7 * 16 =
    // 118.
    uint32_t expect_off = 118;
    for (int i = 0; i < 7; i++) {
        const uint8_t* e = f + 6 + i * 16;
        int n = vmuicon_sizes[i];
        // The size fields are single bytes, and 0 stands for 256.
        EXPECT_EQ(e[0], n == 256 ? 0 : n);
        EXPECT_EQ(e[1], n == 256 ? 0 : n);
        EXPECT_EQ(e[4] | e[5] << 8, 1);
        EXPECT_EQ(e[6] | e[7] << 8, 32);
        uint32_t size = rd32(e + 8), off = rd32(e + 12);
        EXPECT_EQ(off, expect_off);
        // Images must lie back to back in directory order. The last check, against the file size,
        // also rules out trailing bytes.
        expect_off += size;
        std::vector<uint8_t> want(size_t(n) * n * 4);
        vmuicon_scale(rgba.data(), n, want.data());
        if (n >= 128) {
            int w = 0, h = 0;
            auto px = png_pixels(f + off, size, &w, &h);
            EXPECT_EQ(w, n);
            EXPECT_EQ(h, n);
            EXPECT_EQ(px, want) << n;
        } else {
            const uint8_t* d = f + off;
            // Mask rows hold one bit a pixel and are padded to 32 bits: a width of 48 takes two
            // words, 8 bytes.
            const size_t mask_row = size_t((n + 31) / 32) * 4;
            EXPECT_EQ(rd32(d), 40u);
            EXPECT_EQ(rd32(d + 4), uint32_t(n));
            // The header's height counts the colour rows and the mask rows together, so it is
            // twice the image's.
            EXPECT_EQ(rd32(d + 8), uint32_t(2 * n));
            EXPECT_EQ(rd32(d + 20), uint32_t(n * n * 4 + n * mask_row));
            EXPECT_EQ(size, 40 + n * n * 4 + n * mask_row);
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++) {
                    const uint8_t* p = d + 40 + (size_t(n - 1 - y) * n + x) * 4;  // bottom row first
                    const uint8_t* q = &want[(size_t(y) * n + x) * 4];
                    // The bitmap stores blue, green, red, alpha, while `want` is in RGBA order.
                    ASSERT_EQ(p[0], q[2]);
                    ASSERT_EQ(p[1], q[1]);
                    ASSERT_EQ(p[2], q[0]);
                    ASSERT_EQ(p[3], q[3]);
                    const uint8_t* m = d + 40 + n * n * 4 + (n - 1 - y) * mask_row;
                    // The leftmost pixel is the highest bit: x = 10 is bit 0x20 of byte 1. A set
                    // bit marks a fully transparent pixel.
                    bool bit = m[x / 8] & (0x80 >> (x % 8));
                    ASSERT_EQ(bit, q[3] == 0) << n << " " << x << "," << y;
                }
        }
    }
    EXPECT_EQ(expect_off, ico->size());
}

}  // namespace
