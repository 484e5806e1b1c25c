// grim-mkimage: writes synthetic GD-ROM images (GDI and CUE sheets with raw
// track files) for tests and demos. Shared declarations of its sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace mk {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRaw = 2352;
constexpr uint32_t kUser = 2048;
constexpr uint32_t kHighDensityLba = 45000;
constexpr uint32_t kBootLoad = 0x8c010000;

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- sector.cpp: CD-ROM mode 1 sectors (sync, header, EDC, P/Q parity)
uint32_t edc_crc(const uint8_t* p, size_t n);
// Completes a raw sector whose 2048 user bytes are already at raw + 16:
// sync, header (address of `lba`, mode 1), EDC, zero field, P and Q parity.
void finish_mode1(uint8_t* raw, uint32_t lba);
// The same for mode 2 form 1 (user bytes at raw + 24): subheader, EDC over
// subheader and data, parity computed with a zero header.
void finish_mode2_form1(uint8_t* raw, uint32_t lba);

// ---- content.cpp: deterministic generated data
uint64_t mix64(uint64_t x);

struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(mix64(seed ^ 0x6a09e667f3bcc908ull)) {}
    uint64_t next() {
        s += 0x9e3779b97f4a7c15ull;
        return mix64(s);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

// How a file's bytes are produced. Memory files hold their bytes; the other
// kinds are computed per 2048-byte block, so large files are never held.
struct Content {
    enum Kind { Memory, Random, Pattern, Mixed } kind = Memory;
    Bytes data;
    uint64_t seed = 0;
    uint64_t size = 0;
    // One byte changed on purpose (damage): offset, or -1.
    int64_t flip_at = -1;

    uint64_t length() const { return kind == Memory ? data.size() : size; }
    // Block `block` of the file into dst (2048 bytes, zero past the end).
    void fill(uint64_t block, uint8_t* dst) const;
};

// Variants of the VMU icon block inside the boot program.
enum class IconVariant { Normal, TwoNames, LowCopy, LowExtra, ZeroPalette, OneColour, TwoValid, NoName };
bool parse_icon_variant(const std::string& s, IconVariant& out);
const char* icon_variant_name(IconVariant v);

struct BootProgram {
    Bytes data;
    // Palette offset that the icon search must find, or -1 with the reason
    // it must give instead.
    int64_t icon_offset = -1;
    std::string icon_expect;
};
BootProgram make_boot_program(uint64_t size, IconVariant v, uint64_t seed);
Bytes make_sound_driver(uint64_t size, uint64_t seed);
Bytes make_text(const std::string& text);
// Track 2: 16-bit stereo little-endian samples, `sectors` × 2352 bytes.
Bytes make_audio(uint32_t sectors);

// ---- iso.cpp: ISO 9660 layout
struct Node {
    std::string name;  // identifier without ";1"
    bool dir = false;
    std::vector<Node> kids;
    Content content;
    bool duplicate_record = false;  // damage: its record appears twice
    // Filled by the layout.
    uint32_t lba = 0;
    uint64_t bytes = 0;  // file size, or directory extent size
    uint32_t dir_number = 0;
};

struct IsoParams {
    uint32_t base_lba = 0;        // first sector of the area (0 or 45000)
    Bytes system_area;            // up to 16 sectors of user data at base_lba
    std::string system_id, volume_id, publisher, preparer, application;
    std::string copyright_file, abstract_file, biblio_file;
    uint32_t min_sectors = 0;     // pad the area to at least this many sectors
};

struct Extent {
    uint32_t lba = 0;
    uint32_t sectors = 0;
    const Node* file = nullptr;  // null: metadata held in `meta`
    size_t meta_offset = 0;       // byte offset in meta
};

struct ListedFile {
    std::string path;
    uint32_t lba = 0;
    uint64_t size = 0;
    const Node* node = nullptr;
};

struct IsoImage {
    uint32_t base_lba = 0;
    uint32_t sectors = 0;          // sectors of the area
    Bytes meta;                    // system area, descriptors, path tables, directories
    std::vector<Extent> extents;   // sorted by lba, non-overlapping
    std::vector<ListedFile> files; // every file record, in on-disc order
    // User data of one sector of the area (lba absolute).
    void user_data(uint32_t lba, uint8_t* dst, size_t& hint) const;
};

IsoImage lay_out(Node& root, const IsoParams& p);

}  // namespace mk
