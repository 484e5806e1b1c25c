/*
 * Turns the 32x32, 16-colour icon stored in front of a save file name into a Windows ICO.
 * vmuicon_locate yields the palette's offset in the boot data, and the icon at that place is what
 * vmuicon_make_ico expects. That function decodes it once to RGBA, scales the pixels to each size,
 * and stores small sizes as DIBs and those from 128 pixels up as PNGs. The byte-wise put helpers
 * keep the output independent of the host's byte order.
 */
#include "vmuicon.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "text.h"

namespace {

// The terminator is part of the comparison, so a longer name that merely starts like this does not
// match.
const char kSaveName[13] = {'D', 'U', 'S', 'K', 'M', 'I', 'R', 'E', '.', 'S', 'A', 'V', '\0'};
constexpr size_t kIconBytes = 544;  // 32-byte palette + 512-byte bitmap

// The top byte is widened before its shift: 0x8c << 24 would not fit a signed int.
uint32_t rd32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

void put16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
    put16(v, x & 0xffff);
    put16(v, x >> 16);
}
// PNG numbers are big-endian, while the ICO and DIB fields use the little-endian helpers above.
void put32be(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x >> 24));
    v.push_back(uint8_t(x >> 16));
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}

// Is there a pair of literal words A, A+32 at a 4-byte-aligned offset?
bool in_literal_pool(const uint8_t* data, size_t len, uint32_t a) {
    // The second word is the bitmap's address, 32 palette bytes on. An icon at offset 0x1000 of a
    // program loaded at 0x8c010000 needs the words 0x8c011000 and 0x8c011020.
    for (size_t o = 0; o + 8 <= len; o += 4)
        if (rd32(data + o) == a && rd32(data + o + 4) == a + 32) return true;
    return false;
}

// Rejects an all-zero palette and a bitmap of one single colour index, which blank data would
// show.
bool plausible(const uint8_t* icon) {
    bool any = false;
    for (int i = 0; i < 32; i++) any |= icon[i] != 0;
    if (!any) return false;
    unsigned seen = 0;
    for (size_t i = 32; i < kIconBytes; i++) seen |= (1u << (icon[i] >> 4)) | (1u << (icon[i] & 15));
    // Clearing the lowest set bit leaves something only if a second index occurred: indices 0 and
    // 3 give binary 1001, which leaves 1000.
    return (seen & (seen - 1)) != 0;  // at least two distinct values
}

// The length field counts the data alone, but the CRC covers the type as well, hence n + 4 bytes
// from start.
void png_chunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t n) {
    put32be(out, uint32_t(n));
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    if (n) out.insert(out.end(), data, data + n);
    uLong crc = crc32(0L, out.data() + start, uInt(n + 4));
    put32be(out, uint32_t(crc));
}

// A 40-byte header, bottom-up BGRA pixels, then the AND mask (alpha 0 = set).
std::vector<uint8_t> dib_image(const uint8_t* rgba, int n) {
    // Mask rows are padded to whole 32-bit words: 16 pixels take 4 bytes, 48 pixels take 8.
    const size_t mask_row = size_t((n + 31) / 32) * 4;
    std::vector<uint8_t> v;
    v.reserve(40 + size_t(n) * n * 4 + n * mask_row);
    put32(v, 40);
    put32(v, uint32_t(n));
    // An icon's DIB header gives the height of colour rows and mask rows together.
    put32(v, uint32_t(2 * n));
    put16(v, 1);
    put16(v, 32);
    put32(v, 0);
    put32(v, uint32_t(size_t(n) * n * 4 + n * mask_row));
    for (int i = 0; i < 4; i++) put32(v, 0);
    for (int y = n - 1; y >= 0; y--)
        for (int x = 0; x < n; x++) {
            const uint8_t* p = rgba + (size_t(y) * n + x) * 4;
            v.push_back(p[2]);
            v.push_back(p[1]);
            v.push_back(p[0]);
            v.push_back(p[3]);
        }
    for (int y = n - 1; y >= 0; y--) {
        size_t row = v.size();
        v.resize(row + mask_row, 0);
        for (int x = 0; x < n; x++)
            if (rgba[(size_t(y) * n + x) * 4 + 3] == 0) v[row + x / 8] |= uint8_t(0x80 >> (x % 8));
    }
    return v;
}

}  // namespace

int vmuicon_locate(const uint8_t* data, size_t len, uint32_t load_address, size_t* offset, char* err,
                   size_t err_size) {
    // Two counts, so that the error can tell a missing name from a name without an icon.
    unsigned copies = 0, found = 0;
    size_t found_at = 0;
    if (data && len >= sizeof kSaveName) {
        for (size_t j = 0; j + sizeof kSaveName <= len; j++) {
            if (memcmp(data + j, kSaveName, sizeof kSaveName) != 0) continue;
            copies++;
            // Without a full icon's length in front, the subtraction below would wrap around.
            if (j < kIconBytes) continue;
            uint32_t a = load_address + uint32_t(j - kIconBytes);
            if (!in_literal_pool(data, len, a)) continue;
            if (!plausible(data + j - kIconBytes)) continue;
            found++;
            found_at = j - kIconBytes;
        }
    }
    // Several candidates count as a failure too; *offset is written only for a single one.
    if (found == 1) {
        *offset = found_at;
        return 0;
    }
    if (copies == 0)
        copy_cut(err, err_size, "the save file name DUSKMIRE.SAV is not in the boot file");
    else if (found > 1)
        copy_cut(err, err_size, xprintf("%u copies of the save file name DUSKMIRE.SAV look like the icon", found));
    else
        copy_cut(err, err_size,
                 xprintf("none of the %u copies of the save file name DUSKMIRE.SAV has the icon in front of it "
                         "(palette and bitmap addresses in one literal pool)",
                         copies));
    return -1;
}

void vmuicon_to_rgba(const uint8_t* palette, const uint8_t* bitmap, uint8_t* rgba) {
    for (int i = 0; i < 1024; i++) {
        // The high half of each byte is the left pixel of the pair.
        int v = (i & 1) ? (bitmap[i / 2] & 15) : (bitmap[i / 2] >> 4);
        unsigned c = palette[v * 2] | (palette[v * 2 + 1] << 8);
        // Multiplying by 17 spreads 0..15 over 0..255. Colour 0xF84A becomes red 136, green 68,
        // blue 170, alpha 255.
        rgba[i * 4 + 0] = uint8_t(((c >> 8) & 15) * 17);
        rgba[i * 4 + 1] = uint8_t(((c >> 4) & 15) * 17);
        rgba[i * 4 + 2] = uint8_t((c & 15) * 17);
        rgba[i * 4 + 3] = uint8_t(((c >> 12) & 15) * 17);
    }
}

// Integer division picks the source pixel and stays below 32 for every x < n. At n = 24 the
// columns taken are 0, 1, 2, 4, 5, 6, 8 and so on, so every fourth one is dropped.
void vmuicon_scale(const uint8_t* rgba32, int n, uint8_t* out) {
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++)
            memcpy(out + (size_t(y) * n + x) * 4, rgba32 + (size_t(y * 32 / n) * 32 + x * 32 / n) * 4, 4);
}

std::optional<std::vector<uint8_t>> png_encode_rgba(const uint8_t* rgba, int w, int h, int level) {
    // Each row is preceded by filter type 0 (none).
    const size_t stride = size_t(w) * 4;
    std::vector<uint8_t> raw((stride + 1) * h);
    for (int y = 0; y < h; y++) {
        raw[y * (stride + 1)] = 0;
        memcpy(&raw[y * (stride + 1) + 1], rgba + y * stride, stride);
    }
    // zlen goes in as the buffer's capacity and comes back as the compressed size.
    uLongf zlen = compressBound(uLong(raw.size()));
    std::vector<uint8_t> z(zlen);
    if (compress2(z.data(), &zlen, raw.data(), uLong(raw.size()), level) != Z_OK) return std::nullopt;
    z.resize(zlen);

    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> ihdr;
    put32be(ihdr, uint32_t(w));
    put32be(ihdr, uint32_t(h));
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit, RGBA, deflate, no filter choice, no interlace
    png_chunk(out, "IHDR", ihdr.data(), ihdr.size());
    png_chunk(out, "IDAT", z.data(), z.size());
    png_chunk(out, "IEND", nullptr, 0);
    return out;
}

std::optional<std::vector<uint8_t>> vmuicon_make_ico(const uint8_t* icon, int count) {
    if (!icon || count < 1) return std::nullopt;
    uint8_t rgba[1024 * 4];
    vmuicon_to_rgba(icon, icon + 32, rgba);

    std::vector<std::vector<uint8_t>> images;
    std::vector<uint8_t> scaled;
    for (int n : vmuicon_sizes) {
        scaled.resize(size_t(n) * n * 4);
        vmuicon_scale(rgba, n, scaled.data());
        // As a DIB, the 256-pixel image alone would take 270376 bytes.
        if (n >= 128) {
            auto png = png_encode_rgba(scaled.data(), n, n, 9);
            if (!png) return std::nullopt;
            images.push_back(std::move(*png));
        } else {
            images.push_back(dib_image(scaled.data(), n));
        }
    }

    std::vector<uint8_t> ico;
    put16(ico, 0);
    put16(ico, 1);
    put16(ico, 7);
    // The first image follows the 6-byte header and seven 16-byte directory entries, at offset
    // 118.
    uint32_t off = 6 + 7 * 16;
    for (size_t i = 0; i < 7; i++) {
        int n = vmuicon_sizes[i];
        // The size field is one byte, and the ICO format writes 256 as 0.
        ico.push_back(n == 256 ? 0 : uint8_t(n));
        ico.push_back(n == 256 ? 0 : uint8_t(n));
        ico.push_back(0);
        ico.push_back(0);
        put16(ico, 1);
        put16(ico, 32);
        put32(ico, uint32_t(images[i].size()));
        put32(ico, off);
        off += uint32_t(images[i].size());
    }
    // Same order as the directory, whose offsets were summed up that way.
    for (auto& im : images) ico.insert(ico.end(), im.begin(), im.end());
    return ico;
}
