// Compiles the translated game in parallel (biggest sources first) through a
// content-addressed object cache, embeds the game icon, and links
// duskmire.exe against the prebuilt runtime with fixed flags.
#include <algorithm>
#include <cstring>
#include <vector>

#include "directions.h"
#include "cache.h"
#include "child.h"
#include "setup.h"
#include "sha256.h"
#include "treehash.h"

namespace {

struct cjob {
    std::string src;  // relative to the work folder, with the system's separator
    int64_t size = 0;
    // key and obj stay empty until make_jobs has hashed the source; obj is then the full path of
    // the cached object, named after the key.
    std::string key;
    std::string obj;
};

// The compile command in its fixed order.
void compile_cmd(strbuf* b, const char* compiler, const char* include, const char* profile, const char* src,
                 const char* out) {
    // The compiler runs in the work folder, which is what makes "-Igen" and the relative source
    // path resolve. make_jobs also hashes the output of this function, so changing, adding or
    // reordering a flag here gives every object a new key and recompiles the game.
    arg_add(b, compiler);
    arg_add(b, "-Igen");
    arg_add(b, "-isystem");
    arg_add(b, include);
    for (const char* a : {"-D_CRT_SECURE_NO_WARNINGS", "-O2", "-DNDEBUG", "-std=c11", "-fno-strict-aliasing",
                          "-ffp-contract=off", "-frounding-math", "-Wno-unused-label", "-Wno-unused-variable",
                          "-Wno-unused-but-set-variable", "-Wno-unused-function", "-Wno-overriding-option",
                          "-ffile-compilation-dir=."})
        arg_add(b, a);
    // A null profile leaves out the whole group. The warnings switched off are those clang gives
    // when the profile does not cover or no longer fits a source.
    if (profile) {
        arg_add(b, xprintf("-fprofile-instr-use=%s", profile).c_str());
        arg_add(b, "-Wno-profile-instr-unprofiled");
        arg_add(b, "-Wno-profile-instr-out-of-date");
        arg_add(b, "-Wno-backend-plugin");
    }
    // With this flag the object holds LLVM bitcode instead of final machine code, so the link has
    // to run with ThinLTO too; see link_game.
    if (!G.fast) arg_add(b, "-flto=thin");
    arg_add(b, "-c");
    arg_add(b, src);
    arg_add(b, "-o");
    arg_add(b, out);
}

// The text after "set(<name> " up to the next ")", without double quotes.
std::string cmake_set(const std::string& text, const char* name) {
    // Only this exact spelling matches, with one space after the name. From set(SH4RT_PREBUILT_LTO
    // "ON") the result is ON; a name that is not set gives an empty string, and a missing ")"
    // gives the rest of the text.
    const std::string pat = xprintf("set(%s ", name);
    size_t at = text.find(pat);
    if (at == std::string::npos) return "";
    at += pat.size();
    size_t end = text.find(')', at);
    std::string v = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
    return v;
}

std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // The empty test makes runs of blanks count as one separator and drops leading and
            // trailing ones, so no empty word can turn into a bare "-l" in the link.
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

std::string file_hash_or(const std::string& path, const char* fallback) {
    char h[65];
    // The fallback lets a missing file take part in a key as a fixed word: adding the file later
    // changes the key.
    return sha256_file(path, h) == 0 ? std::string(h) : std::string(fallback);
}

}  // namespace

std::vector<dir_entry> gen_files(const std::string& gen, std::string_view ext) {
    std::vector<dir_entry> entries, out;
    list_dir(gen, entries);
    for (dir_entry& e : entries)
        if (!e.is_dir && e.name.size() > ext.size() && ends_with_ci(e.name, ext))
            out.push_back(std::move(e));
    return out;
}

// One hash over the names and contents of all headers in the folder. It enters every job's key, so
// a change to a single header recompiles all sources; no per-source dependencies are tracked.
std::string header_hash(const std::string& gen) {
    std::vector<std::string> names;
    for (const dir_entry& e : gen_files(gen, ".h")) names.push_back(e.name);
    // Directory order may differ between runs; sorting keeps the hash the same for the same files.
    std::sort(names.begin(), names.end());
    sha256_ctx h;
    char out[65] = {};
    if (sha256_init(&h) != 0) return out;
    for (const std::string& n : names) {
        char hex[65];
        if (sha256_file(path_join(gen, n), hex) != 0) continue;
        // The extra byte is the string's terminating zero, which separates the name from the hash
        // that follows.
        sha256_update(&h, n.c_str(), n.size() + 1);
        sha256_update(&h, hex, 64);
    }
    sha256_final(&h, out);
    return out;
}

namespace {

// Icon resource object, relative to the work folder, or "" when not made.
std::string make_icon_object(const std::string& bin) {
    const std::string dir = path_join(G.work_dir, "icon");
    // No icon file is a normal case and passes without a message.
    if (!path_exists(path_join(dir, "duskmire.ico"))) return "";
    const std::string obj = path_join(dir, "duskmire_icon.o");
    const std::string rc = path_join(dir, "duskmire_icon.rc");
    // An object left from an earlier run would otherwise satisfy the path_exists test below even
    // if the resource compiler wrote nothing.
    delete_u(obj);
    int result;
    if (write_all(rc, std::string_view("101 ICON \"duskmire.ico\"\n")) != 0) {
        logf_("icon: cannot write %s", rc.c_str());
        result = -2;
    } else {
        strbuf cmd;
        arg_add(&cmd, path_join(bin, "x86_64-w64-mingw32-windres.exe").c_str());
        // The names are bare because the command runs inside the icon folder, where the .rc file's
        // own reference to duskmire.ico is resolved as well.
        for (const char* a : {"--no-preprocess", "-O", "coff", "-i", "duskmire_icon.rc", "-o", "duskmire_icon.o"})
            arg_add(&cmd, a);
        result = run_logged(cmd.c_str(), dir.c_str(), nullptr, bin.c_str(), 300000);
        if (result == 0 && path_exists(obj)) {
            logf_("icon: embedded (resource 101)");
            // Relative with a forward slash, since it goes into the response file of a link that
            // runs in the work folder.
            return "icon/duskmire_icon.o";
        }
    }
    // Reached by a failed write of the .rc file (-2), a failing resource compiler, or a run that
    // returned 0 but left no object. None of them stops the build.
    logf_("icon: not used (the resource compiler failed: %d); the game gets the default icon", result);
    say("note: the game's icon could not be made; the game gets the default icon (see logs\\setup.log)");
    return "";
}

}  // namespace

namespace {

// The folders and files of one compile and link.
struct compile_paths {
    std::string work, bin, rt, include, prebuilt, profile, objdir, gen;
    bool have_profile = false;
};

compile_paths make_compile_paths() {
    compile_paths c;
    c.work = G.work_dir;
    c.bin = path_join(G.toolchain_dir, "bin");
    c.rt = path_join(G.setup_dir, "runtime");
    c.include = path_join(c.rt, "include");
    c.prebuilt = path_join(c.rt, "sh4rt_prebuilt.cmake");
    c.profile = path_join(G.setup_dir, "duskmire.profdata");
    c.have_profile = path_exists(c.profile);
    // Has to lie beside the work folder, because the link names the objects as "../obj/<key>.o";
    // link_game checks this.
    c.objdir = path_join(G.cache_dir, "obj");
    c.gen = path_join(c.work, "gen");
    return c;
}

// One job per translated source, keyed by everything that goes into its
// object, biggest first so that the longest compiles start early.
std::vector<cjob> make_jobs(const compile_paths& c) {
    const std::string rt_hash = sha256_hex(
        xprintf("include %s|prebuilt %s", hash_tree(c.include).c_str(), file_hash_or(c.prebuilt, "none").c_str()));
    // The part of the key shared by all jobs: toolchain, runtime headers and settings, generated
    // headers, profile contents and mode. A change in any of them invalidates the whole cache.
    const std::string base = sha256_hex(xprintf("tc %s|rt %s|genh %s|prof %s|fast %d", G.toolchain_id.c_str(),
                                                rt_hash.c_str(), header_hash(c.gen).c_str(),
                                                file_hash_or(c.profile, "none").c_str(), G.fast));
    std::vector<cjob> jobs;
    for (const dir_entry& e : gen_files(c.gen, ".c")) jobs.push_back({path_join("gen", e.name), e.size, "", ""});
    const std::string drv = path_join("arm7x", "arm7x_driver.c");
    // The driver is the one source outside gen. Its size is clamped to 0 because it feeds the sort
    // and the progress sums, where a negative value would do harm.
    jobs.push_back({drv, std::max<int64_t>(0, file_size_u(path_join(c.work, drv))), "", ""});
    for (cjob& j : jobs) {
        char src_hash[65];
        if (sha256_file(path_join(c.work, j.src), src_hash) != 0) fail("cannot read %s", j.src.c_str());
        strbuf canon;
        // Fixed words stand in for the compiler, include, profile and output paths, so moving the
        // installation does not change the key. What those paths contain is covered by the hashes
        // in base, and the output path could not be used anyway, since it is derived from the key.
        compile_cmd(&canon, "clang", "RT", c.have_profile ? "PROF" : nullptr, j.src.c_str(), "OBJ");
        j.key = sha256_hex(xprintf("%s|%s|%s", base.c_str(), src_hash, canon.c_str()));
        j.obj = path_join(c.objdir, j.key + ".o");
    }
    // Equal sizes fall back to the name, which makes the order repeatable.
    std::sort(jobs.begin(), jobs.end(), [](const cjob& a, const cjob& b) {
        return a.size != b.size ? a.size > b.size : a.src < b.src;
    });
    return jobs;
}

// The parallel compile: up to --jobs compilers at a time, each writing a
// temporary object that is moved to its cache name when the compiler succeeds.
// After the first failure no compiler is started; the running ones finish.
class compile_pool {
public:
    // Keeps references to the paths and the jobs, so both must outlive the pool. The slot count is
    // held between 1 and 64, which guarantees at least one slot even for a job count of 0 or less.
    compile_pool(const compile_paths& c, const std::vector<cjob>& jobs)
        : c_(c), jobs_(jobs), compiler_(path_join(c.bin, "x86_64-w64-mingw32-clang.exe")),
          slots_(std::clamp(G.jobs, 1, 64)), procs_(size_t(slots_)), slot_job_(size_t(slots_), -1),
          pid_(std::to_string(current_process_id())) {
        for (const cjob& j : jobs) total_ += double(j.size);
        // Avoids a division by zero in the progress figures when all sources are empty.
        if (total_ <= 0) total_ = 1;
    }

    void run() {
        progress(0.45, "Compiling the game");
        const double t0 = now_s();
        // start_ready fills every free slot it can, then one result is taken and the freed slot is
        // offered again. Nothing running after start_ready means that all jobs are done, or that
        // one failed and the rest have drained. Only then is the failure reported, so no compiler
        // is left behind.
        for (;;) {
            start_ready();
            if (running_ == 0) break;
            finish_one();
        }
        if (failed_) fail("compiling the game failed (see logs\\setup.log)");
        logf_("compile: %d files (%d from the cache) in %.1f s, -j%d", int(jobs_.size()), cached_, now_s() - t0,
              G.jobs);
    }

private:
    // The process id keeps two setups that share a cache from writing the same temporary file.
    // Being next to the final object, it needs only a rename.
    std::string tmp_of(const cjob& j) const { return j.obj + "." + pid_ + ".tmp"; }
    std::string slot_log(int s) const { return path_join(c_.work, xprintf("compile-%d.log", s)); }

    // Counts cached objects and fills the free slots with new compiles.
    void start_ready() {
        while (!failed_ && next_ < jobs_.size()) {
            const cjob& j = jobs_[next_];
            // Existence is proof enough: the name is a hash of the inputs, and an object gets this
            // name only after its compiler succeeded.
            if (path_exists(j.obj)) {
                done_ += double(j.size);
                cached_++;
                next_++;
                continue;
            }
            int s = 0;
            while (s < slots_ && slot_job_[size_t(s)] >= 0) s++;
            // All slots are busy; next_ still points at this job, which is tried again after
            // finish_one.
            if (s == slots_) break;
            strbuf cmd;
            compile_cmd(&cmd, compiler_.c_str(), c_.include.c_str(), c_.have_profile ? c_.profile.c_str() : nullptr,
                        j.src.c_str(), tmp_of(j).c_str());
            log_command(cmd.c_str());
            const std::string slog = slot_log(s);
            delete_u(slog);
            if (child_start(&procs_[size_t(s)], cmd.c_str(), c_.work.c_str(), nullptr, c_.bin.c_str(),
                            CHILD_ENV_BUILD, slog.c_str(), 0) != 0)
                fail("cannot start the compiler");
            // Recorded only once the child has started, so a slot with a job index always owns a
            // live process.
            slot_job_[size_t(s)] = int(next_++);
            running_++;
        }
    }

    // Waits for any running compiler and takes its result.
    void finish_one() {
        const int s = child_wait_held(procs_, CHILD_INFINITE);
        if (s < 0) fail("cannot wait for the compiler");
        const cjob& j = jobs_[size_t(slot_job_[size_t(s)])];
        int code = 1;
        child_wait(&procs_[size_t(s)], 0, &code);
        child_close(&procs_[size_t(s)]);
        slot_job_[size_t(s)] = -1;
        running_--;
        const std::string slog = slot_log(s);
        const std::string tmp = tmp_of(j);
        if (code != 0) {
            logf_("compile %s failed (%lu):", j.src.c_str(), (unsigned long)code);
            log_output(read_all(slog).value_or(""));
            delete_u(tmp);
            failed_ = true;
        } else if (move_replace(tmp, j.obj, 20) != 0) {
            logf_("compile %s: cannot move %s", j.src.c_str(), tmp.c_str());
            failed_ = true;
        }
        delete_u(slog);
        done_ += double(j.size);
        progress(0.45 + 0.4 * done_ / total_, "Compiling the game (%d%%)", int(done_ / total_ * 100));
    }

    const compile_paths& c_;
    const std::vector<cjob>& jobs_;
    const std::string compiler_;
    const int slots_;
    std::vector<child_proc> procs_;
    // Index into jobs_ of the compile running in each slot, or -1 for a free slot.
    std::vector<int> slot_job_;
    const std::string pid_;
    size_t next_ = 0;
    int cached_ = 0, running_ = 0;
    bool failed_ = false;
    double done_ = 0, total_ = 0;
};

// The link's response file: the objects in source order, the runtime, the
// icon and the system libraries of the prebuilt runtime's settings.
std::string write_link_rsp(const compile_paths& c, std::vector<cjob> jobs, const std::string& settings) {
    const std::vector<std::string> syslibs = words(cmake_set(settings, "SH4RT_PREBUILT_SYSLIBS"));
    const std::vector<std::string> overlay_libs = words(cmake_set(settings, "SH4RT_PREBUILT_OVERLAY_SYSLIBS"));
    // jobs is a copy, so the caller's size order is left alone. Sorting by name keeps the link
    // order from shifting when a source merely grows or shrinks.
    std::sort(jobs.begin(), jobs.end(), [](const cjob& a, const cjob& b) { return a.src < b.src; });
    // The runtime files are copied into the work folder so that the response file can name them
    // with short relative paths, independent of where setup is installed.
    const std::string rt_copy = path_join(c.work, "rt");
    mkdir_p(rt_copy);
    for (const char* f : {"libsh4rt_main.a", "libsh4rt.a", "libduskmire_overlay.a", "duskmire_manifest.o"}) {
        const std::string from = path_join(path_join(c.rt, "lib"), f), to = path_join(rt_copy, f);
        if (copy_file_u(from, to) != 0)
            fail("cannot copy %s to %s: %s", from.c_str(), to.c_str(), fs_last_reason().c_str());
    }
    strbuf rsp;
    // Uses the key and not obj, which is a full path; this is why the cache must be the work
    // folder's sibling.
    for (const cjob& j : jobs) sb_printf(&rsp, "\"../obj/%s.o\"\n", j.key.c_str());
    sb_add(&rsp, "\"rt/duskmire_manifest.o\"\n\"rt/libsh4rt_main.a\"\n\"rt/libsh4rt.a\"\n");
    const std::string icon = make_icon_object(c.bin);
    if (!icon.empty()) sb_printf(&rsp, "\"%s\"\n", icon.c_str());
    for (const std::string& l : syslibs) sb_printf(&rsp, "-l%s\n", l.c_str());
    sb_add(&rsp, "\"rt/libduskmire_overlay.a\"\n");
    for (const std::string& l : overlay_libs) sb_printf(&rsp, "-l%s\n", l.c_str());
    const std::string rsp_path = path_join(c.work, "link.rsp");
    if (write_all(rsp_path, rsp.view()) != 0) fail("cannot write %s", rsp_path.c_str());
    return rsp_path;
}

// Links duskmire.exe in the work folder with the fixed flags.
void link_game(const compile_paths& c, const std::vector<cjob>& jobs, const char* exe_path) {
    progress(0.86, "Linking");
    auto settings = read_all(c.prebuilt);
    if (!settings) fail("the prebuilt runtime is missing (%s)", c.prebuilt.c_str());
    const bool rt_lto = cmake_set(*settings, "SH4RT_PREBUILT_LTO") == "ON";
    write_link_rsp(c, jobs, *settings);

    const std::string rel_obj = path_abs(path_join(path_join(c.work, ".."), "obj"));
    if (!ascii_ieq(rel_obj, path_abs(c.objdir)))
        fail("internal: the object cache %s is not next to the work folder %s", c.objdir.c_str(), c.work.c_str());
    const std::string expect_exe = path_join(c.work, "duskmire.exe");
    if (!ascii_ieq(exe_path, expect_exe)) fail("internal: link output %s", exe_path);

    strbuf link;
    arg_add(&link, path_join(c.bin, "x86_64-w64-mingw32-clang++.exe").c_str());
    for (const char* a : {"-O2", "-static", "-Wl,--no-insert-timestamp"}) arg_add(&link, a);
    const bool lto = !G.fast || rt_lto;
    if (lto) {
        arg_add(&link, "-flto=thin");
        arg_add(&link, xprintf("-Wl,--thinlto-jobs=%d", G.jobs).c_str());
    }
    for (const char* a : {"@link.rsp", "-o", "duskmire.exe"}) arg_add(&link, a);
    delete_u(expect_exe);
    const double tl = now_s();
    if (run_logged(link.c_str(), c.work.c_str(), nullptr, c.bin.c_str(), 1800000) != 0)
        fail("linking the game failed (see logs\\setup.log)");
    // The linker said it wrote the game, and it is not there: taken away
    // by security software as it was written.
    if (!path_exists(expect_exe)) fail("%s", blocked_text(expect_exe, kGoneAfterLink).c_str());
    logf_("link: %.1f s (%s)", now_s() - tl, lto ? "ThinLTO" : "no LTO");
}

// Removes the objects of earlier builds: only this build's keys stay.
void prune_objects(const compile_paths& c, const std::vector<cjob>& jobs) {
    std::vector<std::string> keep;
    for (const cjob& j : jobs) keep.push_back(j.key + ".o");
    // The binary search below requires sorted names.
    std::sort(keep.begin(), keep.end());
    std::vector<dir_entry> entries;
    list_dir(c.objdir, entries);
    int pruned = 0;
    for (const dir_entry& e : entries) {
        // Folders and files not named like cache objects are left alone, which includes anything
        // else that happens to be in the cache folder.
        if (e.is_dir || !cc_is_obj_name(e.name.c_str())) continue;
        if (std::binary_search(keep.begin(), keep.end(), e.name)) continue;
        delete_u(path_join(c.objdir, e.name));
        pruned++;
    }
    if (pruned) logf_("object cache: %d old object(s) removed", pruned);
}

}  // namespace

// The order matters: keys must exist before the pool runs, the link needs every object in the
// cache, and pruning comes last. Since fail is expected not to return, a failed compile or link
// leaves the older objects in place, along with those already finished, for the next attempt.
void compile_and_link(const char* exe_path) {
    const compile_paths c = make_compile_paths();
    mkdir_p(c.objdir);
    const std::vector<cjob> jobs = make_jobs(c);
    compile_pool(c, jobs).run();
    link_game(c, jobs, exe_path);
    prune_objects(c, jobs);
}
