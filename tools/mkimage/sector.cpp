// CD-ROM mode 1 raw sectors (ECMA-130): 12 sync bytes, a 4-byte header
// (minute, second, frame in BCD, mode), 2048 user bytes, a 32-bit EDC, 8 zero
// bytes, then the P and Q parity of the Reed-Solomon product code.
#include "mkimage.h"

#include <array>
#include <cstring>

namespace mk {
namespace {

struct Tables {
    std::array<uint32_t, 256> edc{};
    std::array<uint8_t, 256> mul_alpha{};  // x · α in GF(2^8), x^8+x^4+x^3+x^2+1
    std::array<uint8_t, 256> div_1_alpha{}; // x / (1 + α)
    Tables() {
        // EDC: x^32 + x^31 + x^16 + x^15 + x^4 + x^3 + x + 1, processed LSB first.
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i;
            for (int k = 0; k < 8; ++k)
                r = (r >> 1) ^ ((r & 1) ? 0xD8018001u : 0u);
            edc[i] = r;
        }
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t v = i << 1;
            if (v & 0x100) v ^= 0x11D;
            mul_alpha[i] = static_cast<uint8_t>(v);
        }
        // i · (1 + α) = i ^ (i · α); invert that map.
        for (uint32_t i = 0; i < 256; ++i)
            div_1_alpha[i ^ mul_alpha[i]] = static_cast<uint8_t>(i);
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

// One family of RSPC codewords. The data vector of codeword c is the bytes at
// data[pos(c, m)] for m = 0 .. len-1 with weights α^(len+1-m), followed by the
// two parity bytes with weights α^1 and α^0; both syndromes must be 0:
//   Σ v = 0 and Σ v·α^(L-1-m) = 0 (L = len + 2).
// Solving for the parity gives p0 = (S0 + S1) / (1 + α), p1 = S0 + p0, where
// S0 = Σ d and S1 = Σ d·α^(len+1-m).
void rspc(uint8_t* area, int codewords, int len, int start_step, int minor_step, int wrap, uint8_t* parity) {
    const Tables& t = tables();
    for (int c = 0; c < codewords; ++c) {
        // Word column (c >> 1), byte plane (c & 1).
        int index = (c >> 1) * start_step + (c & 1);
        uint8_t s0 = 0, acc = 0;
        for (int m = 0; m < len; ++m) {
            uint8_t d = area[index];
            s0 ^= d;
            acc = t.mul_alpha[acc ^ d];  // Horner: ends as Σ d·α^(len-m)
            index += minor_step;
            if (index >= wrap) index -= wrap;
        }
        uint8_t s1 = t.mul_alpha[acc];  // one more α: Σ d·α^(len+1-m)
        uint8_t p0 = t.div_1_alpha[s0 ^ s1];
        parity[c] = p0;
        parity[c + codewords] = static_cast<uint8_t>(p0 ^ s0);
    }
}

uint8_t bcd(uint32_t v) {
    // Minutes above 99 (far high-density sectors) continue with tens digits A..F.
    return static_cast<uint8_t>(((v / 10) << 4) | (v % 10));
}

}  // namespace

uint32_t edc_crc(const uint8_t* p, size_t n) {
    const Tables& t = tables();
    uint32_t r = 0;
    for (size_t i = 0; i < n; ++i)
        r = (r >> 8) ^ t.edc[(r ^ p[i]) & 0xFF];
    return r;
}

namespace {
void sync_and_header(uint8_t* raw, uint32_t lba, uint8_t mode) {
    raw[0] = 0;
    std::memset(raw + 1, 0xFF, 10);
    raw[11] = 0;
    uint32_t fad = lba + 150;
    raw[12] = bcd(fad / 4500);
    raw[13] = bcd((fad / 75) % 60);
    raw[14] = bcd(fad % 75);
    raw[15] = mode;
}
void put_edc(uint8_t* at, uint32_t e) {
    at[0] = static_cast<uint8_t>(e);
    at[1] = static_cast<uint8_t>(e >> 8);
    at[2] = static_cast<uint8_t>(e >> 16);
    at[3] = static_cast<uint8_t>(e >> 24);
}
}  // namespace

void finish_mode2_form1(uint8_t* raw, uint32_t lba) {
    sync_and_header(raw, lba, 2);
    // Subheader, written twice: file 0, channel 0, submode "data", coding 0.
    static const uint8_t sub[4] = {0, 0, 0x08, 0};
    std::memcpy(raw + 16, sub, 4);
    std::memcpy(raw + 20, sub, 4);
    put_edc(raw + 2072, edc_crc(raw + 16, 2056));
    // The parity of a mode 2 sector is computed with the header taken as zero.
    uint8_t header[4];
    std::memcpy(header, raw + 12, 4);
    std::memset(raw + 12, 0, 4);
    rspc(raw + 12, 86, 24, 2, 86, 2236, raw + 0x81C);
    rspc(raw + 12, 52, 43, 86, 88, 2236, raw + 0x8C8);
    std::memcpy(raw + 12, header, 4);
}

void finish_mode1(uint8_t* raw, uint32_t lba) {
    sync_and_header(raw, lba, 1);
    put_edc(raw + 2064, edc_crc(raw, 2064));
    std::memset(raw + 2068, 0, 8);
    // The product code covers bytes 12 .. 2351 as 16-bit words. P: 43 columns
    // of 24 words (86 byte codewords); Q: 26 diagonals of 43 words over data
    // and P parity (52 byte codewords).
    uint8_t* area = raw + 12;
    rspc(area, 86, 24, 2, 86, 2236, raw + 0x81C);
    rspc(area, 52, 43, 86, 88, 2236, raw + 0x8C8);
}

}  // namespace mk
