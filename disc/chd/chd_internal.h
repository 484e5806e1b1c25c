// Internals of the CHD reader shared by its sources (not for callers).
#pragma once
#include "chd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace chd_detail {

// Largest hunk this reader accepts (chdman's CD hunks are 19584 bytes).
constexpr uint32_t kMaxHunkBytes = 16u << 20;
// Largest hunk count: a GD-ROM with one frame per hunk has about 550000.
constexpr uint32_t kMaxHunks = 1u << 23;
// Longest metadata chain accepted (a CD has at most 99 track entries).
constexpr uint32_t kMaxMetadataEntries = 16384;

constexpr uint32_t kFrameBytes = 2448;   // raw sector and subcode
constexpr uint32_t kSectorBytes = 2352;
constexpr uint32_t kSubcodeBytes = 96;

// How one hunk is stored, after the map is expanded.
enum HunkType : uint8_t {
    HUNK_CODEC0 = 0,  // 0..3: compressed with the header's codec of that slot
    HUNK_NONE = 4,    // stored as is
    HUNK_SELF = 5,    // same data as an earlier hunk (offset = its index)
    HUNK_PARENT = 6,  // in the parent CHD (never kept: such files are refused)
    HUNK_ZERO = 7,    // uncompressed map entry 0 without a parent: all zero
};

struct MapEntry {
    uint64_t offset = 0;  // file offset, or hunk index for HUNK_SELF
    uint32_t length = 0;  // stored bytes
    uint16_t crc = 0;     // CRC-16 of the decoded hunk
    uint8_t type = HUNK_ZERO;
    bool has_crc = false;
};

uint16_t crc16(const uint8_t* data, size_t n, uint16_t crc = 0xFFFF);

// Where hunks are read from: the caller's stream and the file beneath it
// (descriptor or handle), taken once at open, so that reads at an offset go
// to the file and never use the stream's buffer or object, which threads
// reading at once would share. The position is another matter: stream_size
// seeks the stream to its end, and on Windows ReadFile at an offset moves
// the handle's file pointer past what it read (POSIX pread leaves the
// descriptor's alone), so the stream's position means nothing after a CHD
// has read it: seek before using the stream again.
struct Source {
    FILE* stream = nullptr;
    intptr_t file = -1;  // -1: a stream without a file (a memory stream), read through the stream itself
    bool has_file() const { return file != -1; }
};
Source stream_source(FILE* f);
// Size of the whole stream.
bool stream_size(FILE* f, uint64_t* size);
// Reads n bytes at an absolute offset; false when they cannot all be read.
// Several threads may read a source with a file at once.
bool read_source(const Source& s, uint64_t offset, void* dst, size_t n);

// Expands the map of a version 5 file into one entry per hunk. Checks every
// entry against the file size and refuses parent and forward references.
chd_error read_map_v5(const Source& f, uint64_t file_size, const chd_header& h, std::vector<MapEntry>& map);

// Decoder of one codec slot. Decoders keep their state and scratch buffers
// between hunks; decode() fills exactly hunk_bytes bytes.
class HunkCodec {
public:
    virtual ~HunkCodec() = default;
    virtual chd_error decode(const uint8_t* src, size_t len, uint8_t* dst) = 0;
};

// The decoder for a codec tag, or null when the tag is not known (or does
// not fit the hunk size, such as a CD codec for hunks that are not frames).
std::unique_ptr<HunkCodec> make_codec(uint32_t tag, uint32_t hunk_bytes);

// Restores a sector whose sync and P/Q ECC were left out: sync pattern, then
// P and Q parity (the header counts as zero for mode 2 sectors).
void restore_sector(uint8_t* sector);
// P and Q parity of a raw 2352-byte sector, in place.
void ecc_generate(uint8_t* sector);

// The decoders and scratch buffers of one thread that decodes hunks (the
// caller's, or one decode-ahead worker's).
struct DecodeState {
    std::unique_ptr<HunkCodec> codecs[4];
    std::vector<uint8_t> compressed;  // stored bytes of the hunk being read
    std::vector<uint8_t> ref_cache;   // last hunk that a self reference used
    int64_t ref_cache_hunk = -1;
};

// A decoder for every codec slot that a hunk of the map uses.
chd_error make_decoders(const chd_file& chd, DecodeState& st);
// Decodes hunk (< hunk count) into dst, following self references, and
// checks its CRC. Threads with states of their own may decode at once.
chd_error decode_hunk(const chd_file& chd, DecodeState& st, uint32_t hunk, uint8_t* dst);
// The handle's decoding of one hunk (chd_file::decoding), with every
// exception turned into the hunk's error: no memory is CHDERR_OUT_OF_MEMORY,
// anything else CHDERR_DECOMPRESSION_ERROR.
chd_error decode_caught(const chd_file& chd, DecodeState& st, uint32_t hunk, uint8_t* dst) noexcept;

// Upper limit of decode-ahead workers, whatever the setting asks.
constexpr unsigned kMaxWorkers = 64;
// Decode-ahead workers that fit the memory budget for this hunk size
// (every worker holds a few hunks' worth of buffers and decoders).
unsigned plan_workers(unsigned wanted, uint32_t hunk_bytes);
// Slots of the ring of decoded hunks for this many workers.
size_t ring_slots(unsigned workers, uint32_t hunk_bytes);

// Decodes hunks ahead of a caller that reads them in ascending order, on a
// pool of worker threads (chd_ahead.cpp). Threads start at the first two
// consecutive reads.
class ReadAhead;
struct ReadAheadStop {
    void operator()(ReadAhead* r) const;  // stops and joins every worker
};
std::unique_ptr<ReadAhead, ReadAheadStop> make_read_ahead(const chd_file& chd, unsigned workers);
// chd_read through the read-ahead: the same bytes and the same error as
// decode_hunk with the caller's state.
chd_error read_ahead(ReadAhead& r, DecodeState& caller, uint32_t hunk, uint8_t* dst);

}  // namespace chd_detail

struct chd_file {
    chd_detail::Source source;
    uint64_t file_size = 0;
    chd_header header;
    std::vector<chd_detail::MapEntry> map;

    struct MetaEntry {
        uint64_t offset;  // of the entry's 16-byte head
        uint32_t tag;
        uint32_t length;
        uint8_t flags;
    };
    std::vector<MetaEntry> metadata;

    // How the decode-ahead workers get their decoders, and how the caller
    // and the workers decode a hunk: make_decoders and decode_hunk. Tests
    // wrap them (after open, before the first reads) to hold a decode back
    // or to leave a worker without decoders.
    struct Decoding {
        std::function<chd_error(const chd_file&, chd_detail::DecodeState&)> prepare = chd_detail::make_decoders;
        std::function<chd_error(const chd_file&, chd_detail::DecodeState&, uint32_t, uint8_t*)> decode =
            chd_detail::decode_hunk;
    } decoding;
    chd_detail::DecodeState state;  // of the caller's thread
    unsigned workers = 0;           // decode-ahead workers (0: the caller decodes every hunk)
    // Last member: its workers read everything above, so they stop first.
    std::unique_ptr<chd_detail::ReadAhead, chd_detail::ReadAheadStop> ahead;
};
