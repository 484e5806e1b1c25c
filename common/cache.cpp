// Build cache clearing and measuring: the refusal checks, the layout rules of
// setup's own entries, and removal with retries and counted results.
#include "cache.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fs.h"
#include "text.h"

using cc_detail::entry;

namespace {

// Clears or measures a build cache by walking toolchain, work and obj below one root and touching
// only entries whose names or markers fit setup's layout. cc_size and cc_clear both check the root
// through cc_refusal_env, then run clear_folder on each folder, which picks the owned entries and
// hands them to del_any. One cc_ctx carries the callback, the counters and the measuring flag
// through these calls, so both runs share the same walk and the flag stops it short of removing
// anything. cc_work_prepare writes the marker without which a real work folder is left alone.
constexpr const char* kNotSet = "no cache folder is set";
constexpr const char* kNotFull = "it is not a full path";
constexpr const char* kUnresolved = "the path cannot be resolved";
constexpr const char* kRoot = "it is a drive or network share root";
constexpr const char* kProtected =
    "it is (or contains) the user profile, LOCALAPPDATA, a system folder or the game folder";

constexpr int kMaxProtected = 32;
constexpr int kMaxFailureMessages = 20;

// Fixed names setup writes inside work/.
constexpr const char* kWorkDirs[] = {"gen", "gen.new", "arm7x", "rt", "bootcheck", "icon", "disc"};
constexpr const char* kWorkFiles[] = {
    "1ST_READ.BIN",      "MANATEE.DRV",         "1ST_READ.BIN.part",
    "MANATEE.DRV.part",  "gen.stamp",           "gen.stamp.tmp",
    "link.rsp",          "duskmire.exe",        "duskmire_pipelines.bin",
    "duskmire_pipelines.bin.tmp", "duskmire_pipelines.probe", "child-output.tmp",
};

bool in_list(const std::string& name, const char* const* list, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (ascii_ieq(name, list[i])) return true;
    return false;
}

bool istarts(std::string_view s, std::string_view p) { return s.size() >= p.size() && ascii_ieq(s.substr(0, p.size()), p); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "compile-", one or more decimal digits, ".log".
bool is_compile_log(std::string_view n) {
    // 13 is the shortest match: 8 characters of prefix, one digit and 4 of suffix, as in
    // compile-7.log. It also keeps both substr calls below in range.
    if (!istarts(n, "compile-") || n.size() < 13) return false;
    std::string_view tail = n.substr(n.size() - 4);
    if (!ascii_ieq(tail, ".log")) return false;
    std::string_view digits = n.substr(8, n.size() - 12);
    if (digits.empty()) return false;
    for (char c : digits)
        if (!is_digit(c)) return false;
    return true;
}

// State of one run. st must point to a cc_stats before the first clear_folder call, because the
// counters are written without a null check.
struct cc_ctx {
    cc_log_fn cb = nullptr;
    uint64_t user = 0;
    cc_stats* st = nullptr;
    bool measuring = false;
    int failure_messages = 0;
};

void say(cc_ctx& c, const char* fmt, ...) GRIM_PRINTF(2, 3);
void say(cc_ctx& c, const char* fmt, ...) {
    if (!c.cb || c.measuring) return;
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vxprintf(fmt, ap);
    va_end(ap);
    // The text is gone once the callback returns, so a receiver that keeps it has to copy it.
    c.cb(c.user, msg.c_str());
}

std::string size_text(int64_t bytes) {
    char buf[64];
    cc_format_size(bytes, buf, sizeof buf);
    return buf;
}

// Runs op up to `attempts` times while it fails with a retried error, with a
// sleep after each such failure (the last one included).
template <class Op>
unsigned long with_retries(Op op, int attempts, unsigned sleep) {
    unsigned long err = 0;
    for (int i = 0; i < attempts; i++) {
        err = op();
        if (!err || !cc_detail::retryable(err)) return err;
        fs_retry_wait(sleep);
    }
    return err;
}

void failed(cc_ctx& c, const std::string& path, const char* reason, unsigned long err) {
    c.st->failed++;
    // Only the messages stop after 20 failures. The count above goes on, since cc_clear's return
    // value depends on it.
    if (c.failure_messages >= kMaxFailureMessages || c.measuring) return;
    c.failure_messages++;
    say(c, "could not remove %s (%s, error %lu)", path.c_str(), reason, err);
}

// Removes a file, link or folder tree, never following links.
void del_any(cc_ctx& c, const std::string& path, const entry& e) {
    // The link test has to come before the folder test: is_dir is also set for a link to a folder,
    // and the branch below would then empty the link's target.
    if (e.is_link) {
        if (c.measuring) return;
        unsigned long err = with_retries([&] { return cc_detail::remove_link(path, e.is_dir); }, 4, 150);
        if (!err)
            c.st->removed++;
        else
            failed(c, path, "a link", err);
        return;
    }
    if (e.is_dir) {
        std::vector<dir_entry> list;
        list_dir(path, list);
        // Content goes first because remove_dir takes only an empty folder. Each child gets its
        // own stat_entry, which does not follow links, so a link inside the tree is removed as a
        // link.
        for (const dir_entry& d : list) {
            std::string p = path_join(path, d.name);
            del_any(c, p, cc_detail::stat_entry(p));
        }
        if (c.measuring) return;
        // On Windows a deleted file can keep its name until its last handle closes, so a folder
        // just emptied may still count as not empty. The retries give it up to 6 x 200 ms.
        unsigned long err = with_retries([&] { return cc_detail::remove_dir(path); }, 6, 200);
        if (!err)
            c.st->removed++;
        else
            failed(c, path, "a folder", err);
        return;
    }
    if (c.measuring) {
        c.st->freed += e.size;
        return;
    }
    // Windows refuses to delete a file that has the read-only attribute, so it is cleared first.
    if (e.read_only) cc_detail::clear_read_only(path);
    // A file that stays locked costs four tries and 4 x 250 ms, one second in all, before it
    // counts as failed.
    unsigned long err = with_retries([&] { return cc_detail::remove_file(path); }, 4, 250);
    if (!err) {
        c.st->removed++;
        c.st->freed += e.size;
    } else {
        c.st->left += e.size;
        failed(c, path, "in use or read-only", err);
    }
}

// Removes one of setup's entries of `dir` (shown as `shown`) and reports it.
void del_named(cc_ctx& c, const std::string& dir, const char* shown, const std::string& name, const entry& e) {
    std::string full = path_join(dir, name);
    // del_any adds to the totals of the whole run, so the difference to these two values is this
    // entry's share: 5 MB before and 8 MB after is reported as 3.0 MB.
    int64_t freed0 = c.st->freed;
    int32_t failed0 = c.st->failed;
    del_any(c, full, e);
    const char* suffix = e.is_link ? " (a link: only the link)" : e.is_dir ? "\\" : "";
    say(c, "removed %s\\%s%s (%s)%s", shown, name.c_str(), suffix, size_text(c.st->freed - freed0).c_str(),
        c.st->failed > failed0 ? " - partly" : "");
}

bool toolchain_owns(const std::string& dir, const std::string& name, const entry& e, const std::string& id) {
    // With an empty id the suffixes alone would be compared, and a foreign file named just .zip
    // would count as setup's.
    if (!id.empty()) {
        for (const char* suffix : {"", ".tmp", ".zip", ".zip.part"})
            if (ascii_ieq(name, id + suffix)) return true;
    }
    // A folder under another identifier is recognised by the marker inside it. Links are ruled out
    // first, so a marker reached through a link proves nothing.
    return e.is_dir && !e.is_link && path_exists(path_join(path_join(dir, name), CC_TOOLCHAIN_MARKER));
}

bool work_owns(const std::string& name, const entry& e) {
    bool dir_name = in_list(name, kWorkDirs, std::size(kWorkDirs));
    bool file_name = in_list(name, kWorkFiles, std::size(kWorkFiles));
    if (e.is_link) return dir_name || file_name;  // removed as a link
    // The kind has to fit the list as well as the name: a folder called gen.stamp or a file called
    // gen is foreign.
    if (e.is_dir) return dir_name;
    return file_name || is_compile_log(name) || istarts(name, "duskmire.exe.tmp");
}

// Clears (or measures) one of toolchain, work and obj.
void clear_folder(cc_ctx& c, const std::string& root, const char* name, const std::string& id) {
    std::string path = path_join(root, name);
    entry self = cc_detail::stat_entry(path);
    if (!self.exists) return;
    // A link in place of the folder is removed as a link and its target is not listed. This comes
    // before the marker test, so it holds for work too.
    if (self.is_link) {
        del_named(c, root, ".", name, self);
        return;
    }
    if (!self.is_dir) {
        c.st->foreign++;
        c.st->left += self.size;
        say(c, "left %s\\%s in place (not created by setup)", ".", name);
        return;
    }
    bool work = strcmp(name, "work") == 0, obj = strcmp(name, "obj") == 0;
    std::string marker = path_join(path, CC_WORK_MARKER);
    if (work) {
        entry m = cc_detail::stat_entry(marker);
        // Only a plain file counts as the marker; a folder or link of that name does not make work
        // setup's.
        if (!m.exists || m.is_dir || m.is_link) {
            c.st->foreign++;
            say(c, "left work\\ in place (setup did not create it: no .grimhollow-work in it)");
            return;
        }
    }
    std::vector<dir_entry> list;
    list.reserve(64);
    list_dir(path, list);
    // The counters already hold the results of the folders cleared before this one, so the values
    // at the start are kept to tell what happened in here.
    int32_t failed0 = c.st->failed, foreign0 = c.st->foreign;
    int64_t obj_freed0 = c.st->freed;
    int obj_removed = 0;
    for (const dir_entry& d : list) {
        std::string full = path_join(path, d.name);
        entry e = cc_detail::stat_entry(full);
        if (!e.exists) continue;  // gone since the listing
        // The marker is left for last. If it went with the other entries, a run that stopped
        // halfway would leave a work folder that the next run takes for foreign.
        if (work && ascii_ieq(d.name, CC_WORK_MARKER)) continue;
        // Each folder has its own ownership test: fixed names for work, hash-shaped names of plain
        // files for obj, identifier or marker for toolchain.
        bool owned = work ? work_owns(d.name, e)
                     : obj ? (!e.is_dir && !e.is_link && cc_is_obj_name(d.name.c_str()))
                           : toolchain_owns(path, d.name, e, id);
        // Object files are not reported one by one; they are counted here and summed up in one
        // message after the loop.
        if (owned && obj) {
            int32_t removed0 = c.st->removed;
            del_any(c, full, e);
            obj_removed += c.st->removed - removed0;
        } else if (owned) {
            del_named(c, path, name, d.name, e);
        } else {
            c.st->foreign++;
            if (!e.is_dir && !e.is_link) c.st->left += e.size;
            say(c, "left %s\\%s in place (not created by setup)", name, d.name.c_str());
        }
    }
    if (c.measuring) return;
    if (obj && obj_removed)
        say(c, "removed %d object file(s) from obj\\ (%s)", obj_removed, size_text(c.st->freed - obj_freed0).c_str());
    // The marker goes only when nothing in work failed or was foreign. Otherwise it stays, so that
    // a later run still recognises the folder and can finish.
    if (work && c.st->failed == failed0 && c.st->foreign == foreign0) {
        entry m = cc_detail::stat_entry(marker);
        if (m.exists && !m.is_dir && !m.is_link) {
            if (m.read_only) cc_detail::clear_read_only(marker);
            if (!cc_detail::remove_file(marker)) c.st->removed++;
        }
    }
    // Folder removal works only when empty, so foreign entries keep the folder. That is reported
    // but not counted as a failure.
    unsigned long err = with_retries([&] { return cc_detail::remove_dir(path); }, 6, 150);
    if (!err)
        c.st->removed++;
    else
        say(c, "kept the folder %s\\ (not empty)", name);
}

bool blank(const char* s) {
    for (; *s; s++)
        if (*s != ' ' && *s != '\t') return false;
    return true;
}

// The checks on one normalised path.
const char* refusal_w(const std::string& p, const std::vector<std::string>& prot) {
    if (!cc_detail::is_full(p)) return kNotFull;
    if (cc_detail::is_root(p)) return kRoot;
    for (const std::string& q : prot) {
        if (ascii_ieq(p, q)) return kProtected;
        // Refuses a folder that contains a protected one. The next character must be a separator:
        // /home contains /home/user, but /home/us does not. The reverse is allowed, so a cache
        // below a protected place such as LOCALAPPDATA passes.
        if (q.size() > p.size() && ascii_ieq(std::string_view(q).substr(0, p.size()), p) &&
            (q[p.size()] == cc_detail::kSep || p.back() == cc_detail::kSep))
            return kProtected;
    }
    return nullptr;
}

}  // namespace

int cc_work_prepare(const char* root) {
    if (!root || !*root) return -1;  // never a "work" folder in the current one
    std::string work = path_join(root, "work");
    // Has to be read before mkdir_p, after which the folder exists either way.
    bool existed = path_exists(work) != 0;
    if (mkdir_p(work) != 0) return -1;
    std::string marker = path_join(work, CC_WORK_MARKER);
    if (path_exists(marker)) return 0;
    bool signed_by_setup = path_exists(path_join(work, "gen.stamp")) ||
                           (path_exists(path_join(work, "1ST_READ.BIN")) && path_exists(path_join(work, "MANATEE.DRV")));
    // An older folder without gen.stamp or the pair of disc files stays unmarked. The call still
    // succeeds, but clearing will leave that folder in place.
    if (existed && !signed_by_setup) return 0;
    return write_atomic(marker, CC_WORK_MARKER_TEXT, strlen(CC_WORK_MARKER_TEXT)) == 0 ? 0 : -1;
}

const char* cc_refusal(const char* dir, const char* const* prot, int n) {
    if (!dir || blank(dir)) return kNotSet;
    // Tested on the raw text, because norm resolves a relative path against the current folder and
    // would turn it into a full one.
    if (!cc_detail::is_full(dir)) return kNotFull;
    auto nd = cc_detail::norm(dir);
    if (!nd) return kUnresolved;
    std::vector<std::string> list;
    for (int i = 0; i < n && prot; i++) {
        if (!prot[i] || !*prot[i]) continue;
        auto np = cc_detail::norm(prot[i]);
        if (!np) continue;
        // Both the path as written and the one with links resolved are protected. The folder is
        // checked in both forms below as well, so a link on either side does not hide a match.
        list.push_back(*np);
        if (auto fp = cc_detail::final_path(*np)) list.push_back(*fp);
    }
    if (const char* r = refusal_w(*nd, list)) return r;
    if (auto fd = cc_detail::final_path(*nd))
        if (const char* r = refusal_w(*fd, list)) return r;
    return nullptr;
}

const char* cc_refusal_env(const char* dir, const char* const* extra, int n) {
    // The platform's own places; on POSIX the home folder stands beside the
    // Windows profile variables (which are normally unset there).
    static const char* const kVars[] = {
        "USERPROFILE", "LOCALAPPDATA", "APPDATA", "SystemRoot", "ProgramFiles", "ProgramFiles(x86)", "ProgramData",
        "PUBLIC",
#ifndef _WIN32
        "HOME",
#endif
    };
    std::vector<std::string> vals;
    for (const char* v : kVars)
        if (auto s = env_nonempty(v)) vals.push_back(*s);
    for (int i = 0; i < n && extra; i++)
        if (extra[i]) vals.emplace_back(extra[i]);
    // The environment's places were added first, so entries past the 32nd are cut from the
    // caller's extras.
    if (vals.size() > size_t(kMaxProtected)) vals.resize(kMaxProtected);
    std::vector<const char*> ptrs;
    // These pointers refer into vals, which must not change until cc_refusal returns.
    for (const std::string& s : vals) ptrs.push_back(s.c_str());
    return cc_refusal(dir, ptrs.data(), int(ptrs.size()));
}

int cc_root_is_ours(const char* root, const char* localappdata, const char* launcher_data, int by_launcher) {
    // A missing value or a path that cannot be resolved gives 0, so in doubt the root is kept.
    if (by_launcher || !root || !*root || !localappdata || !*localappdata) return 0;
    auto nr = cc_detail::norm(root);
    if (!nr) return 0;
    if (launcher_data && *launcher_data) {
        auto nl = cc_detail::norm(launcher_data);
        if (nl && ascii_ieq(*nr, *nl)) return 0;
    }
    auto ours = cc_detail::norm(path_join(localappdata, "GRIMHOLLOW"));
    return ours && ascii_ieq(*nr, *ours) ? 1 : 0;
}

int cc_is_obj_name(const char* name) {
    if (!name) return 0;
    size_t n = strlen(name);
    // 66 is 64 hexadecimal digits plus ".o"; shorter names would be read past their end below.
    if (n < 66) return 0;
    for (int i = 0; i < 64; i++)
        if (!is_hex(name[i])) return 0;
    const char* s = name + 64;
    if (strncmp(s, ".o", 2) != 0) return 0;
    s += 2;
    if (!*s) return 1;
    // After ".o" comes either the end or a dot with at least one digit. For ".o.12.tmp" the loop
    // below skips 12 and leaves ".tmp" for the comparison.
    if (*s++ != '.' || !is_digit(*s)) return 0;
    while (is_digit(*s)) s++;
    if (strcmp(s, ".tmp") == 0) return 1;
    // The compiler's own temporary for that output, left by a killed
    // compile: "-", 8 hexadecimal digits, ".tmp.tmp".
    if (*s++ != '-') return 0;
    // The terminating zero is not a hexadecimal digit, so a name that ends early stops the loop
    // inside the string.
    for (int i = 0; i < 8; i++)
        if (!is_hex(*s++)) return 0;
    return strcmp(s, ".tmp.tmp") == 0 ? 1 : 0;
}

int cc_format_size(int64_t bytes, char* out, size_t size) {
    double b = double(bytes);
    if (bytes >= 1000000000LL) return snprintf(out, size, "%.2f GB", b / 1e9);
    // Units are decimal. 9,999,999 bytes gives "10.0 MB" and 10,000,000 gives "10 MB".
    if (bytes < 10000000LL) return snprintf(out, size, "%.1f MB", b / 1e6);
    return snprintf(out, size, "%.0f MB", b / 1e6);
}

int64_t cc_size(const char* root, const char* toolchain_id) {
    // A refused folder and an empty cache both give 0; the reason is not passed on.
    if (cc_refusal_env(root, nullptr, 0)) return 0;
    cc_stats st;
    cc_ctx c;
    c.st = &st;
    c.measuring = true;
    std::string id = toolchain_id ? toolchain_id : "";
    for (const char* f : {"toolchain", "work", "obj"}) clear_folder(c, root, f, id);
    return st.freed;
}

int cc_clear(const char* root, const char* toolchain_id, int remove_root, cc_log_fn cb, uint64_t user,
             cc_stats* out) {
    cc_stats st;
    cc_ctx c;
    c.cb = cb;
    c.user = user;
    c.st = &st;
    if (const char* why = cc_refusal_env(root, nullptr, 0)) {
        say(c, "not clearing %s: %s", root && *root ? root : "(none)", why);
        // A refusal counts as a failure too, so a caller that looks only at the counters still
        // notices it.
        st.failed++;
        if (out) *out = st;
        return -1;
    }
    std::string id = toolchain_id ? toolchain_id : "";
    for (const char* f : {"toolchain", "work", "obj"}) clear_folder(c, root, f, id);
    if (remove_root) {
        // One try is made, and it succeeds only on an empty folder. A root that is itself a link
        // is left alone.
        entry r = cc_detail::stat_entry(root);
        if (r.exists && r.is_dir && !r.is_link) {
            if (!cc_detail::remove_dir(root)) {
                st.removed++;
                say(c, "removed the empty cache folder");
            } else {
                say(c, "kept the cache folder (not empty)");
            }
        }
    }
    if (out) *out = st;
    // Foreign entries alone do not make the result 1.
    return st.failed ? 1 : 0;
}
