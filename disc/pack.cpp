// Game data pack: writer, header reader, full verifier, size computation,
// CRC-32 and SHA-256 of the sector data.
#include "pack.h"

#include "discimg.h"
#include "fs.h"
#include "text.h"

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Builds, reads and checks a single-file copy of a disc image: a header block, a table of
// per-chunk CRCs, then the raw sectors of the tracks back to back. Writing streams sectors out
// while it hashes them and fills in the header and table last, since both depend on the data.
// Reading accepts a header only when its checksum, sizes, track table and file length agree; the
// full verifier starts from that and then rereads the sector data. Numbers are stored least
// significant byte first, whatever the host's own order.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
// Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or more
// shifted by 24 would reach the sign bit.
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// The low word comes first, matching put64. The high word must be widened before the shift,
// because shifting a 32-bit value by 32 is undefined.
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

void set_err(char* err, size_t err_size, const char* fmt, ...) GRIM_PRINTF(3, 4);
void set_err(char* err, size_t err_size, const char* fmt, ...) {
    if (!err || !err_size) return;
    va_list ap;
    va_start(ap, fmt);
    vfmt_cut(err, err_size, fmt, ap);
    va_end(ap);
}

// Only words the message. The caller still has to return its own error code.
void damaged(char* err, size_t err_size, const char* path, const char* reason) {
    set_err(err, err_size, "%s is damaged: %s", path, reason);
}

// A zero-filled buffer on the boundary that file reads want; null when the
// memory cannot be had (no exception).
read_buffer try_alloc(size_t n) {
    read_buffer b = read_buffer_alloc(n);
    // For n 0 one byte is still cleared, so the allocation must provide at least one writable byte
    // even then. An empty checksum table takes this path.
    if (b) memset(b.get(), 0, n ? n : 1);
    return b;
}

// Rounds up so that a short last chunk gets its own table entry: with 16-sector chunks, 16 sectors
// give 1, 17 give 2 and 0 give 0.
uint32_t chunks_for(uint64_t sectors) { return uint32_t((sectors + DISCDATA_CHUNK_SECTORS - 1) / DISCDATA_CHUNK_SECTORS); }

// The header CRC: over the 4096 bytes with the header_crc field read as 0.
uint32_t header_crc_of(const uint8_t* hb) {
    // Feeding four zero bytes in place of the stored field lets the reader check a finished header
    // without altering it, and gives the writer the same value while the field is still zero.
    uint8_t zero[4] = {};
    uint32_t crc = discdata_crc32(0, hb, DISCDATA_OFF_HEADER_CRC);
    crc = discdata_crc32(crc, zero, 4);
    return discdata_crc32(crc, hb + DISCDATA_OFF_HEADER_CRC + 4, DISCDATA_HEADER_SIZE - DISCDATA_OFF_HEADER_CRC - 4);
}

// An empty write succeeds without touching the stream, so a pack with no chunks can write its
// empty table through the same call.
bool write_full(FILE* f, const void* p, size_t n) { return n == 0 || fwrite(p, 1, n, f) == n; }

// Expects 64 valid hex digits and checks none of them. Setting bit 0x20 folds upper case to lower,
// so 'F' and 'f' both give 15, and the pair "9f" becomes 0x9f.
void digest_to_bytes(const char* hex, uint8_t out[32]) {
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (int i = 0; i < 32; ++i) out[i] = uint8_t(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
}

}  // namespace

uint32_t discdata_crc32(uint32_t crc, const void* data, size_t len) {
    // libdeflate continues a running value exactly as zlib's crc32 does, with
    // a carry-less-multiply path where the processor has one. It would answer
    // a null pointer with 0; nothing to add leaves the value as it is.
    if (len == 0) return crc;
    return libdeflate_crc32(crc, data, len);
}

int discdata_sha_init(discdata_sha* s) { return sha256_init(&s->ctx); }

// Hands the data over in pieces of at most 1 GiB. The digest depends only on the byte sequence, so
// neither this split nor the callers' batch sizes change it.
void discdata_sha_update(discdata_sha* s, const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (len) {
        size_t n = std::min<size_t>(len, size_t(1) << 30);
        sha256_update(&s->ctx, p, n);
        p += n;
        len -= n;
    }
}

// The hash arrives as hex text and the binary form is parsed back from it. Either output may be
// null; hex receives 64 digits and the terminating zero.
void discdata_sha_final(discdata_sha* s, uint8_t digest[32], char hex[65]) {
    char h[65] = {};
    sha256_final(&s->ctx, h);
    if (digest) digest_to_bytes(h, digest);
    if (hex) memcpy(hex, h, 65);
}

// Looks at the first 8 bytes only, so 1 means the magic matches and not that the pack is intact. A
// null or empty path, a file that cannot be opened and one shorter than 8 bytes all give 0.
int discdata_is(const char* path) {
    if (!path || !*path) return 0;
    unique_file f(discimg_fopen(path, "rb"));
    if (!f) return 0;
    char magic[8];
    return fread(magic, 1, 8, f.get()) == 8 && memcmp(magic, DISCDATA_MAGIC, 8) == 0;
}

// Rounds the end of the table up to a multiple of the header size. With 4096-byte headers, 1 chunk
// ends at 4100 and gives 8192, 1024 chunks end at exactly 8192 and stay there, and 1025 give
// 12288.
uint64_t discdata_data_offset_for(uint32_t chunk_count) {
    uint64_t end = uint64_t(DISCDATA_HEADER_SIZE) + 4ull * chunk_count;
    return (end + DISCDATA_HEADER_SIZE - 1) / DISCDATA_HEADER_SIZE * DISCDATA_HEADER_SIZE;
}

// Uses the same layout arithmetic as discdata_write, so the result is the exact length of the
// finished pack and the length discdata_read_header will demand.
uint64_t discdata_size_for(const discimg* img) {
    uint64_t sectors = 0;
    for (int i = 0; i < discimg_track_count(img); ++i) sectors += discimg_track_at(img, i)->sectors;
    return discdata_data_offset_for(chunks_for(sectors)) + sectors * DISCDATA_SECTOR_BYTES;
}

// Expects data_sha256 to be final already; table_crc is passed separately and goes straight into
// the block.
void discdata_encode(const discdata_header* h, uint32_t table_crc, uint8_t out[DISCDATA_HEADER_SIZE]) {
    // Clearing first gives unused bytes and unused track entries a fixed value, which matters
    // because the header CRC covers them too.
    memset(out, 0, DISCDATA_HEADER_SIZE);
    memcpy(out + DISCDATA_OFF_MAGIC, DISCDATA_MAGIC, 8);
    put32(out + DISCDATA_OFF_VERSION, h->version);
    put32(out + DISCDATA_OFF_HEADER_SIZE, DISCDATA_HEADER_SIZE);
    put32(out + DISCDATA_OFF_TRACK_COUNT, h->track_count);
    put32(out + DISCDATA_OFF_CHUNK_SECTORS, h->chunk_sectors);
    put64(out + DISCDATA_OFF_DATA_OFFSET, h->data_offset);
    put64(out + DISCDATA_OFF_DATA_BYTES, h->data_bytes);
    put64(out + DISCDATA_OFF_SECTOR_COUNT, h->sector_count);
    put64(out + DISCDATA_OFF_TABLE_OFFSET, h->table_offset);
    put32(out + DISCDATA_OFF_CHUNK_COUNT, h->chunk_count);
    put32(out + DISCDATA_OFF_TABLE_CRC, table_crc);
    memcpy(out + DISCDATA_OFF_DATA_SHA256, h->data_sha256, 32);
    // Copies at most 7 characters, so the eighth byte keeps the zero from the memset and ends the
    // string.
    memcpy(out + DISCDATA_OFF_SOURCE_KIND, h->source_kind, strnlen(h->source_kind, 7));
    // Keeps the loop inside the tracks array and the entry area of the block, even if the count is
    // larger.
    const uint32_t tracks = std::min(h->track_count, DISCDATA_MAX_TRACKS);
    for (uint32_t i = 0; i < tracks; ++i) {
        const discdata_track& t = h->tracks[i];
        uint8_t* e = out + DISCDATA_OFF_TRACKS + DISCDATA_TRACK_ENTRY * i;
        put32(e + DISCDATA_TOFF_NUMBER, t.number);
        put32(e + DISCDATA_TOFF_FAD, t.fad);
        put32(e + DISCDATA_TOFF_SECTORS, t.sectors);
        put32(e + DISCDATA_TOFF_IS_DATA, t.is_data);
        put32(e + DISCDATA_TOFF_SECTOR_SIZE, t.sector_size);
        put64(e + DISCDATA_TOFF_FIRST, t.first);
    }
    // Has to stay the last store: the CRC covers every other byte of the block, so a field written
    // after it would make the header fail its check.
    put32(out + DISCDATA_OFF_HEADER_CRC, header_crc_of(out));
}

int discdata_read_header(const char* path, discdata_header* header, std::vector<uint32_t>* crc_table, char* err,
                         size_t err_size) {
    // Both outputs are emptied up front and filled only after every check has passed, so a failed
    // call never leaves half-read values behind. Either may be null, and the table is checked
    // regardless.
    if (header) *header = discdata_header{};
    if (crc_table) crc_table->clear();
    if (!path) path = "";
    unique_file f(discimg_fopen(path, "rb"));
    if (!f) {
        set_err(err, err_size, "cannot open %s", path);
        return -1;
    }
    auto hb = try_alloc(DISCDATA_HEADER_SIZE);
    if (!hb) return -1;
    if (fread(hb.get(), 1, DISCDATA_HEADER_SIZE, f.get()) != DISCDATA_HEADER_SIZE) {
        damaged(err, err_size, path, "it is shorter than its header");
        return -1;
    }
    const uint8_t* b = hb.get();
    if (memcmp(b + DISCDATA_OFF_MAGIC, DISCDATA_MAGIC, 8) != 0) {
        damaged(err, err_size, path, "it is not a GRIMHOLLOW game data file");
        return -1;
    }
    discdata_header h{};
    h.version = get32(b + DISCDATA_OFF_VERSION);
    // Tested before the header CRC so that a pack of another format version is reported as such
    // and not as a checksum failure.
    if (h.version != DISCDATA_VERSION) {
        damaged(err, err_size, path, "it has an unknown format version");
        return -1;
    }
    if (get32(b + DISCDATA_OFF_HEADER_CRC) != header_crc_of(b)) {
        damaged(err, err_size, path, "its header is damaged (checksum)");
        return -1;
    }
    h.track_count = get32(b + DISCDATA_OFF_TRACK_COUNT);
    h.chunk_sectors = get32(b + DISCDATA_OFF_CHUNK_SECTORS);
    h.data_offset = get64(b + DISCDATA_OFF_DATA_OFFSET);
    h.data_bytes = get64(b + DISCDATA_OFF_DATA_BYTES);
    h.sector_count = get64(b + DISCDATA_OFF_SECTOR_COUNT);
    h.table_offset = get64(b + DISCDATA_OFF_TABLE_OFFSET);
    h.chunk_count = get32(b + DISCDATA_OFF_CHUNK_COUNT);
    const uint32_t table_crc = get32(b + DISCDATA_OFF_TABLE_CRC);
    memcpy(h.data_sha256, b + DISCDATA_OFF_DATA_SHA256, 32);
    memcpy(h.source_kind, b + DISCDATA_OFF_SOURCE_KIND, 8);
    h.source_kind[7] = 0;
    // Beyond the CRC, the fields must agree with each other: data size with sector count, chunk
    // count with sector count rounded up, and a data area that starts no earlier than the table's
    // end. For 50 sectors the chunk count must be 4, so with a 4096-byte header the data may not
    // start before 4112.
    if (h.track_count < 1 || h.track_count > DISCDATA_MAX_TRACKS || h.chunk_sectors != DISCDATA_CHUNK_SECTORS ||
        h.data_bytes != DISCDATA_SECTOR_BYTES * h.sector_count ||
        h.chunk_count != uint32_t((h.sector_count + 15) / 16) || h.table_offset != DISCDATA_HEADER_SIZE ||
        h.data_offset < uint64_t(DISCDATA_HEADER_SIZE) + 4ull * h.chunk_count) {
        damaged(err, err_size, path, "its header does not add up");
        return -1;
    }
    // sum is the pack index the next track must start at, and prev_end is the lowest FAD it may
    // have.
    uint64_t sum = 0, prev_end = 0;
    for (uint32_t i = 0; i < h.track_count; ++i) {
        const uint8_t* e = b + DISCDATA_OFF_TRACKS + DISCDATA_TRACK_ENTRY * i;
        discdata_track& t = h.tracks[i];
        t.number = get32(e + DISCDATA_TOFF_NUMBER);
        t.fad = get32(e + DISCDATA_TOFF_FAD);
        t.sectors = get32(e + DISCDATA_TOFF_SECTORS);
        t.is_data = get32(e + DISCDATA_TOFF_IS_DATA);
        t.sector_size = get32(e + DISCDATA_TOFF_SECTOR_SIZE);
        t.first = get64(e + DISCDATA_TOFF_FIRST);
        // Added in 64 bits so that a huge FAD plus length cannot wrap round and slip past the
        // limit below.
        const uint64_t end = uint64_t(t.fad) + t.sectors;
        // Tracks must be packed without gaps but may have gaps on the disc. After a first track at
        // FAD 150 with 600 sectors, the second needs first 600 and a FAD of 750 or more.
        if (t.number < 1 || t.number > 99 || t.first != sum || t.fad < prev_end || end >= (1ull << 32) ||
            (t.sector_size != 2048 && t.sector_size != 2352 && t.sector_size != 2336)) {
            damaged(err, err_size, path, "its track table is damaged");
            return -1;
        }
        sum += t.sectors;
        prev_end = end;
    }
    if (sum != h.sector_count) {
        damaged(err, err_size, path, "its track table does not match its size");
        return -1;
    }
    int64_t len = -1;
    if (file_seek(f.get(), 0, SEEK_END) == 0) len = file_tell(f.get());
    // The overflow test comes first so that the sum to its right cannot wrap. The match is exact:
    // extra bytes at the end are refused just like missing ones.
    if (len < 0 || h.data_offset > UINT64_MAX - h.data_bytes || uint64_t(len) != h.data_offset + h.data_bytes) {
        damaged(err, err_size, path, "it is incomplete or has the wrong length (an interrupted install?)");
        return -1;
    }
    // The length check bounds the table by the file's size.
    const size_t table_bytes = size_t(4) * h.chunk_count;
    auto raw = try_alloc(table_bytes);
    if (!raw || file_seek(f.get(), int64_t(h.table_offset), SEEK_SET) != 0 ||
        (table_bytes && fread(raw.get(), 1, table_bytes, f.get()) != table_bytes)) {
        damaged(err, err_size, path, "its checksum table cannot be read");
        return -1;
    }
    if (discdata_crc32(0, raw.get(), table_bytes) != table_crc) {
        damaged(err, err_size, path, "its checksum table is damaged");
        return -1;
    }
    if (crc_table) {
        std::vector<uint32_t> t;
        try {
            t.resize(h.chunk_count);
        } catch (const std::bad_alloc&) {
            return -1;
        }
        // Decoded entry by entry, since the file's byte order need not be the host's.
        for (uint32_t j = 0; j < h.chunk_count; ++j) t[j] = get32(raw.get() + 4 * size_t(j));
        *crc_table = std::move(t);
    }
    if (header) *header = h;
    return 0;
}

// Returns 0, -1 on failure or -2 when progress returns nonzero. sha_hex, when given, needs 65
// bytes and is filled only on success.
int discdata_write(discimg* img, const char* path, discdata_progress progress, void* ctx, char* sha_hex, char* err,
                   size_t err_size) {
    if (err && err_size) err[0] = 0;
    const int tracks = discimg_track_count(img);
    if (tracks < 1 || tracks > int(DISCDATA_MAX_TRACKS)) {
        set_err(err, err_size, "the image has no tracks");
        return -1;
    }
    if (!path) path = "";
    auto h = std::make_unique<discdata_header>();
    h->version = DISCDATA_VERSION;
    h->chunk_sectors = DISCDATA_CHUNK_SECTORS;
    h->track_count = uint32_t(tracks);
    copy_cut(h->source_kind, 8, discimg_kind(img));
    uint64_t sectors = 0;
    for (int i = 0; i < tracks; ++i) {
        const discimg_track* t = discimg_track_at(img, i);
        discdata_track& e = h->tracks[i];
        e.number = uint32_t(t->number);
        e.fad = t->fad;
        e.sectors = t->sectors;
        e.is_data = uint32_t(t->is_data);
        e.sector_size = uint32_t(t->sector_size);
        // Each track's data starts where the previous one ended in the pack, whatever the distance
        // between their FADs.
        e.first = sectors;
        sectors += t->sectors;
    }
    h->sector_count = sectors;
    h->data_bytes = sectors * DISCDATA_SECTOR_BYTES;
    h->chunk_count = chunks_for(sectors);
    h->table_offset = DISCDATA_HEADER_SIZE;
    h->data_offset = discdata_data_offset_for(h->chunk_count);

    std::vector<uint32_t> table;
    read_buffer batch, zero;
    try {
        // Keeps at least one entry, so the vector is not empty even when the tracks hold no
        // sectors.
        table.assign(std::max<uint32_t>(h->chunk_count, 1), 0);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    batch = try_alloc(size_t(DISCDATA_BATCH_SECTORS) * DISCDATA_SECTOR_BYTES);
    zero = try_alloc(size_t(h->data_offset));
    if (!batch || !zero) return -1;
    discdata_sha sha;
    if (discdata_sha_init(&sha) != 0) return -1;

    errno = 0;
    // Opening with "wb" empties an existing file. The buffers and the hash state are obtained
    // before this point, so their failure leaves such a file as it was.
    unique_file f(discimg_fopen(path, "wb"));
    if (!f) {
        fs_note_stream_error();
        set_err(err, err_size, "cannot write %s: %s", path, fs_last_reason().c_str());
        return -1;
    }
    // Every failure from here on removes the partial file.
    auto fail = [&](int rc) {
        // The stream is closed before the delete because Windows normally refuses to delete an
        // open file. After the final fclose, f is already empty and the reset does nothing.
        f.reset();
        delete_u(path);
        return rc;
    };
    // A failed write names its cause (a full disk, mostly).
    auto write_failed = [&]() {
        // The cause is recorded before fail closes and deletes the file, since those calls can
        // overwrite the error state.
        fs_note_write_error(path);
        set_err(err, err_size, "cannot write %s: %s", path, fs_last_reason().c_str());
        return fail(-1);
    };
    // Fills the header, the table and the padding with zeros for now. Until the real header
    // replaces them the file has no magic, so an interrupted write is not taken for a pack.
    if (!write_full(f.get(), zero.get(), size_t(h->data_offset))) return write_failed();

    uint64_t done = 0;  // sectors written
    // Runs on across batches and tracks, because chunks are counted in pack sectors and may span
    // two tracks. With tracks of 20 and 30 sectors, the second chunk holds the last 4 of one and
    // the first 12 of the other.
    uint32_t crc = 0;
    for (int i = 0; i < tracks; ++i) {
        const discimg_track* t = discimg_track_at(img, i);
        for (uint32_t k = 0; k < t->sectors;) {
            const uint32_t n = std::min(t->sectors - k, DISCDATA_BATCH_SECTORS);
            const uint32_t fad = t->fad + k;
            // Raw reads give data and audio tracks the same sector size, so a sector's position in
            // the pack follows from its index alone.
            if (discimg_read(img, fad, n, batch.get(), 1) != 0) {
                set_err(err, err_size, "the disc image cannot be read at FAD %u (damaged or truncated?)", fad);
                return fail(-1);
            }
            const size_t bytes = size_t(n) * DISCDATA_SECTOR_BYTES;
            if (!write_full(f.get(), batch.get(), bytes)) return write_failed();
            discdata_sha_update(&sha, batch.get(), bytes);
            // Goes sector by sector because each track starts a new batch, so batch edges need not
            // fall on chunk edges.
            for (uint32_t s = 0; s < n; ++s) {
                crc = discdata_crc32(crc, batch.get() + size_t(s) * DISCDATA_SECTOR_BYTES, DISCDATA_SECTOR_BYTES);
                ++done;
                // Closes a chunk every 16 sectors and at the very end. With 50 sectors, entries 0
                // to 2 are stored at 16, 32 and 48, and the 2 left over go to entry (50 - 1) / 16
                // = 3.
                if (done % DISCDATA_CHUNK_SECTORS == 0 || done == sectors) {
                    table[size_t((done - 1) / DISCDATA_CHUNK_SECTORS)] = crc;
                    crc = 0;
                }
            }
            k += n;
            // Asked after every batch, the last one included, so even a fully copied pack can
            // still be cancelled and removed.
            if (progress && progress(ctx, done * DISCDATA_SECTOR_BYTES, h->data_bytes)) {
                set_err(err, err_size, "cancelled");
                return fail(-2);
            }
        }
    }

    char hex[65];
    discdata_sha_final(&sha, h->data_sha256, hex);
    const size_t table_bytes = size_t(4) * h->chunk_count;
    std::vector<uint8_t> raw(table_bytes ? table_bytes : 1);
    // The table is serialised before its CRC is taken, so the checksum covers the bytes as stored
    // in the file, which is what the reader hashes.
    for (uint32_t j = 0; j < h->chunk_count; ++j) put32(raw.data() + 4 * size_t(j), table[j]);
    uint8_t hb[DISCDATA_HEADER_SIZE];
    discdata_encode(h.get(), discdata_crc32(0, raw.data(), table_bytes), hb);

    // The header and the table directly after it overwrite the zeros at the start; the padding up
    // to data_offset stays zero. Flushing matters here because a full disk may show only when
    // buffered bytes are written out.
    if (file_seek(f.get(), 0, SEEK_SET) != 0 || !write_full(f.get(), hb, sizeof hb) ||
        !write_full(f.get(), raw.data(), table_bytes) || fflush(f.get()) != 0 || discdata_commit(f.get()) != 0)
        return write_failed();
    // release gives up ownership so that the stream is not closed twice, while the result of
    // fclose can still be checked.
    if (fclose(f.release()) != 0) return write_failed();
    if (sha_hex) memcpy(sha_hex, hex, 65);
    return 0;
}

// Checks each chunk's CRC as it reads, which locates damage early, and the SHA-256 of the whole
// data at the end. Returns 0, -1 on failure or -2 when progress asks to stop; the file itself is
// never changed.
int discdata_verify(const char* path, discdata_progress progress, void* ctx, char* sha_hex, char* err,
                    size_t err_size) {
    if (err && err_size) err[0] = 0;
    if (!path) path = "";
    auto h = std::make_unique<discdata_header>();
    std::vector<uint32_t> table;
    if (discdata_read_header(path, h.get(), &table, err, err_size) != 0) return -1;
    unique_file f(discimg_fopen(path, "rb"));
    auto batch = try_alloc(size_t(DISCDATA_BATCH_SECTORS) * DISCDATA_SECTOR_BYTES);
    discdata_sha sha;
    // One seek is enough: the sector data is contiguous from data_offset, and the loop reads it in
    // order.
    if (!f || !batch || file_seek(f.get(), int64_t(h->data_offset), SEEK_SET) != 0 || discdata_sha_init(&sha) != 0)
        return -1;

    for (uint64_t done = 0; done < h->sector_count;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(h->sector_count - done, DISCDATA_BATCH_SECTORS));
        const size_t bytes = size_t(n) * DISCDATA_SECTOR_BYTES;
        if (fread(batch.get(), 1, bytes, f.get()) != bytes) {
            set_err(err, err_size, "%s cannot be read to the end", path);
            return -1;
        }
        discdata_sha_update(&sha, batch.get(), bytes);
        // Batches hold whole chunks (128 is a multiple of 16); the last chunk may be short.
        for (uint32_t s = 0; s < n; s += DISCDATA_CHUNK_SECTORS) {
            // Only the final chunk can be shorter than 16 sectors: 50 sectors make one batch,
            // checked as 16, 16, 16 and 2.
            const uint32_t m = std::min(n - s, DISCDATA_CHUNK_SECTORS);
            const uint64_t first = done + s;
            const uint32_t crc =
                discdata_crc32(0, batch.get() + size_t(s) * DISCDATA_SECTOR_BYTES, size_t(m) * DISCDATA_SECTOR_BYTES);
            // first counts sectors from the start of the data area, so 48 selects entry 3. The
            // message reports this pack index, not a FAD.
            if (crc != table[size_t(first / DISCDATA_CHUNK_SECTORS)]) {
                set_err(err, err_size, "%s is damaged: sectors from %llu fail their checksum", path,
                        (unsigned long long)first);
                return -1;
            }
        }
        done += n;
        if (progress && progress(ctx, done * DISCDATA_SECTOR_BYTES, h->data_bytes)) return -2;
    }

    uint8_t digest[32];
    char hex[65];
    discdata_sha_final(&sha, digest, hex);
    // Copied before the comparison, so on a mismatch the caller still receives the digest the data
    // really has, together with -1.
    if (sha_hex) memcpy(sha_hex, hex, 65);
    if (memcmp(digest, h->data_sha256, 32) != 0) {
        set_err(err, err_size, "%s is damaged: its SHA-256 does not match its header", path);
        return -1;
    }
    return 0;
}
