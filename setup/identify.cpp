// Disc identification (boot header against the manifest), file-by-file
// verification with the two verified copies, the image fingerprint and the
// manifest mode.
#include <cstring>
#include <vector>

#include "discfs.h"
#include "discimg.h"
#include "setup.h"
#include "sha256.h"

namespace {

// Checks a disc image against the manifest in G.manifest, and can write such a manifest from an
// image. identify and is_our_disc compare the boot header's product and version. verify_files goes
// further: it streams files through verify_cb, which hashes, copies and reports progress block by
// block, and compares sizes and SHA-256 values. A mismatch in identify or verify_files ends the
// process, while is_our_disc just answers 0. disc_fingerprint hashes paths, sizes and times
// instead of contents, so that a caller can recognise an unchanged image without reading it all.
const char* manifest_disc(const char* key) {
    return json_str(json_get(G.manifest.get(), "disc"), key);
}
// A null pointer given to %s is undefined behaviour, so manifest values that may be absent pass
// through here on their way into a message.
const char* or_empty(const char* s) { return s ? s : ""; }

// The two program files the build needs, with the short names of their copies.
struct program_file {
    const char* disc_path;
    const char* short_name;
};
// An entry's position is what program_index returns and what verify_files uses to name the copy.
// The second copy loses its folder: KESTRA/MANATEE.DRV becomes MANATEE.DRV directly in the work
// folder.
constexpr program_file kPrograms[2] = {{"1ST_READ.BIN", "1ST_READ.BIN"}, {"KESTRA/MANATEE.DRV", "MANATEE.DRV"}};

int program_index(const char* path) {
    for (int i = 0; i < 2; i++)
        if (ascii_ieq(path, kPrograms[i].disc_path)) return i;
    return -1;
}

// One instance serves a whole verify_files run. The hash and the copy fields are set anew for each
// file, while done, expected and last carry on, so the percentage covers all the files together.
struct verify_state {
    sha256_ctx hash;
    FILE* copy = nullptr;
    double done = 0;
    double expected = 0;
    // The check fills the overall progress from 0.02 to 0.02 + 0.23 = 0.25; halfway through the
    // bytes it stands at 0.02 + 0.115 = 0.135.
    double base = 0.02;
    double span = 0.23;
    double last = 0;
    std::string copy_path;     // the copy's file, for the cause of a failed write
    bool copy_failed = false;  // a write of the copy failed (its cause recorded)
};

// A short write is noted at once, while the system's error is still that of the write, and gives
// the result 1. copy_failed lets verify_files tell this case from a read error of the image, which
// also shows as a nonzero result of the stream.
int verify_cb(void* ctx, const uint8_t* data, size_t len) {
    auto* st = static_cast<verify_state*>(ctx);
    sha256_update(&st->hash, data, len);
    int result = 0;
    if (st->copy && fwrite(data, 1, len, st->copy) != len) {
        fs_note_write_error(st->copy_path);
        st->copy_failed = true;
        result = 1;
    }
    st->done += double(len);
    double t = now_s();
    if (t - st->last > 0.5) {
        st->last = t;
        // The guard avoids a division by zero when the manifest's sizes add up to nothing.
        double frac = st->done / (st->expected > 0 ? st->expected : 1);
        progress(st->base + st->span * frac, "Checking your disc (%d%%)", int(frac * 100));
    }
    return result;
}

int hash_cb(void* ctx, const uint8_t* data, size_t len) {
    sha256_update(static_cast<sha256_ctx*>(ctx), data, len);
    return 0;
}

}  // namespace

void identify(discimg* img) {
    disc_ip ip;
    char err[1200];
    if (disc_read_ip(img, &ip, err, sizeof err) != 0) fail_disc("%s", err);
    const char* product = manifest_disc("product");
    const char* version = manifest_disc("version");
    logf_("IP.BIN: %s | %s | %s | %s | area %s | %s", ip.hardware_id, ip.product, ip.version, ip.date, ip.area,
          ip.title);
    // A value absent from the manifest skips its test instead of failing the run. The product goes
    // first, so that another game is reported as such and not as a wrong version.
    if (product && strcmp(ip.product, product) != 0)
        fail_disc("This disc is %s (%s %s), not Duskmire for Dreamcast (USA, %s %s). GRIMHOLLOW needs an image of "
                  "the USA disc.",
                  ip.title[0] ? ip.title : "another game", ip.product, ip.version, product, or_empty(version));
    if (version && strcmp(ip.version, version) != 0)
        fail_disc("This is Duskmire %s %s; GRIMHOLLOW needs the USA release %s %s.", ip.product, ip.version,
                  or_empty(product), version);
    say("Disc: %s %s %s (%s image)", ip.title, ip.product, ip.version, discimg_kind(img));
}

// Applies the same product and version rule as identify, but quietly: an image that cannot be
// opened or has no readable header also gives 0. No file is hashed, so 1 speaks for the header
// alone.
int is_our_disc(const char* path) {
    char err[1200];
    discimg_ptr img(discimg_open(path, err, sizeof err));
    if (!img) return 0;
    disc_ip ip;
    if (disc_read_ip(img.get(), &ip, err, sizeof err) != 0) return 0;
    const char* product = manifest_disc("product");
    const char* version = manifest_disc("version");
    if (product && strcmp(ip.product, product) != 0) return 0;
    if (version && strcmp(ip.version, version) != 0) return 0;
    return 1;
}

// With all_files the image must match the manifest entry for entry; without it just the two
// program files are checked. write_copies leaves verified copies of those two in G.work_dir.
// Returning at all means that every file checked has matched.
void verify_files(discimg* img, int all_files, int write_copies) {
    double t0 = now_s();
    std::vector<disc_file> files;
    char err[1200];
    if (disc_list_files(img, &files, err, sizeof err) != 0) fail_disc("%s", err);

    const json_node* list = json_get(G.manifest.get(), "files");
    if (!list || list->type != JSON_ARRAY || list->count() == 0) fail("expected.json has no file list");

    // Only neighbours are compared, so this relies on a listing that puts equal paths side by
    // side. Starting at 1 also makes an empty list harmless.
    for (size_t i = 1; i < files.size(); i++)
        if (ascii_ieq(files[i - 1].path, files[i].path))
            fail_disc("%s is listed twice in the image's file system: the image is damaged or modified. Make a new "
                      "image of your disc.",
                      files[i].path.c_str());

    verify_state st;
    if (all_files) {
        for (int i = 1; i < list->count(); i++) {
            const char* a = json_str(&list->children[i - 1], "path");
            const char* b = json_str(&list->children[i], "path");
            if (a && b && ascii_ieq(a, b)) fail("expected.json lists %s twice", b);
        }
        // Equal counts, no repeats and every manifest path found below together mean that the
        // image holds no extra file.
        if (files.size() != size_t(list->count()))
            fail_disc("The image has %d files, the original disc %d: the image is modified or not the original disc.",
                      int(files.size()), list->count());
        for (const json_node& e : list->children) st.expected += json_num(&e, "size", -1);
    } else {
        // The total counts just the files that will be streamed; with the whole disc's size the
        // percentage would stop far short of 100.
        for (const json_node& e : list->children) {
            const char* p = json_str(&e, "path");
            if (p && program_index(p) >= 0) st.expected += json_num(&e, "size", -1);
        }
    }

    double streamed = 0;
    for (const json_node& e : list->children) {
        const char* path = json_str(&e, "path");
        const char* want = json_str(&e, "sha256");
        if (!path || !want) fail("expected.json: a file entry without path or sha256");
        int prog = program_index(path);
        if (!all_files && prog < 0) continue;
        const disc_file* f = disc_find(files, path);
        if (!f)
            fail_disc("%s is missing from the disc image: the image is incomplete or not the original disc.", path);
        double size = json_num(&e, "size", -1);
        // An entry without a size yields -1, which no unsigned file size equals, so it is refused
        // here. The test also spares streaming a file that cannot match.
        if (double(f->size) != size)
            fail_disc("%s has the wrong size (%u bytes, the original has %.0f): the image is damaged or modified. "
                      "Make a new image of your disc.",
                      path, f->size, size);

        std::string part, final_copy;
        unique_file copy;
        if (write_copies && prog >= 0) {
            final_copy = path_join(G.work_dir, kPrograms[prog].short_name);
            // The copy grows under a .part name and gets its final name only after the hash has
            // matched, so a failed check puts nothing under the name that later steps read.
            part = final_copy + ".part";
            copy.reset(ufopen(part, "wb"));
            if (!copy) fail("cannot write %s: %s", part.c_str(), fs_last_reason().c_str());
        }
        if (sha256_init(&st.hash) != 0) fail("the SHA-256 service is not available");
        st.copy = copy.get();
        st.copy_path = part;
        st.copy_failed = false;
        int rc = disc_stream(img, f, verify_cb, &st);
        // fclose writes out what is still buffered, so a full disk may show only here. release()
        // hands over the handle so that it is not closed twice, and the copy_failed test keeps the
        // first recorded cause. The file must be closed before the delete or move below, which
        // Windows can refuse for an open file.
        if (copy && fclose(copy.release()) != 0 && !st.copy_failed) {
            fs_note_write_error(part);
            st.copy_failed = true;
        }
        st.copy = nullptr;
        // A copy that could not be written is the work folder's trouble (a
        // full disk, say), not the image's; what was written goes.
        if (st.copy_failed) {
            delete_u(part);
            fail("cannot write %s: %s", part.c_str(), fs_last_reason().c_str());
        }
        char got[65];
        sha256_final(&st.hash, got);
        streamed += double(f->size);
        // After a failed read, got is the hash of partial data, so this test has to come before
        // the comparison.
        if (rc != 0) {
            delete_u(part);
            fail_disc("%s could not be read from the image (a read error or a truncated image).", path);
        }
        if (!ascii_ieq(got, want)) {
            delete_u(part);
            fail_disc("%s does not match the original disc (SHA-256 %.16s..., expected %.16s...): the image is "
                      "damaged or modified. Make a new image of your disc.",
                      path, got, want);
        }
        if (!part.empty() && move_replace(part, final_copy, 20) != 0) {
            delete_u(part);
            fail("cannot write %s: %s", final_copy.c_str(), fs_last_reason().c_str());
        }
    }
    logf_("verified %d files, %.0f MB in %.1f s", all_files ? list->count() : 2, streamed / 1e6, now_s() - t0);
}

// Hashes one "path|size|time" line for the given path and, with an open image, one for each file
// that belongs to it. Moving, resizing or touching one of them therefore changes the result. A
// null img leaves just the first line.
void disc_fingerprint(discimg* img, const char* path, char out[65]) {
    strbuf text;
    auto line = [&text](const std::string& p) {
        sb_printf(&text, "%s|%lld|%lld\n", p.c_str(), (long long)file_size_u(p), (long long)file_mtime_u(p));
    };
    line(path_abs(path));
    if (img)
        for (int i = 0; i < discimg_file_count(img); i++) line(discimg_file_path(img, i));
    sha256_mem(text.c_str(), text.len, out);
}

// The whole text is collected before anything is printed, so a file that cannot be read ends the
// run with code 2 and no half manifest on standard output. Entries keep the listing's order, which
// the neighbour test for repeats in verify_files depends on.
void make_manifest(const char* image) {
    char err[1200];
    discimg_ptr img(discimg_open(image, err, sizeof err));
    if (!img) {
        err_to(stderr, "%s", err);
        exit(2);
    }
    disc_ip ip;
    std::vector<disc_file> files;
    if (disc_read_ip(img.get(), &ip, err, sizeof err) != 0 || disc_list_files(img.get(), &files, err, sizeof err) != 0) {
        err_to(stderr, "%s", err);
        exit(2);
    }
    strbuf out;
    sb_add(&out, "{\n  \"disc\": {\"product\": ");
    json_esc(&out, ip.product);
    sb_add(&out, ", \"version\": ");
    json_esc(&out, ip.version);
    sb_add(&out, ", \"date\": ");
    json_esc(&out, ip.date);
    sb_add(&out, ", \"area\": ");
    json_esc(&out, ip.area);
    sb_add(&out, ", \"title\": ");
    json_esc(&out, ip.title);
    sb_add(&out, "},\n  \"files\": [\n");
    for (size_t i = 0; i < files.size(); i++) {
        sha256_ctx h;
        if (sha256_init(&h) != 0 || disc_stream(img.get(), &files[i], hash_cb, &h) != 0) {
            err_to(stderr, "cannot read %s", files[i].path.c_str());
            exit(2);
        }
        char hex[65];
        sha256_final(&h, hex);
        sb_add(&out, "    {\"path\": ");
        json_esc(&out, files[i].path.c_str());
        // The last entry gets no comma, since JSON does not allow a trailing one.
        sb_printf(&out, ", \"size\": %u, \"sha256\": \"%s\"}%s\n", files[i].size, hex,
                  i + 1 < files.size() ? "," : "");
    }
    sb_add(&out, "  ]\n}\n");
    stdout_binary();  // the manifest's line ends are "\n" on every system
    fwrite(out.c_str(), 1, out.len, stdout);
    fflush(stdout);
    exit(0);
}
