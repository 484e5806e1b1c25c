// Generated file contents: code-like boot program with its VMU save icon,
// sound driver, data files, the audio track. Everything derives from fixed
// seeds with integer arithmetic only, so the bytes are the same on every run.
#include "mkimage.h"

#include <algorithm>
#include <cstring>

namespace mk {

// Produces the bytes of the generated files and checks the boot program as it is built.
// Content::fill makes one block at a time from the seed and block number, so blocks can be
// requested in any order with no stored state. The boot program, sound driver and audio are built
// whole in memory instead. make_boot_program lays down filler code and strings first, writes the
// icon, the address words and the variant's changes over them, then runs locate on the result and
// throws if the variant's conditions do not hold.
uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}

namespace {

void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
uint32_t get32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Fills dst with 256 values of 8 bytes, 2048 bytes in all. The starting state depends on seed and
// block alone, so a block can be made without making the ones before it.
void random_block(uint64_t seed, uint64_t block, uint8_t* dst) {
    uint64_t s = mix64(seed * 0x100000001b3ull + block);
    for (int i = 0; i < 256; ++i) {
        s += 0x9e3779b97f4a7c15ull;
        uint64_t v = mix64(s);
        std::memcpy(dst + 8 * i, &v, 8);  // byte order fixed below for determinism
    }
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // Little-endian hosts already store the low byte first; reversing each value here gives
    // big-endian hosts the same bytes.
    for (int i = 0; i < 256; ++i) std::reverse(dst + 8 * i, dst + 8 * i + 8);
#endif
}

// Table-like data: 32-byte records with a counter, a few fields from a small
// set and a name, so it compresses well but not to nothing.
void pattern_block(uint64_t seed, uint64_t block, uint8_t* dst) {
    static const char* names[] = {"MIRE", "FEN ", "BOG ", "REED", "MOSS", "PEAT", "TARN", "SEDG"};
    for (int r = 0; r < 64; ++r) {
        // Record numbers run on across blocks: block 2 starts at record 128, so the counter and
        // the fields derived from it do not restart.
        uint64_t rec = block * 64 + r;
        uint8_t* p = dst + 32 * r;
        put32(p, static_cast<uint32_t>(rec));
        // Holds one value for 97 records in a row (0 to 96, then 97 to 193), a long repeat that a
        // compressor can use.
        put32(p + 4, static_cast<uint32_t>(mix64(seed + rec / 97) & 0x0000FFFF));
        put16(p + 8, static_cast<uint16_t>((rec * 3) & 0x3FF));
        put16(p + 10, static_cast<uint16_t>(seed & 0xFFFF));
        std::memcpy(p + 12, names[(rec / 5 + seed) % 8], 4);
        std::memset(p + 16, 0, 12);
        p[16] = static_cast<uint8_t>(rec % 7);
        // rec / 64 is the block number again, so this byte is constant within a block and wraps
        // after 256 blocks.
        p[20] = static_cast<uint8_t>((rec / 64) & 0xFF);
        // An address-like word that steps by 16 and wraps every 4096 records: record 4095 gives
        // 0x8c10fff0 and record 4096 is back at 0x8c100000.
        put32(p + 28, 0x8c100000u + static_cast<uint32_t>((rec % 4096) * 16));
    }
}

}  // namespace

// Writes exactly kUser bytes to dst: content up to length(), zeros after it. The early return for
// a block past the end also keeps len - off from wrapping below.
void Content::fill(uint64_t block, uint8_t* dst) const {
    uint64_t off = block * kUser;
    uint64_t len = length();
    if (off >= len) {
        std::memset(dst, 0, kUser);
        return;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(kUser, len - off));
    switch (kind) {
    case Memory:
        std::memcpy(dst, data.data() + off, n);
        break;
    case Random:
        random_block(seed, block, dst);
        break;
    case Pattern:
        pattern_block(seed, block, dst);
        break;
    case Mixed: {
        // 64 KiB regions: random, table-like or zero, in an uneven sequence.
        uint64_t r = mix64(seed ^ (off >> 16)) % 8;
        // Values 0 to 2 give random data, 3 to 6 give records and 7 gives zeros. off >> 16 is the
        // same for all blocks of a region, which keeps the region of one kind.
        if (r < 3)
            random_block(seed, block, dst);
        else if (r < 7)
            pattern_block(seed, block, dst);
        else
            std::memset(dst, 0, kUser);
        break;
    }
    }
    // The generators write whole blocks and Memory copies just n bytes, so the tail of a partial
    // last block is cleared here for every kind.
    if (n < kUser) std::memset(dst + n, 0, kUser - n);
    // Changes one byte after generation; a negative flip_at turns this off. XOR with a nonzero
    // value is sure to alter the byte, and the test against off + n keeps the change out of the
    // padding. With flip_at 5000 and 2048-byte blocks, block 2 starts at 4096 and its byte 904
    // changes.
    if (flip_at >= 0 && static_cast<uint64_t>(flip_at) >= off && static_cast<uint64_t>(flip_at) < off + n)
        dst[flip_at - off] ^= 0x5A;
}

// ---- VMU save icon

namespace {

const char kSaveName[] = "DUSKMIRE.SAV";  // followed by a NUL in the program
constexpr size_t kNameLen = 13;            // with the NUL
constexpr size_t kIconBytes = 544;         // 32-byte palette + 512-byte bitmap

// ARGB4444 palette: entry 0 transparent, then dusk colours.
void write_palette(uint8_t* p, int style) {
    static const uint16_t base[16] = {0x0000, 0xF112, 0xF224, 0xF336, 0xF448, 0xF55A, 0xF76B, 0xF97C,
                                      0xFB8C, 0xFDAB, 0xFEC9, 0xFFE8, 0xF8A6, 0xF684, 0xF462, 0xFFFF};
    for (int i = 0; i < 16; ++i) {
        uint16_t v = base[i];
        if (style && i) v = static_cast<uint16_t>(0xF000 | ((v + 0x123 * style) & 0x0FFF));
        put16(p + 2 * i, v);
    }
}

// 32 × 32 pixels, 4 bits each, left pixel in the high nibble: a moon over
// a striped mire; `style` shifts the picture for decoy copies.
void write_bitmap(uint8_t* p, int style) {
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; x += 2) {
            uint8_t px[2];
            for (int k = 0; k < 2; ++k) {
                int xx = x + k;
                // The moon is a disc of radius 7 around (20 - style, 10). A second disc of radius
                // 6 around (24 - style, 7) is cut out of it, which leaves a crescent.
                int dx = xx - 20 + style, dy = y - 10;
                int ex = xx - 24 + style, ey = y - 7;
                uint8_t v = 0;
                // The first match wins, so the stripes (colours 2 to 5) hide anything below row 21
                // and stars (15) appear only where neither mire nor moon is drawn. The rest stays
                // at the transparent entry 0.
                if (y >= 22)
                    v = static_cast<uint8_t>(2 + ((xx + y * 3) / 5) % 4);
                else if (dx * dx + dy * dy <= 49 && ex * ex + ey * ey > 36)
                    v = static_cast<uint8_t>(10 + (xx + y) % 3);
                else if (((xx * 7 + y * 13) % 41) == 0)
                    v = 15;
                px[k] = v;
            }
            p[y * 16 + x / 2] = static_cast<uint8_t>((px[0] << 4) | px[1]);
        }
    }
}

// Code-like SH-4 bytes: routines of 16-bit instructions ending in rts, each
// followed by a literal pool of 32-bit words (addresses inside the program
// and constants).
void write_code(Bytes& out, size_t begin, size_t end, uint64_t seed, uint32_t load) {
    Rng rng(seed);
    size_t pos = begin;
    // Moves pos on even when the write is dropped at the end of the range. A routine may therefore
    // run over `end` without touching the bytes after it, and the loops still finish.
    auto op16 = [&](uint16_t v) {
        if (pos + 2 <= end) put16(&out[pos], v);
        pos += 2;
    };
    size_t size = out.size();
    // A new routine starts only with more than 64 bytes left. It can be longer than that, in which
    // case op16 and the pool loop cut it off at `end`.
    while (pos + 64 < end) {
        int n = 12 + rng.below(100);
        for (int i = 0; i < n; ++i) {
            uint32_t r = rng.below(16);
            uint16_t a = static_cast<uint16_t>(rng.below(16)), b = static_cast<uint16_t>(rng.below(16));
            uint16_t imm = static_cast<uint16_t>(rng.below(256));
            switch (r) {
            // The displacement counts 32-bit words, so masking it to 0..63 keeps the load within
            // 252 bytes of its base, about where a literal pool would lie.
            case 0: case 1: op16(static_cast<uint16_t>(0xD000 | (a << 8) | (imm & 0x3F))); break;  // mov.l @(disp,pc),rn
            case 2: case 3: op16(static_cast<uint16_t>(0x6003 | (a << 8) | (b << 4))); break;      // mov rm,rn
            case 4: op16(static_cast<uint16_t>(0x7000 | (a << 8) | imm)); break;                   // add #imm,rn
            case 5: op16(static_cast<uint16_t>(0xE000 | (a << 8) | imm)); break;                   // mov #imm,rn
            case 6: op16(static_cast<uint16_t>(0x2002 | (a << 8) | (b << 4))); break;              // mov.l rm,@rn
            case 7: op16(static_cast<uint16_t>(0x6002 | (a << 8) | (b << 4))); break;              // mov.l @rm,rn
            case 8: op16(static_cast<uint16_t>(0x3000 | (a << 8) | (b << 4) | 0xC)); break;        // add rm,rn
            case 9: op16(static_cast<uint16_t>(0x3000 | (a << 8) | (b << 4))); break;              // cmp/eq
            case 10: op16(static_cast<uint16_t>(0x8900 | imm)); break;                             // bt
            case 11: op16(static_cast<uint16_t>(0x8B00 | imm)); break;                             // bf
            case 12: op16(static_cast<uint16_t>(0x400B | (a << 8))); op16(0x0009); break;          // jsr @rn; nop
            case 13: op16(static_cast<uint16_t>(0x4022 | (a << 8))); break;                        // sts.l pr,@-rn
            case 14: op16(static_cast<uint16_t>(0x2009 | (a << 8) | (b << 4))); break;             // and
            default: op16(static_cast<uint16_t>(0xF00C | (a << 8) | (b << 4))); break;             // fmov
            }
        }
        op16(0x000B);  // rts
        // SH-4 executes the instruction after rts before the return takes effect, so the slot gets
        // a harmless nop. The jsr case above does the same.
        op16(0x0009);  // nop
        // Instructions are 2 bytes and mov.l literals need 4-byte alignment, so one more nop is
        // added when the pool would start at an odd halfword.
        if (pos & 3) op16(0x0009);
        int words = 1 + rng.below(10);
        for (int i = 0; i < words && pos + 4 <= end; ++i, pos += 4) {
            // One word in four is a plain constant. The others are word-aligned addresses anywhere
            // in the program, data part included, so the real icon addresses do not stand out.
            uint32_t w = rng.below(4) == 0 ? static_cast<uint32_t>(rng.next())
                                           : load + (rng.below(static_cast<uint32_t>(size)) & ~3u);
            put32(&out[pos], w);
        }
    }
    while (pos < end) op16(0x0009);
}

// Fills the range with about one text to two runs of small bytes. Texts keep their NUL unless cut
// by `end`, and zeros then pad to a word boundary.
void write_strings(Bytes& out, size_t begin, size_t end, uint64_t seed) {
    static const char* texts[] = {"MEMORY CARD", "Now loading...", "PRESS START BUTTON", "The mire remembers.",
                                  "VMU not found", "Save complete.", "Load failed.", "CONTINUE", "NEW GAME",
                                  "OPTIONS", "SOUND: STEREO", "SOUND: MONO", "VIBRATION", "Chapter %d"};
    Rng rng(seed);
    size_t pos = begin;
    while (pos < end) {
        if (rng.below(3) == 0) {
            const char* t = texts[rng.below(14)];
            size_t n = std::min(std::strlen(t) + 1, end - pos);
            std::memcpy(&out[pos], t, n);
            pos += n;
            while (pos < end && (pos & 3)) out[pos++] = 0;
        } else {
            size_t n = std::min<size_t>(4 * (1 + rng.below(16)), end - pos);
            // Values stay below 64, under the code of any letter, so these runs cannot form the
            // save file name by chance.
            for (size_t i = 0; i < n; ++i) out[pos + i] = static_cast<uint8_t>(rng.below(64));
            pos += n;
        }
    }
}

// The search the image must satisfy, written out here from the rules so that
// every variant is checked at the moment it is made.
struct LocateResult {
    // Counts each occurrence of the name with its NUL, whether or not an icon precedes it.
    unsigned copies = 0;
    // Palette offsets of the copies that pass every test, in ascending order.
    std::vector<size_t> plausible;
};
// Tries the name at every byte offset. A copy is plausible when the 544 bytes before it are
// addressed by a pool entry, the palette is not all zero and the bitmap uses at least two colours.
LocateResult locate(const Bytes& d, uint32_t load) {
    LocateResult r;
    if (d.size() < kNameLen) return r;
    for (size_t j = 0; j + kNameLen <= d.size(); ++j) {
        if (std::memcmp(&d[j], kSaveName, kNameLen) != 0) continue;
        ++r.copies;
        // No room for palette and bitmap in front of this copy, and j - kIconBytes would wrap.
        if (j < kIconBytes) continue;
        uint32_t a = load + static_cast<uint32_t>(j - kIconBytes);
        bool confirmed = false;
        // Looks through the whole program at word offsets for the palette address directly
        // followed by the bitmap address, 32 bytes on. One matching word is not enough; the scan
        // goes on past it.
        for (size_t w = 0; w + 8 <= d.size(); w += 4)
            if (get32(&d[w]) == a && get32(&d[w + 4]) == a + 32) {
                confirmed = true;
                break;
            }
        if (!confirmed) continue;
        const uint8_t* pal = &d[j - kIconBytes];
        bool zero = std::all_of(pal, pal + 32, [](uint8_t b) { return b == 0; });
        // One bit per palette index found in either nibble. A bitmap filled with 0x77 gives 0x80,
        // and 0x80 & 0x7F is 0, so the test below rejects a single colour.
        unsigned seen = 0;
        for (size_t i = 0; i < 512; ++i) seen |= (1u << (pal[32 + i] >> 4)) | (1u << (pal[32 + i] & 15));
        if (!zero && (seen & (seen - 1)) != 0) r.plausible.push_back(j - kIconBytes);
    }
    return r;
}

size_t align4(size_t v) { return (v + 3) & ~size_t(3); }

}  // namespace

// Accepts exact, case-sensitive names. On failure `out` is left as it was, so callers must look at
// the result. The spellings must stay in step with icon_variant_name.
bool parse_icon_variant(const std::string& s, IconVariant& out) {
    static const std::pair<const char*, IconVariant> names[] = {
        {"normal", IconVariant::Normal},          {"two-names", IconVariant::TwoNames},
        {"low-copy", IconVariant::LowCopy},       {"low-extra", IconVariant::LowExtra},
        {"zero-palette", IconVariant::ZeroPalette}, {"one-colour", IconVariant::OneColour},
        {"two-valid", IconVariant::TwoValid},     {"no-name", IconVariant::NoName}};
    for (auto& [n, v] : names)
        if (s == n) {
            out = v;
            return true;
        }
    return false;
}

const char* icon_variant_name(IconVariant v) {
    switch (v) {
    case IconVariant::Normal: return "normal";
    case IconVariant::TwoNames: return "two-names";
    case IconVariant::LowCopy: return "low-copy";
    case IconVariant::LowExtra: return "low-extra";
    case IconVariant::ZeroPalette: return "zero-palette";
    case IconVariant::OneColour: return "one-colour";
    case IconVariant::TwoValid: return "two-valid";
    case IconVariant::NoName: return "no-name";
    }
    return "?";
}

// Builds the program for one variant and records what a search should find: icon_offset is the
// palette offset, or -1 together with the expected message in icon_expect.
BootProgram make_boot_program(uint64_t size, IconVariant v, uint64_t seed) {
    if (size < 16384) throw Error("the boot program must be at least 16384 bytes");
    if (size > 64u << 20) throw Error("the boot program must be at most 64 MiB");
    BootProgram bp;
    Bytes& d = bp.data;
    d.assign(size, 0);
    // Three quarters code, the rest data. For 16384 bytes the data starts at 12288, the icon at
    // 13656, the pool at 4916 and the lone decoy word at 1756.
    size_t code_end = align4(size * 3 / 4);
    // Filler must be written before the icon and pools, since it covers the whole program and
    // would overwrite them.
    write_code(d, 0, code_end, seed, kBootLoad);
    write_strings(d, code_end, size, seed + 1);

    // The real icon block in the data part, 4-aligned, and its literal pool
    // (palette address, bitmap address) inside the code part.
    size_t icon = align4(code_end + (size - code_end) / 3);
    auto place_icon = [&](size_t at, int style, bool with_name) {
        write_palette(&d[at], style);
        write_bitmap(&d[at + 32], style);
        if (with_name) {
            // The 13 name bytes and 3 zeros bring the placed block to 560 bytes.
            std::memcpy(&d[at + kIconBytes], kSaveName, kNameLen);
            std::memset(&d[at + kIconBytes + kNameLen], 0, 3);  // pad to a word
        }
    };
    auto place_pool = [&](size_t at, size_t palette) {
        uint32_t a = kBootLoad + static_cast<uint32_t>(palette);
        put32(&d[at], a);
        put32(&d[at + 4], a + 32);
    };
    size_t pool = align4(code_end * 2 / 5);
    // A lone word equal to the palette address earlier on (followed by
    // something else) must not stop the search.
    size_t decoy = align4(code_end / 7);

    bool name = v != IconVariant::LowCopy && v != IconVariant::NoName;
    place_icon(icon, 0, name);
    place_pool(pool, icon);
    put32(&d[decoy], kBootLoad + static_cast<uint32_t>(icon));
    // 64 instead of 32, so the pair test in locate fails here and the scan has to reach the real
    // pool.
    put32(&d[decoy + 4], kBootLoad + static_cast<uint32_t>(icon) + 64);

    bp.icon_offset = static_cast<int64_t>(icon);
    switch (v) {
    case IconVariant::Normal:
        break;
    case IconVariant::TwoNames: {
        // An earlier copy with icon-like bytes in front but no pool.
        size_t early = align4(code_end + 256);
        // Starts 256 bytes into the data part and ends before the real icon. With no words
        // pointing at it, this copy is counted but not confirmed.
        place_icon(early, 3, true);
        break;
    }
    case IconVariant::LowCopy:
        // Offset 200 is less than the 544 bytes an icon needs, so this copy cannot have one in
        // front. The real icon was placed without a name and gives no second match.
        std::memcpy(&d[200], kSaveName, kNameLen);
        bp.icon_offset = -1;
        bp.icon_expect = "none of the 1 copies of the save file name DUSKMIRE.SAV has the icon in front of it";
        break;
    case IconVariant::LowExtra:
        // Here the real icon keeps its name, so the search sees two copies and must pass over this
        // one.
        std::memcpy(&d[200], kSaveName, kNameLen);
        break;
    case IconVariant::ZeroPalette:
        // Name and pool stay in place, so the palette test is the one that rejects this copy.
        std::memset(&d[icon], 0, 32);
        bp.icon_offset = -1;
        bp.icon_expect = "none of the 1 copies of the save file name DUSKMIRE.SAV has the icon in front of it";
        break;
    case IconVariant::OneColour:
        std::memset(&d[icon + 32], 0x77, 512);
        bp.icon_offset = -1;
        bp.icon_expect = "none of the 1 copies of the save file name DUSKMIRE.SAV has the icon in front of it";
        break;
    case IconVariant::TwoValid: {
        // Begins at least 608 bytes after the first icon, clear of its 560-byte block. For 16384
        // bytes it lands at 15176 and ends at 15736.
        size_t second = align4(icon + kIconBytes + 64 + (size - icon) / 3);
        if (second + kIconBytes + 16 > size) throw Error("the boot program is too small for two icons");
        place_icon(second, 5, true);
        place_pool(align4(code_end * 3 / 5), second);
        bp.icon_offset = -1;
        bp.icon_expect = "2 copies of the save file name DUSKMIRE.SAV look like the icon";
        break;
    }
    case IconVariant::NoName:
        bp.icon_offset = -1;
        bp.icon_expect = "the save file name DUSKMIRE.SAV is not in the boot file";
        break;
    }

    // Check the variant against the search rules.
    LocateResult r = locate(d, kBootLoad);
    bool ok;
    switch (v) {
    case IconVariant::Normal: ok = r.copies == 1 && r.plausible.size() == 1; break;
    case IconVariant::TwoNames:
    case IconVariant::LowExtra: ok = r.copies == 2 && r.plausible.size() == 1; break;
    case IconVariant::TwoValid: ok = r.copies == 2 && r.plausible.size() == 2; break;
    case IconVariant::NoName: ok = r.copies == 0; break;
    // Covers LowCopy, ZeroPalette and OneColour: one copy of the name, none plausible.
    default: ok = r.copies == 1 && r.plausible.empty(); break;
    }
    // The index is valid because the variants that keep a non-negative icon_offset have just been
    // checked to have exactly one plausible copy.
    if (ok && bp.icon_offset >= 0) ok = r.plausible[0] == static_cast<size_t>(bp.icon_offset);
    if (!ok) throw Error(std::string("internal: the boot program does not have the icon layout ") + icon_variant_name(v));
    return bp;
}

// ARM7 code-like words: a branch vector table, then data-processing,
// load/store and branch instructions (condition "always") with literal pools.
Bytes make_sound_driver(uint64_t size, uint64_t seed) {
    // Rounds down to whole words before the size check, so 259 is accepted as 256 and 255 is
    // refused as 252.
    size &= ~uint64_t(3);
    if (size < 256) throw Error("the sound driver must be at least 256 bytes");
    Bytes d(size, 0);
    Rng rng(seed);
    // Eight branches fill the first 32 bytes. Their offsets count words from 0x40 up, so they jump
    // clear of the table.
    for (int i = 0; i < 8; ++i) put32(&d[4 * i], 0xEA000000u | (0x40 + rng.below(0x400)));
    for (size_t pos = 32; pos + 4 <= size; pos += 4) {
        // r splits the words twelve ways: four register and two immediate operations, two loads,
        // one store, one call, one return and one raw literal.
        uint32_t r = rng.below(12), rd = rng.below(16), rn = rng.below(16), imm = rng.below(4096);
        uint32_t w;
        if (r < 4)
            w = 0xE0000000u | (rng.below(16) << 21) | (rn << 16) | (rd << 12) | rng.below(16);  // alu reg
        else if (r < 6)
            w = 0xE2000000u | (rng.below(16) << 21) | (rn << 16) | (rd << 12) | (imm & 0xFF);  // alu imm
        else if (r < 8)
            w = 0xE5900000u | (rn << 16) | (rd << 12) | (imm & 0xFFC);  // ldr
        else if (r < 9)
            w = 0xE5800000u | (rn << 16) | (rd << 12) | (imm & 0xFFC);  // str
        else if (r < 10)
            w = 0xEB000000u | rng.below(0x1000);  // bl
        else if (r < 11)
            w = 0xE12FFF1Eu;  // bx lr
        else
            w = static_cast<uint32_t>(rng.next());  // literal
        put32(&d[pos], w);
    }
    return d;
}

// Copies the characters as they are; no terminator or newline is added.
Bytes make_text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Writes 16-bit little-endian stereo, 4 bytes per sample pair. With zero sectors the loop does not
// run, so the division by `samples` is not reached.
Bytes make_audio(uint32_t sectors) {
    Bytes d(static_cast<size_t>(sectors) * kRaw);
    size_t samples = d.size() / 4;
    // Two triangle voices (left 220 Hz, right 330 Hz) under a slow swell.
    uint32_t pl = 0, pr = 0;
    // Phase is a 32-bit fraction of a cycle that wraps by overflow. The step is worked out in 64
    // bits because 220 << 32 does not fit in 32; a left cycle lasts about 200 samples.
    const uint32_t step_l = static_cast<uint32_t>((220ull << 32) / 44100);
    const uint32_t step_r = static_cast<uint32_t>((330ull << 32) / 44100);
    for (size_t i = 0; i < samples; ++i) {
        auto tri = [](uint32_t ph) {
            int32_t v = static_cast<int32_t>(ph >> 16);  // 0..65535
            // Rises from -32767 at phase 0 to 32767 at mid-cycle and falls back, so the ends of a
            // cycle join without a jump.
            return (v < 32768 ? v : 65535 - v) * 2 - 32767;
        };
        // The factor runs 0 to 2047 over the track and is folded at 1024, giving two swells
        // whatever the length.
        int32_t env = static_cast<int32_t>((i * 2048 / samples) % 1024);
        env = env < 512 ? env : 1023 - env;  // 0..511
        // The gain goes from 64/1024 to 575/1024, so the tone does not fade out fully and peaks
        // near 18399, well inside 16 bits.
        int32_t l = tri(pl) * (env + 64) / 1024;
        int32_t r = tri(pr) * (env + 64) / 1024;
        put16(&d[4 * i], static_cast<uint16_t>(static_cast<int16_t>(l)));
        put16(&d[4 * i + 2], static_cast<uint16_t>(static_cast<int16_t>(r)));
        pl += step_l;
        pr += step_r;
    }
    return d;
}

}  // namespace mk
