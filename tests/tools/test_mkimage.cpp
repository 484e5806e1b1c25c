// grim-mkimage: its images are deterministic, their sectors are valid CD-ROM
// mode 1 sectors (checked here from the code's definition, not with the
// tool's own routines), the file system matches the listing, and the damage
// and icon variants are what they claim to be.
#include "grimtest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// This path goes into shell commands without quotes, so the build folder's name must hold no
// blanks or shell characters.
const std::string kTool = std::string(GRIM_HOST_TOOLS_DIR) + "/grim-mkimage";

// `code` is the exit status, or -1 when the shell could not be started or the program ended by a
// signal. `out` holds standard output and standard error together in the order they were written
// to the pipe.
struct RunResult {
    int code;
    std::string out;
};

// The shell splits `args`, so quotes inside them work: `--version ''` reaches the tool as an empty
// value.
RunResult run(const std::string& args) {
    std::string cmd = kTool + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {-1, ""};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The pipe has been read to its end by now, so the tool cannot be cut off while writing.
    // pclose waits for it and returns a wait status, which must be decoded before it is an exit
    // code.
    int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Runs the tool into a scratch folder of its own and returns that folder. The check is an EXPECT
// because an ASSERT cannot be used in a function that returns a value, so the folder comes back
// even after a failed run.
std::string make(const std::string& tag, const std::string& args) {
    std::string dir = grimtest::scratch_dir(tag);
    RunResult r = run("--out " + dir + " " + args);
    EXPECT_EQ(r.code, 0) << r.out;
    return dir;
}

// A file that cannot be opened comes back as an empty vector, the same as a file with no bytes.
Bytes slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}
std::string slurp_text(const fs::path& p) {
    Bytes b = slurp(p);
    return std::string(b.begin(), b.end());
}

std::string sha256(const uint8_t* p, size_t n) {
    unsigned char d[32];
    unsigned len = 0;
    EVP_Digest(p, n, d, &len, EVP_sha256(), nullptr);
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

// ---- sector checks from ECMA-130

// EDC polynomial (x^16 + x^15 + x^2 + 1)(x^16 + x^2 + x + 1), bytes taken
// least significant bit first.
uint32_t edc_poly_reflected() {
    // Bit i of each number is the coefficient of x^i. The loop below multiplies without carries:
    // equal powers cancel by XOR, so x^18 and x^17 vanish and the low 32 bits of the product are
    // 0x8001801B.
    uint64_t a = (1ull << 16) | (1ull << 15) | (1ull << 2) | 1, b = (1ull << 16) | (1ull << 2) | (1ull << 1) | 1;
    uint64_t prod = 0;
    for (int i = 0; i < 17; ++i)
        if (b >> i & 1) prod ^= a << i;
    uint32_t low = static_cast<uint32_t>(prod);  // x^32 term implicit
    uint32_t r = 0;
    // Mirrors the 32 bits, because edc_bitwise shifts its register to the right and takes the
    // lowest bit first. 0x8001801B becomes 0xD8018001.
    for (int i = 0; i < 32; ++i)
        if (low >> i & 1) r |= 1u << (31 - i);
    return r;
}

// Plain bit-by-bit division with a register that starts at zero and is not inverted at the end. It
// is slow, but it shares no table with the tool it checks.
uint32_t edc_bitwise(const uint8_t* p, size_t n) {
    static const uint32_t poly = edc_poly_reflected();
    uint32_t r = 0;
    for (size_t i = 0; i < n; ++i) {
        r ^= p[i];
        for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ poly : r >> 1;
    }
    return r;
}

// Arithmetic in the field of 256 elements through powers and logarithms of alpha = 2. The powers
// are stored twice in a row, so a sum of two exponents up to 254 + 254 = 508 can index the table
// without another modulo.
struct GF {
    std::array<uint8_t, 512> exp{};
    std::array<int, 256> log{};
    GF() {
        int x = 1;
        for (int i = 0; i < 255; ++i) {
            exp[i] = exp[i + 255] = static_cast<uint8_t>(x);
            log[x] = i;
            x <<= 1;
            // Brings the value back to eight bits: 0x80 doubled is 0x100, which becomes 0x1D.
            if (x & 0x100) x ^= 0x11D;
        }
    }
    // Zero has no logarithm, and log[0] just holds its initial 0, so a zero byte must be answered
    // before the lookup.
    uint8_t times_alpha_pow(uint8_t v, int e) const { return v ? exp[log[v] + e % 255] : 0; }
};

// Both syndromes of every P and Q codeword are zero. Words are the 16-bit
// units from byte 12 on; each word's two bytes form separate codewords.
bool parity_ok(const uint8_t* raw) {
    static const GF gf;
    // Word 0 is the sector's header at byte 12. The highest word used below is 1169, whose second
    // byte is 2351, the last of the sector.
    auto byte = [&](int word, int plane) { return raw[12 + 2 * word + plane]; };
    for (int plane = 0; plane < 2; ++plane) {
        // Rows 24 and 25 of each column are the P parity itself, from byte 2076 on. With them
        // included, a correct column gives zero for both the plain sum and the sum weighted by
        // powers of alpha.
        for (int np = 0; np < 43; ++np) {  // P: 26 words down a column
            uint8_t s0 = 0, s1 = 0;
            for (int mp = 0; mp < 26; ++mp) {
                uint8_t v = byte(43 * mp + np, plane);
                s0 ^= v;
                s1 ^= gf.times_alpha_pow(v, 25 - mp);
            }
            if (s0 || s1) return false;
        }
        for (int nq = 0; nq < 26; ++nq) {  // Q: 43 words along a diagonal, then 2 parity words
            uint8_t s0 = 0, s1 = 0;
            for (int mq = 0; mq < 45; ++mq) {
                // Each step goes one row down and one column right, wrapping at 1118 = 26 * 43
                // words. Diagonal 1 starts at word 43, and its 26th word is (44 * 25 + 43) % 1118
                // = 25. The P parity rows lie in this range, so Q protects them too; the two Q
                // words are 1118 + nq and 1144 + nq.
                int w = mq < 43 ? (44 * mq + 43 * nq) % 1118 : 1118 + 26 * (mq - 43) + nq;
                uint8_t v = byte(w, plane);
                s0 ^= v;
                s1 ^= gf.times_alpha_pow(v, 44 - mq);
            }
            if (s0 || s1) return false;
        }
    }
    return true;
}

// Each half of the byte is one decimal digit: 0x45 gives 45.
int from_bcd(uint8_t b) { return (b >> 4) * 10 + (b & 15); }

// Mode 2 form 1: two equal subheaders, EDC over subheader and data, parity
// computed with the header taken as zero.
bool mode2_form1_ok(const uint8_t* s) {
    // The stored code follows 8 subheader and 2048 data bytes, at 16 + 2056 = 2072. The top byte
    // is cast before its shift so that it does not run into the sign bit of an int.
    uint32_t edc = s[2072] | s[2073] << 8 | s[2074] << 16 | static_cast<uint32_t>(s[2075]) << 24;
    // Bit 0x20 of the submode byte marks form 2, which has a different layout and no parity, so
    // such a sector is refused here.
    if (std::memcmp(s + 16, s + 20, 4) != 0 || (s[18] & 0x20) || edc != edc_bitwise(s + 16, 2056)) return false;
    uint8_t copy[2352];
    std::memcpy(copy, s, 2352);
    std::memset(copy + 12, 0, 4);
    return parity_ok(copy);
}

// Every sector of a raw track file: sync, address, mode, then EDC, zero
// field and parity (mode 1) or the form 1 fields (mode 2). Returns the number
// of bad sectors and reports the first.
int bad_sectors(const Bytes& track, uint32_t first_lba, bool report = true, int mode = 1) {
    static const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    int bad = 0;
    // A part of a sector at the end is not looked at, and an empty buffer gives 0 bad sectors.
    for (size_t i = 0; i + 2352 <= track.size(); i += 2352) {
        const uint8_t* s = &track[i];
        // The address in a header counts from 150 frames before LBA 0. The first sector of track 3
        // is 45000 + 150 = 45150, written as 10:02:00, since 10 * 4500 + 2 * 75 = 45150.
        uint32_t fad = first_lba + static_cast<uint32_t>(i / 2352) + 150;
        // This is where mode 1 keeps its code, over the 2064 bytes from the sync on. For mode 2
        // the value is computed but not used.
        uint32_t edc = s[2064] | s[2065] << 8 | s[2066] << 16 | static_cast<uint32_t>(s[2067]) << 24;
        bool ok = std::memcmp(s, sync, 12) == 0 &&
                  static_cast<uint32_t>(from_bcd(s[12]) * 4500 + from_bcd(s[13]) * 75 + from_bcd(s[14])) == fad &&
                  s[15] == mode &&
                  (mode == 2 ? mode2_form1_ok(s)
                             : edc == edc_bitwise(s, 2064) &&
                                   std::all_of(s + 2068, s + 2076, [](uint8_t b) { return b == 0; }) && parity_ok(s));
        // The count goes up inside the condition, so `bad++` must stand before `report`; the other
        // way round, a silent call would count nothing.
        if (!ok && bad++ == 0 && report) ADD_FAILURE() << "first bad sector at FAD " << fad;
    }
    return bad;
}

// ---- a small ISO 9660 walk over cooked sectors

struct Entry {
    std::string path;
    uint32_t lba;
    uint32_t size;
};

// A raw track of 2352-byte sectors addressed by disc LBA. User data is taken from byte 16, which
// fits mode 1; mode 2 form 1 data would start at byte 24.
struct Area {
    Bytes raw;
    uint32_t first_lba;
    const uint8_t* user(uint32_t lba) const {
        // For an LBA before the track the subtraction wraps to a huge index. The two tests below
        // turn that, and a sector not fully present, into a null pointer before an address is
        // formed.
        size_t i = static_cast<size_t>(lba - first_lba) * 2352;
        return i + 2352 <= raw.size() && lba >= first_lba ? &raw[i + 16] : nullptr;
    }
    // Reads consecutive sectors and cuts the last one: 5000 bytes are 2048 + 2048 + 904. It stops
    // at the first sector that is not there, so a result shorter than `size` means that the extent
    // leaves the track.
    Bytes read(uint32_t lba, uint32_t size) const {
        Bytes out;
        for (uint32_t done = 0; done < size; done += 2048, ++lba) {
            const uint8_t* p = user(lba);
            if (!p) break;
            out.insert(out.end(), p, p + std::min<uint32_t>(2048, size - done));
        }
        return out;
    }
};

// ISO 9660 stores these numbers twice, little-endian first, so callers pass the offset of the
// first copy.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Adds the files of one directory and, by recursion, of those below it. A failed ASSERT leaves
// just the current call, so the caller goes on with its next record while the test is already
// marked as failed.
void walk(const Area& a, uint32_t lba, uint32_t size, const std::string& prefix, std::vector<Entry>& out, int depth) {
    // Keeps a directory that leads back to itself from recursing without end.
    ASSERT_LT(depth, 8);
    Bytes d = a.read(lba, size);
    ASSERT_EQ(d.size(), size);
    for (size_t off = 0; off < d.size();) {
        uint8_t len = d[off];
        // A zero length means that no more records fit in this sector. The walk goes on at the
        // next sector: from offset 2010 it jumps to 2048.
        if (len == 0) {
            off = (off / 2048 + 1) * 2048;
            continue;
        }
        ASSERT_EQ(off / 2048, (off + len - 1) / 2048) << "record crosses a sector";
        const uint8_t* r = &d[off];
        std::string id(reinterpret_cast<const char*>(r + 33), r[32]);
        // The offset moves on before the record is handled, so that the `continue` below cannot
        // meet the same record again.
        off += len;
        // The one-byte names 0 and 1 are the directory itself and its parent. Following them would
        // send the walk in circles.
        if (r[32] == 1 && (id[0] == 0 || id[0] == 1)) continue;
        bool dir = r[25] & 2;
        // File names carry the version suffix ";1" on the disc, which the listing leaves out;
        // directories have none.
        if (!dir) {
            ASSERT_GE(id.size(), 2u);
            ASSERT_EQ(id.substr(id.size() - 2), ";1");
            id.resize(id.size() - 2);
        }
        std::string path = prefix.empty() ? id : prefix + "/" + id;
        if (dir)
            walk(a, le32(r + 2), le32(r + 10), path, out, depth + 1);
        else
            out.push_back({path, le32(r + 2), le32(r + 10)});
    }
}

// Finds the root directory through the volume descriptor and returns its files sorted by path. On
// a missing descriptor it adds a failure and returns an empty list.
std::vector<Entry> list_area(const Area& a, uint32_t pvd_lba) {
    std::vector<Entry> out;
    const uint8_t* pvd = a.user(pvd_lba);
    if (!pvd || pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0) {
        ADD_FAILURE() << "no primary volume descriptor at LBA " << pvd_lba;
        return out;
    }
    // The root directory's own record is embedded at byte 156 of the descriptor, with extent and
    // size at the same offsets as in other records.
    walk(a, le32(pvd + 156 + 2), le32(pvd + 156 + 10), "", out, 0);
    // Sorting by bytes gives the order the listing is compared in. It also brings two records of
    // the same path next to each other, which the dup-entry check needs.
    std::stable_sort(out.begin(), out.end(), [](const Entry& x, const Entry& y) { return x.path < y.path; });
    return out;
}

std::vector<std::string> listing_lines(const std::string& dir) {
    std::istringstream in(slurp_text(fs::path(dir) / "duskmire.files.txt"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l[0] != '#') lines.push_back(l);
    return lines;
}

// Rebuilds the listing from the sectors alone, as "path lba size sha256". The text must match the
// tool's listing character for character, since the tests compare whole lines. The descriptor is
// 16 sectors into track 3, at 45016.
std::vector<std::string> image_lines(const Area& a) {
    std::vector<std::string> lines;
    for (const Entry& e : list_area(a, 45016)) {
        Bytes data = a.read(e.lba, e.size);
        lines.push_back(e.path + " " + std::to_string(e.lba) + " " + std::to_string(e.size) + " " +
                        sha256(data.data(), data.size()));
    }
    return lines;
}

Area track3(const std::string& dir) { return {slurp(fs::path(dir) / "track03.bin"), 45000}; }

}  // namespace

TEST(MkImage, SameOptionsGiveTheSameBytes) {
    std::string a = make("det-a", "--format all --damage byte");
    std::string b = make("det-b", "--format all --damage byte");
    int files = 0;
    for (auto& e : fs::directory_iterator(a)) {
        ++files;
        // EXPECT_TRUE with == keeps a mismatch from printing whole images into the log.
        EXPECT_TRUE(slurp(e.path()) == slurp(fs::path(b) / e.path().filename())) << e.path().filename();
    }
    // Without the count, a run that wrote no files would pass the loop above.
    EXPECT_EQ(files, 12);
}

TEST(MkImage, EverySectorIsAValidMode1Sector) {
    std::string d = make("sectors", "--format gdi");
    EXPECT_EQ(bad_sectors(slurp(fs::path(d) / "track01.bin"), 0), 0);
    Bytes t3 = slurp(fs::path(d) / "track03.bin");
    EXPECT_EQ(bad_sectors(t3, 45000), 0);
    // A single changed byte anywhere in a sector is caught by the check.
    Bytes broken(t3.begin(), t3.begin() + 3 * 2352);
    // This byte is user data, so the EDC no longer fits. The next one, byte 2253 of sector 2, is Q
    // parity beyond the reach of the EDC, so parity_ok has to find it.
    broken[2352 + 700] ^= 1;
    broken[2 * 2352 + 0x8C8 + 5] ^= 0x80;
    EXPECT_EQ(bad_sectors(broken, 45000, false), 2);
}

TEST(MkImage, FileSystemMatchesTheListing) {
    std::string d = make("iso", "--format gdi");
    Area a = track3(d);
    std::vector<std::string> want = listing_lines(d), got = image_lines(a);
    EXPECT_EQ(got, want);
    // The files the build needs, an empty file, a nested folder, a size that
    // is not a multiple of 2048.
    std::string all;
    for (auto& l : got) all += l + "\n";
    // The entries are matched as the start of a line's fields, so some pin just the first digits
    // of the LBA. 77777 bytes are 37 full sectors and 2001 bytes.
    for (const char* p : {"1ST_READ.BIN 45", "KESTRA/MANATEE.DRV ", "DATA/EMPTY.BIN 4", "DATA/MAPS/MIRE.MAP ",
                          "DATA/STAGE02.DAT 45364 77777 "})
        EXPECT_NE(all.find(p), std::string::npos) << p;

    // Boot header fields at their places.
    const uint8_t* ip = a.user(45000);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ip), 16), "SEGA SEGAKATANA ");
    // Two fields in one check: ten characters of product number padded with blanks, then six of
    // version.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ip + 0x40), 16), "T-51207N  V1.002");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ip + 0x60), 16), "1ST_READ.BIN    ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ip + 0x80), 9), "DUSKMIRE ");

    // The manifest text lists the same files in the same order.
    std::string m = slurp_text(fs::path(d) / "duskmire.manifest.json");
    // rfind with position 0 can match at the start alone, so this is a test for a prefix.
    EXPECT_EQ(m.rfind("{\n  \"disc\": {\"product\": \"T-51207N\", \"version\": \"V1.002\", \"date\": \"19991118\", "
                      "\"area\": \"U\", \"title\": \"DUSKMIRE\"},\n  \"files\": [\n", 0), 0u);
    // Each search starts at the previous hit, so a path listed out of order is not found.
    size_t pos = 0;
    for (auto& l : want) {
        std::string path = l.substr(0, l.find(' '));
        size_t at = m.find("{\"path\": \"" + path + "\"", pos);
        ASSERT_NE(at, std::string::npos) << path;
        pos = at;
    }

    // Track 1 is a small volume of its own.
    Area t1{slurp(fs::path(d) / "track01.bin"), 0};
    auto sd = list_area(t1, 16);
    ASSERT_EQ(sd.size(), 1u);
    EXPECT_EQ(sd[0].path, "README.TXT");
}

TEST(MkImage, SheetLayoutsHoldTheSameTracks) {
    std::string d = make("sheets", "--format all --audio-sectors 40");
    fs::path p(d);
    EXPECT_EQ(slurp_text(p / "duskmire.gdi"),
              "3\n1 0 4 2352 track01.bin 0\n2 450 0 2352 track02.raw 0\n3 45000 4 2352 track03.bin 0\n");
    Bytes t1 = slurp(p / "track01.bin"), t2 = slurp(p / "track02.raw"), t3 = slurp(p / "track03.bin");
    EXPECT_EQ(t1.size(), 300u * 2352);
    EXPECT_EQ(t2.size(), 40u * 2352);
    // The GDI starts the audio at LBA 450 and leaves out the 150 frames before it, while the cue
    // layouts store them as zeros. Track 1 has 300 frames, so 300 + 150 = 450.
    Bytes pregap(150 * 2352, 0);

    std::string cue = slurp_text(p / "duskmire.cue");
    EXPECT_NE(cue.find("REM SINGLE-DENSITY AREA\r\nFILE \"duskmire (Track 1).bin\" BINARY\r\n"), std::string::npos);
    EXPECT_NE(cue.find("  TRACK 02 AUDIO\r\n    INDEX 00 00:00:00\r\n    INDEX 01 00:02:00\r\n"
                       "REM HIGH-DENSITY AREA\r\nFILE \"duskmire (Track 3).bin\" BINARY\r\n"),
              std::string::npos);
    EXPECT_TRUE(slurp(p / "duskmire (Track 1).bin") == t1);
    Bytes cue2 = pregap;
    cue2.insert(cue2.end(), t2.begin(), t2.end());
    EXPECT_TRUE(slurp(p / "duskmire (Track 2).bin") == cue2);
    EXPECT_TRUE(slurp(p / "duskmire (Track 3).bin") == t3);

    // One file: track 1, the stored pregap, the audio, then track 3 after a
    // PREGAP that brings it to LBA 45000 (300 + 150 + 40 stored frames).
    std::string one = slurp_text(p / "duskmire-onebin.cue");
    EXPECT_NE(one.find("    INDEX 00 00:04:00\n    INDEX 01 00:06:00\n"), std::string::npos);
    // The stored frames come to 490, so the gap is 44510 frames, or 09:53:35, and track 3 begins
    // in the file at 490 frames, or 00:06:40.
    uint32_t stored = 300 + 150 + 40, gap = 45000 - stored;
    char want[96];
    std::snprintf(want, sizeof want, "    PREGAP %02u:%02u:%02u\n    INDEX 01 %02u:%02u:%02u\n", gap / 4500,
                  gap / 75 % 60, gap % 75, stored / 4500, stored / 75 % 60, stored % 75);
    EXPECT_NE(one.find(want), std::string::npos) << one;
    Bytes all = t1;
    all.insert(all.end(), cue2.begin(), cue2.end());
    all.insert(all.end(), t3.begin(), t3.end());
    EXPECT_TRUE(slurp(p / "duskmire.bin") == all);

    std::string q = make("quoted", "--format gdi --gdi-quoted --audio-sectors 40");
    EXPECT_EQ(slurp_text(fs::path(q) / "duskmire.gdi"),
              "3\n1 0 4 2352 \"duskmire (Track 1).bin\" 0\n2 450 0 2352 \"duskmire (Track 2).raw\" 0\n"
              "3 45000 4 2352 \"duskmire (Track 3).bin\" 0\n");
    EXPECT_TRUE(slurp(fs::path(q) / "duskmire (Track 3).bin") == t3);
}

TEST(MkImage, DataFormatsHoldTheSameUserData) {
    std::string m1 = make("fmt-m1", "--format gdi");
    std::string m2 = make("fmt-m2", "--format gdi,cue --data-format mode2");
    std::string c = make("fmt-2048", "--format gdi,cue --data-format mode1-2048");
    std::string x = make("fmt-2336", "--format gdi,cue --data-format mode2-2336");
    Bytes a = slurp(fs::path(m1) / "track03.bin"), b = slurp(fs::path(m2) / "track03.bin");
    Bytes iso = slurp(fs::path(c) / "track03.iso"), xa = slurp(fs::path(x) / "track03.bin");
    size_t n = a.size() / 2352;
    // These sizes are asserted because the loop below indexes all four buffers by the sector count
    // of the first.
    ASSERT_EQ(b.size(), n * 2352);
    ASSERT_EQ(iso.size(), n * 2048);
    ASSERT_EQ(xa.size(), n * 2336);
    EXPECT_EQ(bad_sectors(b, 45000, true, 2), 0);
    EXPECT_EQ(bad_sectors(slurp(fs::path(m2) / "track01.bin"), 0, true, 2), 0);
    // The same 2048 bytes start at 16 in mode 1, at 24 in mode 2 after the subheaders, and at 0 in
    // the cooked file. A 2336-byte sector is the raw one without its 16 bytes of sync and header.
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* user = &a[i * 2352 + 16];
        ASSERT_EQ(std::memcmp(user, &b[i * 2352 + 24], 2048), 0) << i;
        ASSERT_EQ(std::memcmp(user, &iso[i * 2048], 2048), 0) << i;
        ASSERT_EQ(std::memcmp(&b[i * 2352 + 16], &xa[i * 2336], 2336), 0) << i;
    }
    EXPECT_EQ(listing_lines(m2), listing_lines(m1));
    EXPECT_EQ(slurp_text(fs::path(c) / "duskmire.gdi"),
              "3\n1 0 4 2048 track01.iso 0\n2 450 0 2352 track02.raw 0\n3 45000 4 2048 track03.iso 0\n");
    EXPECT_NE(slurp_text(fs::path(x) / "duskmire.cue").find("  TRACK 03 MODE2/2336\r\n"), std::string::npos);
    EXPECT_NE(slurp_text(fs::path(m2) / "duskmire.cue").find("  TRACK 01 MODE2/2352\r\n"), std::string::npos);
}

TEST(MkImage, DamagedVariants) {
    std::string good = make("good", "--format gdi");
    Bytes g = slurp(fs::path(good) / "track03.bin");
    std::vector<std::string> good_list = listing_lines(good);

    {  // byte: one user-data byte differs, the sectors stay valid, one hash changes
        std::string d = make("dmg-byte", "--format gdi --damage byte");
        Bytes b = slurp(fs::path(d) / "track03.bin");
        ASSERT_EQ(b.size(), g.size());
        EXPECT_EQ(bad_sectors(b, 45000), 0);
        int diff = 0;
        // Just the user data is compared: the changed byte also changes the EDC and parity of its
        // sector, which were made anew to keep it valid.
        for (size_t s = 0; s < g.size(); s += 2352)
            for (size_t i = 16; i < 2064; ++i) diff += g[s + i] != b[s + i];
        EXPECT_EQ(diff, 1);
        std::vector<std::string> l = image_lines(track3(d));
        ASSERT_EQ(l.size(), good_list.size());
        // Checks both directions: the line of STAGE02.DAT must differ and every other line must be
        // the same.
        for (size_t i = 0; i < l.size(); ++i)
            EXPECT_EQ(l[i] == good_list[i], l[i].rfind("DATA/STAGE02.DAT ", 0) != 0) << l[i];
    }
    {  // truncate: shorter, cut inside a sector, the directories still readable
        std::string d = make("dmg-trunc", "--format gdi --damage truncate");
        Bytes t = slurp(fs::path(d) / "track03.bin");
        EXPECT_LT(t.size(), g.size());
        EXPECT_NE(t.size() % 2352, 0u);
        // Comparing by the length of `t` relies on it being the shorter of the two.
        EXPECT_TRUE(std::equal(t.begin(), t.end(), g.begin()));
        Area a{t, 45000};
        EXPECT_EQ(list_area(a, 45016).size(), good_list.size());
    }
    {  // extra-file: one more file in the root
        std::string d = make("dmg-extra", "--format gdi --damage extra-file");
        std::vector<std::string> l = image_lines(track3(d));
        // The listing names the extra file as well, so the image agrees with its own listing and
        // differs from the good one.
        EXPECT_EQ(l, listing_lines(d));
        ASSERT_EQ(l.size(), good_list.size() + 1);
        EXPECT_EQ(std::count_if(l.begin(), l.end(), [](auto& s) { return s.rfind("EXTRA.DAT ", 0) == 0; }), 1);
    }
    {  // dup-entry: the same record twice in a row
        std::string d = make("dmg-dup", "--format gdi --damage dup-entry");
        std::vector<std::string> l = image_lines(track3(d));
        EXPECT_EQ(l, listing_lines(d));
        ASSERT_EQ(l.size(), good_list.size() + 1);
        // Two equal lines mean the same path, place, size and hash, so it is one file recorded
        // twice.
        auto it = std::adjacent_find(l.begin(), l.end());
        ASSERT_NE(it, l.end());
        EXPECT_EQ(it->rfind("DATA/STAGE01.DAT ", 0), 0u);
    }
    {  // another product or version: only the header changes
        std::string d = make("other", "--format gdi --product T-99999N --version V2.000");
        Area a = track3(d);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.user(45000) + 0x40), 16), "T-99999N  V2.000");
        // The boot header lies outside the file system, so the listing stays the same.
        EXPECT_EQ(listing_lines(d), good_list);
    }
}

TEST(MkImage, IconVariantsPlaceTheNameAndPool) {
    struct Case {
        const char* variant;
        int names;         // copies of "DUSKMIRE.SAV\0"
        bool found;        // an icon at 0x54004
        const char* none;  // else the start of the expected reason
    };
    const Case cases[] = {
        {"normal", 1, true, nullptr},       {"two-names", 2, true, nullptr},
        {"low-extra", 2, true, nullptr},    {"low-copy", 1, false, "none of the 1 copies"},
        {"zero-palette", 1, false, "none of the 1 copies"}, {"one-colour", 1, false, "none of the 1 copies"},
        {"two-valid", 2, false, "2 copies"}, {"no-name", 0, false, "the save file name DUSKMIRE.SAV is not"},
    };
    std::string dir = grimtest::scratch_dir("icons");
    // The address at which the boot program is loaded. A pointer in it is this plus a file offset:
    // 0x54004 becomes 0x8c064004.
    const uint32_t load = 0x8c010000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        std::string f = dir + "/" + c.variant + ".bin";
        RunResult r = run(std::string("--boot-only ") + f + " --icon-variant " + c.variant);
        ASSERT_EQ(r.code, 0) << r.out;
        Bytes b = slurp(f);
        int names = 0;
        // Thirteen bytes include the closing zero, so a longer name that begins the same way is
        // not counted.
        for (size_t j = 0; j + 13 <= b.size(); ++j) names += std::memcmp(&b[j], "DUSKMIRE.SAV", 13) == 0;
        EXPECT_EQ(names, c.names);
        if (c.found) {
            EXPECT_EQ(r.out, "icon 0x54004\n");
            const size_t pal = 0x54004;
            EXPECT_EQ(std::memcmp(&b[pal + 544], "DUSKMIRE.SAV", 13), 0);
            bool pool = false;
            // Looks at each aligned pair of words for the addresses 0x8c064004 and 0x8c064024 side
            // by side, the second being 32 bytes after the first.
            for (size_t w = 0; w + 8 <= b.size(); w += 4)
                pool |= le32(&b[w]) == load + pal && le32(&b[w + 4]) == load + pal + 32;
            EXPECT_TRUE(pool);
        } else {
            // A variant without an icon is still a successful run: the exit code is 0 and the
            // reason is printed in place of the offset.
            EXPECT_EQ(r.out.rfind(std::string("icon none: ") + c.none, 0), 0u) << r.out;
        }
    }
}

TEST(MkImage, BadOptionsAreRefused) {
    const char* cases[][2] = {
        {"--out x --frobnicate", "unknown option '--frobnicate'"},
        {"--format gdi", "--out is required"},
        {"--out x --format iso", "--format: unknown format 'iso'"},
        {"--out x --damage all", "--damage: unknown damage 'all'"},
        {"--out x --product T-512070000N", "--product: 1 to 10 printable characters"},
        {"--out x --version ''", "--version: 1 to 6 printable characters"},
        {"--out x --icon-variant big", "--icon-variant: unknown variant 'big'"},
        {"--out x --damage byte --damage-file NOPE.BIN", "--damage-file: no non-empty file NOPE.BIN"},
        {"--out x --audio-sectors 0", "--audio-sectors: 1 to 20000"},
        {"--out x --data-format mode3", "--data-format: unknown format 'mode3'"},
        {"--out x --format cue-onebin --data-format mode1-2048", "--format cue-onebin needs 2352-byte data sectors"},
        {"--out x --size 12x", "--size: not a number: '12x'"},
        {"--out x --size 5000000000", "--size: at most 4000000000 bytes"},
        {"--out", "--out needs a value"},
    };
    for (auto& c : cases) {
        std::string args = std::string(c[0]);
        // The extra option goes in front so that the last case still ends with a bare `--out` that
        // has no value.
        RunResult r = run("--name n " + args);
        EXPECT_EQ(r.code, 2) << args;
        EXPECT_NE(r.out.find(std::string("grim-mkimage: ") + c[1]), std::string::npos) << args << ": " << r.out;
    }
}

// chdman drops the parity of frames whose parity it can recompute, so a
// valid image compresses better than the same image with broken parity.
TEST(MkImage, ChdmanRecognisesTheParity) {
    // The semicolon makes the status that of `command -v` alone, so the result of the first chdman
    // call does not matter.
    if (std::system("chdman >/dev/null 2>&1; command -v chdman >/dev/null") != 0) GTEST_SKIP() << "no chdman";
    std::string d = make("chdman", "--format gdi");
    fs::path p(d);
    std::string bad = grimtest::scratch_dir("chdman-bad");
    for (const char* f : {"duskmire.gdi", "track01.bin", "track02.raw"}) fs::copy_file(p / f, fs::path(bad) / f);
    Bytes t3 = slurp(p / "track03.bin");
    // Flips one bit of the first Q parity byte, at 2248, in every sector. User data and EDC stay
    // as they were, so a difference in size comes from the parity.
    for (size_t s = 0; s < t3.size(); s += 2352) t3[s + 0x8C8] ^= 1;
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before chdman reads it.
    std::ofstream(fs::path(bad) / "track03.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(t3.data()), static_cast<std::streamsize>(t3.size()));
    auto chd = [](const fs::path& gdi, const fs::path& out) {
        std::string cmd = "chdman createcd -f -c cdzl -i '" + gdi.string() + "' -o '" + out.string() + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return fs::file_size(out);
    };
    auto good_size = chd(p / "duskmire.gdi", p / "x.chd");
    auto bad_size = chd(fs::path(bad) / "duskmire.gdi", fs::path(bad) / "x.chd");
    // About 276 parity bytes per track 3 sector that chdman need not store.
    EXPECT_GT(bad_size, good_size + (t3.size() / 2352) * 100) << good_size << " vs " << bad_size;
}
