// ISO 9660 (ECMA-119) layout of one area of the disc: system area, primary
// volume descriptor at sector 16, terminator, L and M path tables, the
// directories, then the files. Sector numbers are absolute disc LBAs, as on
// a GD-ROM whose high-density file system starts at LBA 45000.
#include "mkimage.h"

#include <algorithm>
#include <cstring>
#include <deque>

namespace mk {
namespace {

// Lays out a file tree as an ISO 9660 area and serves it sector by sector. lay_out sorts the tree,
// numbers and measures the directories, assigns LBAs to directories and then files, and finally
// writes the descriptors, path tables and directory records into img.meta. File data is not
// stored: extents point back at the tree's nodes, and user_data calls Content::fill when a sector
// is read. The tree passed to lay_out must therefore outlive the image and keep its nodes in
// place.
void le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// ISO 9660 stores many numbers twice, little-endian first and then big-endian, so this fills 8
// bytes.
void both32(uint8_t* p, uint32_t v) {
    le32(p, v);
    be32(p + 4, v);
}
void both16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
// Pads with spaces and silently cuts a string longer than the field.
void text(uint8_t* p, size_t n, const std::string& s) {
    std::memset(p, ' ', n);
    std::memcpy(p, s.data(), std::min(n, s.size()));
}
// 17-byte descriptor date: digits YYYYMMDDHHMMSScc and a GMT offset.
void long_date(uint8_t* p, const char* digits) {
    std::memcpy(p, digits, 16);
    p[16] = 0;
}

// Every record carries the same fixed time: 1999-11-18 12:00:00 GMT.
void short_date(uint8_t* p) {
    // The year counts from 1900, and the last byte is the GMT offset in quarter hours.
    p[0] = 99;
    p[1] = 11;
    p[2] = 18;
    p[3] = 12;
    p[4] = 0;
    p[5] = 0;
    p[6] = 0;
}

// Files carry the version suffix, directories do not. Sorting, measuring and writing all use this
// form, so they agree on order and length.
std::string identifier(const Node& n) { return n.dir ? n.name : n.name + ";1"; }

// 33 fixed bytes plus the identifier, rounded up to even: 7 characters give 40, 8 give 42.
size_t record_len(size_t id_len) {
    size_t n = 33 + id_len;
    return n + (n & 1);
}

// Clears the record first, so the pad byte and the unset fields are zero. The length must fit in
// one byte; with names limited to 30 characters and ";1" it reaches 66 at most.
size_t write_record(uint8_t* p, uint32_t lba, uint64_t size, bool dir, const uint8_t* id, size_t id_len) {
    size_t n = record_len(id_len);
    std::memset(p, 0, n);
    p[0] = static_cast<uint8_t>(n);
    both32(p + 2, lba);
    both32(p + 10, static_cast<uint32_t>(size));
    short_date(p + 18);
    p[25] = dir ? 0x02 : 0x00;
    both16(p + 28, 1);
    p[32] = static_cast<uint8_t>(id_len);
    std::memcpy(p + 33, id, id_len);
    return n;
}

// Rounds up: 0 bytes need 0 sectors, 2048 need 1 and 2049 need 2.
uint32_t sectors_for(uint64_t bytes) { return static_cast<uint32_t>((bytes + kUser - 1) / kUser); }

// Records of one directory (".", "..", then the entries), none crossing a
// sector boundary. With `out` null only the size is measured.
uint64_t directory_bytes(const Node& d, const Node& parent, uint8_t* out) {
    uint64_t pos = 0;
    auto put = [&](uint32_t lba, uint64_t size, bool dir, const std::string& id_text, const uint8_t* id, size_t id_len) {
        (void)id_text;
        size_t n = record_len(id_len);
        // Moves a record that would straddle to the next sector: at 2040 a 34-byte record would
        // end at 2073, so it goes to 2048. The gap keeps the zeros of the cleared buffer, and a
        // zero length byte ends that sector's records.
        if (pos / kUser != (pos + n - 1) / kUser) pos = (pos / kUser + 1) * kUser;
        if (out) write_record(out + pos, lba, size, dir, id, id_len);
        pos += n;
    };
    const uint8_t self = 0, up = 1;
    put(d.lba, d.bytes, true, "", &self, 1);
    put(parent.lba, parent.bytes, true, "", &up, 1);
    for (const Node& k : d.kids) {
        std::string id = identifier(k);
        // A duplicated entry gets two identical records pointing at the same data.
        for (int copy = 0; copy < (k.duplicate_record ? 2 : 1); ++copy)
            put(k.lba, k.bytes, k.dir, id, reinterpret_cast<const uint8_t*>(id.data()), id.size());
    }
    return static_cast<uint64_t>(sectors_for(pos)) * kUser;
}

void sort_tree(Node& d) {
    std::sort(d.kids.begin(), d.kids.end(),
              [](const Node& a, const Node& b) { return identifier(a) < identifier(b); });
    for (size_t i = 1; i < d.kids.size(); ++i)
        if (d.kids[i].name == d.kids[i - 1].name) throw Error("two entries named " + d.kids[i].name);
    for (Node& k : d.kids) {
        if (k.name.empty() || k.name.size() > 30) throw Error("bad file name '" + k.name + "'");
        if (k.dir) sort_tree(k);
    }
}

}  // namespace

IsoImage lay_out(Node& root, const IsoParams& p) {
    if (p.system_area.size() > 16 * kUser) throw Error("system area larger than 16 sectors");
    root.dir = true;
    // Must come before pointers to nodes are taken below, because sorting moves nodes within their
    // vectors.
    sort_tree(root);

    // Directories in path-table order: by level, then parent number, then
    // name; a breadth-first walk of the sorted tree gives exactly that.
    struct DirRef {
        Node* node;
        Node* parent;
    };
    std::vector<DirRef> dirs;
    {
        // The root is its own parent, as its \"..\" record and its path table entry require.
        std::deque<DirRef> q{{&root, &root}};
        while (!q.empty()) {
            DirRef r = q.front();
            q.pop_front();
            // Numbers start at 1, the root's number. A parent is taken from the queue before its
            // children, so its number is set by the time it is needed.
            r.node->dir_number = static_cast<uint32_t>(dirs.size() + 1);
            dirs.push_back(r);
            for (Node& k : r.node->kids)
                if (k.dir) q.push_back({&k, r.node});
        }
    }
    // The parent field of a path table entry has 16 bits.
    if (dirs.size() > 65535) throw Error("too many directories");

    uint64_t pt_size = 0;
    for (auto& r : dirs) {
        // The root's name is a single zero byte, so its entry takes 8 + 1 + 1 = 10 bytes; a
        // directory named DATA takes 12.
        size_t n = r.node == &root ? 1 : r.node->name.size();
        pt_size += 8 + n + (n & 1);
    }
    uint32_t pt_sectors = sectors_for(pt_size);

    // Skips 16 system sectors, the volume descriptor and the terminator. With base 45000 and
    // one-sector tables, L is at 45018, M at 45019 and the root directory at 45020.
    uint32_t next = p.base_lba + 18;
    uint32_t l_table = next;
    next += pt_sectors;
    uint32_t m_table = next;
    next += pt_sectors;
    // This pass only measures and places. Records hold the LBAs and sizes of children, which are
    // not all known until the files are placed too.
    for (auto& r : dirs) {
        r.node->bytes = directory_bytes(*r.node, *r.parent, nullptr);  // size only depends on names
        r.node->lba = next;
        next += sectors_for(r.node->bytes);
    }
    uint32_t meta_end = next;

    IsoImage img;
    img.base_lba = p.base_lba;
    // Files depth-first in directory order.
    auto place = [&](auto& self, Node& d, const std::string& prefix) -> void {
        for (Node& k : d.kids) {
            std::string path = prefix.empty() ? k.name : prefix + "/" + k.name;
            if (k.dir) {
                self(self, k, path);
                continue;
            }
            k.bytes = k.content.length();
            // Directory records hold the size in 32 bits; a larger value would be cut off there.
            if (k.bytes > 0xFFFFFFFFull) throw Error("file too large: " + path);
            k.lba = next;
            uint32_t n = sectors_for(k.bytes);
            // An empty file takes no sectors and gets no extent; its LBA is the same as that of
            // the next file. Extents thus stay in ascending order, which user_data relies on.
            if (n) img.extents.push_back({next, n, &k, 0});
            next += n;
            // Lists a duplicated file twice, matching its two records, while its data is placed
            // once.
            for (int copy = 0; copy < (k.duplicate_record ? 2 : 1); ++copy)
                img.files.push_back({path, k.lba, k.bytes, &k});
        }
    };
    place(place, root, "");
    // Sectors added to reach min_sectors belong to no extent and read as zeros.
    img.sectors = std::max(next - p.base_lba, p.min_sectors);

    // Metadata sectors from base_lba up to the first file.
    img.meta.assign(static_cast<size_t>(meta_end - p.base_lba) * kUser, 0);
    if (!p.system_area.empty()) std::memcpy(img.meta.data(), p.system_area.data(), p.system_area.size());
    auto at = [&](uint32_t lba) { return img.meta.data() + static_cast<size_t>(lba - p.base_lba) * kUser; };

    uint8_t* pvd = at(p.base_lba + 16);
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    text(pvd + 8, 32, p.system_id);
    text(pvd + 40, 32, p.volume_id);
    // Counts from LBA 0, not from the start of the area: base 45000 with 1000 sectors gives 46000.
    both32(pvd + 80, p.base_lba + img.sectors);
    both16(pvd + 120, 1);
    both16(pvd + 124, 1);
    both16(pvd + 128, static_cast<uint16_t>(kUser));
    both32(pvd + 132, static_cast<uint32_t>(pt_size));
    le32(pvd + 140, l_table);
    be32(pvd + 148, m_table);
    const uint8_t root_id = 0;
    // The root record takes 34 bytes, 156 to 189, and ends right before the next text field. It
    // needs the root's final LBA and size.
    write_record(pvd + 156, root.lba, root.bytes, true, &root_id, 1);
    text(pvd + 190, 128, p.volume_id);
    text(pvd + 318, 128, p.publisher);
    text(pvd + 446, 128, p.preparer);
    text(pvd + 574, 128, p.application);
    text(pvd + 702, 37, p.copyright_file);
    text(pvd + 739, 37, p.abstract_file);
    text(pvd + 776, 37, p.biblio_file);
    long_date(pvd + 813, "1999111812000000");
    long_date(pvd + 830, "1999111812000000");
    // All zero digits mean that no expiration date is given.
    long_date(pvd + 847, "0000000000000000");
    long_date(pvd + 864, "1999111812000000");
    pvd[881] = 1;

    uint8_t* term = at(p.base_lba + 17);
    term[0] = 255;
    std::memcpy(term + 1, "CD001", 5);
    term[6] = 1;

    uint8_t* lt = at(l_table);
    uint8_t* mt = at(m_table);
    size_t pos = 0;
    for (auto& r : dirs) {
        bool is_root = r.node == &root;
        size_t n = is_root ? 1 : r.node->name.size();
        uint16_t parent = static_cast<uint16_t>(r.parent->dir_number);
        // Both tables hold the same entries in the same order and differ in byte order alone, so
        // one `pos` serves both.
        for (int m = 0; m < 2; ++m) {
            uint8_t* e = (m ? mt : lt) + pos;
            e[0] = static_cast<uint8_t>(n);
            e[1] = 0;
            if (m) {
                be32(e + 2, r.node->lba);
                e[6] = static_cast<uint8_t>(parent >> 8);
                e[7] = static_cast<uint8_t>(parent);
            } else {
                le32(e + 2, r.node->lba);
                e[6] = static_cast<uint8_t>(parent);
                e[7] = static_cast<uint8_t>(parent >> 8);
            }
            if (is_root)
                e[8] = 0;
            else
                std::memcpy(e + 8, r.node->name.data(), n);
        }
        pos += 8 + n + (n & 1);
    }
    // The second pass writes the records, now that every LBA and size is final. Lengths depend on
    // identifiers alone, so they fit the space measured before.
    for (auto& r : dirs) directory_bytes(*r.node, *r.parent, at(r.node->lba));
    return img;
}

// `hint` is read and updated: it holds the index of the last extent used. Any starting value
// works, since one that is out of range or past the wanted sector restarts the search at 0.
void IsoImage::user_data(uint32_t lba, uint8_t* dst, size_t& hint) const {
    size_t meta_sectors = meta.size() / kUser;
    if (lba >= base_lba && lba - base_lba < meta_sectors) {
        std::memcpy(dst, meta.data() + static_cast<size_t>(lba - base_lba) * kUser, kUser);
        return;
    }
    // Sequential callers pass the same hint each time: the search usually
    // stays on the current extent.
    if (hint >= extents.size() || extents[hint].lba > lba) hint = 0;
    while (hint < extents.size() && extents[hint].lba + extents[hint].sectors <= lba) ++hint;
    // Tested again because the search may have run off the end or stopped at an extent that starts
    // after lba; both cases fall through to zeros.
    if (hint < extents.size() && extents[hint].lba <= lba) {
        const Extent& e = extents[hint];
        e.file->content.fill(lba - e.lba, dst);
        return;
    }
    std::memset(dst, 0, kUser);
}

}  // namespace mk
