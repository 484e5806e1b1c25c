// The 7z layout reader: what it reads from archives that libarchive, the
// test writer and (when installed) 7-Zip make must agree with libarchive's
// own listing and contents, the blocks it finds must each decode on their
// own to the right bytes, and any damaged or lying archive is refused.
#include "archive_7z_layout.h"

#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "archive_writer.h"
#include "disc_test_util.h"
#include "sevenz_writer.h"

using disctest::join;

namespace {

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string bytes_of(const std::string& path) {
    std::optional<std::string> b = read_all(path);
    EXPECT_TRUE(b.has_value()) << path;
    return b.value_or("");
}

// Noise that LZMA cannot shrink at all (an encoder stores it in
// uncompressed chunks) or, with every fourth byte zero, only a little; or
// text that it shrinks well.
std::string noise(size_t n, uint32_t seed, bool every_fourth_zero = true) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = every_fourth_zero && i % 4 == 3 ? '\0' : char(x);
    }
    return s;
}
std::string text(size_t n, uint32_t seed) {
    std::string s;
    for (uint32_t i = 0; s.size() < n; i++)
        s += "track " + std::to_string(seed) + " sector " + std::to_string(i * 7 % 1000) + " ok\n";
    s.resize(n);
    return s;
}

// What libarchive lists, in its order, with each file's content.
struct listed {
    std::string name;
    bool dir = false;
    std::string data;
};
// libarchive turns a 7z's UTF-16 names into the C library's character set,
// and in the "C" locale a name outside ASCII comes out empty. On POSIX the
// listing is read under a UTF-8 locale; on Windows the name is taken in its
// UTF-16 form, which libarchive keeps.
struct utf8_names {
#ifndef _WIN32
    std::string before;
    utf8_names() {
        const char* now = setlocale(LC_CTYPE, nullptr);
        before = now ? now : "C";
        if (!setlocale(LC_CTYPE, "C.UTF-8")) setlocale(LC_CTYPE, "en_US.UTF-8");
    }
    ~utf8_names() { setlocale(LC_CTYPE, before.c_str()); }
#endif
};
#ifdef _WIN32
std::string utf8_of(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n > 0 ? n : 1), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    s.resize(strlen(s.c_str()));
    return s;
}
#endif

std::vector<listed> libarchive_read(const std::string& path) {
    [[maybe_unused]] utf8_names locale;
    std::vector<listed> out;
    archive* a = archive_read_new();
    archive_read_support_format_7zip(a);
    if (archive_read_open_filename(a, path.c_str(), 1 << 16) != ARCHIVE_OK) {
        ADD_FAILURE() << "libarchive cannot open " << path << ": " << archive_error_string(a);
        archive_read_free(a);
        return out;
    }
    archive_entry* e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
        listed l;
        const char* name = archive_entry_pathname_utf8(e);
        l.name = name ? name : "";
#ifdef _WIN32
        if (l.name.empty() && archive_entry_pathname_w(e)) l.name = utf8_of(archive_entry_pathname_w(e));
#endif
        l.dir = archive_entry_filetype(e) == AE_IFDIR;
        if (l.dir && !l.name.empty() && l.name.back() == '/') l.name.pop_back();  // libarchive adds it
        char buf[1 << 16];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) l.data.append(buf, size_t(n));
        EXPECT_EQ(n, 0) << "libarchive cannot read " << l.name << ": " << archive_error_string(a);
        out.push_back(std::move(l));
    }
    EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
    archive_read_free(a);
    return out;
}

// The layout says what libarchive lists, entry by entry.
void expect_matches(const discarc_7z_layout& lay, const std::vector<listed>& want) {
    ASSERT_EQ(lay.files.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        const discarc_7z_file& f = lay.files[i];
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(f.is_dir, want[i].dir);
        EXPECT_EQ(f.name, want[i].name);
        EXPECT_EQ(f.size, want[i].data.size());
        EXPECT_EQ(f.has_stream, !want[i].data.empty());
        if (f.has_stream) {
            ASSERT_LT(f.folder, lay.folders.size());
            EXPECT_LE(f.offset + f.size, lay.folders[f.folder].unpack_size);
            EXPECT_TRUE(f.has_crc);
            EXPECT_EQ(f.crc, sztest::crc32_of(want[i].data));
        }
    }
}

// A folder's whole output, put together from its files' contents.
std::string folder_output(const discarc_7z_layout& lay, uint32_t fi, const std::vector<listed>& contents) {
    std::string out(size_t(lay.folders[fi].unpack_size), '\0');
    for (size_t i = 0; i < lay.files.size(); i++) {
        const discarc_7z_file& f = lay.files[i];
        if (f.has_stream && f.folder == fi) out.replace(size_t(f.offset), size_t(f.size), contents[i].data);
    }
    return out;
}

// A block decoded on its own, as a worker decodes a part: the block's bytes,
// then one end marker.
std::optional<std::string> decode_block(const std::string& archive, const discarc_7z_block& b, uint32_t dict) {
    lzma_options_lzma opt{};
    opt.dict_size = dict;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream zs = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&zs, filters) != LZMA_OK) return std::nullopt;
    std::string in = archive.substr(size_t(b.pack_offset), size_t(b.pack_size)) + '\0';
    std::string out(size_t(b.unpack_size) + 1, '\0');  // room for one byte too many
    zs.next_in = u8(in);
    zs.avail_in = in.size();
    zs.next_out = reinterpret_cast<uint8_t*>(out.data());
    zs.avail_out = out.size();
    lzma_ret ret;
    do ret = lzma_code(&zs, LZMA_FINISH);
    while (ret == LZMA_OK);
    const bool whole = ret == LZMA_STREAM_END && zs.avail_in == 0;
    out.resize(size_t(zs.total_out));
    lzma_end(&zs);
    if (!whole) return std::nullopt;
    return out;
}

// The blocks of a folder: read from the file and from memory alike, one
// after another without a gap over the packed stream and the output, and
// each decoding alone to its part of the output.
std::vector<discarc_7z_block> check_blocks(const std::string& path, const std::string& archive,
                                           const discarc_7z_folder& f, const std::string& output) {
    std::vector<discarc_7z_block> blocks, from_memory;
    EXPECT_TRUE(f.lzma2_only);
    EXPECT_EQ(discarc_7z_blocks(path.c_str(), f, blocks), 0);
    EXPECT_EQ(discarc_7z_parse_blocks(u8(archive), archive.size(), f, from_memory), 0);
    EXPECT_EQ(blocks.size(), from_memory.size());
    uint64_t pack = f.pack_offset, unpack = 0;
    for (size_t i = 0; i < blocks.size(); i++) {
        const discarc_7z_block& b = blocks[i];
        SCOPED_TRACE("block " + std::to_string(i));
        if (i < from_memory.size()) {
            EXPECT_EQ(b.pack_offset, from_memory[i].pack_offset);
            EXPECT_EQ(b.pack_size, from_memory[i].pack_size);
            EXPECT_EQ(b.unpack_offset, from_memory[i].unpack_offset);
            EXPECT_EQ(b.unpack_size, from_memory[i].unpack_size);
        }
        EXPECT_EQ(b.pack_offset, pack);
        EXPECT_EQ(b.unpack_offset, unpack);
        pack += b.pack_size;
        unpack += b.unpack_size;
        std::optional<std::string> got = decode_block(archive, b, f.lzma2_dict);
        EXPECT_TRUE(got.has_value()) << "the block does not decode on its own";
        EXPECT_TRUE(got && *got == output.substr(size_t(b.unpack_offset), size_t(b.unpack_size)))
            << "the block decodes to other bytes";
    }
    EXPECT_EQ(unpack, f.unpack_size);
    // The last block stops before the end marker.
    EXPECT_EQ(pack + 1, f.pack_offset + f.pack_size);
    return blocks;
}

// The layout of the archive at path, from the file and from its bytes,
// which must agree.
discarc_7z_layout layout_of(const std::string& path, const std::string& archive) {
    discarc_7z_layout lay, from_memory;
    EXPECT_EQ(discarc_7z_read_layout(path.c_str(), lay), 0);
    EXPECT_EQ(discarc_7z_parse_layout(u8(archive), archive.size(), from_memory), 0);
    EXPECT_EQ(lay.folders.size(), from_memory.folders.size());
    EXPECT_EQ(lay.files.size(), from_memory.files.size());
    for (size_t i = 0; i < std::min(lay.files.size(), from_memory.files.size()); i++) {
        EXPECT_EQ(lay.files[i].name, from_memory.files[i].name);
        EXPECT_EQ(lay.files[i].offset, from_memory.files[i].offset);
    }
    return lay;
}

// Byte of the next header's first byte: 0x17 when the header is coded.
uint8_t next_header_id(const std::string& archive) {
    const uint64_t off = 32 + uint64_t(arctest::le32(archive, 12)) + (uint64_t(arctest::le32(archive, 16)) << 32);
    return off < archive.size() ? uint8_t(archive[size_t(off)]) : 0;
}

bool have_7zz() {
#ifdef _WIN32
    return false;  // the archiver is only looked for on the build machine
#else
    return std::system("command -v 7zz >/dev/null 2>&1") == 0;
#endif
}

// Many files, so that the header is several MiB.
std::vector<sztest::entry> many_entries() {
    std::vector<sztest::entry> e = {sztest::file("data.bin", text(50000, 2))};
    for (int i = 0; i < 30000; i++)
        e.push_back(sztest::file("a folder with a long name/an empty file with a long name " + std::to_string(i), ""));
    return e;
}

std::vector<sztest::entry> sample_entries() {
    return {
        sztest::file("Disc/game.gdi", "3\n1 0 4 2352 track01.bin 0\n"),
        sztest::file("Disc/track01.bin", text(100000, 1)),
        sztest::file("Disc/track02.raw", noise(150000, 2, false)),  // across two block edges, stored uncompressed
        sztest::file("Disc/empty.txt", ""),
        sztest::folder("Disc/Extras"),
        sztest::file("Disc/Extras/Spiel \xC3\xBC \xE3\x83\x88\xE3\x83\xA9\xE3\x83\x83\xE3\x82\xAF \xF0\x9F\x98\x80.txt",
                     text(70000, 3)),  // an ü, katakana and an emoji (a surrogate pair)
        sztest::file("Disc/last.bin", "x"),
    };
}

// ---------------------------------------------------------------- good archives

TEST(Archive7zLayout, LibarchiveArchiveWithCodedHeader) {
    const std::string dir = grimtest::scratch_dir("7z-layout-la");
    const std::string path = join(dir, "la.7z");
    ASSERT_TRUE(arctest::write_archive(
        path, arctest::form::sevenz,
        {arctest::text_file("game/disc.gdi", "3\n"), arctest::text_file("game/track01.bin", text(300000, 7)),
         arctest::text_file("game/empty.bin", ""), arctest::folder("game/docs"),
         arctest::text_file("game/docs/readme.txt", noise(5000, 8))}));
    const std::string archive = bytes_of(path);
    EXPECT_EQ(next_header_id(archive), 0x17);
    const discarc_7z_layout lay = layout_of(path, archive);
    const std::vector<listed> want = libarchive_read(path);
    expect_matches(lay, want);
    ASSERT_FALSE(lay.folders.empty());
    for (uint32_t fi = 0; fi < lay.folders.size(); fi++)
        check_blocks(path, archive, lay.folders[fi], folder_output(lay, fi, want));
}

TEST(Archive7zLayout, WriterArchives) {
    struct row {
        const char* what;
        std::vector<sztest::entry> entries;
        sztest::options opt;
    };
    sztest::options coded_lzma, coded_lzma2, folder_crc, big_blocks, no_attributes;
    no_attributes.attributes = false;
    big_blocks.block_size = 150000;  // the first block: an uncompressed chunk, then LZMA with its properties
    coded_lzma.header = sztest::coding::lzma;
    coded_lzma2.header = sztest::coding::lzma2;
    folder_crc.folder_crc = true;
    const std::vector<row> rows = {
        {"plain header, files across block edges", sample_entries(), {}},
        {"LZMA-coded header", sample_entries(), coded_lzma},
        {"LZMA2-coded header", sample_entries(), coded_lzma2},
        {"an LZMA-coded header of several MiB", many_entries(), coded_lzma},
        {"a block that starts uncompressed and goes on compressed",
         {sztest::file("mixed.bin",
                       noise(70000, 5, false) + text(100000, 5) + noise(70000, 6, false) + text(50000, 1))},
         big_blocks},
        {"the folder's CRC for its one file", {sztest::file("one.iso", text(200000, 4))}, folder_crc},
        {"the folder's CRC beside the files'", sample_entries(), folder_crc},
        {"only folders and empty files", {sztest::folder("a"), sztest::file("a/b", ""), sztest::folder("c")}, {}},
        {"no attributes", sample_entries(), no_attributes},
    };
    const std::string dir = grimtest::scratch_dir("7z-layout-writer");
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string path = join(dir, std::to_string(n++) + ".7z");
        const sztest::plan plan = sztest::make_plan(r.entries, r.opt);
        const std::string archive = sztest::archive(plan, r.opt.header);
        ASSERT_EQ(write_all(path, archive), 0);
        EXPECT_EQ(next_header_id(archive), r.opt.header == sztest::coding::plain ? 0x01 : 0x17);
        const discarc_7z_layout lay = layout_of(path, archive);
        const std::vector<listed> want = libarchive_read(path);
        ASSERT_EQ(want.size(), r.entries.size());
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(want[i].name, r.entries[i].name);
            EXPECT_EQ(want[i].dir, r.entries[i].dir);
            EXPECT_TRUE(want[i].data == r.entries[i].data) << r.entries[i].name;
        }
        expect_matches(lay, want);
        for (size_t i = 0; i < lay.files.size(); i++) EXPECT_EQ(lay.files[i].name, r.entries[i].name);
        if (plan.sizes.empty()) {
            EXPECT_TRUE(lay.folders.empty());
            continue;
        }
        ASSERT_EQ(lay.folders.size(), 1u);
        const discarc_7z_folder& f = lay.folders[0];
        EXPECT_EQ(f.pack_offset, 32u);
        EXPECT_EQ(f.pack_size, plan.packed.bytes.size());
        EXPECT_EQ(f.lzma2_dict, r.opt.dict_size);
        EXPECT_EQ(f.has_crc, r.opt.folder_crc);
        const std::vector<discarc_7z_block> blocks = check_blocks(path, archive, f, folder_output(lay, 0, want));
        ASSERT_EQ(blocks.size(), plan.packed.block_pack.size());
        for (size_t i = 0; i < blocks.size(); i++) {
            EXPECT_EQ(blocks[i].pack_offset, 32 + plan.packed.block_pack[i]);
            EXPECT_EQ(blocks[i].unpack_offset, plan.packed.block_unpack[i]);
        }
    }
}

// Archives that 7-Zip makes on several cores, and 7-Zip's own test of the
// writer's archives.
TEST(Archive7zLayout, SevenZipArchives) {
    if (!have_7zz()) GTEST_SKIP() << "7zz is not on PATH";
    const std::string dir = grimtest::scratch_dir("7z-layout-7zz");
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"noise.bin", noise(3 << 20, 5)}, {"text.txt", text(3 << 20, 6)}, {"small.txt", "a few bytes\n"}};
    for (const auto& [name, data] : inputs) ASSERT_EQ(write_all(join(dir, name), data), 0);
    const std::string path = join(dir, "made.7z");
    const std::string cmd = "cd '" + dir +
                            "' && 7zz a -mmt=4 -m0=LZMA2:d=64k made.7z noise.bin text.txt small.txt"
                            " >made.log 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << bytes_of(join(dir, "made.log"));
    const std::string archive = bytes_of(path);
    const discarc_7z_layout lay = layout_of(path, archive);
    const std::vector<listed> want = libarchive_read(path);
    expect_matches(lay, want);
    ASSERT_EQ(lay.folders.size(), 1u);
    EXPECT_EQ(lay.folders[0].lzma2_dict, 64u << 10);
    const std::vector<discarc_7z_block> blocks =
        check_blocks(path, archive, lay.folders[0], folder_output(lay, 0, want));
    EXPECT_GT(blocks.size(), 1u);
    RecordProperty("blocks", int(blocks.size()));

    sztest::options lzma, lzma2;
    lzma.header = sztest::coding::lzma;
    lzma2.header = sztest::coding::lzma2;
    for (const sztest::options& o : {sztest::options{}, lzma, lzma2}) {
        const std::string mine = join(dir, "mine.7z");
        ASSERT_TRUE(sztest::write(mine, sample_entries(), o));
        const std::string test = "7zz t '" + mine + "' >'" + join(dir, "t.log") + "' 2>&1";
        EXPECT_EQ(std::system(test.c_str()), 0) << bytes_of(join(dir, "t.log"));
    }
}

// ---------------------------------------------------------------- damaged archives

TEST(Archive7zLayout, DamagedArchivesAreRefused) {
    const std::vector<sztest::entry> entries = {sztest::file("a.bin", text(3000, 1)), sztest::file("QZ", "hello"),
                                                sztest::folder("d"), sztest::file("e", "")};
    const sztest::plan good = sztest::make_plan(entries, {});
    const std::string small = sztest::archive(good);
    std::string la_small;
    {
        const std::string dir = grimtest::scratch_dir("7z-layout-bad");
        const std::string p = join(dir, "la.7z");
        ASSERT_TRUE(arctest::write_archive(p, arctest::form::sevenz,
                                           {arctest::text_file("x.gdi", "3\n"), arctest::text_file("y.bin", "yyy")}));
        la_small = bytes_of(p);
    }
    discarc_7z_layout lay;
    ASSERT_EQ(discarc_7z_parse_layout(u8(small), small.size(), lay), 0);
    ASSERT_EQ(discarc_7z_parse_layout(u8(la_small), la_small.size(), lay), 0);

    std::vector<std::pair<std::string, std::string>> cases;
    for (size_t n = 0; n < small.size(); n += 5)
        cases.push_back({"writer archive cut at " + std::to_string(n), small.substr(0, n)});
    for (size_t n = 0; n < la_small.size(); n += 3)
        cases.push_back({"libarchive archive cut at " + std::to_string(n), la_small.substr(0, n)});
    for (size_t i = 0; i < 32; i++) {
        if (i == 7) continue;  // the minor version: any is read
        std::string b = small;
        b[i] = char(b[i] ^ 0x01);
        cases.push_back({"signature header byte " + std::to_string(i) + " flipped", b});
    }
    const std::string header = sztest::plain_header(good);
    for (size_t i = 0; i < header.size(); i += 3) {
        std::string b = small;
        b[b.size() - header.size() + i] = char(b[b.size() - header.size() + i] ^ 0x20);
        cases.push_back({"header byte " + std::to_string(i) + " flipped under its CRC", b});
    }
    auto lying = [&](const std::string& what, auto change) {
        sztest::plan p = good;
        change(p);
        cases.push_back({what, sztest::archive(p)});
    };
    lying("a huge folder count", [](sztest::plan& p) { p.num_folders = uint64_t(1) << 40; });
    lying("a huge file count", [](sztest::plan& p) { p.num_files = uint64_t(1) << 40; });
    lying("a huge substream count", [](sztest::plan& p) { p.num_substreams = uint64_t(1) << 40; });
    lying("a substream larger than its folder", [](sztest::plan& p) { p.sizes[0] = p.unpack_size + 1; });
    lying("more files with data than substreams", [](sztest::plan& p) {
        p.entries.push_back(sztest::file("more", "data"));
        p.attributes.push_back(sztest::attributes_of(p.entries.back()));
    });
    lying("a substream that no file covers", [](sztest::plan& p) {
        p.entries.erase(p.entries.begin());
        p.attributes.erase(p.attributes.begin());
    });
    lying("the packed stream past the file's end", [](sztest::plan& p) { p.pack_pos = 1000; });
    lying("a packed size past the file's end", [](sztest::plan& p) { p.pack_size = uint64_t(1) << 62; });
    lying("an unknown property before the files", [](sztest::plan& p) { p.before_streams = "\x30"; });
    lying("additional streams", [](sztest::plan& p) { p.before_streams = std::string("\x03\x00", 2); });
    lying("folders in another stream", [](sztest::plan& p) { p.folders_external = 1; });
    lying("an encrypted folder", [](sztest::plan& p) {
        p.coder_id = "\x06\xF1\x07\x01";
        p.coder_props = std::string(2, '\0');
    });
    lying("an LZMA2 dictionary byte past 40", [](sztest::plan& p) { p.coder_props = "\x29"; });
    lying("two LZMA2 property bytes", [](sztest::plan& p) { p.coder_props = std::string("\x10\x00", 2); });
    lying("the folder attribute on a file with data", [](sztest::plan& p) { p.attributes[0] = 0x10; });
    {
        std::string h = header;
        const std::string name = sztest::utf16z("QZ");
        ASSERT_NE(h.find(name), std::string::npos);
        h.replace(h.find(name), 2, std::string("\x00\xD8", 2));
        cases.push_back({"a name with a surrogate alone", sztest::join(good.packed.bytes, h)});
    }
    {
        std::string packed;
        std::string h = sztest::coded_header(header, false, good.packed.bytes.size(), packed);
        const std::string lzma("\x23\x03\x01\x01", 4);
        ASSERT_NE(h.find(lzma), std::string::npos);
        std::string aes = h;
        aes.replace(aes.find(lzma), lzma.size(), std::string("\x24\x06\xF1\x07\x01", 5));
        cases.push_back({"an encrypted header", sztest::join(good.packed.bytes + packed, aes)});
        std::string crc = h;
        crc[crc.size() - 3] = char(crc[crc.size() - 3] ^ 1);  // inside the decoded header's CRC
        cases.push_back(
            {"a coded header that is not what its CRC says", sztest::join(good.packed.bytes + packed, crc)});
        cases.push_back(
            {"a coded header cut short", sztest::join(good.packed.bytes + packed.substr(0, packed.size() / 2), h)});
    }
    {
        std::string b = small;  // the next header's size beyond the file, under a right CRC
        for (int i = 0; i < 8; i++) b[20 + size_t(i)] = char((uint64_t(65) << 20) >> (8 * i));
        arctest::put_le32(b, 8, sztest::crc32_of(std::string_view(b).substr(12, 20)));
        cases.push_back({"a next header larger than the file", b});
    }

    for (const auto& [what, bytes] : cases) {
        discarc_7z_layout out;
        out.files.resize(1);
        EXPECT_EQ(discarc_7z_parse_layout(u8(bytes), bytes.size(), out), -1) << what;
        EXPECT_TRUE(out.files.empty() && out.folders.empty()) << what;
    }
    const std::string dir = grimtest::scratch_dir("7z-layout-bad-file");
    EXPECT_EQ(discarc_7z_read_layout(join(dir, "missing.7z").c_str(), lay), -1);
    ASSERT_EQ(write_all(join(dir, "cut.7z"), small.substr(0, small.size() - 1)), 0);
    EXPECT_EQ(discarc_7z_read_layout(join(dir, "cut.7z").c_str(), lay), -1);
}

// Any single byte of a header changed (with its CRC made right again) is
// either refused or read into a layout that holds together.
TEST(Archive7zLayout, ChangedHeaderBytesGiveRefusalOrConsistentLayout) {
    const sztest::plan good = sztest::make_plan(sample_entries(), {});
    const std::string header = sztest::plain_header(good);
    for (size_t i = 0; i < header.size(); i++)
        for (uint8_t x : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
            std::string h = header;
            h[i] = char(h[i] ^ x);
            const std::string b = sztest::join(good.packed.bytes, h);
            discarc_7z_layout lay;
            if (discarc_7z_parse_layout(u8(b), b.size(), lay) != 0) continue;
            for (const discarc_7z_file& f : lay.files)
                if (f.has_stream) {
                    ASSERT_LT(f.folder, lay.folders.size()) << i;
                    EXPECT_LE(f.offset + f.size, lay.folders[f.folder].unpack_size) << i;
                }
            for (const discarc_7z_folder& f : lay.folders) {
                EXPECT_LE(f.pack_offset + f.pack_size, b.size()) << i;
                std::vector<discarc_7z_block> blocks;
                if (!f.lzma2_only || discarc_7z_parse_blocks(u8(b), b.size(), f, blocks) != 0) continue;
                uint64_t sum = 0;
                for (const discarc_7z_block& k : blocks) sum += k.unpack_size;
                EXPECT_EQ(sum, f.unpack_size) << i;
            }
        }
}

// ---------------------------------------------------------------- blocks

// Chunk headers of hand-made LZMA2 streams (the data bytes are filler: only
// the headers are read).
std::string raw_chunk(bool reset, size_t n) {
    std::string c;
    c += char(reset ? 0x01 : 0x02);
    c += char((n - 1) >> 8);
    c += char((n - 1) & 0xFF);
    return c + std::string(n, 'u');
}
std::string lzma_chunk(uint8_t kind, size_t unpacked, size_t packed, uint8_t props = 0x5D) {
    std::string c;
    c += char(kind | ((unpacked - 1) >> 16));
    c += char(((unpacked - 1) >> 8) & 0xFF);
    c += char((unpacked - 1) & 0xFF);
    c += char((packed - 1) >> 8);
    c += char((packed - 1) & 0xFF);
    if (kind >= 0xC0) c += char(props);
    return c + std::string(packed, 'p');
}
const std::string kEnd(1, '\0');

TEST(Archive7zBlocks, WhereBlocksStart) {
    const std::string e0 = lzma_chunk(0xE0, 1000, 100);
    struct row {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<size_t> starts;  // chunk indexes that begin a block; empty with refused
        bool refused = false;
    };
    const std::vector<row> rows = {
        {"one LZMA chunk", {e0, kEnd}, {0}},
        {"LZMA blocks", {e0, lzma_chunk(0x80, 500, 50), lzma_chunk(0xA0, 20, 5), e0, kEnd}, {0, 3}},
        {"an uncompressed start, its properties in the first LZMA chunk",
         {raw_chunk(true, 10), raw_chunk(false, 5), lzma_chunk(0xC0, 100, 20), kEnd},
         {0}},
        {"an uncompressed reset then new properties", {e0, raw_chunk(true, 10), lzma_chunk(0xC0, 9, 3), kEnd}, {0, 1}},
        {"an uncompressed reset keeping the properties", {e0, raw_chunk(true, 10), lzma_chunk(0xA0, 9, 3), kEnd}, {0}},
        {"uncompressed resets without LZMA after them",
         {e0, raw_chunk(true, 10), raw_chunk(true, 20), kEnd},
         {0, 1, 2}},
        {"an uncompressed reset before a full reset",
         {e0, raw_chunk(true, 10), raw_chunk(false, 3), e0, kEnd},
         {0, 1, 3}},
        {"no end marker: the stream ends with the packed size", {e0, lzma_chunk(0x80, 5, 5)}, {0}},
        {"the largest chunk sizes", {lzma_chunk(0xE0, 2 << 20, 65536), raw_chunk(false, 65536), kEnd}, {0}},
        {"an empty stream", {kEnd}, {}},
        {"first chunk uncompressed without reset", {raw_chunk(false, 10), kEnd}, {}, true},
        {"first chunk LZMA with a state reset only", {lzma_chunk(0xA0, 10, 5), kEnd}, {}, true},
        {"first chunk LZMA without a dictionary reset", {lzma_chunk(0xC0, 10, 5), kEnd}, {}, true},
        {"first chunk LZMA without any reset", {lzma_chunk(0x80, 10, 5), kEnd}, {}, true},
        {"first chunk uncompressed, then LZMA without properties",
         {raw_chunk(true, 10), lzma_chunk(0xA0, 10, 5), kEnd},
         {},
         true},
        {"an invalid control byte", {e0, std::string("\x03\x00\x00x", 4), kEnd}, {}, true},
        {"LZMA properties out of range", {lzma_chunk(0xE0, 10, 5, 225), kEnd}, {}, true},
        {"LZMA properties with lc + lp over 4", {lzma_chunk(0xE0, 10, 5, 4 + 9 * 1), kEnd}, {}, true},
        {"a chunk header cut by the stream's end", {e0, std::string("\xE0\x00", 2)}, {}, true},
        {"bytes after the end marker", {e0, kEnd, "x"}, {}, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string lead = "lead-in";  // the stream does not start at the buffer's start
        std::string stream;
        std::vector<uint64_t> at;
        uint64_t unpacked = 0;
        std::vector<uint64_t> unpack_at;
        for (const std::string& c : r.chunks) {
            at.push_back(stream.size());
            unpack_at.push_back(unpacked);
            stream += c;
            const uint8_t k = uint8_t(c[0]);
            if (k == 1 || k == 2) unpacked += (uint64_t(uint8_t(c[1])) << 8 | uint8_t(c[2])) + 1;
            if (k >= 0x80 && c.size() >= 3)
                unpacked += (uint64_t(k & 0x1F) << 16 | uint64_t(uint8_t(c[1])) << 8 | uint8_t(c[2])) + 1;
        }
        const std::string data = lead + stream;
        discarc_7z_folder f;
        f.pack_offset = lead.size();
        f.pack_size = stream.size();
        f.unpack_size = unpacked;
        f.lzma2_only = true;
        f.lzma2_dict = 1 << 16;
        std::vector<discarc_7z_block> blocks;
        const int rc = discarc_7z_parse_blocks(u8(data), data.size(), f, blocks);
        if (r.refused) {
            EXPECT_EQ(rc, -1);
            continue;
        }
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(blocks.size(), r.starts.size());
        const bool marker = r.chunks.back() == kEnd;
        for (size_t i = 0; i < blocks.size(); i++) {
            const size_t c = r.starts[i];
            const size_t next = i + 1 < r.starts.size() ? r.starts[i + 1] : r.chunks.size() - (marker ? 1 : 0);
            const uint64_t next_pack = next < at.size() ? at[next] : stream.size();
            const uint64_t next_unpack = next < unpack_at.size() ? unpack_at[next] : unpacked;
            EXPECT_EQ(blocks[i].pack_offset, lead.size() + at[c]) << i;
            EXPECT_EQ(blocks[i].pack_size, next_pack - at[c]) << i;
            EXPECT_EQ(blocks[i].unpack_offset, unpack_at[c]) << i;
            EXPECT_EQ(blocks[i].unpack_size, next_unpack - unpack_at[c]) << i;
        }
    }
}

TEST(Archive7zBlocks, FoldersThatDoNotAddUpAreRefused) {
    sztest::options o;
    o.block_size = 20000;
    const std::vector<sztest::entry> entries = {sztest::file("a", text(70000, 9))};
    const std::string archive = sztest::archive(entries, o);
    discarc_7z_layout lay;
    ASSERT_EQ(discarc_7z_parse_layout(u8(archive), archive.size(), lay), 0);
    ASSERT_EQ(lay.folders.size(), 1u);
    const discarc_7z_folder good = lay.folders[0];
    std::vector<discarc_7z_block> blocks;
    ASSERT_EQ(discarc_7z_parse_blocks(u8(archive), archive.size(), good, blocks), 0);
    ASSERT_EQ(blocks.size(), 4u);

    struct row {
        const char* what;
        discarc_7z_folder folder;
        std::string bytes;
    };
    std::vector<row> rows;
    auto add = [&](const char* what, auto change) {
        row r{what, good, archive};
        change(r.folder, r.bytes);
        rows.push_back(r);
    };
    add("the last chunk past the packed stream", [](discarc_7z_folder& f, std::string&) { f.pack_size -= 2; });
    add("more output than the folder's", [](discarc_7z_folder& f, std::string&) { f.unpack_size -= 1; });
    add("less output than the folder's", [](discarc_7z_folder& f, std::string&) { f.unpack_size += 1; });
    add("a packed stream past the file", [](discarc_7z_folder& f, std::string& b) { f.pack_offset = b.size(); });
    add("a folder of another method", [](discarc_7z_folder& f, std::string&) { f.lzma2_only = false; });
    add("a first chunk that keeps the dictionary", [](discarc_7z_folder& f, std::string& b) {
        ASSERT_GE(uint8_t(b[size_t(f.pack_offset)]), 0xE0);
        b[size_t(f.pack_offset)] = char(uint8_t(b[size_t(f.pack_offset)]) - 0x20);
    });
    for (const row& r : rows) {
        blocks.resize(3);
        EXPECT_EQ(discarc_7z_parse_blocks(u8(r.bytes), r.bytes.size(), r.folder, blocks), -1) << r.what;
        EXPECT_TRUE(blocks.empty()) << r.what;
    }
    const std::string dir = grimtest::scratch_dir("7z-blocks-bad");
    EXPECT_EQ(discarc_7z_blocks(join(dir, "missing.7z").c_str(), good, blocks), -1);
    ASSERT_EQ(write_all(join(dir, "cut.7z"), archive.substr(0, size_t(good.pack_offset + good.pack_size) - 2)), 0);
    EXPECT_EQ(discarc_7z_blocks(join(dir, "cut.7z").c_str(), good, blocks), -1);
}

}  // namespace
