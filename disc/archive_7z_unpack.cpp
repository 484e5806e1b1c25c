// A 7z made on several cores stores its LZMA2 stream as independent blocks,
// each starting with a dictionary reset. Such blocks are decoded here by
// several threads at once, the one contained use of threads in the disc
// layer besides the CHD reader's: the calling thread reads where the blocks
// lie and cuts them into parts, and each worker, with its own decoder and
// file handles, takes the next part, writes its pieces straight into the
// extracted files at their offsets and keeps the CRC-32 of each piece. Once
// every worker has been joined, the pieces' CRCs are joined into each file's
// and checked against the archive's. Anything that does not check out sends
// the extraction back to the plain way, which then names the fault in the
// player's words.
#include <lzma.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive_7z_layout.h"
#include "archive_image.h"
#include "archive_internal.h"
#include "chd_thread.h"
#include "discimg_internal.h"
#include "fs.h"
#include "text.h"

namespace {

using discimg_detail::set_err;
using namespace discarc_detail;

constexpr size_t IN_CHUNK = size_t(1) << 20;
constexpr size_t OUT_CHUNK = size_t(4) << 20;
// A part is at most this much output, so that each piece's length fits the
// length argument of zlib's CRC joining on every system (a 32-bit long on
// Windows).
constexpr uint64_t MAX_PART = uint64_t(512) << 20;
// Parts per worker: a few more parts than workers even out blocks of
// different speed.
constexpr int PARTS_PER_SLOT = 3;
// What the decoders of the parts that run at once may hold together. A
// part's decoder needs no more dictionary than the part's output (its
// blocks start afresh), but an archive may declare up to 4 GiB.
constexpr uint64_t DECODER_MEMORY = uint64_t(2) << 30;
constexpr uint64_t DECODER_OVERHEAD = uint64_t(8) << 20;  // its buffers beside the dictionary

// Bytes that [a, a + a_size) and [b, b + b_size) have in common.
uint64_t overlap(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
    const uint64_t lo = std::max(a, b), hi = std::min(a + a_size, b + b_size);
    return lo < hi ? hi - lo : 0;
}

struct lzma_closer {
    void operator()(lzma_stream* s) const { ::lzma_end(s); }
};

// Where a run of LZMA2 data lies: its packed bytes in the archive and the
// stretch of the folder's unpacked stream they give.
struct lzma2_run {
    uint32_t dict = 0;
    uint64_t pack_offset = 0, pack_size = 0;
    uint64_t unpack_offset = 0, unpack_size = 0;
};

// Decodes the run from the archive open in `in`, handing each piece of
// output to sink(data, n, stream offset). With whole, the run must end
// exactly where its blocks do; without, decoding stops once unpack_size
// bytes have come out. stop, when set by another thread, ends it early.
// 0, 1 the data did not decode, 2 sink failed, 4 the archive could not be
// read, 5 stopped.
int decode_run(FILE* in, const lzma2_run& run, bool whole, const std::atomic<bool>* stop,
               const std::function<bool(const uint8_t*, size_t, uint64_t)>& sink) {
    if (file_seek(in, int64_t(run.pack_offset), SEEK_SET) != 0) return 4;
    lzma_options_lzma opt;
    memset(&opt, 0, sizeof opt);
    opt.dict_size = run.dict;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream zs = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&zs, filters) != LZMA_OK) return 1;
    std::unique_ptr<lzma_stream, lzma_closer> guard(&zs);
    read_buffer inbuf = read_buffer_alloc(IN_CHUNK);
    read_buffer outbuf = read_buffer_alloc(OUT_CHUNK);
    if (!inbuf || !outbuf) return 2;

    uint64_t left = run.pack_size;
    uint64_t pos = run.unpack_offset;
    const uint64_t end = run.unpack_offset + run.unpack_size;
    bool marker = false;  // the end marker that closes the run's blocks was given
    for (;;) {
        if (stop && stop->load(std::memory_order_relaxed)) return 5;
        if (zs.avail_in == 0) {
            if (left > 0) {
                const size_t want = size_t(std::min<uint64_t>(left, IN_CHUNK));
                const size_t got = fread(inbuf.get(), 1, want, in);
                if (got != want) return 4;
                left -= got;
                zs.next_in = inbuf.get();
                zs.avail_in = got;
            } else if (!marker) {
                // The blocks end on a chunk edge; one end-of-stream byte
                // after them lets the decoder say whether they ended whole.
                inbuf[0] = 0;
                zs.next_in = inbuf.get();
                zs.avail_in = 1;
                marker = true;
            }
        }
        zs.next_out = outbuf.get();
        zs.avail_out = OUT_CHUNK;
        const lzma_ret ret = lzma_code(&zs, LZMA_RUN);
        size_t produced = OUT_CHUNK - zs.avail_out;
        if (produced > end - pos) {
            if (whole) return 1;
            produced = size_t(end - pos);
        }
        if (!sink(outbuf.get(), produced, pos)) return 2;
        pos += produced;
        if (!whole && pos == end) return 0;
        if (ret == LZMA_STREAM_END) break;
        if (ret != LZMA_OK) return 1;
        if (marker && zs.avail_in == 0 && produced == 0) return 1;  // it wants more than the run holds
    }
    if (pos != end || left != 0 || zs.avail_in != 0) return 1;
    return 0;
}

// ---------------------------------------------------------------- one part

// One output of a part: the bytes [offset, offset + size) of the folder's
// unpacked stream are the file at path; len of them lie in the part.
struct part_out {
    uint64_t offset = 0;
    uint64_t size = 0;
    std::string path;
    size_t entry = 0;
    uint64_t len = 0;
};

struct part {
    lzma2_run run;
    uint64_t wanted = 0;          // bytes of the image's files in it
    std::vector<part_out> outs;
    std::vector<uint32_t> crcs;   // per output, once decoded
};

// An output file as a worker writes into it.
struct open_out {
    const part_out* where = nullptr;
    unique_file file;
    uint64_t next = UINT64_MAX;  // file offset the stream stands at
    uint32_t crc = 0;
    uint64_t written = 0;
};

// Writes the output bytes [pos, pos + n) of the folder's stream into every
// file that covers some of them. False on a write failure.
bool spread(std::vector<open_out>& outs, const uint8_t* data, size_t n, uint64_t pos) {
    for (open_out& o : outs) {
        const uint64_t lo = std::max(pos, o.where->offset);
        const uint64_t hi = std::min(pos + n, o.where->offset + o.where->size);
        if (lo >= hi) continue;
        const uint64_t at = lo - o.where->offset;
        if (o.next != at && file_seek(o.file.get(), int64_t(at), SEEK_SET) != 0) return false;
        const size_t len = size_t(hi - lo);
        const uint8_t* p = data + (lo - pos);
        if (fwrite(p, 1, len, o.file.get()) != len) return false;
        o.crc = uint32_t(libdeflate_crc32(o.crc, p, len));
        o.written += len;
        o.next = at + len;
    }
    return true;
}

// Decodes one part with handles of its own: 0, or the code of decode_run
// (2 also when an output cannot be opened or written, 3 when a piece came
// out short).
int run_part(const char* archive, part& p, const std::atomic<bool>& stop) {
    unique_file in(ufopen(archive, "rb"));
    if (!in) return 4;
    std::vector<open_out> outs;
    for (const part_out& o : p.outs) {
        open_out w;
        w.where = &o;
        w.file.reset(ufopen(o.path, "r+b"));
        if (!w.file) return 2;
        outs.push_back(std::move(w));
    }
    const int rc = decode_run(in.get(), p.run, true, &stop,
                              [&](const uint8_t* d, size_t n, uint64_t pos) { return spread(outs, d, n, pos); });
    if (rc != 0) return rc;
    p.crcs.clear();
    for (open_out& o : outs) {
        if (fclose(o.file.release()) != 0) return 2;
        if (o.written != o.where->len) return 3;
        p.crcs.push_back(o.crc);
    }
    return 0;
}

// ---------------------------------------------------------------- the workers

// What the workers share with the thread that started them; everything but
// stop is under lock.
struct pool {
    const char* archive = nullptr;
    std::string hold;  // tests: the workers wait while this file exists
    std::vector<part>* parts = nullptr;
    chd_detail::Lock lock;
    chd_detail::Cond changed;
    size_t next = 0;
    int active = 0;          // workers not yet done
    uint64_t done = 0;       // wanted bytes of the parts decoded
    int failed = 0;          // the first failing part's code
    bool held = false;
    std::atomic<bool> stop{false};
};

// A test's hold: the first worker says it is held by making <hold>.held,
// then every worker waits while the hold file exists.
void test_hold(pool& pl) {
    if (pl.hold.empty()) return;
    {
        chd_detail::Hold h(pl.lock);
        if (!pl.held) {
            pl.held = true;
            write_all(pl.hold + ".held", std::string_view());
        }
    }
    while (path_exists(pl.hold) && !pl.stop.load()) sleep_ms(20);
}

void worker(void* arg) {
    pool& pl = *static_cast<pool*>(arg);
    test_hold(pl);
    chd_detail::Hold h(pl.lock);
    while (!pl.stop.load() && pl.next < pl.parts->size()) {
        part& p = (*pl.parts)[pl.next++];
        h.release();
        const int rc = run_part(pl.archive, p, pl.stop);
        h.take();
        if (rc != 0 && rc != 5 && pl.failed == 0) {
            pl.failed = rc;
            pl.stop.store(true);
        }
        if (rc == 0) pl.done += p.wanted;
        pl.changed.wake_all();
    }
    pl.active--;
    pl.changed.wake_all();
}

// How many parts run at once: jobs, within the decoders' memory.
int part_slots(const std::vector<part>& parts, int jobs) {
    uint64_t largest = 0;
    for (const part& p : parts) largest = std::max<uint64_t>(largest, p.run.dict);
    const int by_memory = int(std::min<uint64_t>(64, std::max<uint64_t>(1, DECODER_MEMORY / (largest + DECODER_OVERHEAD))));
    return std::clamp(jobs, 1, std::min({64, int(parts.size()), by_memory}));
}

// Runs the parts on up to part_slots workers and joins them all. 0 when
// every part decoded, 1 when one failed (why says how), 2 when the progress
// callback cancelled, 3 when no worker could be started.
int run_parts(std::vector<part>& parts, int slots, extract_state& st, std::string& why) {
    pool pl;
    pl.archive = st.path;
    pl.parts = &parts;
    if (const char* hold = getenv("GRIMHOLLOW_TEST_ARCHIVE_HOLD"); hold && *hold) pl.hold = hold;
    std::vector<std::unique_ptr<chd_detail::Thread>> threads;
    int cancelled = 0;
    {
        chd_detail::Hold h(pl.lock);
        for (int i = 0; i < slots; i++) {
            auto t = std::make_unique<chd_detail::Thread>();
            pl.active++;
            if (!t->start(&worker, &pl)) {
                pl.active--;
                break;
            }
            threads.push_back(std::move(t));
        }
        uint64_t shown = st.done;
        while (pl.active > 0) {
            pl.changed.wait(h);
            if (pl.done + st.done != shown && st.progress && !cancelled) {
                shown = pl.done + st.done;
                h.release();
                cancelled = st.progress(st.ctx, shown, st.total);
                h.take();
                if (cancelled) pl.stop.store(true);
            }
        }
    }
    for (auto& t : threads) t->join();
    if (threads.empty()) return 3;
    if (cancelled) return 2;
    if (pl.failed) {
        why = xprintf("a part ended with code %d", pl.failed);
        return 1;
    }
    st.done += pl.done;
    return 0;
}

// Where each file of the image goes while it is extracted.
struct wanted_file {
    size_t entry = 0;
    std::string target;
};

// The 7z's own listing must say what libarchive's says, entry by entry, so
// that both ways extract the same bytes under the same names.
bool same_listing(const std::vector<discarc_entry>& entries, const discarc_7z_layout& lay) {
    if (entries.size() != lay.files.size()) return false;
    for (size_t i = 0; i < entries.size(); i++) {
        const discarc_entry& e = entries[i];
        const discarc_7z_file& f = lay.files[i];
        if (e.is_dir != f.is_dir) return false;
        if (e.is_dir) continue;
        if (e.name != f.name || e.size < 0 || uint64_t(e.size) != f.size) return false;
        if (f.has_stream && f.folder >= lay.folders.size()) return false;
    }
    return true;
}

// The parts of one folder: its blocks that hold some of the wanted files'
// bytes, neighbours joined up to about min_part of those bytes.
bool folder_parts(const char* archive, const discarc_7z_layout& lay, uint32_t fi, const std::vector<wanted_file>& want,
                  uint64_t min_part, std::vector<part>& parts) {
    const discarc_7z_folder& f = lay.folders[fi];
    const size_t first = parts.size();
    std::vector<discarc_7z_block> blocks;
    if (!f.lzma2_only || discarc_7z_blocks(archive, f, blocks) != 0) return false;
    bool joinable = false;
    for (const discarc_7z_block& b : blocks) {
        uint64_t wanted = 0;
        for (const wanted_file& w : want) {
            const discarc_7z_file& file = lay.files[w.entry];
            if (file.has_stream && file.folder == fi)
                wanted += overlap(b.unpack_offset, b.unpack_size, file.offset, file.size);
        }
        if (wanted == 0) {
            joinable = false;
            continue;
        }
        if (joinable) {
            part& last = parts.back();
            if (last.wanted < min_part && last.run.unpack_size + b.unpack_size <= MAX_PART &&
                last.run.pack_offset + last.run.pack_size == b.pack_offset &&
                last.run.unpack_offset + last.run.unpack_size == b.unpack_offset) {
                last.run.pack_size += b.pack_size;
                last.run.unpack_size += b.unpack_size;
                last.wanted += wanted;
                continue;
            }
        }
        if (b.unpack_size > MAX_PART) return false;
        part p;
        p.run = {f.lzma2_dict, b.pack_offset, b.pack_size, b.unpack_offset, b.unpack_size};
        p.wanted = wanted;
        parts.push_back(std::move(p));
        joinable = true;
    }
    // Each part writes the pieces of the files it covers.
    for (size_t i = first; i < parts.size(); i++) {
        part& p = parts[i];
        p.run.dict = uint32_t(std::min<uint64_t>(f.lzma2_dict, std::max<uint64_t>(p.run.unpack_size, 4096)));
        for (const wanted_file& w : want) {
            const discarc_7z_file& file = lay.files[w.entry];
            if (!file.has_stream || file.folder != fi) continue;
            const uint64_t len = overlap(p.run.unpack_offset, p.run.unpack_size, file.offset, file.size);
            if (len > 0) p.outs.push_back({file.offset, file.size, w.target, w.entry, len});
        }
    }
    return true;
}

// Each file's CRC-32 from its pieces, in stream order, against the one the
// archive stores. The name of the first file that differs, else empty.
std::string check_crcs(const std::vector<part>& parts, const std::vector<wanted_file>& want,
                       const discarc_7z_layout& lay, const std::vector<discarc_entry>& entries) {
    for (const wanted_file& w : want) {
        const discarc_7z_file& f = lay.files[w.entry];
        if (!f.has_stream || f.size == 0) continue;
        uint32_t crc = 0;
        uint64_t covered = 0;
        for (const part& p : parts)
            for (size_t k = 0; k < p.outs.size(); k++) {
                if (p.outs[k].entry != w.entry) continue;
                const uint64_t len = p.outs[k].len;
                crc = covered == 0 ? p.crcs[k] : uint32_t(crc32_combine(crc, p.crcs[k], z_off_t(len)));
                covered += len;
            }
        if (covered != f.size || (f.has_crc && crc != f.crc)) return entries[w.entry].name;
    }
    return {};
}

void say(const discarc_workers& w, const std::string& line) {
    if (w.log) w.log(line.c_str());
}

// Removes what the parts wrote, for the plain way.
int back_to_plain(const std::vector<wanted_file>& want, const std::string& pending, const discarc_workers& w,
                  const std::string& why) {
    say(w, "disc archive: decoding in parts stopped (" + why + "); extracting it in one pass");
    for (const wanted_file& f : want) delete_u(f.target);
    rm_rf(pending);
    return XR_PLAIN;
}

}  // namespace

namespace discarc_detail {

bool read_7z_file(const char* path, const std::vector<discarc_entry>& entries, size_t entry, uint64_t max_decode,
                  std::string& out) {
    discarc_7z_layout lay;
    if (discarc_7z_read_layout(path, lay) != 0 || !same_listing(entries, lay)) return false;
    const discarc_7z_file& f = lay.files[entry];
    out.clear();
    if (!f.has_stream) return f.size == 0;
    const discarc_7z_folder& fo = lay.folders[f.folder];
    std::vector<discarc_7z_block> blocks;
    if (!fo.lzma2_only || discarc_7z_blocks(path, fo, blocks) != 0) return false;
    for (const discarc_7z_block& b : blocks) {
        if (f.offset < b.unpack_offset || f.offset - b.unpack_offset >= b.unpack_size) continue;
        const uint64_t need = f.offset + f.size - b.unpack_offset;
        if (need > max_decode) return false;
        const uint64_t pack_end = fo.pack_offset + fo.pack_size;
        const lzma2_run run{uint32_t(std::min<uint64_t>(fo.lzma2_dict, std::max<uint64_t>(need, 4096))),
                            b.pack_offset, pack_end - b.pack_offset, b.unpack_offset, need};
        unique_file in(ufopen(path, "rb"));
        if (!in) return false;
        const int rc = decode_run(in.get(), run, false, nullptr, [&](const uint8_t* d, size_t n, uint64_t pos) {
            const uint64_t lo = std::max(pos, f.offset), hi = pos + n;
            if (lo < hi) out.append(reinterpret_cast<const char*>(d) + (lo - pos), size_t(hi - lo));
            return true;
        });
        return rc == 0 && out.size() == f.size &&
               (!f.has_crc || uint32_t(libdeflate_crc32(0, out.data(), out.size())) == f.crc);
    }
    return false;
}

int extract_7z_parallel(const std::vector<discarc_entry>& entries, const discarc_image& image,
                        const std::string& root, const std::string& pending, const discarc_workers& workers,
                        extract_state& st, const std::string& image_path,
                        std::vector<std::pair<size_t, std::string>>& tracks) {
    // The layout reader refuses anything but a 7z at its signature.
    discarc_7z_layout lay;
    if (workers.jobs < 2 || discarc_7z_read_layout(st.path, lay) != 0 || !same_listing(entries, lay))
        return XR_PLAIN;

    // The files to decode: a CHD, or a sheet read already and its tracks,
    // or a sheet not read yet and every file of its folder, written into
    // the temporaries' folder until the sheet says which are tracks.
    std::vector<wanted_file> want;
    const bool sheet = image.kind != "chd";
    if (sheet && image.sheet_known) {
        for (const auto& [index, name] : image.tracks) want.push_back({index, path_join(root, name)});
    } else {
        want.push_back({image.image_entry, image_path});
        if (sheet)
            for (const size_t i : sheet_folder_files(entries, image.image_entry))
                want.push_back({i, path_join(pending, std::to_string(i))});
    }
    std::vector<uint32_t> folders;
    uint64_t total = 0;
    for (const wanted_file& w : want) {
        const discarc_7z_file& f = lay.files[w.entry];
        total += f.size;
        if (f.has_stream && std::find(folders.begin(), folders.end(), f.folder) == folders.end())
            folders.push_back(f.folder);
    }
    std::sort(folders.begin(), folders.end());
    const uint64_t min_part = std::max<uint64_t>(1, total / uint64_t(workers.jobs * PARTS_PER_SLOT));
    std::vector<part> parts;
    for (uint32_t fi : folders)
        if (!folder_parts(st.path, lay, fi, want, min_part, parts)) return XR_PLAIN;
    if (parts.size() < 2) return XR_PLAIN;  // one worker would decode it no faster

    // The files, made empty first: the parts write into them at their offsets.
    for (const wanted_file& w : want) {
        unique_file f;
        if (mkdir_p(path_dir(w.target)) == 0) f.reset(ufopen(w.target, "wb"));
        if (!f) {
            set_err(st.err, st.err_size, "cannot write %s", w.target.c_str());
            return XR_WRITE;
        }
        file_set_sparse(f.get());
        if (fclose(f.release()) != 0) {
            set_err(st.err, st.err_size, "cannot write %s", w.target.c_str());
            return XR_WRITE;
        }
    }

    const int slots = part_slots(parts, workers.jobs);
    std::string why;
    const int ran = run_parts(parts, slots, st, why);
    if (ran == 2) {
        set_err(st.err, st.err_size, "the extraction was cancelled");
        return XR_WRITE;
    }
    if (ran == 3) return back_to_plain(want, pending, workers, "no worker thread could be started");
    if (ran != 0) return back_to_plain(want, pending, workers, why);
    const std::string bad = check_crcs(parts, want, lay, entries);
    if (!bad.empty()) return back_to_plain(want, pending, workers, "the CRC of " + bad + " differs");
    say(workers, xprintf("disc archive: %zu parts of %zu folder(s) decoded by up to %d threads", parts.size(),
                         folders.size(), slots));

    if (!sheet || image.sheet_known) return XR_OK;
    // The sheet says which of the other files are its tracks.
    if (resolve_sheet(st.path, entries, image.image_entry, read_all(image_path).value_or(""), tracks, st.err,
                      st.err_size) != 0)
        return XR_BAD;
    std::map<size_t, std::string> temps;
    for (size_t i = 1; i < want.size(); i++) temps.emplace(want[i].entry, want[i].target);
    const int rc = settle_pending(root, temps, tracks, st.err, st.err_size);
    if (rc == XR_OK) rm_rf(pending);
    return rc;
}

}  // namespace discarc_detail
