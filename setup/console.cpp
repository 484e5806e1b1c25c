// The setup's two audiences: protocol lines on standard output (read by
// GRIMHOLLOW.exe or a person), the time-stamped log, questions at a console,
// and child programs run with their output in the log. Every text passes
// through the personal-name redaction before it leaves the program, and no
// text, whatever its source (a name from the disc image, a manifest's text, a
// child's output), can end a line early or start a line of its own.
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "child.h"
#include "directions.h"
#include "progress_view.h"
#include "setup.h"

setup_globals G;
bugrep_names g_names;

std::string redact(std::string_view text) {
    // The filter works on NUL-terminated text; a NUL inside (child output)
    // is kept and the pieces around it are filtered on their own.
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t nul = text.find('\0', pos);
        std::string_view piece = text.substr(pos, nul == std::string_view::npos ? std::string_view::npos : nul - pos);
        out += bugrep_redact(piece, g_names);
        if (nul == std::string_view::npos) break;
        out += '\0';
        pos = nul + 1;
    }
    return out;
}

std::string log_lines_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        const size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out += one_line(line);
        if (nl == std::string_view::npos) break;
        out += '\n';
        pos = nl + 1;
    }
    return out;
}

double (*log_clock)() = now_s;

static double elapsed() { return log_clock() - G.start_time; }

// A protocol or log line: redacted, and one line whatever it holds.
static std::string safe_line(std::string_view text) { return one_line(redact(text)); }

// Text already redacted and made safe, appended as it is.
static void log_append(const std::string& text) {
    if (!G.log) return;
    fwrite(text.data(), 1, text.size(), G.log.get());
    fflush(G.log.get());
}

static void log_stamped(const std::string& safe) {
    if (G.log) log_append(xprintf("[%7.1f] ", elapsed()) + safe + '\n');
}

void open_log(const std::string& path) { G.log.reset(ufopen(path, "ab")); }

void close_log() { G.log.reset(); }

namespace {

// A person at the console reads progress as "[ 27%] ..." lines (a status
// once, its percentages rewriting its line), and a failure as "error: " and
// the reason; GRIMHOLLOW.exe and scripts, which read standard output through
// a pipe, get the protocol lines exactly. Decided at the first line, after
// the command line set the flags that interactive() looks at.
struct people_console {
    bool decided = false, people = false;
    progress_lines lines;
};
people_console g_console;

void end_line_at_exit() {
    const std::string end = g_console.lines.before_other();
    fwrite(end.data(), 1, end.size(), stdout);
    fflush(stdout);
}

bool for_people() {
    if (!g_console.decided) {
        g_console.decided = true;
        g_console.people = interactive() != 0;
        if (g_console.people) {
            g_console.lines.set_width(console_width());
            atexit(end_line_at_exit);
        }
    }
    return g_console.people;
}

void write_out(const std::string& bytes) {
    fwrite(bytes.data(), 1, bytes.size(), stdout);
    fflush(stdout);
}

// One protocol line: to standard output as it is (or, for a person, as
// `shown`), and into the log.
void emit(const std::string& line, const std::string* shown) {
    if (shown)
        write_out(*shown);
    else
        write_out(line + '\n');
    log_stamped(line);
}

}  // namespace

void end_progress_line() {
    if (g_console.people) write_out(g_console.lines.before_other());
}

void out_line(const char* text) {
    const std::string r = safe_line(text);
    if (!for_people()) return emit(r, nullptr);
    const std::string shown = g_console.lines.before_other() + r + '\n';
    emit(r, &shown);
}

void say(const char* fmt, ...) {
    char buf[MSG_BUF];
    va_list ap;
    va_start(ap, fmt);
    vfmt_cut(buf, sizeof buf, fmt, ap);
    va_end(ap);
    out_line(buf);
}

void progress(double frac, const char* fmt, ...) {
    char text[PROGRESS_TEXT_BUF];
    va_list ap;
    va_start(ap, fmt);
    vfmt_cut(text, sizeof text, fmt, ap);
    va_end(ap);
    // The reader relies on a number in [0, 1]; a NaN would print as "nan".
    if (!(frac >= 0)) frac = 0;
    if (frac > 1) frac = 1;
    char line[PROGRESS_LINE_BUF];
    fmt_cut(line, sizeof line, "progress %.3f %s", frac, text);
    if (!for_people()) return out_line(line);
    const std::string r = safe_line(line);
    const std::string shown = g_console.lines.progress(frac, safe_line(text));
    emit(r, &shown);
}

[[noreturn]] static void fail_with(const char* prefix, int code, const char* fmt, va_list ap) {
    char buf[MSG_BUF];
    vfmt_cut(buf, sizeof buf, fmt, ap);
    std::string line = prefix;
    line += buf;
    if (!for_people()) {
        out_line(line.c_str());
    } else {
        // At a console both kinds of failure read as an error and its reason
        // (the exit code still tells them apart).
        const std::string shown = g_console.lines.before_other() + "error: " + safe_line(buf) + '\n';
        emit(safe_line(line), &shown);
    }
    exit(code);
}

void fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fail_with("error: ", 1, fmt, ap);
}

void fail_disc(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fail_with("wrong-input disc ", 2, fmt, ap);
}

void err_to(FILE* stream, const char* fmt, ...) {
    char buf[MSG_BUF];
    va_list ap;
    va_start(ap, fmt);
    vfmt_cut(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::string r = safe_line(buf);
    r += '\n';
    fwrite(r.data(), 1, r.size(), stream);
    fflush(stream);
}

void logf_(const char* fmt, ...) {
    if (!G.log) return;
    va_list ap;
    va_start(ap, fmt);
    std::string text = vxprintf(fmt, ap);
    va_end(ap);
    log_stamped(safe_line(text));
}

void log_raw(std::string_view text) {
    if (G.log) log_append(log_lines_safe(redact(text)));
}

void log_command(const std::string& cmdline) { log_raw("+ " + one_line(cmdline) + "\n"); }

void log_output(std::string_view text) {
    if (!G.log) return;
    std::string safe = log_lines_safe(redact(text));
    if (!safe.empty() && safe.back() != '\n') safe += '\n';
    log_append(safe);
}

int interactive() {
    if (G.launcher || G.record_reference || G.update) return 0;
    return console_is_console(0) && console_is_console(1);
}

int yes_no_answer(std::string_view input, int def) {
    size_t i = 0;
    while (i < input.size() && (input[i] == ' ' || input[i] == '\t')) i++;
    if (i == input.size()) return def;
    char c = input[i];
    if (c == 'Y' || c == 'y') return 1;
    if (c == 'N' || c == 'n') return 0;
    return def;
}

int ask_yes_no(const char* question, int def) {
    end_progress_line();
    std::string q = safe_line(question);
    q += def ? " [Y/n] " : " [y/N] ";
    fwrite(q.data(), 1, q.size(), stdout);
    fflush(stdout);
    logf_("asked: %s", question);
    std::optional<std::string> typed = console_read_answer();
    int yes = typed ? yes_no_answer(*typed, def) : def;
    logf_("answer: %s", yes ? "yes" : "no");
    return yes;
}

std::string replace_advice() {
    if (fs_cause_of(fs_last_error()) == fs_cause::in_use) return "close GRIMHOLLOW if it is running and try again";
    return fs_last_reason();
}

std::string write_reason(const std::string& path) {
    const std::string hint = protected_write_hint(path, fs_last_error());
    return fs_last_reason() + (hint.empty() ? "" : ". " + hint);
}

int same_path(const std::string& a, const std::string& b) { return ascii_ieq(path_abs(a), path_abs(b)); }

void cc_log(uint64_t, const char* msg) { logf_("cache: %s", msg ? msg : ""); }

bool delete_retried(const std::string& path) {
    for (int i = 0; i < 100; i++) {
        delete_u(path);
        if (!path_exists(path)) return true;
        sleep_ms(10);
    }
    return false;
}

int run_logged(const char* cmdline, const char* cwd, const char* extra_env, const char* path_first,
               unsigned limit_ms) {
    log_command(cmdline);
    std::string out_file = path_join(G.work_dir, "child-output.tmp");
    delete_retried(out_file);
    child_proc p;
    if (child_start(&p, cmdline, cwd, extra_env, path_first, CHILD_ENV_BUILD, out_file.c_str(), 0) != 0)
        return -1;
    int code = 0;
    if (child_wait(&p, limit_ms, &code) == 1) {
        child_kill(&p);
        int ignored = 0;
        child_wait(&p, 10000, &ignored);  // collect it; its code is replaced below
        code = 0xFFFF;
    }
    child_close(&p);
    if (std::optional<std::string> text = read_all(out_file)) log_output(*text);
    delete_retried(out_file);
    return code;
}

void log_file_tail(const std::string& path) {
    std::optional<std::string> text = read_all(path);
    if (!text) return;
    std::string r = redact(*text);
    const size_t tail = 8192;
    const char* label = "all";
    std::string_view keep = r;
    if (r.size() > tail) {
        std::string_view last = std::string_view(r).substr(r.size() - tail);
        size_t nl = last.find('\n');
        keep = nl == std::string_view::npos ? std::string_view() : last.substr(nl + 1);
        label = "last 8 KB";
    }
    std::string block = xprintf("--- %s (%s) ---\n", one_line(path).c_str(), label);
    block += keep;
    block += "\n--- end ---\n";
    log_raw(block);
}
