// Portable parts of the child processes: command-line quoting and splitting,
// the environment builder's rules, reading a pipe to its end.
#include "child.h"

#include <cstdarg>
#include <cstring>
#include <iterator>

#include "fs.h"

// Builds and splits command lines, derives a child's environment from its parent's and starts
// processes with retries. arg_add quotes by the backslash rules that cmdline_split reads back.
// child_start repeats start_once until it succeeds, fails for good or runs out of waits, and keeps
// the last failure per thread for child_start_error. The log callback, nojob and retry_sleep are
// shared by the whole process.
char* arg_add(strbuf* b, const char* arg) {
    if (!arg) arg = "";
    if (b->len) sb_add(b, " ");
    // An empty argument goes on to the quoting, since without quotes it would vanish from the
    // command line.
    if (*arg && !strpbrk(arg, " \t\"")) return sb_add(b, arg);
    std::string q = "\"";
    size_t slashes = 0;
    for (const char* s = arg; *s; s++) {
        if (*s == '\\') {
            slashes++;
            continue;
        }
        if (*s == '"') {
            // Backslashes before a quote are doubled, and one more escapes the quote itself: one
            // backslash and a quote become three backslashes and a quote.
            q.append(2 * slashes + 1, '\\');
            q += '"';
        } else {
            q.append(slashes, '\\');
            q += *s;
        }
        slashes = 0;
    }
    q.append(2 * slashes, '\\');
    q += '"';
    return sb_add(b, q);
}

std::vector<std::string> cmdline_split(const char* cmdline) {
    std::vector<std::string> out;
    const char* s = cmdline ? cmdline : "";
    // The program name: up to the next quote when it starts with one, else up
    // to a blank; no backslash processing.
    std::string prog;
    if (*s == '"') {
        s++;
        while (*s && *s != '"') prog += *s++;
        if (*s == '"') s++;
    } else {
        while (*s && *s != ' ' && *s != '\t') prog += *s++;
    }
    // The program name is added even when empty or when cmdline is null, so the result has at
    // least one element. child_start relies on that for args[0].
    out.push_back(prog);
    for (;;) {
        while (*s == ' ' || *s == '\t') s++;
        if (!*s) break;
        std::string a;
        bool quoted = false;
        while (*s) {
            if (!quoted && (*s == ' ' || *s == '\t')) break;
            if (*s == '\\') {
                size_t n = 0;
                while (*s == '\\') {
                    n++;
                    s++;
                }
                if (*s == '"') {
                    a.append(n / 2, '\\');
                    // Backslashes count in pairs only before a quote. Three and a quote give one
                    // backslash and a literal quote; after an even number the quote is left for
                    // the next round, where it opens or closes a quoted part.
                    if (n % 2) {
                        a += '"';
                        s++;
                    }
                } else {
                    a.append(n, '\\');
                }
                continue;
            }
            if (*s == '"') {
                if (quoted && s[1] == '"') {
                    // "" inside quotes: a literal quote, and the quoted part ends.
                    a += '"';
                    quoted = false;
                    s += 2;
                } else {
                    quoted = !quoted;
                    s++;
                }
                continue;
            }
            a += *s++;
        }
        // Added even when empty, so that "" on the command line stays an argument.
        out.push_back(a);
    }
    return out;
}

std::vector<std::string> env_block_entries(const char* block) {
    std::vector<std::string> out;
    if (!block) return out;
    // The entries are zero-terminated strings in a row, and an empty one ends the block.
    for (const char* s = block; *s; s += strlen(s) + 1) out.emplace_back(s);
    return out;
}

namespace {

// The variables that make compilers, linkers and Python look for headers,
// libraries, options or modules outside the pinned toolchain and translator.
constexpr const char* kDrop[] = {
    "INCLUDE", "LIB", "LIBPATH", "VCINSTALLDIR", "WindowsSdkDir", "CC", "CXX", "CFLAGS", "CXXFLAGS",
    "CPPFLAGS", "LDFLAGS", "CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "LIBRARY_PATH",
    "CCC_OVERRIDE_OPTIONS", "CLANG_CONFIG_FILE_USER_DIR", "PYTHONPATH", "PYTHONHOME",
    "CLANG_CONFIG_FILE_SYSTEM_DIR",
};

template <class C>
C fold(C c) {
    return (c >= 'a' && c <= 'z') ? C(c - 'a' + 'A') : c;
}

// Case-insensitive (ASCII) test that `s` starts with the ASCII text `p`.
template <class S>
bool starts_ci(const S& s, const char* p) {
    size_t n = strlen(p);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; i++)
        if (fold(s[i]) != fold(typename S::value_type(p[i]))) return false;
    return true;
}

// The entry's name with its '=' ("NAME="). A leading '=' belongs to the name
// (the Windows per-drive entries "=C:=C:\..."). Empty when there is no '='.
template <class S>
S name_eq(const S& e) {
    size_t i = e.find(typename S::value_type('='), e.empty() ? 0 : 1);
    return i == S::npos ? S() : e.substr(0, i + 1);
}

template <class S>
bool ieq(const S& a, const S& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

}  // namespace

template <class S>
std::vector<S> make_env(const std::vector<S>& parent, const std::vector<S>& extra, const S& prepend,
                        int mode, const S& system_folder, typename S::value_type sep) {
    using C = typename S::value_type;
    std::vector<S> extra_names;
    for (const S& x : extra) extra_names.push_back(name_eq(x));
    std::vector<S> out;
    for (const S& e : parent) {
        S ne = name_eq(e);
        // The match ignores case, so Windows' usual "Path=" is found too and written back as
        // "PATH=".
        if (!prepend.empty() && starts_ci(e, "PATH=")) {
            // Replacing the search path takes precedence over dropping.
            S p;
            for (char c : std::string("PATH=")) p += C(c);
            p += prepend;
            p += sep;
            // With prepend T and separator ';', PATH=A;B becomes PATH=T;A;B in mode 0. In other
            // modes the parent's folders are dropped and only T and the system folder remain.
            p += mode == 0 ? e.substr(5) : system_folder;
            out.push_back(p);
            continue;
        }
        bool drop = false;
        if (mode >= 1) {
            // The '=' must follow the name directly, so CC does not take CCACHE_DIR with it.
            for (const char* d : kDrop)
                if (starts_ci(e, d) && e.size() > strlen(d) && e[strlen(d)] == C('=')) drop = true;
        }
        if (mode >= 2 && starts_ci(e, "DUSKMIRE_")) drop = true;
        // A parent entry gives way to an extra one of the same name, so the child does not see
        // both. Entries without '=' have an empty name and are kept.
        if (!drop && !ne.empty())
            for (const S& xn : extra_names)
                if (!xn.empty() && ieq(ne, xn)) drop = true;
        if (!drop) out.push_back(e);
    }
    // Extras are added unfiltered, so a caller can set a variable that the mode drops from the
    // parent.
    for (const S& x : extra) out.push_back(x);
    return out;
}

// The template is defined in this source file, so other files can link only to the two forms
// instantiated here.
template std::vector<std::string> make_env(const std::vector<std::string>&, const std::vector<std::string>&,
                                           const std::string&, int, const std::string&, char);
template std::vector<std::wstring> make_env(const std::vector<std::wstring>&, const std::vector<std::wstring>&,
                                            const std::wstring&, int, const std::wstring&, wchar_t);

int child_wait_held(std::vector<child_proc>& procs, unsigned timeout_ms) {
    std::vector<child_proc*> live;
    std::vector<int> index;
    for (size_t i = 0; i < procs.size(); i++)
        if (procs[i].held()) {
            live.push_back(&procs[i]);
            index.push_back(int(i));
        }
    if (live.empty()) return -1;
    const int w = child_wait_any(live.data(), int(live.size()), timeout_ms);
    return w < 0 ? -1 : index[size_t(w)];
}

std::string child_read_all(child_proc* p) {
    std::string out;
    char buf[4096];
    for (;;) {
        ptrdiff_t n = child_read(p, buf, sizeof buf);
        // End of data and a read error both end the loop, and what was read so far is returned.
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

namespace child_detail {
bool nojob = false;
// child_start waits through this pointer, so replacing it changes how the pauses between attempts
// pass.
void (*retry_sleep)(unsigned ms) = [](unsigned ms) { sleep_ms(ms); };

namespace {
void (*g_log)(uint64_t, const char*) = nullptr;
uint64_t g_log_user = 0;
}  // namespace

void report(const char* fmt, ...) {
    if (!g_log) return;
    va_list ap;
    va_start(ap, fmt);
    const std::string line = vxprintf(fmt, ap);
    va_end(ap);
    g_log(g_log_user, line.c_str());
}
}  // namespace child_detail

namespace {
thread_local std::string g_start_error;
thread_local unsigned long g_start_code = 0;
}  // namespace

const char* child_start_error() { return g_start_error.c_str(); }
unsigned long child_start_code() { return g_start_code; }

void child_set_log(void (*log)(uint64_t user, const char* line), uint64_t user) {
    child_detail::g_log = log;
    child_detail::g_log_user = user;
}

int child_start(child_proc* p, const char* cmdline, const char* cwd, const char* extra_env,
                const char* prepend_path, int mode, const char* log_path, int capture) {
    using namespace child_detail;
    const std::vector<std::string> args = cmdline_split(cmdline);
    const std::string& prog = args[0];
    for (size_t attempt = 0;; attempt++) {
        start_failure why;
        if (start_once(p, cmdline, cwd, extra_env, prepend_path, mode, log_path, capture, &why) == 0) {
            g_start_error.clear();
            g_start_code = 0;
            if (attempt) report("child: %s started at attempt %zu", prog.c_str(), attempt + 1);
            return 0;
        }
        g_start_error = xprintf("%s failed (error %lu)", why.call, why.code);
        g_start_code = why.code;
        const bool again = (why.passing || transient(why.code)) && attempt < std::size(kStartBackoffMs);
        if (!again) {
            report("child: cannot start %s: %s", prog.c_str(), g_start_error.c_str());
            return -1;
        }
        report("child: cannot start %s yet: %s; trying again in %u ms", prog.c_str(), g_start_error.c_str(),
               kStartBackoffMs[attempt]);
        retry_sleep(kStartBackoffMs[attempt]);
    }
}

int child_start_nojob(child_proc* p, const char* cmdline, const char* cwd) {
    // Stays set through all of child_start's attempts and is reset below whether the start worked
    // or not.
    child_detail::nojob = true;
    int r = child_start(p, cmdline, cwd, nullptr, nullptr, 0, nullptr, 1);
    child_detail::nojob = false;
    return r;
}
