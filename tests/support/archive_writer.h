// Test archives made with libarchive's own writers: ZIP (deflate or stored)
// and 7z (LZMA2), with files, folders and links (on Windows, a stored ZIP
// with names outside ASCII is written by hand), and the byte patches that
// turn a good archive into a damaged, encrypted or lying one.
#pragma once
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fs.h"
#include "text.h"

#ifndef _WIN32
#include <locale.h>
#endif

namespace arctest {

// libarchive's writers convert names through the locale's character set; in
// the "C" locale a name outside ASCII would be lost. Natively this thread
// writes under a UTF-8 locale; on Windows the names are given in UTF-16.
struct utf8_locale {
#ifndef _WIN32
    locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    locale_t before = loc ? uselocale(loc) : locale_t(0);
    ~utf8_locale() {
        if (loc) {
            uselocale(before);
            freelocale(loc);
        }
    }
#endif
};

enum class form { zip_deflate, zip_store, sevenz };

inline const char* form_name(form f) {
    switch (f) {
        case form::zip_deflate: return "ZIP (deflate)";
        case form::zip_store: return "ZIP (stored)";
        case form::sevenz: return "7z (LZMA2)";
    }
    return "?";
}

struct item {
    std::string name;
    std::string data;         // the content of a file ...
    std::string from;         // ... or the file it is read from
    enum kind { file, dir, symlink } what = file;
    std::string link_target;  // for symlink
};

inline item file_from(const std::string& name, const std::string& path) {
    item it;
    it.name = name;
    it.from = path;
    return it;
}
inline item text_file(const std::string& name, const std::string& data) {
    item it;
    it.name = name;
    it.data = data;
    return it;
}
inline item folder(const std::string& name) {
    item it;
    it.name = name;
    it.what = item::dir;
    return it;
}
inline item link(const std::string& name, const std::string& target) {
    item it;
    it.name = name;
    it.what = item::symlink;
    it.link_target = target;
    return it;
}

// A ZIP of stored entries written byte by byte, every name flagged UTF-8 (as
// current archivers write names outside ASCII). For the Windows build, whose
// libarchive ZIP writer cannot take such a name; files and folders only.
inline bool write_stored_zip(const std::string& path, const std::vector<item>& items) {
    auto le16 = [](std::string& b, uint32_t v) {
        b += char(v & 0xFF);
        b += char((v >> 8) & 0xFF);
    };
    auto le32v = [&le16](std::string& b, uint32_t v) {
        le16(b, v & 0xFFFF);
        le16(b, v >> 16);
    };
    std::string out, central;
    uint32_t count = 0;
    for (const item& it : items) {
        if (it.what == item::symlink) {
            ADD_FAILURE() << "the stored ZIP writer takes no links";
            return false;
        }
        std::string data = it.data;
        if (!it.from.empty()) data = read_all(it.from).value_or("");
        const std::string name = it.what == item::dir && (it.name.empty() || it.name.back() != '/') ? it.name + "/"
                                                                                                     : it.name;
        const uint32_t crc = uint32_t(libdeflate_crc32(0, data.data(), data.size()));
        const uint32_t size = uint32_t(data.size()), at = uint32_t(out.size());
        // local header: signature, version 2.0, UTF-8 flag, stored, no time
        le32v(out, 0x04034b50);
        le16(out, 20);
        le16(out, 0x0800);
        le16(out, 0);
        le32v(out, 0);
        le32v(out, crc);
        le32v(out, size);
        le32v(out, size);
        le16(out, uint32_t(name.size()));
        le16(out, 0);
        out += name;
        out += data;
        le32v(central, 0x02014b50);
        le16(central, 20);
        le16(central, 20);
        le16(central, 0x0800);
        le16(central, 0);
        le32v(central, 0);
        le32v(central, crc);
        le32v(central, size);
        le32v(central, size);
        le16(central, uint32_t(name.size()));
        le16(central, 0);  // extra
        le16(central, 0);  // comment
        le16(central, 0);  // disk
        le16(central, 0);  // internal attributes
        le32v(central, it.what == item::dir ? 0x10 : 0);
        le32v(central, at);
        central += name;
        count++;
    }
    const uint32_t cd_at = uint32_t(out.size());
    out += central;
    le32v(out, 0x06054b50);
    le16(out, 0);
    le16(out, 0);
    le16(out, count);
    le16(out, count);
    le32v(out, uint32_t(central.size()));
    le32v(out, cd_at);
    le16(out, 0);
    const bool ok = write_all(path, out) == 0;
    EXPECT_TRUE(ok) << "cannot write " << path;
    return ok;
}

// Writes the archive; returns false (with a test failure) when libarchive
// refuses. A 7z takes sevenz_method, one of the compression methods of
// libarchive's 7z writer ("lzma2", "lzma1", "bzip2", "ppmd", "deflate").
inline bool write_archive(const std::string& path, form f, const std::vector<item>& items,
                          const char* sevenz_method = "lzma2") {
#ifdef _WIN32
    bool plain_names = true;
    for (const item& it : items)
        for (unsigned char ch : it.name) plain_names = plain_names && ch < 0x80;
    if (f == form::zip_store && !plain_names) return write_stored_zip(path, items);
#endif
    [[maybe_unused]] const utf8_locale names;
    archive* a = archive_write_new();
    bool ok = a != nullptr;
    if (ok && f == form::sevenz) {
        ok = archive_write_set_format_7zip(a) == ARCHIVE_OK &&
             archive_write_set_format_option(a, "7zip", "compression", sevenz_method) == ARCHIVE_OK;
    } else if (ok) {
        ok = archive_write_set_format_zip(a) == ARCHIVE_OK &&
             archive_write_set_format_option(a, "zip", "compression",
                                             f == form::zip_store ? "store" : "deflate") == ARCHIVE_OK;
    }
    ok = ok && archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
    for (const item& it : items) {
        if (!ok) break;
        std::string data = it.data;
        if (!it.from.empty()) {
            std::optional<std::string> bytes = read_all(it.from);
            EXPECT_TRUE(bytes.has_value()) << it.from;
            data = bytes.value_or("");
        }
        archive_entry* e = archive_entry_new();
#ifdef _WIN32
        archive_entry_copy_pathname_w(e, u2w(it.name).c_str());  // libarchive keeps names in UTF-16 here
#else
        archive_entry_set_pathname_utf8(e, it.name.c_str());
#endif
        archive_entry_set_mtime(e, 1700000000, 0);
        if (it.what == item::dir) {
            archive_entry_set_filetype(e, AE_IFDIR);
            archive_entry_set_perm(e, 0755);
        } else if (it.what == item::symlink) {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_perm(e, 0777);
            archive_entry_set_symlink(e, it.link_target.c_str());
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            archive_entry_set_size(e, la_int64_t(data.size()));
        }
        ok = archive_write_header(a, e) == ARCHIVE_OK;
        if (ok && it.what == item::file && !data.empty())
            ok = archive_write_data(a, data.data(), data.size()) == la_ssize_t(data.size());
        archive_entry_free(e);
    }
    if (a) {
        if (archive_write_close(a) != ARCHIVE_OK) ok = false;
        if (!ok) ADD_FAILURE() << "cannot write " << path << ": " << (archive_error_string(a) ? archive_error_string(a) : "?");
        archive_write_free(a);
    }
    return ok;
}

// ---- patches of a written archive's bytes

inline uint32_t le32(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}
inline void put_le32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + size_t(i)] = char(v >> (8 * i));
}

// Every offset of a ZIP record signature ("PK\x01\x02" central, "PK\x03\x04" local).
inline std::vector<size_t> zip_records(const std::string& b, const char* sig) {
    std::vector<size_t> at;
    for (size_t p = b.find(sig, 0, 4); p != std::string::npos; p = b.find(sig, p + 1, 4)) at.push_back(p);
    return at;
}

// Marks every entry of a ZIP as encrypted (general purpose bit 0).
inline void zip_set_encrypted(std::string& b) {
    for (size_t p : zip_records(b, "PK\x03\x04")) b[p + 6] = char(b[p + 6] | 1);
    for (size_t p : zip_records(b, "PK\x01\x02")) b[p + 8] = char(b[p + 8] | 1);
}

// Lowers the uncompressed size that a ZIP records for the entry of that name
// (in its local and its central header; a data descriptor is left as it is).
inline void zip_shrink_size(std::string& b, const std::string& name, uint32_t new_size) {
    for (size_t p : zip_records(b, "PK\x03\x04"))
        if (b.compare(p + 30, name.size(), name) == 0) put_le32(b, p + 22, new_size);
    for (size_t p : zip_records(b, "PK\x01\x02"))
        if (b.compare(p + 46, name.size(), name) == 0) put_le32(b, p + 24, new_size);
}

}  // namespace arctest
