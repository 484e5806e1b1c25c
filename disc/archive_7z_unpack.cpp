// A 7z made on several cores stores its LZMA2 stream as independent blocks,
// each starting with a dictionary reset. Such blocks are decoded here by
// several processes at once (the setup itself stays single-threaded): the
// parent reads where the blocks lie, cuts them into parts, writes one plan
// file per part, and starts `<program> --unpack-7z-block <plan>` for each,
// a few at a time. Every part process writes its pieces straight into the
// extracted files at their offsets and writes the CRC-32 of each piece into
// a result file of its own; the parent joins those into each file's CRC and
// checks it against the archive's. Anything that does not check out sends
// the extraction back to the plain way, which then names the fault in the
// player's words.
#include <lzma.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive_7z_layout.h"
#include "archive_image.h"
#include "archive_internal.h"
#include "child.h"
#include "discimg_internal.h"
#include "fs.h"
#include "text.h"

namespace {

using discimg_detail::set_err;
using namespace discarc_detail;

constexpr const char* kPlanMagic = "grimhollow 7z blocks 1";
constexpr size_t IN_CHUNK = size_t(1) << 20;
constexpr size_t OUT_CHUNK = size_t(4) << 20;
// A part is at most this much output, so that each piece's length fits the
// length argument of zlib's CRC joining on every system (a 32-bit long on
// Windows).
constexpr uint64_t MAX_PART = uint64_t(512) << 20;
// Parts per process slot: a few more parts than processes even out blocks
// of different speed.
constexpr int PARTS_PER_SLOT = 3;
// What the decoders of the parts that run at once may hold together. A
// part's decoder needs no more dictionary than the part's output (its
// blocks start afresh), but an archive may declare up to 4 GiB.
constexpr uint64_t DECODER_MEMORY = uint64_t(2) << 30;
constexpr uint64_t DECODER_OVERHEAD = uint64_t(8) << 20;  // its buffers beside the dictionary

// One output of a part: the bytes [offset, offset + size) of the folder's
// unpacked stream are the file at path.
struct plan_out {
    uint64_t offset = 0;
    uint64_t size = 0;
    std::string path;
};

// What one part process does.
struct block_plan {
    std::string archive;
    std::string result;  // the file the CRC lines go to
    uint32_t dict = 0;
    uint64_t pack_offset = 0, pack_size = 0;
    uint64_t unpack_offset = 0, unpack_size = 0;
    std::vector<plan_out> outs;
};

bool line_safe(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

std::string plan_text(const block_plan& p) {
    std::string t = std::string(kPlanMagic) + "\n";
    t += xprintf("dict %" PRIu32 "\n", p.dict);
    t += xprintf("pack %" PRIu64 " %" PRIu64 "\n", p.pack_offset, p.pack_size);
    t += xprintf("unpack %" PRIu64 " %" PRIu64 "\n", p.unpack_offset, p.unpack_size);
    t += "archive " + p.archive + "\n";
    t += "result " + p.result + "\n";
    for (const plan_out& o : p.outs) t += xprintf("out %" PRIu64 " %" PRIu64 " ", o.offset, o.size) + o.path + "\n";
    return t;
}

// Reads "<number> " from the front of s.
bool take_u64(std::string_view& s, uint64_t& v) {
    size_t i = 0;
    v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        const uint64_t d = uint64_t(s[i] - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
        i++;
    }
    if (i == 0) return false;
    s.remove_prefix(i);
    if (!s.empty()) {
        if (s[0] != ' ') return false;
        s.remove_prefix(1);
    }
    return true;
}

bool parse_plan(const std::string& text, block_plan& p) {
    size_t pos = 0;
    bool first = true, have_pack = false, have_unpack = false, have_dict = false;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) return false;  // written whole, with its last newline
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        if (first) {
            if (line != kPlanMagic) return false;
            first = false;
            continue;
        }
        const size_t sp = line.find(' ');
        if (sp == std::string_view::npos) return false;
        const std::string_view key = line.substr(0, sp);
        std::string_view rest = line.substr(sp + 1);
        uint64_t a = 0, b = 0;
        if (key == "dict") {
            if (!take_u64(rest, a) || !rest.empty() || a == 0 || a > UINT32_MAX) return false;
            p.dict = uint32_t(a);
            have_dict = true;
        } else if (key == "pack" || key == "unpack") {
            if (!take_u64(rest, a) || !take_u64(rest, b) || !rest.empty() || a > UINT64_MAX - b) return false;
            (key == "pack" ? p.pack_offset : p.unpack_offset) = a;
            (key == "pack" ? p.pack_size : p.unpack_size) = b;
            (key == "pack" ? have_pack : have_unpack) = true;
        } else if (key == "archive") {
            p.archive = std::string(rest);
        } else if (key == "result") {
            p.result = std::string(rest);
        } else if (key == "out") {
            plan_out o;
            if (!take_u64(rest, a) || !take_u64(rest, b) || rest.empty() || a > UINT64_MAX - b) return false;
            o.offset = a;
            o.size = b;
            o.path = std::string(rest);
            p.outs.push_back(std::move(o));
        } else {
            return false;
        }
    }
    return !first && have_dict && have_pack && have_unpack && !p.archive.empty() && !p.result.empty();
}

// ---------------------------------------------------------------- one part

// An extracted file as a part process writes into it.
struct part_out {
    plan_out where;
    unique_file file;
    uint64_t next = UINT64_MAX;  // file offset the stream stands at
    uint32_t crc = 0;
    uint64_t written = 0;
};

// Bytes that [a, a + a_size) and [b, b + b_size) have in common.
uint64_t overlap(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
    const uint64_t lo = std::max(a, b), hi = std::min(a + a_size, b + b_size);
    return lo < hi ? hi - lo : 0;
}

struct lzma_closer {
    void operator()(lzma_stream* s) const { ::lzma_end(s); }
};

// Writes the output bytes [pos, pos + n) of the folder's stream into every
// file that covers some of them. False on a write failure.
bool spread(std::vector<part_out>& outs, const uint8_t* data, size_t n, uint64_t pos) {
    for (part_out& o : outs) {
        const uint64_t lo = std::max(pos, o.where.offset);
        const uint64_t hi = std::min(pos + n, o.where.offset + o.where.size);
        if (lo >= hi) continue;
        const uint64_t at = lo - o.where.offset;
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

// Decodes the part's blocks: 0, or the exit code of discarc_block_main.
int decode_part(const block_plan& p, std::vector<part_out>& outs) {
    unique_file in(ufopen(p.archive, "rb"));
    if (!in || file_seek(in.get(), int64_t(p.pack_offset), SEEK_SET) != 0) return 4;
    lzma_options_lzma opt;
    memset(&opt, 0, sizeof opt);
    opt.dict_size = p.dict;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream zs = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&zs, filters) != LZMA_OK) return 1;
    std::unique_ptr<lzma_stream, lzma_closer> guard(&zs);
    read_buffer inbuf = read_buffer_alloc(IN_CHUNK);
    read_buffer outbuf = read_buffer_alloc(OUT_CHUNK);
    if (!inbuf || !outbuf) return 2;

    uint64_t left = p.pack_size;
    uint64_t pos = p.unpack_offset;
    const uint64_t end = p.unpack_offset + p.unpack_size;
    bool marker = false;  // the end marker that closes the part's blocks was given
    for (;;) {
        if (zs.avail_in == 0) {
            if (left > 0) {
                const size_t want = size_t(std::min<uint64_t>(left, IN_CHUNK));
                const size_t got = fread(inbuf.get(), 1, want, in.get());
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
        const size_t produced = OUT_CHUNK - zs.avail_out;
        if (produced > end - pos) return 1;
        if (!spread(outs, outbuf.get(), produced, pos)) return 2;
        pos += produced;
        if (ret == LZMA_STREAM_END) break;
        if (ret != LZMA_OK) return 1;
        if (marker && zs.avail_in == 0 && produced == 0) return 1;  // it wants more than the part holds
    }
    if (pos != end || left != 0 || zs.avail_in != 0) return 1;
    return 0;
}

// ---------------------------------------------------------------- the parts

struct part {
    block_plan plan;
    uint64_t wanted = 0;               // bytes of the image's files in it
    std::vector<size_t> entries;       // listing index of each plan output
    std::vector<uint32_t> crcs;        // per output, once done
    std::vector<uint64_t> lens;        // per output: the bytes it must write
    std::string plan_path;
};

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

// The image's files: the CHD alone, or the sheet and every file of its
// folder (any of them may be a track; the sheet says which, once read).
std::vector<wanted_file> image_files(const std::vector<discarc_entry>& entries, const discarc_image& image,
                                     const std::string& folder, const std::string& image_path) {
    std::vector<wanted_file> out;
    out.push_back({image.image_entry, image_path});
    if (image.kind == "chd") return out;
    const std::string dir = key_dir(entries[image.image_entry].key);
    for (size_t i = 0; i < entries.size(); i++) {
        const discarc_entry& e = entries[i];
        if (i == image.image_entry || e.is_dir) continue;
        if (key_in_dir(e.key, dir))
            out.push_back({i, path_join(folder, PENDING_PREFIX + std::to_string(i))});
    }
    return out;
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
            if (last.wanted < min_part && last.plan.unpack_size + b.unpack_size <= MAX_PART &&
                last.plan.pack_offset + last.plan.pack_size == b.pack_offset &&
                last.plan.unpack_offset + last.plan.unpack_size == b.unpack_offset) {
                last.plan.pack_size += b.pack_size;
                last.plan.unpack_size += b.unpack_size;
                last.wanted += wanted;
                continue;
            }
        }
        if (b.unpack_size > MAX_PART) return false;
        part p;
        p.plan.archive = archive;
        p.plan.dict = f.lzma2_dict;
        p.plan.pack_offset = b.pack_offset;
        p.plan.pack_size = b.pack_size;
        p.plan.unpack_offset = b.unpack_offset;
        p.plan.unpack_size = b.unpack_size;
        p.wanted = wanted;
        parts.push_back(std::move(p));
        joinable = true;
    }
    // Each part writes the pieces of the files it covers.
    for (size_t i = first; i < parts.size(); i++) {
        part& p = parts[i];
        p.plan.dict = uint32_t(std::min<uint64_t>(f.lzma2_dict, std::max<uint64_t>(p.plan.unpack_size, 4096)));
        for (const wanted_file& w : want) {
            const discarc_7z_file& file = lay.files[w.entry];
            if (!file.has_stream || file.folder != fi) continue;
            const uint64_t len = overlap(p.plan.unpack_offset, p.plan.unpack_size, file.offset, file.size);
            if (len == 0) continue;
            p.plan.outs.push_back({file.offset, file.size, w.target});
            p.entries.push_back(w.entry);
            p.lens.push_back(len);
        }
    }
    return true;
}

// How many parts run at once: jobs, within the decoders' memory.
int part_slots(const std::vector<part>& parts, int jobs) {
    uint64_t largest = 0;
    for (const part& p : parts) largest = std::max<uint64_t>(largest, p.plan.dict);
    const int by_memory = int(std::min<uint64_t>(64, std::max<uint64_t>(1, DECODER_MEMORY / (largest + DECODER_OVERHEAD))));
    return std::clamp(jobs, 1, std::min({64, int(parts.size()), by_memory}));
}

// Runs the parts, up to part_slots processes at once. 0 when all ended well,
// 1 when one failed (why says how), 2 when the progress callback cancelled.
int run_parts(std::vector<part>& parts, const discarc_workers& workers, extract_state& st, std::string& why) {
    const int slots = part_slots(parts, workers.jobs);
    std::vector<child_proc> procs(static_cast<size_t>(slots));
    std::vector<int> slot_part(static_cast<size_t>(slots), -1);
    size_t next = 0;
    int running = 0, result = 0;
    // Ends the running parts and waits until they are gone: on Windows a
    // killed process holds its files open until it has ended, and the
    // files are removed next.
    auto stop_all = [&] {
        for (int s = 0; s < slots; s++)
            if (slot_part[size_t(s)] >= 0) child_kill(&procs[size_t(s)]);
        for (int s = 0; s < slots; s++)
            if (slot_part[size_t(s)] >= 0) {
                int code = 0;
                child_wait(&procs[size_t(s)], 30000, &code);
                child_close(&procs[size_t(s)]);
                slot_part[size_t(s)] = -1;
            }
        running = 0;
    };
    for (;;) {
        while (result == 0 && next < parts.size() && running < slots) {
            int s = 0;
            while (slot_part[size_t(s)] >= 0) s++;
            part& p = parts[next];
            strbuf cmd;
            arg_add(&cmd, workers.program.c_str());
            arg_add(&cmd, DISCARC_BLOCK_OPTION);
            arg_add(&cmd, p.plan_path.c_str());
            delete_u(p.plan.result);
            // No output routed: a part process says what it did in its
            // result file only, which it has closed before it ends.
            if (child_start(&procs[size_t(s)], cmd.c_str(), nullptr, nullptr, nullptr, CHILD_ENV_KEEP, nullptr,
                            0) != 0) {
                why = xprintf("a part process could not be started (%s)", child_start_error());
                result = 1;
                break;
            }
            slot_part[size_t(s)] = int(next++);
            running++;
        }
        if (result != 0) stop_all();
        if (running == 0) break;
        const int s = child_wait_held(procs, 500);
        if (s < 0) {
            if (st.progress && st.progress(st.ctx, st.done, st.total)) {
                stop_all();
                return 2;
            }
            continue;
        }
        part& p = parts[size_t(slot_part[size_t(s)])];
        int code = 1;
        child_wait(&procs[size_t(s)], 0, &code);
        child_close(&procs[size_t(s)]);
        slot_part[size_t(s)] = -1;
        running--;
        // Its lines: "crc <output> <8 hex digits> <bytes>" for each output.
        p.crcs.assign(p.plan.outs.size(), 0);
        std::vector<bool> seen(p.plan.outs.size(), false);
        size_t count = 0;
        if (code == 0) {
            const std::string text = read_all(p.plan.result).value_or("");
            size_t pos = 0;
            while (pos < text.size()) {
                size_t e = text.find('\n', pos);
                if (e == std::string::npos) e = text.size();
                unsigned idx = 0, crc = 0;
                unsigned long long len = 0;
                if (sscanf(text.substr(pos, e - pos).c_str(), "crc %u %8x %llu", &idx, &crc, &len) == 3 &&
                    idx < p.crcs.size() && !seen[idx] && len == p.lens[idx]) {
                    p.crcs[idx] = uint32_t(crc);
                    seen[idx] = true;
                    count++;
                }
                pos = e + 1;
            }
        }
        if (code != 0 || count != p.crcs.size()) {
            why = code != 0 ? xprintf("a part process ended with code %d", code)
                            : std::string("a part process did not report every piece");
            result = 1;
            stop_all();
            break;
        }
        st.done += p.wanted;
        if (st.progress && st.progress(st.ctx, st.done, st.total)) {
            stop_all();
            return 2;
        }
    }
    return result;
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
            for (size_t k = 0; k < p.entries.size(); k++) {
                if (p.entries[k] != w.entry) continue;
                const uint64_t len = p.lens[k];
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

// Empties the folder for the plain way.
int back_to_plain(const std::string& folder, const discarc_workers& w, const std::string& why) {
    say(w, "disc archive: decoding in parts stopped (" + why + "); extracting it in one pass");
    rm_rf(folder);
    mkdir_p(folder);
    return XR_PLAIN;
}

}  // namespace

namespace discarc_detail {

int extract_7z_parallel(const std::vector<discarc_entry>& entries, const discarc_image& image,
                        const std::string& folder, const discarc_workers& workers, extract_state& st,
                        std::string& image_path) {
    // The plan files hold one path a line. The layout reader refuses
    // anything but a 7z at its signature.
    const std::string archive = st.path;
    if (workers.program.empty() || !line_safe(archive) || !line_safe(folder)) return XR_PLAIN;
    discarc_7z_layout lay;
    if (discarc_7z_read_layout(st.path, lay) != 0 || !same_listing(entries, lay)) return XR_PLAIN;

    image_path = path_join(folder, image.image_name);
    const std::vector<wanted_file> want = image_files(entries, image, folder, image_path);
    std::vector<uint32_t> folders;
    uint64_t total = 0;
    for (const wanted_file& w : want) {
        const discarc_7z_file& f = lay.files[w.entry];
        total += f.size;
        if (f.has_stream && std::find(folders.begin(), folders.end(), f.folder) == folders.end())
            folders.push_back(f.folder);
    }
    std::sort(folders.begin(), folders.end());
    const uint64_t min_part = std::max<uint64_t>(1, total / uint64_t(std::max(1, workers.jobs) * PARTS_PER_SLOT));
    std::vector<part> parts;
    for (uint32_t fi : folders)
        if (!folder_parts(st.path, lay, fi, want, min_part, parts)) return XR_PLAIN;
    if (parts.size() < 2) return XR_PLAIN;  // one process would only add its start

    // The files, made empty first: the parts write into them at their offsets.
    for (const wanted_file& w : want) {
        unique_file f(ufopen(w.target, "wb"));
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
    for (size_t i = 0; i < parts.size(); i++) {
        part& p = parts[i];
        p.plan_path = path_join(folder, xprintf(".part-%zu.plan", i));
        p.plan.result = path_join(folder, xprintf(".part-%zu.crc", i));
        if (write_atomic(p.plan_path, plan_text(p.plan)) != 0) {
            set_err(st.err, st.err_size, "cannot write %s", p.plan_path.c_str());
            return XR_WRITE;
        }
    }

    std::string why;
    const int ran = run_parts(parts, workers, st, why);
    if (ran == 2) {
        set_err(st.err, st.err_size, "the extraction was cancelled");
        return XR_WRITE;
    }
    if (ran != 0) return back_to_plain(folder, workers, why);
    const std::string bad = check_crcs(parts, want, lay, entries);
    if (!bad.empty()) return back_to_plain(folder, workers, "the CRC of " + bad + " differs");
    for (const part& p : parts) {
        delete_u(p.plan_path);
        delete_u(p.plan.result);
    }
    say(workers, xprintf("disc archive: %zu parts of %zu folder(s) decoded by up to %d processes", parts.size(),
                         folders.size(), part_slots(parts, workers.jobs)));

    if (image.kind == "chd") return XR_OK;
    // The sheet says which of the other files are its tracks.
    const std::string text = read_all(image_path).value_or("");
    wanted_files named;
    if (read_sheet(st.path, entries[image.image_entry].key, text, image.kind == "cue", entries, named, st.err,
                   st.err_size) != 0)
        return XR_BAD;
    std::map<size_t, std::string> pending;
    for (size_t i = 1; i < want.size(); i++) pending.emplace(want[i].entry, want[i].target);
    return settle_pending(folder, entries, pending, named, st.err, st.err_size);
}

}  // namespace discarc_detail

int discarc_block_main(const char* plan_path) {
    // Tests hold the parts here while the file named exists, to stop the
    // setup while they run.
    if (const char* hold = getenv("GRIMHOLLOW_TEST_PART_WAIT"); hold && *hold)
        while (path_exists(hold)) sleep_ms(20);
    block_plan p;
    const auto text = read_all(plan_path);
    if (!text || !parse_plan(*text, p)) {
        fprintf(stderr, "%s: not a plan of 7z blocks\n", plan_path);
        return 3;
    }
    std::vector<part_out> outs;
    for (const plan_out& o : p.outs) {
        part_out po;
        po.where = o;
        po.file.reset(ufopen(o.path, "r+b"));
        if (!po.file) {
            fprintf(stderr, "cannot open %s\n", o.path.c_str());
            return 2;
        }
        outs.push_back(std::move(po));
    }
    const int rc = decode_part(p, outs);
    if (rc != 0) {
        fprintf(stderr, "the blocks at %" PRIu64 " ended with code %d\n", p.pack_offset, rc);
        return rc;
    }
    std::string lines;
    for (size_t i = 0; i < outs.size(); i++) {
        if (fclose(outs[i].file.release()) != 0) return 2;
        lines += xprintf("crc %zu %08" PRIx32 " %" PRIu64 "\n", i, outs[i].crc, outs[i].written);
    }
    return write_atomic(p.result, lines) == 0 ? 0 : 2;
}
