// Hunk codecs of version 5 CHDs: the CD codecs cdlz, cdzl, cdzs and cdfl
// (sector data and subcode compressed apart, ECC left out of sectors that
// had a correct one) and the plain zlib, lzma, zstd and flac codecs.
#include "chd_internal.h"

#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <zstd.h>

#include <cstring>
#include <type_traits>

namespace chd_detail {
namespace {

// Raw deflate into exactly dst_len bytes.
class Inflater {
public:
    Inflater() { ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }
    ~Inflater() {
        if (ok_) inflateEnd(&z_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    chd_error decode(const uint8_t* src, size_t len, uint8_t* dst, size_t dst_len) {
        if (!ok_) return CHDERR_OUT_OF_MEMORY;
        if (inflateReset(&z_) != Z_OK) return CHDERR_DECOMPRESSION_ERROR;
        z_.next_in = const_cast<Bytef*>(src);
        z_.avail_in = uInt(len);
        z_.next_out = dst;
        z_.avail_out = uInt(dst_len);
        int r = inflate(&z_, Z_FINISH);
        if (r != Z_STREAM_END && r != Z_OK && r != Z_BUF_ERROR) return CHDERR_DECOMPRESSION_ERROR;
        return z_.total_out == dst_len ? CHDERR_NONE : CHDERR_DECOMPRESSION_ERROR;
    }

private:
    z_stream z_{};
    bool ok_ = false;
};

// Raw LZMA1 (lc 3, lp 0, pb 2, no end marker) into exactly dst_len bytes.
class LzmaDecoder {
public:
    explicit LzmaDecoder(uint32_t max_out) {
        // The smallest 2 << i or 3 << i (i >= 11) not below the output size.
        dict_ = 0;
        for (int i = 11; i <= 30 && !dict_; i++) {
            if ((2u << i) >= max_out) dict_ = 2u << i;
            else if ((3u << i) >= max_out) dict_ = 3u << i;
        }
        if (!dict_) dict_ = 3u << 30;
    }
    ~LzmaDecoder() { lzma_end(&s_); }
    LzmaDecoder(const LzmaDecoder&) = delete;
    LzmaDecoder& operator=(const LzmaDecoder&) = delete;

    chd_error decode(const uint8_t* src, size_t len, uint8_t* dst, size_t dst_len) {
        lzma_options_lzma opt{};
        opt.dict_size = dict_;
        opt.lc = 3;
        opt.lp = 0;
        opt.pb = 2;
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        // Re-initialising with the same filter keeps the allocated window.
        lzma_ret r = lzma_raw_decoder(&s_, filters);
        if (r == LZMA_MEM_ERROR) return CHDERR_OUT_OF_MEMORY;
        if (r != LZMA_OK) return CHDERR_DECOMPRESSION_ERROR;
        s_.next_in = src;
        s_.avail_in = len;
        s_.next_out = dst;
        s_.avail_out = dst_len;
        // Each call runs until the input or the output is used up; stop when
        // a call makes no progress.
        while (s_.avail_out > 0) {
            size_t in_before = s_.avail_in, out_before = s_.avail_out;
            r = lzma_code(&s_, LZMA_RUN);
            if (r != LZMA_OK) break;
            if (s_.avail_in == in_before && s_.avail_out == out_before) break;
        }
        if (r != LZMA_OK && r != LZMA_STREAM_END) return r == LZMA_MEM_ERROR ? CHDERR_OUT_OF_MEMORY : CHDERR_DECOMPRESSION_ERROR;
        return s_.avail_out == 0 ? CHDERR_NONE : CHDERR_DECOMPRESSION_ERROR;
    }

private:
    lzma_stream s_ = LZMA_STREAM_INIT;
    uint32_t dict_;
};

// zstd frames into exactly dst_len bytes. The context is made on first use
// (most CD codecs never need it), and it decodes straight into the output
// buffer, so that no window a frame header asks for is allocated.
class ZstdDecoder {
public:
    ZstdDecoder() = default;
    ~ZstdDecoder() { ZSTD_freeDCtx(d_); }
    ZstdDecoder(const ZstdDecoder&) = delete;
    ZstdDecoder& operator=(const ZstdDecoder&) = delete;

    chd_error decode(const uint8_t* src, size_t len, uint8_t* dst, size_t dst_len) {
        if (!d_) {
            d_ = ZSTD_createDCtx();
            if (!d_) return CHDERR_OUT_OF_MEMORY;
            if (ZSTD_isError(ZSTD_DCtx_setParameter(d_, ZSTD_d_stableOutBuffer, 1))) return CHDERR_OUT_OF_MEMORY;
        }
        ZSTD_DCtx_reset(d_, ZSTD_reset_session_only);
        ZSTD_inBuffer in{src, len, 0};
        ZSTD_outBuffer out{dst, dst_len, 0};
        while (out.pos < out.size) {
            size_t in_before = in.pos, out_before = out.pos;
            size_t r = ZSTD_decompressStream(d_, &out, &in);
            if (ZSTD_isError(r)) return CHDERR_DECOMPRESSION_ERROR;
            if (in.pos == in_before && out.pos == out_before) break;
        }
        return out.pos == dst_len ? CHDERR_NONE : CHDERR_DECOMPRESSION_ERROR;
    }

private:
    ZSTD_DCtx* d_ = nullptr;
};

// FLAC frames of 16-bit stereo at 44.1 kHz without a stream header: a
// made-up STREAMINFO goes in front of the data. Writes the samples as
// interleaved 16-bit words of the chosen byte order and reports how many
// bytes of src the frames took.
class FlacDecoder {
public:
    FlacDecoder() {
        d_ = FLAC__stream_decoder_new();
        if (d_ && FLAC__stream_decoder_init_stream(d_, &read_cb, nullptr, &tell_cb, nullptr, nullptr, &write_cb, nullptr,
                                                   &error_cb, this) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
            FLAC__stream_decoder_delete(d_);
            d_ = nullptr;
        }
    }
    ~FlacDecoder() {
        if (d_) {
            FLAC__stream_decoder_finish(d_);
            FLAC__stream_decoder_delete(d_);
        }
    }
    FlacDecoder(const FlacDecoder&) = delete;
    FlacDecoder& operator=(const FlacDecoder&) = delete;

    chd_error decode(const uint8_t* src, size_t len, uint8_t* dst, uint32_t samples, uint32_t block_size,
                     bool big_endian, size_t* consumed) {
        if (!d_) return CHDERR_OUT_OF_MEMORY;
        make_header(block_size);
        src_ = src;
        src_len_ = len;
        pos_ = 0;
        out_ = dst;
        want_ = samples;
        done_ = 0;
        big_endian_ = big_endian;
        failed_ = false;
        if (!FLAC__stream_decoder_reset(d_)) return CHDERR_DECOMPRESSION_ERROR;
        while (done_ < want_ && !failed_) {
            if (!FLAC__stream_decoder_process_single(d_)) break;
            auto st = FLAC__stream_decoder_get_state(d_);
            if (st == FLAC__STREAM_DECODER_END_OF_STREAM || st == FLAC__STREAM_DECODER_ABORTED) break;
        }
        if (failed_ || done_ != want_) return CHDERR_DECOMPRESSION_ERROR;
        FLAC__uint64 at = 0;
        if (!FLAC__stream_decoder_get_decode_position(d_, &at) || at < sizeof header_ || at - sizeof header_ > len)
            return CHDERR_DECOMPRESSION_ERROR;
        *consumed = size_t(at - sizeof header_);
        return CHDERR_NONE;
    }

private:
    void make_header(uint32_t block_size) {
        uint8_t* h = header_;
        memcpy(h, "fLaC", 4);
        h[4] = 0x80;  // last metadata block, STREAMINFO
        h[5] = 0;
        h[6] = 0;
        h[7] = 34;
        h[8] = uint8_t(block_size >> 8);
        h[9] = uint8_t(block_size);
        h[10] = uint8_t(block_size >> 8);
        h[11] = uint8_t(block_size);
        memset(h + 12, 0, 6);  // frame sizes unknown
        // 20 bits sample rate, 3 bits channels - 1, 5 bits bits - 1, 36 bits samples.
        const uint32_t rate = 44100, channels = 2, bits = 16;
        uint64_t v = (uint64_t(rate) << 44) | (uint64_t(channels - 1) << 41) | (uint64_t(bits - 1) << 36);
        for (int i = 0; i < 8; i++) h[18 + i] = uint8_t(v >> (56 - 8 * i));
        memset(h + 26, 0, 16);  // no MD5
    }

    static FLAC__StreamDecoderReadStatus read_cb(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                                 void* ctx) {
        auto* self = static_cast<FlacDecoder*>(ctx);
        size_t want = *bytes, got = 0;
        while (got < want) {
            const uint8_t* from;
            size_t avail;
            if (self->pos_ < sizeof self->header_) {
                from = self->header_ + self->pos_;
                avail = sizeof self->header_ - self->pos_;
            } else if (self->pos_ - sizeof self->header_ < self->src_len_) {
                size_t at = self->pos_ - sizeof self->header_;
                from = self->src_ + at;
                avail = self->src_len_ - at;
            } else {
                break;
            }
            size_t n = avail < want - got ? avail : want - got;
            memcpy(buffer + got, from, n);
            got += n;
            self->pos_ += n;
        }
        *bytes = got;
        return got ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }

    static FLAC__StreamDecoderTellStatus tell_cb(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* ctx) {
        *offset = static_cast<FlacDecoder*>(ctx)->pos_;
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                   const FLAC__int32* const buffer[], void* ctx) {
        auto* self = static_cast<FlacDecoder*>(ctx);
        uint32_t n = frame->header.blocksize;
        if (frame->header.channels != 2 || frame->header.bits_per_sample != 16 || n > self->want_ - self->done_) {
            self->failed_ = true;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        uint8_t* out = self->out_ + size_t(self->done_) * 4;
        const int hi = self->big_endian_ ? 0 : 1, lo = 1 - hi;
        for (uint32_t i = 0; i < n; i++) {
            for (int c = 0; c < 2; c++) {
                uint16_t s = uint16_t(buffer[c][i]);
                out[hi] = uint8_t(s >> 8);
                out[lo] = uint8_t(s);
                out += 2;
            }
        }
        self->done_ += n;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* ctx) {
        static_cast<FlacDecoder*>(ctx)->failed_ = true;
    }

    FLAC__StreamDecoder* d_ = nullptr;
    uint8_t header_[42];
    const uint8_t* src_ = nullptr;
    size_t src_len_ = 0;
    size_t pos_ = 0;  // in header + src
    uint8_t* out_ = nullptr;
    uint32_t want_ = 0, done_ = 0;
    bool big_endian_ = true;
    bool failed_ = false;
};

// A FLAC decoder that is made on first use and dropped after a failed hunk:
// libFLAC sizes its buffers by the frame headers it meets (up to 65535
// samples of 8 channels, some 4.5 MiB), and damaged frames must not leave
// that much behind in every thread that decodes.
class FlacHolder {
public:
    chd_error decode(const uint8_t* src, size_t len, uint8_t* dst, uint32_t samples, uint32_t block_size,
                     bool big_endian, size_t* consumed) {
        if (!d_) d_ = std::make_unique<FlacDecoder>();
        chd_error e = d_->decode(src, len, dst, samples, block_size, big_endian, consumed);
        if (e != CHDERR_NONE) d_.reset();
        return e;
    }

private:
    std::unique_ptr<FlacDecoder> d_;
};

// FLAC block size for a hunk of the given bytes: a quarter of it, halved
// until it is at most the limit.
uint32_t flac_block_size(uint32_t bytes, uint32_t limit) {
    uint32_t b = bytes / 4;
    while (b > limit) b /= 2;
    return b;
}

// --- plain codecs over the whole hunk ---

// A codec whose hunk is one stream of Decoder: zlib, LZMA or zstd.
template <class Decoder>
class PlainCodec final : public HunkCodec {
public:
    explicit PlainCodec(uint32_t hunk_bytes) : hunk_bytes_(hunk_bytes), d_(make(hunk_bytes)) {}
    chd_error decode(const uint8_t* src, size_t len, uint8_t* dst) override {
        return d_.decode(src, len, dst, hunk_bytes_);
    }

private:
    static Decoder make(uint32_t hunk_bytes) {
        if constexpr (std::is_constructible_v<Decoder, uint32_t>)
            return Decoder(hunk_bytes);
        else
            return Decoder();
    }
    uint32_t hunk_bytes_;
    Decoder d_;
};
using ZlibCodec = PlainCodec<Inflater>;
using LzmaCodec = PlainCodec<LzmaDecoder>;
using ZstdCodec = PlainCodec<ZstdDecoder>;

// One byte of sample order ('L' little-endian, 'B' big-endian), then FLAC.
class FlacCodec final : public HunkCodec {
public:
    explicit FlacCodec(uint32_t hunk_bytes) : hunk_bytes_(hunk_bytes) {}
    chd_error decode(const uint8_t* src, size_t len, uint8_t* dst) override {
        if (len < 1 || (src[0] != 'L' && src[0] != 'B')) return CHDERR_DECOMPRESSION_ERROR;
        size_t used = 0;
        return f_.decode(src + 1, len - 1, dst, hunk_bytes_ / 4, flac_block_size(hunk_bytes_, 2048), src[0] == 'B',
                         &used);
    }

private:
    uint32_t hunk_bytes_;
    FlacHolder f_;
};

// --- CD codecs: hunks of whole frames ---

// Sector data and subcode decoded into their own buffers, then interleaved.
class CdCodecBase : public HunkCodec {
protected:
    explicit CdCodecBase(uint32_t hunk_bytes)
        : frames_(hunk_bytes / kFrameBytes), base_(size_t(frames_) * kSectorBytes), sub_(size_t(frames_) * kSubcodeBytes) {}

    void interleave(uint8_t* dst, const uint8_t* ecc_flags) {
        for (uint32_t i = 0; i < frames_; i++) {
            uint8_t* frame = dst + size_t(i) * kFrameBytes;
            memcpy(frame, &base_[size_t(i) * kSectorBytes], kSectorBytes);
            memcpy(frame + kSectorBytes, &sub_[size_t(i) * kSubcodeBytes], kSubcodeBytes);
            if (ecc_flags && (ecc_flags[i / 8] >> (i % 8)) & 1) restore_sector(frame);
        }
    }

    uint32_t frames_;
    std::vector<uint8_t> base_, sub_;
};

enum class Stream { deflate, lzma, zstd };

// cdlz, cdzl, cdzs: ECC flags, the base stream's length, base, subcode.
class CdCodec final : public CdCodecBase {
public:
    CdCodec(uint32_t hunk_bytes, Stream base, Stream sub)
        : CdCodecBase(hunk_bytes), base_kind_(base), sub_kind_(sub),
          length_bytes_(hunk_bytes < 65536 ? 2 : 3), lzma_(frames_ * kSectorBytes) {}

    chd_error decode(const uint8_t* src, size_t len, uint8_t* dst) override {
        const size_t flag_bytes = (frames_ + 7) / 8;
        const size_t head = flag_bytes + length_bytes_;
        if (len < head) return CHDERR_DECOMPRESSION_ERROR;
        size_t base_len = 0;
        for (size_t i = 0; i < length_bytes_; i++) base_len = (base_len << 8) | src[flag_bytes + i];
        if (base_len > len - head) return CHDERR_DECOMPRESSION_ERROR;
        const uint8_t* base = src + head;
        if (chd_error e = run(base_kind_, base, base_len, base_.data(), base_.size())) return e;
        if (chd_error e = run(sub_kind_, base + base_len, len - head - base_len, sub_.data(), sub_.size())) return e;
        interleave(dst, src);
        return CHDERR_NONE;
    }

private:
    chd_error run(Stream kind, const uint8_t* src, size_t len, uint8_t* dst, size_t dst_len) {
        switch (kind) {
        case Stream::deflate: return z_.decode(src, len, dst, dst_len);
        case Stream::lzma: return lzma_.decode(src, len, dst, dst_len);
        case Stream::zstd: return zstd_.decode(src, len, dst, dst_len);
        }
        return CHDERR_UNSUPPORTED_CODEC;
    }

    Stream base_kind_, sub_kind_;
    size_t length_bytes_;
    Inflater z_;
    LzmaDecoder lzma_;
    ZstdDecoder zstd_;
};

// cdfl: FLAC of the sectors as big-endian samples, then deflated subcode.
class CdFlacCodec final : public CdCodecBase {
public:
    explicit CdFlacCodec(uint32_t hunk_bytes) : CdCodecBase(hunk_bytes) {}
    chd_error decode(const uint8_t* src, size_t len, uint8_t* dst) override {
        size_t used = 0;
        const uint32_t bytes = frames_ * kSectorBytes;
        if (chd_error e = flac_.decode(src, len, base_.data(), bytes / 4, flac_block_size(bytes, kSectorBytes), true, &used))
            return e;
        if (chd_error e = z_.decode(src + used, len - used, sub_.data(), sub_.size())) return e;
        interleave(dst, nullptr);
        return CHDERR_NONE;
    }

private:
    FlacHolder flac_;
    Inflater z_;
};

// --- CD-ROM sector ECC (Reed-Solomon product code over GF(2^8)) ---

struct Gf {
    uint8_t div_a1[256];  // x / (alpha + 1)
    Gf() {
        uint8_t exp[255];
        int log[256] = {};
        uint32_t x = 1;
        for (int i = 0; i < 255; i++) {
            exp[i] = uint8_t(x);
            log[x] = i;
            x <<= 1;
            if (x & 0x100) x ^= 0x11D;
        }
        const int log_a1 = log[exp[1] ^ 1];
        div_a1[0] = 0;
        for (int v = 1; v < 256; v++) div_a1[v] = exp[(log[v] - log_a1 + 255) % 255];
    }
};
const Gf gf;

inline uint8_t mul_alpha(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1D : 0)); }

// mul_alpha on eight bytes at once.
inline uint64_t mul_alpha8(uint64_t x) {
    const uint64_t hi = x & 0x8080808080808080ull;
    return ((x & 0x7F7F7F7F7F7F7F7Full) << 1) ^ ((hi >> 7) * 0x1D);
}

// Each parity word pair makes its codeword v = (d_0 .. d_{n-3}, p0, p1) satisfy
// sum(v_i) = 0 and sum(v_i * alpha^(n-1-i)) = 0. With s0 = sum(d_i) and
// acc = sum(d_i * alpha^(n-3-i)) (Horner), s1 = acc * alpha^2,
// p0 = (s0 + s1) / (alpha + 1) and p1 = s0 + p0.
inline void put_parity(uint8_t s0, uint8_t acc, uint8_t* p0, uint8_t* p1) {
    uint8_t a = gf.div_a1[s0 ^ mul_alpha(mul_alpha(acc))];
    *p0 = a;
    *p1 = uint8_t(s0 ^ a);
}

}  // namespace

void ecc_generate(uint8_t* sector) {
    // The 1118 words from byte 12 on (header, data, EDC, zero fill, then P) form
    // a grid of 26 rows by 43 columns; the low and high bytes of the words
    // are two independent codes. All codewords are worked on side by side.
    uint8_t* grid = sector + 12;

    // P: the 43 columns of the first 24 rows (each row is 86 bytes), eight
    // bytes at a time; the last word also reads 2 bytes of the next row,
    // whose lanes are not used.
    uint64_t ps0[11] = {}, pacc[11] = {};
    for (int r = 0; r < 24; r++) {
        const uint8_t* row = grid + 86 * r;
        for (int j = 0; j < 11; j++) {
            uint64_t v;
            memcpy(&v, row + 8 * j, 8);
            ps0[j] ^= v;
            pacc[j] = mul_alpha8(pacc[j]) ^ v;
        }
    }
    uint8_t s0b[88], accb[88];
    memcpy(s0b, ps0, sizeof s0b);
    memcpy(accb, pacc, sizeof accb);
    for (int j = 0; j < 86; j++) put_parity(s0b[j], accb[j], sector + 0x81C + j, sector + 0x81C + 86 + j);

    // Q: 26 diagonals; element m of diagonal d is column m of row (m + d) mod 26.
    // Step m gathers that element of every diagonal, then works on eight
    // bytes at a time.
    uint64_t qs0[7] = {}, qacc[7] = {};
    uint8_t col[56] = {};
    for (int m = 0; m < 43; m++) {
        int row = m % 26;
        for (int d = 0; d < 26; d++) {
            memcpy(col + 2 * d, grid + 2 * (43 * row + m), 2);
            if (++row == 26) row = 0;
        }
        for (int j = 0; j < 7; j++) {
            uint64_t v;
            memcpy(&v, col + 8 * j, 8);
            qs0[j] ^= v;
            qacc[j] = mul_alpha8(qacc[j]) ^ v;
        }
    }
    memcpy(s0b, qs0, 56);
    memcpy(accb, qacc, 56);
    for (int k = 0; k < 52; k++) put_parity(s0b[k], accb[k], sector + 0x8C8 + k, sector + 0x8C8 + 52 + k);
}

void restore_sector(uint8_t* sector) {
    static const uint8_t sync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    memcpy(sector, sync, sizeof sync);
    if (sector[15] == 2) {
        uint8_t header[4];
        memcpy(header, sector + 12, 4);
        memset(sector + 12, 0, 4);
        ecc_generate(sector);
        memcpy(sector + 12, header, 4);
    } else {
        ecc_generate(sector);
    }
}

std::unique_ptr<HunkCodec> make_codec(uint32_t tag, uint32_t hunk_bytes) {
    const bool frames = hunk_bytes >= kFrameBytes && hunk_bytes % kFrameBytes == 0;
    switch (tag) {
    case chd_tag('z', 'l', 'i', 'b'): return std::make_unique<ZlibCodec>(hunk_bytes);
    case chd_tag('l', 'z', 'm', 'a'): return std::make_unique<LzmaCodec>(hunk_bytes);
    case chd_tag('z', 's', 't', 'd'): return std::make_unique<ZstdCodec>(hunk_bytes);
    case chd_tag('f', 'l', 'a', 'c'):
        if (hunk_bytes % 4) return nullptr;
        return std::make_unique<FlacCodec>(hunk_bytes);
    case chd_tag('c', 'd', 'l', 'z'):
        if (!frames) return nullptr;
        return std::make_unique<CdCodec>(hunk_bytes, Stream::lzma, Stream::deflate);
    case chd_tag('c', 'd', 'z', 'l'):
        if (!frames) return nullptr;
        return std::make_unique<CdCodec>(hunk_bytes, Stream::deflate, Stream::deflate);
    case chd_tag('c', 'd', 'z', 's'):
        if (!frames) return nullptr;
        return std::make_unique<CdCodec>(hunk_bytes, Stream::zstd, Stream::zstd);
    case chd_tag('c', 'd', 'f', 'l'):
        if (!frames) return nullptr;
        return std::make_unique<CdFlacCodec>(hunk_bytes);
    }
    return nullptr;
}

}  // namespace chd_detail
