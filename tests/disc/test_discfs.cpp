// The disc file system: boot header fields, the ISO 9660 listing (names,
// order, record scanning, every limit and loop check), lookup and streaming.
// Edge cases use small images written here: a GDI sheet with one 2048-byte
// data track at LBA 45000 holding a hand-made boot header and ISO 9660 tree.
// The standard fixture images are listed and compared with the image
// maker's own listing.
#include "disc_test_util.h"
#include "discfs.h"
#include "sha256.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

using namespace disctest;

namespace {

// These texts are compared in full, so any change of wording in the library has to be made here
// too. An image without the high-density track gives this one from disc_read_ip, while
// disc_list_files reports ERR_NO_ISO for the same image.
const std::string ERR_NO_HD =
    "This image has no GD-ROM high-density data track (LBA 45000): it is not a Dreamcast GD-ROM image.";
const std::string ERR_IP_READ = "The image could not be read at its first data sector.";
const std::string ERR_NOT_DC = "This is not a Dreamcast disc image (no SEGA SEGAKATANA header).";
const std::string ERR_NO_ISO = "The image has no readable ISO 9660 file system in its high-density area.";
// Expected for every listing failure after the volume descriptor has been accepted: a bad record,
// a loop, a limit passed, or a directory extent outside the track.
const std::string ERR_WALK = "The image's file system could not be read (a damaged or incomplete image).";

// Positions here are LBAs, while the library's disc_file holds a FAD, which is the LBA plus 150.
// LBA 45000 is therefore FAD 45150.
constexpr uint32_t HD = 45000;
// Sector 20 of the track leaves sector 0 for the boot header and sector 16 for the volume
// descriptor. Tests place further directories and files at higher LBAs by hand, so those must not
// overlap unless the overlap is the point of the case.
constexpr uint32_t ROOT = HD + 20;

// Writes the low byte first: 45000 is 0xAFC8 and becomes C8 AF 00 00.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

struct rec {
    std::string name;  // identifier bytes as stored ("\0" and "\1" for "." and "..")
    uint32_t lba;
    uint32_t size;
    bool dir = false;
};
inline rec dir(std::string name, uint32_t lba, uint32_t size = 2048) { return {std::move(name), lba, size, true}; }
inline rec file(std::string name, uint32_t lba, uint32_t size) { return {std::move(name), lba, size, false}; }

// One directory record as ISO 9660 stores it (both-endian fields, even length).
std::vector<uint8_t> record(const rec& r) {
    // The fixed part is 33 bytes and the total is rounded up to even. "ONE;1" gives 38, and "AB;1"
    // gives 37 and one pad byte, so 38. The length must fit the single byte v[0], which holds for
    // names of up to 221 bytes.
    size_t len = 33 + r.name.size();
    len += len & 1;
    std::vector<uint8_t> v(len, 0);
    v[0] = uint8_t(len);
    put32(&v[2], r.lba);
    // The second copy of the number is big-endian: shifts of 24, 16, 8 and 0 put the high byte
    // first.
    for (int i = 0; i < 4; ++i) v[6 + i] = uint8_t(r.lba >> (24 - 8 * i));
    put32(&v[10], r.size);
    for (int i = 0; i < 4; ++i) v[14 + i] = uint8_t(r.size >> (24 - 8 * i));
    // Bit 1 of the flags byte marks a directory; a plain file has no flag set.
    v[25] = r.dir ? 2 : 0;
    v[28] = 1;
    v[32] = uint8_t(r.name.size());
    memcpy(&v[33], r.name.data(), r.name.size());
    return v;
}

// Records one after another; one that does not fit the current sector starts the next.
std::vector<uint8_t> records(const std::vector<rec>& rs) {
    std::vector<uint8_t> out;
    for (const auto& r : rs) {
        auto v = record(r);
        // Compares the sector of the record's first byte with that of its last. With 2040 bytes
        // out and a 40-byte record these are sectors 0 and 1, so zeros fill up to 2048 first. The
        // "- 1" lets a record that ends exactly on a sector boundary stay. The zero gap is what a
        // reader sees as a zero length byte.
        if (out.size() / 2048 != (out.size() + v.size() - 1) / 2048) out.resize((out.size() / 2048 + 1) * 2048, 0);
        out.insert(out.end(), v.begin(), v.end());
    }
    // The size is not rounded up after the last record, so callers that need whole sectors round
    // it themselves.
    return out;
}

// The high-density data track of a test image, from LBA 45000 on.
struct hd_image {
    std::vector<uint8_t> bytes;

    hd_image() {
        // A fresh track has 64 sectors, LBA 45000 to 45063, and grows only through at() and put().
        // Several limit cases depend on this end.
        bytes.assign(64 * 2048, 0);
        uint8_t* ip = &bytes[0];
        memset(ip, ' ', 256);
        memcpy(ip, "SEGA SEGAKATANA", 15);
        uint8_t* pvd = at(HD + 16);
        pvd[0] = 1;
        memcpy(pvd + 1, "CD001", 5);
        pvd[6] = 1;
        // Starts every image with a valid root that holds only "." and "..", so a case needs to
        // overwrite just the part it tests.
        directory(ROOT, ROOT, {});
    }
    // Grows the track so that the sector at lba exists, and some cases call it for that effect
    // alone. The pointer is good only until bytes grows again. An lba below HD would wrap in the
    // unsigned subtraction.
    uint8_t* at(uint32_t lba) {
        const size_t off = size_t(lba - HD) * 2048;
        if (bytes.size() < off + 2048) bytes.resize(off + 2048, 0);
        return &bytes[off];
    }
    // Replaces whole sectors from lba on with v (zero-padded).
    void put(uint32_t lba, const std::vector<uint8_t>& v) {
        const size_t off = size_t(lba - HD) * 2048;
        // Rounds the end up to a whole sector: 5000 bytes cover three sectors, 6144 bytes. An
        // empty v covers none and changes nothing.
        const size_t end = off + (v.size() + 2047) / 2048 * 2048;
        if (bytes.size() < end) bytes.resize(end, 0);
        // Clears the covered sectors first, so no record of an earlier directory is left behind a
        // shorter new one. Sectors beyond the new data keep their content.
        std::fill(bytes.begin() + long(off), bytes.begin() + long(end), 0);
        std::copy(v.begin(), v.end(), bytes.begin() + long(off));
    }
    // Rewrites only the root's record inside the volume descriptor, 34 bytes at offset 156. The
    // directory data stays as it is, so a case can declare a size or place that does not match
    // what was written.
    void root(uint32_t lba, uint32_t size) {
        auto r = record(dir(std::string(1, '\0'), lba, size));
        memcpy(at(HD + 16) + 156, r.data(), 34);
    }
    // A directory at lba with "." and ".." and the given records.
    void directory(uint32_t lba, uint32_t parent, std::vector<rec> rs) {
        // Both entries carry the default size of 2048, even when the directory is longer.
        rs.insert(rs.begin(), {dir(std::string(1, '\0'), lba), dir(std::string(1, '\1'), parent)});
        auto v = records(rs);
        put(lba, v);
        // Only the root's size is kept in step with its records. Any other directory has the size
        // given in its parent's record, 2048 unless the caller passes one, so a longer one needs
        // an explicit size there.
        if (lba == ROOT) root(ROOT, uint32_t((v.size() + 2047) / 2048 * 2048));
    }
    // The default sheet line reads: track 1, LBA 45000, type 4 for data, 2048 bytes per sector,
    // the file name, and file offset 0. Tests vary it to move the track or turn it into audio.
    std::string write(const std::string& dir_path, const std::string& gdi_line = "1 45000 4 2048 hd.iso 0") const {
        write_bytes(join(dir_path, "hd.iso"), bytes.data(), bytes.size());
        const std::string sheet = join(dir_path, "disc.gdi");
        write_text(sheet, "1\n" + gdi_line + "\n");
        return sheet;
    }
};

struct listing {
    int rc;
    std::string err;
    std::vector<disc_file> files;
};
listing list(discimg* img) {
    listing l;
    char err[512] = "untouched";
    // A leftover entry shows that disc_list_files replaces the caller's list: a failure must leave
    // it empty, and a success must not carry "stale" into the compared paths.
    l.files.push_back({"stale", 1, 1});
    l.rc = disc_list_files(img, &l.files, err, sizeof err);
    // The buffer is only read after a failure, so a successful listing has an empty err here.
    l.err = l.rc == 0 ? "" : err;
    if (l.rc != 0) {
        EXPECT_TRUE(l.files.empty());
    }
    return l;
}
listing list_image(const hd_image& im, const char* tag) {
    const std::string d = grimtest::scratch_dir(tag);
    auto o = open_image(im.write(d));
    EXPECT_NE(o.img, nullptr) << o.err;
    // -9 differs from both 0 and -1, so an image that did not open cannot pass for a listing that
    // failed as expected.
    if (!o.img) return {-9, o.err, {}};
    return list(o.img.get());
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the names.
std::vector<std::string> paths(const std::vector<disc_file>& fs) {
    std::vector<std::string> v;
    for (const auto& f : fs) v.push_back(f.path);
    return v;
}

// ------------------------------------------------------------ boot header

TEST(DiscFsBootHeader, FieldsTrimmedAndCleaned) {
    hd_image im;
    uint8_t* ip = im.at(HD);
    // Copies exactly n bytes, so values may hold NULs. The pointer ip stays usable for the later
    // edits because write() is const and nothing here grows the track.
    auto set = [&](size_t off, const char* s, size_t n) { memcpy(ip + off, s, n); };
    set(0x00, "SEGA SEGAKATANA ", 16);
    set(0x10, "SEGA ENTERPRISES", 16);
    set(0x20, "DEVICE-INFO-XXXX", 16);      // not taken
    set(0x30, "U\0      ", 8);
    set(0x38, "PERIPHER", 8);               // not taken
    set(0x40, "T-51207N  ", 10);
    set(0x4A, "V1.002", 6);
    set(0x50, "19991118", 8);
    set(0x60, "1ST_READ.BIN    ", 16);
    set(0x70, "MAKER NAME......", 16);      // not taken
    memset(ip + 0x80, ' ', 128);
    set(0x80, "DUSK\x80MIRE\0 TALE", 15);  // 0x80 and an inner NUL become '?'
    set(0x80 + 120, " \0 \0\0   ", 8);      // mixed trailing padding
    const std::string d = grimtest::scratch_dir("ip");
    auto o = open_image(im.write(d));
    ASSERT_NE(o.img, nullptr) << o.err;
    disc_ip h;
    // Non-zero filler makes any byte that disc_read_ip fails to write show up in the whole-array
    // comparisons below.
    memset(&h, 'x', sizeof h);
    char err[256] = "untouched";
    ASSERT_EQ(disc_read_ip(o.img.get(), &h, err, sizeof err), 0) << err;
    // A successful call must leave the error buffer alone.
    EXPECT_STREQ(err, "untouched");
    EXPECT_STREQ(h.hardware_id, "SEGA SEGAKATANA");
    EXPECT_STREQ(h.maker_id, "SEGA ENTERPRISES");
    EXPECT_STREQ(h.area, "U");
    EXPECT_STREQ(h.product, "T-51207N");
    EXPECT_STREQ(h.version, "V1.002");
    EXPECT_STREQ(h.date, "19991118");
    EXPECT_STREQ(h.boot_file, "1ST_READ.BIN");
    EXPECT_STREQ(h.title, "DUSK?MIRE? TALE");
    // Every byte after a field's text is NUL.
    EXPECT_EQ(std::string(h.title, sizeof h.title), std::string("DUSK?MIRE? TALE") + std::string(114, '\0'));
    EXPECT_EQ(std::string(h.area, sizeof h.area), std::string("U") + std::string(8, '\0'));

    // Fields run to their full width; a control byte at the end is kept as '?'.
    set(0x40, "ABCDEFGHI\x01", 10);
    set(0x4A, "\x7F" "12345", 6);
    set(0x50, "        ", 8);
    // The changed header is written to a new directory and opened again, so the first image is not
    // involved. The first version byte is a split literal because "\x7F12345" would be read as one
    // long hex escape. The date of eight spaces trims to nothing, while the \x01 ending the
    // product is no padding and takes up the tenth character.
    auto o2 = open_image(im.write(grimtest::scratch_dir("ip2")));
    ASSERT_NE(o2.img, nullptr) << o2.err;
    ASSERT_EQ(disc_read_ip(o2.img.get(), &h, err, sizeof err), 0);
    EXPECT_STREQ(h.product, "ABCDEFGHI?");
    EXPECT_STREQ(h.version, "?12345");
    EXPECT_STREQ(h.date, "");
}

TEST(DiscFsBootHeader, NotADreamcastHeaderStillFillsTheFields) {
    struct tc {
        const char* hw;
        bool ok;
    };
    // Each string supplies all 16 bytes of the field. After the 15 letters only the padding may
    // differ: the NUL here and the space of the default image both pass, an X does not. Case and
    // position must match exactly.
    const tc cases[] = {{"SEGA SEGAKATANA\0", true}, {"SEGA SEGAKATANAX", false}, {"sega segakatana ", false},
                        {" SEGA SEGAKATANA", false}, {"SEGA SEGAKATAN  ", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hw);
        hd_image im;
        memcpy(im.at(HD), c.hw, 16);
        memcpy(im.at(HD) + 0x40, "T-99999N  ", 10);
        auto o = open_image(im.write(grimtest::scratch_dir("ip-hw")));
        ASSERT_NE(o.img, nullptr) << o.err;
        disc_ip h;
        char err[256] = "untouched";
        const int rc = disc_read_ip(o.img.get(), &h, err, sizeof err);
        EXPECT_EQ(rc, c.ok ? 0 : -1);
        if (!c.ok) {
            EXPECT_EQ(err, ERR_NOT_DC);
        }
        // Checked for the refused headers too: the fields are filled although the call returns -1.
        EXPECT_STREQ(h.product, "T-99999N");
    }
}

TEST(DiscFsBootHeader, NoHighDensityDataTrack) {
    hd_image im;
    struct tc {
        const char* what;
        const char* line;
        std::string err;
    };
    // The track has to be a data track that begins exactly at LBA 45000. Starting one sector early
    // fails as well, even though such a track contains that sector.
    const tc cases[] = {
        {"track starts at FAD 45151", "1 45001 4 2048 hd.iso 0", ERR_NO_HD},
        {"track covers FAD 45150 but starts before it", "1 44999 4 2048 hd.iso 0", ERR_NO_HD},
        {"audio track at LBA 45000", "1 45000 0 2352 hd.iso 0", ERR_NO_HD},
        {"a CD image", "1 0 4 2048 hd.iso 0", ERR_NO_HD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string d = grimtest::scratch_dir("no-hd");
        auto o = open_image(im.write(d, c.line));
        ASSERT_NE(o.img, nullptr) << o.err;
        disc_ip h;
        memset(&h, 'x', sizeof h);
        char err[256];
        EXPECT_EQ(disc_read_ip(o.img.get(), &h, err, sizeof err), -1);
        EXPECT_EQ(err, c.err);
        // The filler must be gone, so a caller that ignores the return code finds an empty string
        // and not old bytes.
        EXPECT_EQ(h.hardware_id[0], 0) << "the record is cleared";
        EXPECT_EQ(list(o.img.get()).err, ERR_NO_ISO);
    }
    char err[256] = "untouched";
    // A null image counts as one without the track, and the null record must not be written to.
    EXPECT_EQ(disc_read_ip(nullptr, nullptr, err, sizeof err), -1);
    EXPECT_EQ(err, ERR_NO_HD);

    // The track file vanishes before the first read.
    const std::string d = grimtest::scratch_dir("ip-gone");
    auto o = open_image(im.write(d));
    ASSERT_NE(o.img, nullptr) << o.err;
    // The image is already open at this point. On systems where a deleted file stays readable
    // through an open handle, the expected error depends on the track file not being opened before
    // the first read.
    std::filesystem::remove(fspath(join(d, "hd.iso")));
    disc_ip h;
    EXPECT_EQ(disc_read_ip(o.img.get(), &h, err, sizeof err), -1);
    EXPECT_EQ(err, ERR_IP_READ);
    // Eight bytes hold seven characters and the NUL. The text is cut, never left unterminated.
    char small[8];
    EXPECT_EQ(disc_read_ip(o.img.get(), &h, small, sizeof small), -1);
    EXPECT_STREQ(small, "The ima");
    // With no buffer at all the call still has to report the failure through its return code.
    EXPECT_EQ(disc_read_ip(o.img.get(), &h, nullptr, 0), -1);
}

// ------------------------------------------------------------ listing

TEST(DiscFsList, NamesPathsAndOrder) {
    hd_image im;
    // Versions, a bare trailing dot, no version, two ";", a NUL inside the
    // identifier, directories differing only in case, an empty directory.
    im.directory(ROOT, ROOT,
                 {file("DATA.BIN;1", HD + 40, 5000), file("FILE.;1", HD + 41, 1), file("NOVERSION", HD + 42, 2),
                  file("README.", HD + 43, 3), dir("a", HD + 30), dir("A", HD + 31), file("ZED.TXT;2", HD + 44, 4),
                  file("lower.txt;1", HD + 45, 5), file("TWO;1;2", HD + 46, 6),
                  file(std::string("NUL\0X.BIN;1", 11), HD + 47, 7), dir("EMPTY", HD + 32, 0),
                  dir("KESTRA", HD + 33)});
    // The directories "a" and "A" stay apart in the listing, each with its own extent, although
    // lookup ignores case.
    im.directory(HD + 30, ROOT, {file("B;1", HD + 50, 10)});
    im.directory(HD + 31, ROOT, {file("b;1", HD + 51, 11), dir("DEEP.", HD + 34)});
    im.directory(HD + 33, ROOT, {file("MANATEE.DRV;1", HD + 52, 26212)});
    im.directory(HD + 34, HD + 31, {file("X.Y;1", HD + 53, 12)});
    // Stored names lose everything from the first ";" or NUL and then a trailing dot: "TWO;1;2"
    // becomes TWO, "FILE.;1" becomes FILE, and the name with the NUL becomes NUL. Directory names
    // are treated alike, so "DEEP." gives A/DEEP. EMPTY adds no entry, since only files are
    // listed.
    auto l = list_image(im, "names");
    ASSERT_EQ(l.rc, 0) << l.err;
    // Byte order: upper case before lower case.
    const std::vector<std::string> want = {"A/DEEP/X.Y", "A/b",    "DATA.BIN", "FILE",      "KESTRA/MANATEE.DRV",
                                           "NOVERSION",  "NUL",    "README",   "TWO",       "ZED.TXT",   "a/B",
                                           "lower.txt"};
    EXPECT_EQ(paths(l.files), want);
    // Lookup ignores case but returns the entry with its path as spelled on the disc.
    const disc_file* m = disc_find(l.files, "kestra/manatee.drv");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->path, "KESTRA/MANATEE.DRV");
    EXPECT_EQ(m->fad, HD + 52 + 150);
    EXPECT_EQ(m->size, 26212u);
    const disc_file* d = disc_find(l.files, "DATA.BIN");
    ASSERT_NE(d, nullptr);
    // 45040 + 150.
    EXPECT_EQ(d->fad, 45190u);
    EXPECT_EQ(d->size, 5000u);
    // Of a/B and A/b the first in the sorted list is found.
    EXPECT_EQ(disc_find(l.files, "a/b"), &l.files[1]);
    EXPECT_EQ(disc_find(l.files, "A/B"), &l.files[1]);
    // Lookup works on the cleaned paths, so the stored spellings with a trailing dot find nothing.
    EXPECT_EQ(disc_find(l.files, "A/DEEP./X.Y"), nullptr);
    EXPECT_EQ(disc_find(l.files, "FILE."), nullptr);
    EXPECT_EQ(disc_find(l.files, ""), nullptr);
    EXPECT_EQ(disc_find(nullptr, 0, "FILE"), nullptr);
    // FILE is at index 3, just outside a count of 3.
    EXPECT_EQ(disc_find(l.files.data(), 3, "FILE"), nullptr) << "only the first count entries are searched";
    EXPECT_LT(cmp_files(l.files[0], l.files[1]), 0);
    EXPECT_EQ(cmp_files(l.files[2], l.files[2]), 0);

    // Freeing empties the list, and a null list is accepted.
    disc_free_files(&l.files);
    EXPECT_TRUE(l.files.empty());
    disc_free_files(nullptr);
}

TEST(DiscFsList, RecordScanning) {
    struct tc {
        const char* what;
        void (*make)(hd_image&);
        // Because an empty want stands for failure, a listing that succeeds without files is
        // written as the marker "(empty)" and turned back into an empty list when compared.
        std::vector<std::string> want;  // empty: the listing fails
    };
    const tc cases[] = {
        {"a zero length byte continues in the next sector",
         [](hd_image& im) {
             // The declared size spans three sectors, so scanning must skip the zero rest of
             // sector 0 and the whole of sector 1 to reach THREE. Stopping at the first zero
             // length byte would lose it.
             im.root(ROOT, 3 * 2048);
             im.put(ROOT, records({file("ONE;1", HD + 40, 1)}));
             im.put(ROOT + 2, records({file("THREE;1", HD + 41, 1)}));  // sector 2 (sector 1 is all zero)
         },
         {"ONE", "THREE"}},
        {"records past the directory size but inside its last sector are read",
         [](hd_image& im) {
             // ONE takes 38 bytes, so TWO runs from offset 38 to 76, past the declared 40 but
             // within the same sector.
             im.root(ROOT, 40);
             im.put(ROOT, records({file("ONE;1", HD + 40, 1), file("TWO;1", HD + 41, 1)}));
         },
         {"ONE", "TWO"}},
        {"a record shorter than 34 bytes ends the directory",
         [](hd_image& im) {
             auto v = records({file("ONE;1", HD + 40, 1)});
             // The smallest record is 34 bytes, 33 and a one-byte name. The 33 and its 32 zeros
             // fill exactly 33 bytes, so a scan that merely stepped over the short record would
             // land on TWO and list it.
             v.push_back(33);
             v.resize(v.size() + 32, 0);
             auto more = record(file("TWO;1", HD + 41, 1));
             v.insert(v.end(), more.begin(), more.end());
             im.put(ROOT, v);
         },
         {"ONE"}},
        {"a record running past the buffer ends the directory",
         [](hd_image& im) {
             auto v = records({file("ONE;1", HD + 40, 1)});
             // The length byte lands at offset 2028, and 2028 + 60 is 2088, 40 more than the
             // sector holds. The records before it are still listed.
             v.resize(2048 - 20, 0);
             v.push_back(60);  // would end 40 bytes after the extent's only sector
             im.put(ROOT, v);
         },
         {"ONE"}},
        {"a name longer than its record fails",
         [](hd_image& im) {
             auto v = records({file("ONE;1", HD + 40, 1)});
             auto bad = record(file("TWO;1", HD + 41, 1));
             // The record is 38 bytes long, so the name length becomes 6 and the name would end at
             // 39. Unlike the two cases before, this fails the whole listing and does not just end
             // the directory.
             bad[32] = uint8_t(bad[0] - 32);
             v.insert(v.end(), bad.begin(), bad.end());
             im.put(ROOT, v);
         },
         {}},
        {"a name that just fits its record",
         [](hd_image& im) {
             auto rec = record(file("AB;1", HD + 41, 1));  // 37 bytes and a pad byte
             // Here 38 - 33 gives 5, and 33 + 5 is exactly the record's end, the largest length
             // allowed. The name becomes "AB;1X", of which AB is left after the cut at ";".
             rec[32] = uint8_t(rec[0] - 33);                // the pad byte becomes part of the name
             rec[33 + 4] = 'X';
             im.put(ROOT, rec);
         },
         {"AB"}},
        {"an empty root", [](hd_image& im) { im.root(ROOT, 0); }, {"(empty)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hd_image im;
        c.make(im);
        auto l = list_image(im, "scan");
        if (c.want.empty()) {
            EXPECT_EQ(l.rc, -1);
            EXPECT_EQ(l.err, ERR_WALK);
        } else {
            ASSERT_EQ(l.rc, 0) << l.err;
            EXPECT_EQ(paths(l.files), c.want == std::vector<std::string>{"(empty)"} ? std::vector<std::string>{} : c.want);
        }
    }
}

// A chain of n nested directories D1/D2/... with one file in the deepest.
void nested(hd_image& im, int n) {
    // Directory number i lies at ROOT + i, one sector each, so a directory's parent is always at
    // its own LBA minus one, except for the root, which is its own parent.
    uint32_t parent = ROOT;
    for (int i = 1; i <= n; ++i) {
        const uint32_t lba = ROOT + uint32_t(i);
        im.directory(parent, parent == ROOT ? ROOT : parent - 1, {dir("D" + std::to_string(i), lba)});
        parent = lba;
    }
    im.directory(parent, parent - 1, {file("LEAF;1", HD + 5, 1)});
}

TEST(DiscFsList, LimitsAndLoops) {
    struct tc {
        const char* what;
        void (*make)(hd_image&);
        bool ok;
        // Cases that fail before the directory walk starts override this with ERR_NO_ISO.
        std::string err = ERR_WALK;
    };
    const tc cases[] = {
        {"16 nested levels", [](hd_image& im) { nested(im, 16); }, true},
        {"17 nested levels", [](hd_image& im) { nested(im, 17); }, false},
        {"a subdirectory pointing back at the root",
         [](hd_image& im) { im.directory(ROOT, ROOT, {file("F;1", HD + 5, 1), dir("LOOP", ROOT)}); }, false},
        {"a directory pointing back at an ancestor",
         [](hd_image& im) {
             // The chain is A, B, C and then BACK, which points at A's extent. The repeated extent
             // is two levels above C, so comparing a directory with its direct parent would not
             // find it.
             im.directory(ROOT, ROOT, {dir("A", ROOT + 1)});
             im.directory(ROOT + 1, ROOT, {dir("B", ROOT + 2)});
             im.directory(ROOT + 2, ROOT + 1, {dir("C", ROOT + 3)});
             im.directory(ROOT + 3, ROOT + 2, {dir("BACK", ROOT + 1)});
         },
         false},
        {"two directory records sharing one extent",
         [](hd_image& im) {
             // Neither directory contains the other, so this is no loop, yet it is refused: an
             // extent may be visited once in the whole walk, not just once per branch.
             im.directory(ROOT, ROOT, {dir("A", ROOT + 1), dir("B", ROOT + 1)});
             im.directory(ROOT + 1, ROOT, {});
         },
         false},
        {"one directory of 4194304 bytes",
         [](hd_image& im) {
             im.directory(ROOT, ROOT, {dir("BIG", ROOT + 1, 4194304)});
             im.put(ROOT + 1, records({file("LAST;1", HD + 5, 1)}));
             // 4194304 bytes are 2048 sectors, ROOT + 1 to ROOT + 2048. Touching the last one
             // grows the track to cover the extent; otherwise the case would fail for lack of
             // data.
             im.at(ROOT + 2048);
         },
         true},
        {"one directory of 4194305 bytes",
         [](hd_image& im) {
             im.directory(ROOT, ROOT, {dir("BIG", ROOT + 1, 4194305)});
             // The extra byte needs a 2049th sector, at ROOT + 2049. The track is made longer than
             // that, so only the size limit can refuse the directory.
             im.at(ROOT + 2050);
         },
         false},
        {"root directory above the limit", [](hd_image& im) { im.root(ROOT, 4194305); }, false},
        // Eight overlapping 4 MiB extents (distinct starts) and the root: the
        // total is checked before reading, the loop check only by start.
        {"directory bytes exactly 33554432",
         [](hd_image& im) {
             std::vector<rec> rs;
             // Seven directories of 4194304 bytes, one of 4194304 - 2048 and the root's own 2048
             // add up to 33554432. The root's bytes count towards the total.
             for (uint32_t i = 1; i <= 8; ++i) rs.push_back(dir("D" + std::to_string(i), ROOT + i, i == 8 ? 4194304 - 2048 : 4194304));
             im.directory(ROOT, ROOT, rs);
             im.at(ROOT + 8 + 2048);
         },
         true},
        {"directory bytes 33554433",
         [](hd_image& im) {
             std::vector<rec> rs;
             // One byte more in the last directory, 33554433 in all, while its own size stays
             // below the limit for a single directory.
             for (uint32_t i = 1; i <= 8; ++i) rs.push_back(dir("D" + std::to_string(i), ROOT + i, i == 8 ? 4194304 - 2047 : 4194304));
             im.directory(ROOT, ROOT, rs);
             im.at(ROOT + 8 + 2048);
         },
         false},
        // Empty subdirectories (size 0) at distinct extents, the root included in the count.
        {"512 directories",
         [](hd_image& im) {
             std::vector<rec> rs;
             // 511 subdirectories and the root make 512. Their extents lie past the end of the
             // 64-sector track, which does no harm at size 0, as there is nothing to read.
             for (uint32_t i = 1; i <= 511; ++i) rs.push_back(dir("D" + std::to_string(i), HD + 1000 + i, 0));
             im.directory(ROOT, ROOT, rs);
         },
         true},
        {"513 directories",
         [](hd_image& im) {
             std::vector<rec> rs;
             for (uint32_t i = 1; i <= 512; ++i) rs.push_back(dir("D" + std::to_string(i), HD + 1000 + i, 0));
             im.directory(ROOT, ROOT, rs);
         },
         false},
        {"a subdirectory past the end of the track",
         [](hd_image& im) { im.directory(ROOT, ROOT, {file("F;1", HD + 5, 1), dir("FAR", HD + 5000)}); }, false},
        {"a subdirectory running past the end of the track",
         [](hd_image& im) { im.directory(ROOT, ROOT, {dir("LONG", HD + 60, 10 * 2048)}); }, false},
        {"a subdirectory at the largest LBA",
         [](hd_image& im) { im.directory(ROOT, ROOT, {dir("FAR", 0xFFFFFFFFu, 2048)}); }, false},
        {"no volume descriptor", [](hd_image& im) { im.at(HD + 16)[0] = 2; }, false, ERR_NO_ISO},
        {"wrong standard identifier", [](hd_image& im) { im.at(HD + 16)[5] = '2'; }, false, ERR_NO_ISO},
        {"a track too short for the descriptor", [](hd_image& im) { im.bytes.resize(16 * 2048); }, false, ERR_NO_ISO},
        {"a root beyond the track", [](hd_image& im) { im.root(HD + 900, 2048); }, false},
    };
    // In the last cases the track ends at HD + 64: LONG starts inside it at HD + 60 but needs ten
    // sectors, and FAR and the moved root start outside. For LBA 0xFFFFFFFF, adding 150 in 32 bits
    // would wrap to 149, so a range check must not be fooled by the sum. Cut to 16 sectors, the
    // track ends right before the descriptor.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hd_image im;
        c.make(im);
        auto l = list_image(im, "limits");
        if (c.ok) {
            EXPECT_EQ(l.rc, 0) << l.err;
        } else {
            EXPECT_EQ(l.rc, -1);
            EXPECT_EQ(l.err, c.err);
        }
    }
    // 16 levels: the file's path names each of them.
    hd_image im;
    nested(im, 16);
    auto l = list_image(im, "deep");
    ASSERT_EQ(l.files.size(), 1u);
    EXPECT_EQ(l.files[0].path, "D1/D2/D3/D4/D5/D6/D7/D8/D9/D10/D11/D12/D13/D14/D15/D16/LEAF");
}

TEST(DiscFsList, FileCountLimit) {
    // Directories of 100000 file records each (51 records of 40 bytes per sector).
    auto make = [](uint32_t files) {
        hd_image im;
        std::vector<rec> dirs;
        uint32_t lba = ROOT + 1;
        for (uint32_t done = 0, d = 0; done < files; ++d) {
            // Splitting keeps each directory under its own size limit: 100000 records fill 1960
            // sectors and 40 records of the next, 4015680 bytes of the 4194304 allowed. All 200000
            // in one directory would fail for size and not for the file count.
            const uint32_t n = std::min<uint32_t>(100000, files - done);
            std::vector<rec> rs;
            rs.reserve(n);
            char name[16];
            for (uint32_t i = 0; i < n; ++i) {
                // The running number is zero-padded and continues across directories, so names
                // have a constant 7 characters, 40 bytes per record, and creation order is also
                // the sorted order.
                snprintf(name, sizeof name, "F%06u", done + i);
                // All files share one extent, which is allowed, as the repeat check concerns
                // directories only.
                rs.push_back(file(name, HD + 5, 1));
            }
            auto v = records(rs);
            // The record gives the size in bytes without the padding of the last sector.
            dirs.push_back(dir("D" + std::to_string(d), lba, uint32_t(v.size())));
            im.put(lba, v);
            // Moves to the first sector after this directory: 4015680 / 2048 is 1960, plus 1 for
            // the started sector.
            lba += uint32_t(v.size() / 2048 + 1);
            done += n;
        }
        im.directory(ROOT, ROOT, dirs);
        return im;
    };
    auto ok = list_image(make(200000), "files-200000");
    EXPECT_EQ(ok.rc, 0) << ok.err;
    EXPECT_EQ(ok.files.size(), 200000u);
    if (!ok.files.empty()) {
        EXPECT_EQ(ok.files.front().path, "D0/F000000");
        EXPECT_EQ(ok.files.back().path, "D1/F199999");
    }
    // The extra file goes into a third directory, D2, so no other limit is near.
    auto over = list_image(make(200001), "files-200001");
    EXPECT_EQ(over.rc, -1);
    EXPECT_EQ(over.err, ERR_WALK);
}

TEST(DiscFsList, ErrorTextIsCutAndOptional) {
    hd_image im;
    im.directory(ROOT, ROOT, {dir("LOOP", ROOT)});
    auto o = open_image(im.write(grimtest::scratch_dir("cut")));
    ASSERT_NE(o.img, nullptr) << o.err;
    std::vector<disc_file> files;
    char small[10];
    EXPECT_EQ(disc_list_files(o.img.get(), &files, small, sizeof small), -1);
    // The ten-byte buffer takes nine characters and the NUL.
    EXPECT_STREQ(small, "The image");
    EXPECT_EQ(disc_list_files(o.img.get(), &files, nullptr, 0), -1);
    EXPECT_EQ(disc_list_files(nullptr, &files, small, sizeof small), -1);
}

// ------------------------------------------------------------ streaming

struct pieces {
    std::vector<size_t> sizes;
    std::vector<uint8_t> bytes;
    // The count is at least 1 when it is compared, so -1 never stops the stream.
    int stop_after = -1;
};
int collect(void* ctx, const uint8_t* data, size_t len) {
    auto* p = static_cast<pieces*>(ctx);
    p->sizes.push_back(len);
    p->bytes.insert(p->bytes.end(), data, data + len);
    // Returns 1 on the chosen call and 0 otherwise. The non-zero result makes disc_stream stop and
    // return -2, with the piece just delivered already stored.
    return int(p->sizes.size()) == p->stop_after;
}

TEST(DiscFsStream, PiecesOfHalfAMebibyte) {
    hd_image im;
    const uint32_t DATA = HD + 100;
    auto content = make_sectors(5, 1200, 2048);
    // Grows the track so that it ends exactly with the content, which gives the cases below a
    // known end.
    im.put(DATA, content);
    const uint32_t track_end = DATA + 1200;  // first LBA past the track
    // A file whose extent runs 43 sectors past the end of the track is listed
    // as it stands; only streaming it fails.
    im.directory(ROOT, ROOT, {file("SOUND.BIN;1", DATA + 20, 70000), file("PAST.BIN;1", track_end - 257, 300 * 2048)});
    const std::string d = grimtest::scratch_dir("stream");
    auto o = open_image(im.write(d));
    ASSERT_NE(o.img, nullptr) << o.err;
    // Confirms that writing the root did not lengthen the track; the cases that run past its end
    // rely on track_end.
    ASSERT_EQ(im.bytes.size(), size_t(track_end - HD) * 2048);
    auto l = list(o.img.get());
    ASSERT_EQ(l.rc, 0) << l.err;
    ASSERT_EQ(l.files.size(), 2u);
    pieces past, sound;
    // PAST.BIN sorts before SOUND.BIN, so it is entry 0. Its first piece, 256 sectors, lies within
    // the 257 that exist and is delivered; the second fails. A caller may therefore already hold
    // data when -1 comes back.
    EXPECT_EQ(disc_stream(o.img.get(), &l.files[0], collect, &past), -1);
    EXPECT_EQ(past.sizes, std::vector<size_t>{524288});
    EXPECT_EQ(disc_stream(o.img.get(), &l.files[1], collect, &sound), 0);
    // The file starts at sector 20 of the content and ends inside a sector, so the rest of that
    // last sector must not be passed on.
    EXPECT_EQ(sound.bytes, std::vector<uint8_t>(content.begin() + 20 * 2048, content.begin() + 20 * 2048 + 70000));

    struct tc {
        const char* what;
        uint32_t lba;
        uint32_t size;
        int rc;
        std::vector<size_t> sizes;
        int stop_after = -1;
    };
    // A piece is at most 524288 bytes, 256 sectors, and the last one is cut to the file's size. In
    // the case running past the track only the 300th sector is missing, yet nothing of the second
    // piece is delivered: 43 good sectors are held back with the bad one.
    const tc cases[] = {
        {"2049 bytes: two sectors, one call", DATA, 2049, 0, {2049}},
        {"one byte", DATA + 3, 1, 0, {1}},
        {"one whole sector", DATA, 2048, 0, {2048}},
        {"1 MiB: two calls", DATA, 1048576, 0, {524288, 524288}},
        {"three pieces and a bit", DATA, 3 * 524288 + 100, 0, {524288, 524288, 524288, 100}},
        {"empty file: no call", DATA, 0, 0, {}},
        {"stop after the first piece", DATA, 1048576 + 5, -2, {524288}, 1},
        {"stop after the second piece", DATA, 1048576 + 5, -2, {524288, 524288}, 2},
        {"a file running past the track", track_end - 299, 300 * 2048, -1, {524288}},
        {"a file starting past the track", track_end + 1, 10, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built by hand, without a listing, so the LBA has to be turned into a FAD here.
        const disc_file f{"F", c.lba + 150, c.size};
        pieces p;
        p.stop_after = c.stop_after;
        EXPECT_EQ(disc_stream(o.img.get(), &f, collect, &p), c.rc);
        EXPECT_EQ(p.sizes, c.sizes);
        // Content is compared only for complete streams; failed and stopped ones are judged by
        // their return code and piece sizes.
        if (c.rc == 0 && c.lba >= DATA && c.lba + (c.size + 2047) / 2048 <= DATA + 1200) {
            const size_t at = size_t(c.lba - DATA) * 2048;
            ASSERT_EQ(p.bytes.size(), c.size);
            EXPECT_TRUE(std::equal(p.bytes.begin(), p.bytes.end(), content.begin() + long(at)));
        }
    }
}

// ------------------------------------------------------------ the standard images

struct maker_entry {
    std::string path;
    uint32_t lba;
    uint32_t size;
    std::string sha;
};
// One file per line, as path, LBA, size and digest separated by blanks, so a path cannot contain a
// space. A listing that cannot be opened gives an empty vector, which the caller must treat as a
// failure.
std::vector<maker_entry> maker_listing(const std::string& path) {
    std::vector<maker_entry> v;
    std::ifstream in(fspath(path));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        maker_entry e;
        ls >> e.path >> e.lba >> e.size >> e.sha;
        v.push_back(e);
    }
    return v;
}

struct hasher {
    sha256_ctx c;
};
int hash_piece(void* ctx, const uint8_t* data, size_t len) {
    sha256_update(&static_cast<hasher*>(ctx)->c, data, len);
    // Zero asks for the next piece, so the whole file is hashed.
    return 0;
}
// A digest is returned even when streaming fails, and then covers only the pieces delivered. The
// result means something only together with *rc equal to 0.
std::string stream_sha(discimg* img, const disc_file& f, int* rc) {
    hasher h;
    sha256_init(&h.c);
    *rc = disc_stream(img, &f, hash_piece, &h);
    char hex[65];
    sha256_final(&h.c, hex);
    return hex;
}

// One sheet stands for the whole fixture set: when it exists, the tests expect the other images
// too, apart from the CHD files, which are looked up one by one.
bool have_images() { return std::filesystem::exists(fspath(grimtest::fixture("images/gdi/duskmire.gdi"))); }

TEST(DiscFsImages, ListingsMatchTheImageMaker) {
    if (!have_images()) GTEST_SKIP() << "fixture images not made";
    struct tc {
        std::string image;
        std::string listing;  // the maker's listing of the same content
        bool hashes;          // stream every file and compare digests
    };
    const std::string img = grimtest::fixture("images");
    auto in = [&](const char* a, const char* b) { return join(join(img, a), b); };
    std::vector<tc> cases = {
        {in("gdi", "duskmire.gdi"), in("gdi", "duskmire.files.txt"), true},
        {in("cue", "duskmire.cue"), in("cue", "duskmire.files.txt"), false},
        {in("cue-onebin", "duskmire-onebin.cue"), in("cue-onebin", "duskmire.files.txt"), false},
        {in("damage-dup-entry", "duskmire.gdi"), in("damage-dup-entry", "duskmire.files.txt"), false},
        {in("damage-extra-file", "duskmire.gdi"), in("damage-extra-file", "duskmire.files.txt"), false},
        {in("damage-byte", "duskmire.gdi"), in("damage-byte", "duskmire.files.txt"), true},
        {in("other-version", "duskmire.gdi"), in("other-version", "duskmire.files.txt"), false},
    };
    const std::pair<const char*, bool> chds[] = {
        {"duskmire-cdlz.chd", true}, {"duskmire-cdfl.chd", false}, {"duskmire-none.chd", false}, {"duskmire-onebin.chd", false}};
    // CHD files that do not exist are left out without failing. They are compared with the GDI
    // listing, so they must hold the same files at the same LBAs.
    for (const auto& [chd, hashes] : chds)
        if (std::filesystem::exists(fspath(in("chd", chd)))) cases.push_back({in("chd", chd), in("gdi", "duskmire.files.txt"), hashes});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        auto o = open_image(c.image);
        ASSERT_NE(o.img, nullptr) << o.err;
        disc_ip ip;
        char err[256] = "";
        ASSERT_EQ(disc_read_ip(o.img.get(), &ip, err, sizeof err), 0) << err;
        EXPECT_STREQ(ip.hardware_id, "SEGA SEGAKATANA");
        EXPECT_STREQ(ip.boot_file, "1ST_READ.BIN");
        EXPECT_STREQ(ip.title, "DUSKMIRE");
        EXPECT_STREQ(ip.date, "19991118");
        EXPECT_STREQ(ip.area, "U");
        auto l = list(o.img.get());
        ASSERT_EQ(l.rc, 0) << l.err;
        const auto want = maker_listing(c.listing);
        // An unreadable or empty listing must not pass as a match.
        ASSERT_FALSE(want.empty());
        // Stops the case on a different count, as the loop below indexes both lists together. The
        // maker's listing has to be in the library's sorted order.
        ASSERT_EQ(l.files.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(want[i].path);
            EXPECT_EQ(l.files[i].path, want[i].path);
            EXPECT_EQ(l.files[i].fad, want[i].lba + 150);
            EXPECT_EQ(l.files[i].size, want[i].size);
            if (c.hashes) {
                int rc = 0;
                EXPECT_EQ(stream_sha(o.img.get(), l.files[i], &rc), want[i].sha);
                // Checks that the file was streamed to its end, apart from whether the digest
                // matches.
                EXPECT_EQ(rc, 0);
            }
        }
        EXPECT_NE(disc_find(l.files, "1st_read.bin"), nullptr);
        EXPECT_NE(disc_find(l.files, "KESTRA/MANATEE.DRV"), nullptr);
    }
}

TEST(DiscFsImages, TruncatedImageListsButCannotStreamItsLastFile) {
    if (!have_images()) GTEST_SKIP() << "fixture images not made";
    auto o = open_image(join(join(grimtest::fixture("images"), "damage-truncate"), "duskmire.gdi"));
    ASSERT_NE(o.img, nullptr) << o.err;
    auto l = list(o.img.get());
    // Listing has to succeed, since it reads directories and not the contents of files.
    ASSERT_EQ(l.rc, 0) << l.err;
    const disc_file* movie = disc_find(l.files, "MOVIE/INTRO.SFD");
    ASSERT_NE(movie, nullptr);
    int rc = 0;
    // The digest is ignored, as only the return code matters here. The boot file read afterwards
    // shows that the failed stream leaves the image usable.
    stream_sha(o.img.get(), *movie, &rc);
    EXPECT_EQ(rc, -1);
    const disc_file* boot = disc_find(l.files, "1ST_READ.BIN");
    ASSERT_NE(boot, nullptr);
    stream_sha(o.img.get(), *boot, &rc);
    EXPECT_EQ(rc, 0);
}

}  // namespace
