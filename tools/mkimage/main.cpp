// grim-mkimage: a synthetic Dreamcast GD-ROM image for tests and demos.
//
// Track 1 (single-density data, 300 sectors), track 2 (audio), track 3 (the
// high-density data track at LBA 45000: boot header, then an ISO 9660 file
// system whose sector numbers count from the start of the disc). Written as
// a GDI sheet and/or CUE sheets with raw 2352-byte track files, plus a
// listing of every file (NAME.files.txt) and the manifest text that the
// setup's manifest mode should print for it (NAME.manifest.json).
#include "mkimage.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <thread>

namespace fs = std::filesystem;

namespace mk {
namespace {

const char kUsage[] =
    "usage: grim-mkimage --out DIR [options]\n"
    "       grim-mkimage --boot-only FILE [--icon-variant V]\n"
    "  --out DIR              folder for the image (created)\n"
    "  --name NAME            base name of the sheets and listings (default duskmire)\n"
    "  --format LIST          comma list of gdi, cue (one file per track, GD-ROM REM lines),\n"
    "                         cue-onebin (all tracks in one file), or all (default gdi)\n"
    "  --size S               small (default), bench (track 3 about 1.2 GB) or a track 3 size in bytes\n"
    "  --product P            product number in the boot header (default T-51207N)\n"
    "  --version V            product version (default V1.002)\n"
    "  --damage D             byte, truncate, extra-file or dup-entry\n"
    "  --damage-file PATH     file whose byte is changed (default DATA/STAGE02.DAT)\n"
    "  --icon-variant V       normal, two-names, low-copy, low-extra, zero-palette,\n"
    "                         one-colour, two-valid or no-name\n"
    "  --audio-sectors N      length of track 2 (default 300)\n"
    "  --data-format F        data sectors as stored: mode1 (2352, default), mode1-2048,\n"
    "                         mode2 (form 1, 2352) or mode2-2336\n"
    "  --gdi-quoted           GDI track files named \"NAME (Track N).bin\", quoted in the sheet\n"
    "  --boot-only FILE       write only the boot program 1ST_READ.BIN to FILE\n";

// How the data tracks' sectors are stored in their files.
struct DataFormat {
    // The --data-format value that selects this row. parse() stores a pointer to the row, which
    // stays valid because the table is static.
    const char* name;
    uint32_t size;      // bytes per stored sector
    int mode;           // 1, or 2 for mode 2 form 1
    // For mode2-2336 this is 16, so the first 16 bytes of the raw sector are dropped and the user
    // data starts at 24 - 16 = 8 in the stored sector. For mode1-2048 the same sum gives 0, so
    // only user data is stored.
    uint32_t raw_from;  // the stored bytes are raw[raw_from .. raw_from + size)
    uint32_t user;      // offset of the user data in the raw sector
    const char* cue_mode;
    const char* ext;    // of GDI track files
};
const DataFormat kFormats[] = {
    {"mode1", 2352, 1, 0, 16, "MODE1/2352", ".bin"},
    {"mode1-2048", 2048, 1, 16, 16, "MODE1/2048", ".iso"},
    {"mode2", 2352, 2, 0, 24, "MODE2/2352", ".bin"},
    {"mode2-2336", 2336, 2, 16, 24, "MODE2/2336", ".bin"},
};

// The defaults here are the ones the usage text names. The format flags all start false, so that
// parse() can tell an explicit --format from none and turn on gdi itself.
struct Options {
    std::string out, name = "duskmire";
    bool gdi = false, cue = false, onebin = false;
    uint64_t track3_bytes = 0;  // 0: small
    std::string product = "T-51207N", version = "V1.002";
    std::string damage, damage_file = "DATA/STAGE02.DAT";
    IconVariant icon = IconVariant::Normal;
    uint32_t audio_sectors = 300;
    std::string boot_only;
    const DataFormat* data = &kFormats[0];
    bool gdi_quoted = false;
};

// Serves both as the minimum size of track 1 and as the exact size build() insists on. Track 2's
// address and the CUE index times are computed from it.
constexpr uint32_t kTrack1Sectors = 300;
// Shared by build() and the --boot-only path, which also use the same seed, so both give the same
// boot program for one icon variant.
constexpr uint64_t kBootSize = 412876;
const char kDate[] = "19991118";
const char kArea[] = "U";
const char kTitle[] = "DUSKMIRE";

// Accepts plain decimal digits only: no sign, space or suffix. The limit of 15 digits keeps the
// largest value far below 2^64, so stoull cannot overflow.
uint64_t parse_u64(const std::string& opt, const std::string& v) {
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 15)
        throw Error(opt + ": not a number: '" + v + "'");
    return std::stoull(v);
}

Options parse(int argc, char** argv) {
    Options o;
    bool format_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value by moving the loop's own index, so the
        // loop does not see it again as an option. A value that begins with a dash is taken as it
        // stands.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw Error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--out") o.out = value();
        else if (a == "--name") o.name = value();
        else if (a == "--format") {
            format_given = true;
            std::string v = value();
            size_t p = 0;
            // The test is <= so that the piece after the last comma is checked too. "gdi,cue"
            // gives pieces at 0 and 4 and stops at p = 8; "gdi," gives an empty second piece,
            // which is refused, as is an empty list.
            while (p <= v.size()) {
                size_t q = v.find(',', p);
                if (q == std::string::npos) q = v.size();
                std::string f = v.substr(p, q - p);
                if (f == "gdi") o.gdi = true;
                else if (f == "cue") o.cue = true;
                else if (f == "cue-onebin") o.onebin = true;
                else if (f == "all") o.gdi = o.cue = o.onebin = true;
                else throw Error("--format: unknown format '" + f + "' (gdi, cue, cue-onebin, all)");
                p = q + 1;
            }
        } else if (a == "--size") {
            std::string v = value();
            if (v == "small") o.track3_bytes = 0;
            else if (v == "bench") o.track3_bytes = 1200000000ull;
            else o.track3_bytes = parse_u64(a, v);
            // At 2352 bytes a sector this allows at most 1700680 sectors, which fits the 32-bit
            // sector numbers used throughout.
            if (o.track3_bytes > 4000000000ull) throw Error("--size: at most 4000000000 bytes");
        } else if (a == "--product") o.product = value();
        else if (a == "--version") o.version = value();
        else if (a == "--damage") {
            o.damage = value();
            if (o.damage != "byte" && o.damage != "truncate" && o.damage != "extra-file" && o.damage != "dup-entry")
                throw Error("--damage: unknown damage '" + o.damage + "' (byte, truncate, extra-file, dup-entry)");
        } else if (a == "--damage-file") o.damage_file = value();
        else if (a == "--icon-variant") {
            std::string v = value();
            if (!parse_icon_variant(v, o.icon)) throw Error("--icon-variant: unknown variant '" + v + "'");
        } else if (a == "--audio-sectors") {
            uint64_t n = parse_u64(a, value());
            if (n < 1 || n > 20000) throw Error("--audio-sectors: 1 to 20000");
            o.audio_sectors = static_cast<uint32_t>(n);
        } else if (a == "--data-format") {
            std::string v = value();
            // The null pointer marks "no match" for the check after the loop; without it an
            // unknown name would silently keep the earlier format.
            o.data = nullptr;
            for (const DataFormat& f : kFormats)
                if (v == f.name) o.data = &f;
            if (!o.data) throw Error("--data-format: unknown format '" + v + "' (mode1, mode1-2048, mode2, mode2-2336)");
        } else if (a == "--gdi-quoted") o.gdi_quoted = true;
        else if (a == "--boot-only") o.boot_only = value();
        else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else throw Error("unknown option '" + a + "'");
    }
    // Decided after the loop, so --format replaces the default instead of adding to it: "--format
    // cue" writes no GDI sheet.
    if (!format_given) o.gdi = true;
    // Checked here and not while reading --format, because --data-format may come later on the
    // command line. write_cue_onebin() relies on it when it computes track 3's byte position with
    // one sector size.
    if (o.onebin && o.data->size != kRaw)
        throw Error("--format cue-onebin needs 2352-byte data sectors (the audio track shares the file)");
    if (o.boot_only.empty() && o.out.empty()) throw Error("--out is required");
    // The name becomes part of file names inside the output folder and stands between double
    // quotes in the sheets, so path separators and quotes are refused.
    if (o.name.empty() || o.name.find_first_of("/\\\"") != std::string::npos) throw Error("--name: bad name");
    // Leaves out the space as well as control characters. Header fields are padded with spaces and
    // trimmed again when read back, and the listing separates its values with spaces. Bytes above
    // 0x7F fail in either case: negative where char is signed, too large where it is not.
    auto printable = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
    };
    // The limits of 10 here and 6 for the version are the widths of the header fields; pad() would
    // cut anything longer without a message.
    if (o.product.empty() || o.product.size() > 10 || !printable(o.product))
        throw Error("--product: 1 to 10 printable characters");
    if (o.version.empty() || o.version.size() > 6 || !printable(o.version))
        throw Error("--version: 1 to 6 printable characters");
    return o;
}

// ---- SHA-256 through OpenSSL

struct Sha {
    // Set before the constructor body runs, which is why the body can test it for null.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Sha() {
        if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw Error("SHA-256 unavailable");
    }
    ~Sha() { EVP_MD_CTX_free(ctx); }
    // The object owns the context and frees it in the destructor, so a copy would free it twice.
    Sha(const Sha&) = delete;
    Sha& operator=(const Sha&) = delete;
    void add(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
    // Finishes the digest, so call it once and add nothing afterwards. Each byte gives two
    // lower-case digits, the high half first: 0xA7 becomes "a7".
    std::string hex() {
        unsigned char d[32];
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx, d, &len);
        static const char* digits = "0123456789abcdef";
        std::string s;
        for (unsigned i = 0; i < len; ++i) {
            s += digits[d[i] >> 4];
            s += digits[d[i] & 15];
        }
        return s;
    }
};

// ---- the disc content

uint16_t header_crc(const std::string& product10, const std::string& version6) {
    // CRC-16 (polynomial 0x1021, initial 0xFFFF) over product number and
    // version, shown as four hex digits in the device information field.
    uint32_t n = 0xFFFF;
    for (char c : product10 + version6) {
        // The cast to uint8_t comes first so that a char above 0x7F is not sign-extended into the
        // upper bits.
        n ^= static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8;
        // Bits shifted past bit 15 stay in the 32-bit variable but do no harm: only bit 15 is
        // tested, they move further up, and the final cast drops them.
        for (int k = 0; k < 8; ++k) n = (n & 0x8000) ? (n << 1) ^ 0x1021 : n << 1;
    }
    return static_cast<uint16_t>(n);
}

// Always returns exactly n characters, cutting or filling with spaces. make_ip_bin() depends on
// this, since its fields find their offsets purely by being joined in order.
std::string pad(const std::string& s, size_t n) {
    std::string r = s.substr(0, n);
    r.resize(n, ' ');
    return r;
}

// IP.BIN: 16 sectors; the header fields in the first 256 bytes, bootstrap-
// like bytes from sector 1 on.
Bytes make_ip_bin(const Options& o) {
    Bytes ip(16 * kUser, 0);
    std::string product = pad(o.product, 10), version = pad(o.version, 6);
    char dev[17];
    // Four hex digits, a space, nine characters of text and two spaces make 16, plus the
    // terminator. The checksum is taken over the padded fields, so the trailing spaces count.
    std::snprintf(dev, sizeof dev, "%04X GD-ROM1/1  ", header_crc(product, version));
    // The widths add up to 256 bytes and put the area at 0x30, the product at 0x40, the version at
    // 0x4A, the date at 0x50 and the title at 0x80. write_listings() reads the fields back at
    // these offsets, so a changed width must be changed there too.
    std::string h = pad("SEGA SEGAKATANA", 16) + pad("SEGA LC-T-172", 16) + pad(dev, 16) + pad(kArea, 8) +
                    pad("E000F10", 8) + product + version + pad(kDate, 16) + pad("1ST_READ.BIN", 16) +
                    pad("GRIMLIGHT GAMES", 16) + pad(kTitle, 128);
    std::memcpy(ip.data(), h.data(), h.size());
    Rng rng(0x1b1b);
    // Starts at the second sector, leaving the rest of the first one zero. The bytes are taken
    // from each value low end first by shifting, so the result does not depend on the host's byte
    // order.
    for (size_t i = kUser; i < ip.size(); i += 8) {
        uint64_t v = rng.next();
        for (int k = 0; k < 8; ++k) ip[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    return ip;
}

Node file(const std::string& name, Content c) {
    Node n;
    n.name = name;
    n.content = std::move(c);
    return n;
}
Node folder(const std::string& name, std::vector<Node> kids) {
    Node n;
    n.name = name;
    n.dir = true;
    n.kids = std::move(kids);
    return n;
}
Content mem(Bytes b) {
    Content c;
    c.kind = Content::Memory;
    c.data = std::move(b);
    return c;
}
// Keeps only the kind, seed and size, so a large file costs no memory for its bytes here.
Content gen(Content::Kind k, uint64_t seed, uint64_t size) {
    Content c;
    c.kind = k;
    c.seed = seed;
    c.size = size;
    return c;
}

// Walks the tree one path part at a time, with exact and case-sensitive names. It returns null
// when a part is missing and may return a folder, so callers check for both. The pointer leads
// into a kids vector and is good only until that vector changes.
Node* find_path(Node& root, const std::string& path) {
    Node* cur = &root;
    size_t p = 0;
    while (true) {
        size_t q = path.find('/', p);
        std::string part = path.substr(p, q == std::string::npos ? std::string::npos : q - p);
        Node* hit = nullptr;
        for (Node& k : cur->kids)
            if (k.name == part) hit = &k;
        if (!hit) return nullptr;
        if (q == std::string::npos) return hit;
        cur = hit;
        p = q + 1;
    }
}

// The images' extents and file lists refer to files by Node pointer, and the same pointers key the
// hashes. Keep the trees in place and unchanged once build() has laid them out.
struct Disc {
    Node sd_root, hd_root;
    BootProgram boot;
    IsoImage sd, hd;
    Bytes audio;
    std::string damage_note;
};

// Estimates the space for a tree: one sector per folder below d, and file sizes rounded up. 77777
// bytes take 38 sectors and an empty file takes none. The folder d itself is not counted.
uint64_t tree_sectors(const Node& d) {
    uint64_t n = 0;
    for (const Node& k : d.kids) n += k.dir ? 1 + tree_sectors(k) : (k.content.length() + kUser - 1) / kUser;
    return n;
}

// The truncated track 3 ends 1000 bytes into the middle sector of its last
// file, so the directories are intact and the last file cannot be read.
uint64_t truncated_length(const IsoImage& hd, uint32_t stride) {
    // Expects at least one extent. The extent's address counts from the start of the disc, so the
    // base is taken off to get a position in the track. A file of 1048699 bytes has 513 sectors,
    // so the cut falls 1000 bytes into its sector 256, counted from 0.
    const Extent& last = hd.extents.back();
    uint64_t sector = last.lba - hd.base_lba + last.sectors / 2;
    return sector * stride + 1000;
}

// Damage that changes the tree is applied before lay_out(), so that the layout takes it in.
// Truncation can only be described afterwards, as it needs the final extents; the cut itself is
// made by the writers on the finished file.
void build(const Options& o, Disc& disc) {
    disc.boot = make_boot_program(kBootSize, o.icon, 0xB007);

    disc.sd_root = folder("", {file("README.TXT", mem(make_text(
        "This is a synthetic GD-ROM image made for testing. It holds no game.\r\n"
        "The game data is in the high-density area of the disc.\r\n")))});

    // Fixed seeds make every run produce the same files. The sizes cover an empty file, whole
    // sectors (2048 and 196608 bytes) and partly filled last sectors (77777 and 40001).
    std::vector<Node> root = {
        file("0GDTEX.PVR", gen(Content::Random, 11, 32784)),
        file("1ST_READ.BIN", mem(disc.boot.data)),
        file("ABS.TXT", mem(make_text("DUSKMIRE\r\nA synthetic disc image for tests.\r\n"))),
        file("BIB.TXT", mem(make_text("DUSKMIRE test image, track 3 file system.\r\n"))),
        file("CPY.TXT", mem(make_text("No rights reserved: generated data only.\r\n"))),
        folder("DATA", {file("EMPTY.BIN", mem({})),
                        file("STAGE01.DAT", gen(Content::Pattern, 21, 196608)),
                        file("STAGE02.DAT", gen(Content::Random, 22, 77777)),
                        folder("MAPS", {file("MIRE.MAP", gen(Content::Pattern, 31, 40001)),
                                        file("TOWER.MAP", gen(Content::Mixed, 32, 2048))})}),
        folder("KESTRA", {file("MANATEE.DRV", mem(make_sound_driver(26212, 0xD1A))),
                          file("SOUND.KSB", gen(Content::Mixed, 41, 300000))}),
        folder("MOVIE", {file("INTRO.SFD", gen(Content::Mixed, 51, 1048699))}),
    };
    // Added before the sectors are counted, so with --size the extra file takes room from the
    // filler and does not add to the total.
    if (o.damage == "extra-file") root.push_back(file("EXTRA.DAT", mem(make_text("one file too many\r\n"))));
    disc.hd_root = folder("", std::move(root));

    // Filler files until track 3 reaches the asked size.
    uint64_t want = o.track3_bytes / kRaw;
    // An estimate, since the real size is known only after lay_out(). A size at or below it adds
    // no filler: --size can enlarge the image but not shrink it.
    uint64_t have = 40 + tree_sectors(disc.hd_root);
    if (want > have) {
        std::vector<Node> fill;
        // One sector is held back for the FILLER folder, just as tree_sectors() counts a folder.
        // The rest is turned into user bytes, because file sizes are measured in those.
        uint64_t left = (want - have - 1) * kUser;
        static const Content::Kind kinds[] = {Content::Random, Content::Pattern, Content::Mixed};
        for (int i = 0; left > 0; ++i) {
            if (i >= 9999) throw Error("--size: too large");
            // Files stay just under 48 MiB and shrink by 777 bytes each time, so sizes differ and
            // rarely fill their last sector: 50331647, then 50330870. Even at the limit of 9999
            // files the subtraction stays positive. The last file takes whatever is left.
            uint64_t sz = std::min<uint64_t>(left, (48ull << 20) - 1 - 777 * i);
            char name[16];
            std::snprintf(name, sizeof name, "FILL%04d.BIN", i);
            fill.push_back(file(name, gen(kinds[i % 3], 1000 + i, sz)));
            // What counts against the target is the space on disc, so the size is rounded up to
            // whole sectors: 50331647 bytes use 50331648.
            uint64_t used = (sz + kUser - 1) / kUser * kUser;
            left = used >= left ? 0 : left - used;
        }
        disc.hd_root.kids.push_back(folder("FILLER", std::move(fill)));
    }

    if (o.damage == "byte") {
        Node* n = find_path(disc.hd_root, o.damage_file);
        if (!n || n->dir || n->content.length() == 0)
            throw Error("--damage-file: no non-empty file " + o.damage_file + " on the disc");
        // Picks the middle byte, counted from 0: 38888 for the default file of 77777 bytes. An
        // empty file has no such byte, hence the check above.
        n->content.flip_at = static_cast<int64_t>(n->content.length() / 2);
        disc.damage_note = "byte " + std::to_string(n->content.flip_at) + " of " + o.damage_file + " changed";
    } else if (o.damage == "dup-entry") {
        // This path is part of the fixed tree built above, so the lookup cannot fail.
        Node* n = find_path(disc.hd_root, "DATA/STAGE01.DAT");
        n->duplicate_record = true;
        disc.damage_note = "the directory record of DATA/STAGE01.DAT appears twice";
    } else if (o.damage == "extra-file") {
        disc.damage_note = "EXTRA.DAT added to the root directory";
    }

    IsoParams sd;
    sd.base_lba = 0;
    sd.system_id = "SEGA SEGAKATANA";
    sd.volume_id = "DUSKMIRE_SD";
    sd.publisher = "GRIMLIGHT GAMES";
    sd.preparer = "GRIM-MKIMAGE";
    sd.application = "GRIM-MKIMAGE";
    sd.min_sectors = kTrack1Sectors;
    disc.sd = lay_out(disc.sd_root, sd);
    // The minimum pads the area up to 300 sectors but does not stop it growing. Track 2's address
    // is fixed on the assumption of exactly 300, so a larger volume must stop the run here.
    if (disc.sd.sectors != kTrack1Sectors) throw Error("internal: track 1 does not fit");

    // Starts as a copy, so the system, publisher, preparer and application names are shared and
    // only the differences follow.
    IsoParams hd = sd;
    hd.base_lba = kHighDensityLba;
    hd.system_area = make_ip_bin(o);
    hd.volume_id = kTitle;
    hd.copyright_file = "CPY.TXT;1";
    hd.abstract_file = "ABS.TXT;1";
    hd.biblio_file = "BIB.TXT;1";
    // Clears the copied minimum, so the high-density area is not padded up to track 1's length.
    hd.min_sectors = 0;
    disc.hd = lay_out(disc.hd_root, hd);
    if (o.damage == "truncate") {
        const Extent& last = disc.hd.extents.back();
        std::string path;
        // An extent knows its file only as a node, so the path for the note is found by comparing
        // pointers.
        for (const ListedFile& f : disc.hd.files)
            if (f.node == last.file) path = f.path;
        disc.damage_note = "the track 3 data is cut to " + std::to_string(truncated_length(disc.hd, o.data->size)) +
                           " bytes, inside " + path;
    }

    disc.audio = make_audio(o.audio_sectors);
}

// ---- writing

struct Out {
    // Null once the file is closed, which tells the destructor that nothing is left to do.
    FILE* f = nullptr;
    std::string path;
    explicit Out(const std::string& p) : path(p) {
        f = std::fopen(p.c_str(), "wb");
        if (!f) throw Error("cannot write " + p);
        std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
    }
    // Closes the file when an exception cuts the work short, with no report of a failure. On the
    // normal path call close().
    ~Out() {
        if (f) std::fclose(f);
    }
    void write(const void* p, size_t n) {
        // Zero bytes count as success without calling fwrite, so an empty buffer may be passed.
        if (n && std::fwrite(p, 1, n, f) != n) throw Error("cannot write " + path + " (disk full?)");
    }
    // Data may still sit in the 1 MiB buffer, so a full disk can show up only here. The member is
    // cleared before fclose, so that the destructor does not close the file again when this
    // throws.
    void close() {
        FILE* g = f;
        f = nullptr;
        if (std::fclose(g) != 0) throw Error("cannot write " + path + " (disk full?)");
    }
};

// Shared by all sheet formats in one run. The hashes cover user data only, so the first track 3
// written supplies them for every format and later passes skip the work. They are taken before any
// truncation.
struct Hashes {
    bool done = false;
    std::map<const Node*, std::string> sha;
};

// Streams the raw sectors of one ISO area. Batches are encoded in parallel
// and written in order; the first pass also hashes every file's bytes.
void write_data_track(Out& out, const IsoImage& img, const DataFormat& fmt, Hashes* hashes) {
    constexpr uint32_t kBatch = 2048;
    // hardware_concurrency() may return 0 when the count is unknown; the outer max turns that into
    // one worker.
    unsigned workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    uint32_t first = img.base_lba, end = img.base_lba + img.sectors;
    const uint32_t stride = fmt.size;
    // Runs on other threads and works only on its own buffer, raw sector and hint. The image and
    // format are held by reference; they outlive the tasks because the futures from std::async
    // wait in their destructors, even when a write fails.
    auto encode = [&img, &fmt, stride](uint32_t b0, uint32_t b1) {
        auto buf = std::make_unique<Bytes>(static_cast<size_t>(b1 - b0) * stride);
        uint8_t raw[kRaw];
        size_t hint = 0;
        for (uint32_t lba = b0; lba < b1; ++lba) {
            // The user data goes in at its raw offset first, then the finish call completes the
            // sector for its address. Only after that is the stored part copied out, so every
            // format is a slice of a full raw sector.
            img.user_data(lba, raw + fmt.user, hint);
            if (fmt.mode == 2)
                finish_mode2_form1(raw, lba);
            else
                finish_mode1(raw, lba);
            std::memcpy(buf->data() + static_cast<size_t>(lba - b0) * stride, raw + fmt.raw_from, stride);
        }
        return buf;
    };
    // Batches in disc order, each with its first sector. Results are taken from the front only, so
    // the file is written in order even if a later batch is ready sooner.
    std::deque<std::pair<uint32_t, std::future<std::unique_ptr<Bytes>>>> pending;
    uint32_t next = first;
    size_t ext = 0;
    // The hash in progress, the bytes it still needs and the extent index live outside the loop
    // because a file can run across several batches.
    std::unique_ptr<Sha> cur;
    uint64_t cur_left = 0;
    while (next < end || !pending.empty()) {
        // Limits the batches in flight to twice the workers, 16 at most, which is about 77 MB of
        // raw sectors. The lower bound of one worker guarantees at least one batch to wait for
        // below.
        while (next < end && pending.size() < workers * 2) {
            uint32_t b1 = std::min(end, next + kBatch);
            pending.emplace_back(next, std::async(std::launch::async, encode, next, b1));
            next = b1;
        }
        uint32_t b0 = pending.front().first;
        // Waits for the batch, and also rethrows here any exception raised while encoding it.
        std::unique_ptr<Bytes> buf = pending.front().second.get();
        pending.pop_front();
        out.write(buf->data(), buf->size());
        if (!hashes || hashes->done) continue;
        // Derived from the buffer, since the last batch can be shorter than 2048 sectors.
        uint32_t b1 = b0 + static_cast<uint32_t>(buf->size() / stride);
        // Walks sectors and extents side by side in one pass, which needs the extents in ascending
        // order of address. Extents that end at or before this sector are skipped, including those
        // with no sectors.
        for (uint32_t lba = b0; lba < b1; ++lba) {
            while (!cur && ext < img.extents.size() && img.extents[ext].lba + img.extents[ext].sectors <= lba) ++ext;
            if (!cur && ext < img.extents.size() && img.extents[ext].lba == lba) {
                cur = std::make_unique<Sha>();
                cur_left = img.extents[ext].file->content.length();
            }
            if (!cur) continue;
            // Keeps the padding of the last sector out of the hash: a file of 77777 bytes adds 37
            // full sectors and then 2001 bytes.
            size_t n = static_cast<size_t>(std::min<uint64_t>(kUser, cur_left));
            // fmt.user counts from the start of the raw sector, but the buffer holds stored ones,
            // so the dropped part is subtracted.
            cur->add(buf->data() + static_cast<size_t>(lba - b0) * stride + (fmt.user - fmt.raw_from), n);
            cur_left -= n;
            if (cur_left == 0) {
                hashes->sha[img.extents[ext].file] = cur->hex();
                cur.reset();
                ++ext;
            }
        }
    }
    if (hashes && !hashes->done) {
        // Empty files have no sector for the loop to meet, so they get the hash of no bytes here.
        // write_listings() looks up every listed file and would throw on a missing entry.
        for (const ListedFile& f : img.files)
            if (f.size == 0) hashes->sha[f.node] = Sha().hex();
        hashes->done = true;
    }
}

void write_zero_audio(Out& out, uint32_t sectors) {
    Bytes z(kRaw, 0);
    for (uint32_t i = 0; i < sectors; ++i) out.write(z.data(), z.size());
}

// Turns a sector count into minutes, seconds and frames at 75 frames a second, so 4500 make a
// minute. 450 gives 00:06:00 and 44250 gives 09:50:00.
std::string msf(uint64_t frames) {
    char b[32];
    std::snprintf(b, sizeof b, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(frames / 4500),
                  static_cast<unsigned long long>((frames / 75) % 60), static_cast<unsigned long long>(frames % 75));
    return b;
}

// The file is opened in binary mode, so line ends are stored exactly as given. The length comes
// from the string, so zero bytes pass through too, as the boot program needs.
void write_text(const fs::path& p, const std::string& s) {
    Out o(p.string());
    o.write(s.data(), s.size());
    o.close();
}

// Call it after the file has been closed; otherwise buffered data could still be written past the
// cut.
void truncate_file(const std::string& path, uint64_t len) {
    std::error_code ec;
    fs::resize_file(path, len, ec);
    if (ec) throw Error("cannot truncate " + path + ": " + ec.message());
}

// Disc addresses and lengths of the three tracks. Track 2 starts at 450, after a gap of 150
// sectors. run() fills in the two lengths that start at 0.
struct Layout {
    uint32_t t1_lba = 0, t1_sectors = kTrack1Sectors;
    uint32_t t2_lba = kTrack1Sectors + 150, t2_sectors = 0;
    uint32_t t3_lba = kHighDensityLba, t3_sectors = 0;
};

void write_gdi(const Options& o, const Disc& d, Hashes& h, const Layout& l) {
    fs::path dir(o.out);
    const std::string ext = o.data->ext, size = std::to_string(o.data->size);
    // Plain names as most dumps have them, or names with spaces in quotes.
    std::string n1 = "track01" + ext, n2 = "track02.raw", n3 = "track03" + ext;
    if (o.gdi_quoted) {
        n1 = o.name + " (Track 1)" + ext;
        n2 = o.name + " (Track 2).raw";
        n3 = o.name + " (Track 3)" + ext;
    }
    // Quotes the name in the sheet only; the file on disk is created without quotes. The names in
    // the quoted style contain spaces, which also separate the fields of a GDI line.
    auto field = [&](const std::string& n) { return o.gdi_quoted ? "\"" + n + "\"" : n; };
    {
        Out t1((dir / n1).string());
        // No hashes for track 1, since the listings cover only the files of track 3.
        write_data_track(t1, d.sd, *o.data, nullptr);
        t1.close();
        Out t2((dir / n2).string());
        // The gap before track 2 is not stored here: the sheet gives address 450, where the audio
        // itself begins.
        t2.write(d.audio.data(), d.audio.size());
        t2.close();
        Out t3((dir / n3).string());
        write_data_track(t3, d.hd, *o.data, &h);
        t3.close();
        if (o.damage == "truncate") truncate_file(t3.path, truncated_length(d.hd, o.data->size));
    }
    // The first line is the track count. Each track line then holds number, start address, type (4
    // for data, 0 for audio), sector size, file name and offset, as in "3 45000 4 2352 track03.bin
    // 0".
    write_text(dir / (o.name + ".gdi"), "3\n1 " + std::to_string(l.t1_lba) + " 4 " + size + " " + field(n1) +
                                            " 0\n2 " + std::to_string(l.t2_lba) + " 0 2352 " + field(n2) + " 0\n3 " +
                                            std::to_string(l.t3_lba) + " 4 " + size + " " + field(n3) + " 0\n");
}

// Redump's GD-ROM layout: one file per track, the audio file starting with
// its 2-second pregap (INDEX 00), REM lines marking the two areas.
void write_cue(const Options& o, const Disc& d, Hashes& h) {
    fs::path dir(o.out);
    std::string n1 = o.name + " (Track 1).bin", n2 = o.name + " (Track 2).bin", n3 = o.name + " (Track 3).bin";
    {
        Out t1((dir / n1).string());
        write_data_track(t1, d.sd, *o.data, nullptr);
        t1.close();
        Out t2((dir / n2).string());
        // 150 sectors are two seconds at 75 a second, which is why INDEX 01 of track 2 stands at
        // 00:02:00 in its file.
        write_zero_audio(t2, 150);
        t2.write(d.audio.data(), d.audio.size());
        t2.close();
        Out t3((dir / n3).string());
        write_data_track(t3, d.hd, *o.data, &h);
        t3.close();
        if (o.damage == "truncate") truncate_file(t3.path, truncated_length(d.hd, o.data->size));
    }
    // The sheet must name the sector type actually stored, since a reader derives the sector size
    // from it. The file names end in .bin for every format.
    const std::string mode = o.data->cue_mode;
    std::string s = "REM SINGLE-DENSITY AREA\r\n"
                    "FILE \"" + n1 + "\" BINARY\r\n"
                    "  TRACK 01 " + mode + "\r\n"
                    "    INDEX 01 00:00:00\r\n"
                    "FILE \"" + n2 + "\" BINARY\r\n"
                    "  TRACK 02 AUDIO\r\n"
                    "    INDEX 00 00:00:00\r\n"
                    "    INDEX 01 00:02:00\r\n"
                    "REM HIGH-DENSITY AREA\r\n"
                    "FILE \"" + n3 + "\" BINARY\r\n"
                    "  TRACK 03 " + mode + "\r\n"
                    "    INDEX 01 00:00:00\r\n";
    write_text(dir / (o.name + ".cue"), s);
}

// All tracks in one file: track 2's pregap is stored (INDEX 00), and track 3
// reaches LBA 45000 through a PREGAP that is not stored.
void write_cue_onebin(const Options& o, const Disc& d, Hashes& h, const Layout& l) {
    fs::path dir(o.out);
    std::string bin = o.name + ".bin";
    uint64_t t3_at = 0;
    {
        Out f((dir / bin).string());
        write_data_track(f, d.sd, *o.data, nullptr);
        write_zero_audio(f, 150);
        f.write(d.audio.data(), d.audio.size());
        // The byte where track 3 begins, all earlier sectors being 2352 bytes long. With 300 audio
        // sectors it is 750 * 2352 = 1764000. Truncation adds its length to this, and as track 3
        // comes last the other tracks stay whole.
        t3_at = static_cast<uint64_t>(kTrack1Sectors + 150 + l.t2_sectors) * kRaw;
        write_data_track(f, d.hd, *o.data, &h);
        f.close();
        if (o.damage == "truncate") truncate_file(f.path, t3_at + truncated_length(d.hd, o.data->size));
    }
    uint64_t t2_index0 = kTrack1Sectors, t2_index1 = kTrack1Sectors + 150;
    // Index times count sectors within the file, not on the disc. With 300 audio sectors track 3
    // starts at 750, or 00:10:00, and the pregap of 44250 sectors makes up the difference to
    // 45000.
    uint64_t t3_index1 = t2_index1 + l.t2_sectors;
    // Cannot go below zero, because run() has already refused a track 2 that ends past the
    // high-density start.
    uint64_t pregap = kHighDensityLba - t3_index1;
    const std::string mode = o.data->cue_mode;
    std::string s = "REM all tracks in one file; track 3 reaches LBA 45000 through its PREGAP\n"
                    "FILE \"" + bin + "\" BINARY\n"
                    "  TRACK 01 " + mode + "\n"
                    "    INDEX 01 00:00:00\n"
                    "  TRACK 02 AUDIO\n"
                    "    INDEX 00 " + msf(t2_index0) + "\n"
                    "    INDEX 01 " + msf(t2_index1) + "\n"
                    "  TRACK 03 " + mode + "\n"
                    "    PREGAP " + msf(pregap) + "\n"
                    "    INDEX 01 " + msf(t3_index1) + "\n";
    write_text(dir / (o.name + "-onebin.cue"), s);
}

// Undoes the padding of a header field by dropping spaces and zero bytes from its end only. The
// caller must keep off + len within the data.
std::string trimmed_field(const Bytes& ip, size_t off, size_t len) {
    std::string s(reinterpret_cast<const char*>(ip.data()) + off, len);
    while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
    return s;
}

// Needs the hashes, so at least one image writer must have run. Both outputs use the same sorted
// list and therefore agree in order.
void write_listings(const Options& o, const Disc& d, const Hashes& h, const Layout& l) {
    std::vector<const ListedFile*> files;
    for (const ListedFile& f : d.hd.files) files.push_back(&f);
    // Sorts pointers by plain byte order, independent of the locale, and leaves the image's own
    // list alone. The sort is stable, so entries with the same path keep their order from the
    // image.
    std::stable_sort(files.begin(), files.end(),
                     [](const ListedFile* a, const ListedFile* b) { return std::strcmp(a->path.c_str(), b->path.c_str()) < 0; });
    const Bytes& ip = d.hd.meta;
    // Read back from the image's header and not from the options, so the listings show what is on
    // the disc.
    std::string product = trimmed_field(ip, 0x40, 10), version = trimmed_field(ip, 0x4A, 6);
    std::string date = trimmed_field(ip, 0x50, 8), area = trimmed_field(ip, 0x30, 8), title = trimmed_field(ip, 0x80, 128);

    std::string t = "# grim-mkimage listing: path lba size sha256, sorted by path\n";
    t += "# disc product " + product + " version " + version + " date " + date + " area " + area + " title " + title + "\n";
    t += "# track 1 lba " + std::to_string(l.t1_lba) + " sectors " + std::to_string(l.t1_sectors) + " data " + o.data->cue_mode + "\n";
    t += "# track 2 lba " + std::to_string(l.t2_lba) + " sectors " + std::to_string(l.t2_sectors) + " audio AUDIO/2352\n";
    t += "# track 3 lba " + std::to_string(l.t3_lba) + " sectors " + std::to_string(l.t3_sectors) + " data " + o.data->cue_mode + "\n";
    // A negative offset means the boot program has no icon to find; icon_expect then supplies the
    // text to list in its place.
    if (d.boot.icon_offset >= 0) {
        char b[64];
        std::snprintf(b, sizeof b, "# icon 1ST_READ.BIN+0x%llX\n", static_cast<unsigned long long>(d.boot.icon_offset));
        t += b;
    } else {
        t += "# icon none: " + d.boot.icon_expect + "\n";
    }
    t += "# icon-variant " + std::string(icon_variant_name(o.icon)) + "\n";
    if (!o.damage.empty())
        t += "# damage " + o.damage + (d.damage_note.empty() ? "" : ": " + d.damage_note) + "\n";
    for (const ListedFile* f : files)
        t += f->path + " " + std::to_string(f->lba) + " " + std::to_string(f->size) + " " + h.sha.at(f->node) + "\n";
    write_text(fs::path(o.out) / (o.name + ".files.txt"), t);

    // The text the setup's manifest mode prints for this image.
    auto q = [](const std::string& s) { return "\"" + s + "\""; };
    std::string m = "{\n  \"disc\": {\"product\": " + q(product) + ", \"version\": " + q(version) +
                    ", \"date\": " + q(date) + ", \"area\": " + q(area) + ", \"title\": " + q(title) +
                    "},\n  \"files\": [\n";
    // The comma follows every entry but the last, as JSON allows no trailing one.
    for (size_t i = 0; i < files.size(); ++i)
        m += "    {\"path\": " + q(files[i]->path) + ", \"size\": " + std::to_string(files[i]->size) +
             ", \"sha256\": \"" + h.sha.at(files[i]->node) + "\"}" + (i + 1 < files.size() ? "," : "") + "\n";
    m += "  ]\n}\n";
    write_text(fs::path(o.out) / (o.name + ".manifest.json"), m);
}

int run(int argc, char** argv) {
    Options o = parse(argc, argv);
    // This path writes only the boot program and reports on its icon; no folder is created and
    // --out is ignored.
    if (!o.boot_only.empty()) {
        BootProgram bp = make_boot_program(kBootSize, o.icon, 0xB007);
        write_text(o.boot_only, std::string(bp.data.begin(), bp.data.end()));
        if (bp.icon_offset >= 0)
            std::printf("icon 0x%llX\n", static_cast<unsigned long long>(bp.icon_offset));
        else
            std::printf("icon none: %s\n", bp.icon_expect.c_str());
        return 0;
    }
    // Must live until the listings are written, because the hashes are keyed by the addresses of
    // its nodes.
    Disc d;
    build(o, d);
    Layout l;
    l.t2_sectors = o.audio_sectors;
    l.t3_sectors = d.hd.sectors;
    // Track 2 must end at or before the high-density area. This also keeps the pregap subtraction
    // in write_cue_onebin() from wrapping around.
    if (l.t2_lba + l.t2_sectors > kHighDensityLba) throw Error("--audio-sectors: track 2 runs past LBA 45000");
    std::error_code ec;
    // Done after build(), so an option that build() refuses, such as a bad --damage-file, leaves
    // no folder behind. A folder that already exists is no error.
    fs::create_directories(o.out, ec);
    if (ec) throw Error("cannot create " + o.out + ": " + ec.message());
    Hashes h;
    if (o.gdi) write_gdi(o, d, h, l);
    if (o.cue) write_cue(o, d, h);
    if (o.onebin) write_cue_onebin(o, d, h, l);
    // Comes last because it needs the hashes that the first of the writers above has filled in.
    // parse() makes sure at least one format is on.
    write_listings(o, d, h, l);
    return 0;
}

}  // namespace
}  // namespace mk

// Exit status 2 means an error raised by the tool itself, such as a bad option or a failed write.
// Status 1 covers other standard exceptions, for example running out of memory.
int main(int argc, char** argv) {
    try {
        return mk::run(argc, argv);
    } catch (const mk::Error& e) {
        std::fprintf(stderr, "grim-mkimage: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "grim-mkimage: %s\n", e.what());
        return 1;
    }
}
