// Provides the pinned compiler in the build cache: reuse the unpacked copy,
// or take a given or downloaded ZIP, check its SHA-256 against the pinned
// digest, and unpack it into a ".tmp" folder that is moved into place only
// when complete. A compiler folder of the user's own runs as "custom-...".

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "setup.h"
#include "space.h"
#include "sha256.h"
#include "download.h"
#include "toolchain.h"
#include "zipread.h"

#ifndef GRIM_TOOLCHAIN_SHA256
#error "GRIM_TOOLCHAIN_SHA256 (the pinned compiler archive's digest) must be set by the build"
#endif
#ifndef GRIM_TOOLCHAIN_SIZE
#error "GRIM_TOOLCHAIN_SIZE (the pinned compiler archive's size in bytes) must be set by the build"
#endif
#ifndef GRIM_TOOLCHAIN_OWNER
#error "GRIM_TOOLCHAIN_OWNER (the download owner) must be set by the build"
#endif

const char* toolchain_pinned_sha256() { return GRIM_TOOLCHAIN_SHA256; }
uint64_t toolchain_pinned_size() { return uint64_t(GRIM_TOOLCHAIN_SIZE); }

std::string toolchain_default_url() {
    return xprintf("https://github.com/%s/grimhollow-toolchain/releases/download/%s/%s.zip", GRIM_TOOLCHAIN_OWNER,
                   TOOLCHAIN_ID, TOOLCHAIN_ID);
}

namespace {

const std::string kClang = "x86_64-w64-mingw32-clang.exe";
const std::string kMarkerName = ".grimhollow-toolchain";

std::string bin_path(const std::string& dir, const std::string& prog) {
    return path_join(path_join(dir, "bin"), prog);
}

bool has_pinned_marker(const std::string& dir) {
    auto m = read_all(path_join(dir, kMarkerName));
    return m && m->compare(0, strlen(TOOLCHAIN_ID), TOOLCHAIN_ID) == 0;
}

// An entry name that may be written below the unpack folder: no "..", not
// absolute, no leading separator, no drive letter.
bool safe_entry_name(const std::string& name) {
    if (name.empty() || name.find("..") != std::string::npos) return false;
    if (is_sep(name[0])) return false;
    if (name.find(':') != std::string::npos) return false;
    return true;
}

// Unpacks the archive into tmp. Every file reaches the device before it is
// closed; the folders that got entries come back in `folders`, to be flushed
// before the marker vouches for the unpacked compiler.
void unpack(const std::string& archive, const std::string& tmp, std::set<std::string>& folders) {
    rm_rf(tmp);
    if (mkdir_p(tmp) != 0 || !path_is_dir(tmp)) fail("cannot create %s", tmp.c_str());
    unique_file f(ufopen(archive, "rb"));
    if (!f) fail("cannot open %s", archive.c_str());
    unzFile zip = zip_open_stream(archive.c_str(), f.get());
    if (!zip) fail("%s is not a readable zip file", archive.c_str());
    unz_global_info64 gi;
    if (unzGetGlobalInfo64(zip, &gi) != UNZ_OK) {
        unzClose(zip);
        fail("%s is not a readable zip file", archive.c_str());
    }
    const unsigned count = unsigned(gi.number_entry);
    std::vector<char> buf(1 << 20);
    int rc = count ? unzGoToFirstFile(zip) : UNZ_OK;
    for (unsigned i = 0; i < count; i++) {
        unz_file_info64 info;
        std::string entry;
        bool stat_ok = rc == UNZ_OK && unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK;
        if (stat_ok) {
            // The name at its full length (minizip does not terminate a name that fills the buffer).
            entry.assign(info.size_filename, '\0');
            stat_ok = unzGetCurrentFileInfo64(zip, &info, entry.data(), uLong(entry.size()), nullptr, 0, nullptr, 0) ==
                      UNZ_OK;
            entry.resize(strnlen(entry.c_str(), entry.size()));
        }
        if (!stat_ok) {
            unzClose(zip);
            fail("%s: bad zip entry %u", archive.c_str(), i);
        }
        std::string name = entry;
        if (name.compare(0, 15, "llvm-mingw-x64/") == 0) name.erase(0, 15);
        const bool is_dir = !name.empty() && name.back() == '/';
        while (!name.empty() && name.back() == '/') name.pop_back();
        if (safe_entry_name(name)) {
            for (char& c : name)
                if (c == '/') c = PATH_SEP;
            std::string dest = path_join(tmp, name);
            if (is_dir) {
                mkdir_p(dest);
            } else {
                mkdir_p(path_dir(dest));
                errno = 0;
                fs_set_last_error(0);
                unique_file out(ufopen(dest, "wb"));
                bool ok = out && unzOpenCurrentFile(zip) == UNZ_OK;
                if (ok) {
                    int n;
                    while ((n = unzReadCurrentFile(zip, buf.data(), unsigned(buf.size()))) > 0)
                        if (fwrite(buf.data(), 1, size_t(n), out.get()) != size_t(n)) {
                            fs_note_write_error(dest);
                            ok = false;
                            break;
                        }
                    if (n < 0) ok = false;
                    if (unzCloseCurrentFile(zip) != UNZ_OK) ok = false;  // CRC mismatch shows here
                }
                // Programs packed on a Unix system keep their executable bit
                // (set before the flush, which then covers it too).
                if (ok && ((info.external_fa >> 16) & 0111)) file_set_executable(dest);
                if (out && ok && file_sync(out.get()) != 0) {
                    fs_note_write_error(dest);
                    ok = false;
                }
                if (out && fclose(out.release()) != 0) {
                    if (ok) fs_note_write_error(dest);
                    ok = false;
                }
                // Its folder and every parent below tmp, up to one already noted.
                std::string d = path_dir(dest);
                while (d.size() > tmp.size()) {
                    if (!folders.insert(d).second) break;
                    d = path_dir(d);
                }
                if (!ok) {
                    // The unpack folder is removed whole by the next attempt;
                    // the file it stopped in goes now, so a full disk gets its space back.
                    out.reset();
                    delete_u(dest);
                    unzClose(zip);
                    if (fs_cause_of(fs_last_error()) == fs_cause::disk_full)
                        fail("cannot unpack %s: %s", entry.c_str(), fs_last_reason().c_str());
                    fail("cannot unpack %s", entry.c_str());
                }
            }
            if (i % 200 == 0)
                progress(0.27 + 0.05 * double(i) / double(count), "Unpacking the compiler (%u of %u files)", i, count);
        }
        rc = unzGoToNextFile(zip);
    }
    unzClose(zip);
}

}  // namespace

namespace {
// An amount of the download for people: bytes below a megabyte (the demo
// archive is that small), else as the other sizes the setup prints.
std::string amount_text(uint64_t bytes) {
    if (bytes < 1000000) return xprintf("%llu bytes", (unsigned long long)bytes);
    return size_text(int64_t(bytes));
}

// Before the compiler and the build fill the cache: a drive without the room
// that the rest of the run needs is named now, not after a failure half-way.
void warn_if_short_of_space(const std::string& cached) {
    space_inputs in;
    in.compiler_cached = path_exists(path_join(cached, kMarkerName)) || (G.toolchain_arg && path_is_dir(*G.toolchain_arg));
    in.archive_cached = G.toolchain_arg || path_exists(path_join(path_join(G.cache_dir, "toolchain"),
                                                                 std::string(TOOLCHAIN_ID) + ".zip"));
    const space_needs needs = space_needed(in);
    const space_check c = space_check_for(G.out_dir, G.cache_dir, needs);
    logf_("space: game folder needs %lld (free %lld), build cache %lld (free %lld)%s", (long long)needs.install_bytes,
          (long long)c.install_free, (long long)needs.cache_bytes, (long long)c.cache_free,
          c.same_drive ? ", one drive" : "");
    if (!c.fits) say("warning: %s", c.text.c_str());
}
}  // namespace

void setup_toolchain() {
    // GRIMHOLLOW_TOOLCHAIN stands for --toolchain when the command line gives none.
    const char* given_by = "--toolchain";
    if (!G.toolchain_arg)
        if (auto t = env_nonempty(TOOLCHAIN_ENV)) {
            G.toolchain_arg = *t;
            given_by = TOOLCHAIN_ENV;
            logf_("compiler: %s given by %s", t->c_str(), TOOLCHAIN_ENV);
        }
    const std::string cached = path_join(path_join(G.cache_dir, "toolchain"), TOOLCHAIN_ID);
    G.toolchain_id = TOOLCHAIN_ID;
    warn_if_short_of_space(cached);

    if (G.toolchain_arg && path_is_dir(*G.toolchain_arg)) {
        const std::string& dir = *G.toolchain_arg;
        if (!path_exists(bin_path(dir, kClang)))
            fail("%s %s has no bin\\x86_64-w64-mingw32-clang.exe", given_by, dir.c_str());
        G.toolchain_dir = path_abs(dir);
        if (has_pinned_marker(dir)) return;
        say("Using the compiler in %s as given (not the pinned %s: the exe hash is not compared)", dir.c_str(),
            TOOLCHAIN_ID);
        strbuf text;
        for (const char* prog : {"x86_64-w64-mingw32-clang.exe", "clang.exe", "ld.lld.exe", "lld.exe"}) {
            char hex[65];
            if (sha256_file(bin_path(dir, prog), hex) == 0) sb_printf(&text, "%s %s\n", prog, hex);
        }
        char digest[65];
        sha256_mem(text.c_str(), text.len, digest);
        G.toolchain_id = xprintf("custom-%.16s", digest);
        return;
    }

    if (path_exists(bin_path(cached, kClang)) && path_exists(path_join(cached, kMarkerName))) {
        G.toolchain_dir = cached;
        logf_("compiler: %s (cached)", cached.c_str());
        return;
    }

    const bool given = G.toolchain_arg.has_value();
    std::string archive;
    if (given) {
        archive = path_abs(*G.toolchain_arg);
    } else {
        const std::string dir = path_join(G.cache_dir, "toolchain");
        mkdir_p(dir);
        archive = path_join(dir, std::string(TOOLCHAIN_ID) + ".zip");
        if (!path_exists(archive)) {
            const std::string url = G.toolchain_url ? *G.toolchain_url : toolchain_default_url();
            progress(DOWNLOAD_FRACTION, "Downloading the compiler (about 86 MB, once)");
            logf_("downloading %s", url.c_str());
            const std::string part = archive + ".part";
            download_meter meter(
                now_s, [](double f, const std::string& text) { progress(f, "%s", text.c_str()); },
                toolchain_pinned_size());
            const download_outcome result =
                download_to_file(url, part, download_limits_from_env(), toolchain_pinned_size(),
                                 [&](uint64_t got, uint64_t total) { meter.update(got, total); });
            const char* msg = "The compiler could not be downloaded from %s (error 0x%08lX). Check the internet "
                              "connection and try again, or pass --toolchain <folder or zip> with %s.";
            if (result.code != 0) {
                delete_u(part);
                if (result.code == DOWNLOAD_ENDED_EARLY)
                    fail("The download of the compiler ended early (%s of %s). Check the internet connection and "
                         "run the setup again.",
                         amount_text(result.got).c_str(), amount_text(result.expected).c_str());
                fail(msg, url.c_str(), result.code, TOOLCHAIN_ID);
            }
            meter.finish();
            if (move_durable(part, archive, 5) != 0) fail(msg, url.c_str(), 0ul, TOOLCHAIN_ID);
        }
    }

    progress(CHECK_FRACTION, "Checking the compiler download");
    char digest[65];
    if (sha256_file(archive, digest) != 0) fail("cannot read %s", archive.c_str());
    if (!ascii_ieq(digest, toolchain_pinned_sha256())) {
        if (!given) delete_u(archive);
        fail("%s is not the pinned compiler %s (SHA-256 %s, expected %s)", archive.c_str(), TOOLCHAIN_ID, digest,
             toolchain_pinned_sha256());
    }

    const std::string tmp = cached + ".tmp";
    std::set<std::string> folders;
    unpack(archive, tmp, folders);
    // The marker only once the unpacked files and their names are on the
    // device. A failure here only means the next run unpacks again.
    bool synced = true;
    for (const std::string& d : folders) synced = path_sync(d) == 0 && synced;
    const std::string marker = std::string(TOOLCHAIN_ID) + "\n";
    if (synced) write_atomic(path_join(tmp, kMarkerName), marker);
    rm_rf(cached);
    if (move_durable(tmp, cached, 20) != 0) fail("cannot move the compiler into %s: %s", cached.c_str(), fs_last_reason().c_str());
    if (!given) delete_u(archive);
    G.toolchain_dir = cached;
}
