// Personal-name redaction: profile folders become "%USERPROFILE%" and the
// user's name, where it is a folder of an absolute path, "%USERNAME%".
// One pass over the input, fixed-size name set, no heap.
#include "redact.h"

#include <cstring>

namespace {

constexpr size_t kProfileMax = sizeof(bugrep_names::profiles[0]);  // 1024
constexpr size_t kUserMax = sizeof(bugrep_names::users[0]);        // 256
constexpr int32_t kProfileSlots = 4;
constexpr int32_t kUserSlots = 8;

bool sep(unsigned char c) { return c == '\\' || c == '/'; }
bool alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool word_char(unsigned char c) { return alpha(c) || digit(c) || c == '_' || c == '.'; }
unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }
// Path-character equality: any two separators, or the same byte ignoring ASCII case.
bool peq(unsigned char a, unsigned char b) { return (sep(a) && sep(b)) || lower(a) == lower(b); }

// Length of `word` when the text at p matches it by path-character
// equality, else 0. Stops at the text's NUL, which matches nothing.
size_t match_word(const unsigned char* p, const char* word) {
    size_t i = 0;
    for (; word[i]; i++)
        if (!p[i] || !peq(p[i], static_cast<unsigned char>(word[i]))) return 0;
    return i;
}

// Whether a path may begin at in[pos] (see the filter's rules 1 and 2).
bool word_start(const unsigned char* in, size_t pos) {
    if (pos == 0) return true;
    unsigned char b = in[pos - 1];
    if (!word_char(b)) return true;
    // An option letter glued to a path ("-I", "/L"): the dash or slash
    // starts the input or follows something that is not a letter or digit.
    if (alpha(b) && pos >= 2 && (in[pos - 2] == '-' || in[pos - 2] == '/'))
        return pos == 2 || !(alpha(in[pos - 3]) || digit(in[pos - 3]));
    return false;
}

struct writer {
    char* out;
    size_t size;
    size_t n = 0;
    void put(char c) {
        if (n + 1 < size) out[n++] = c;
    }
    void put(const char* s) {
        while (*s) put(*s++);
    }
};

void add_name(bugrep_names* s, const char* name, size_t len) {
    if (len < 2 || len >= kUserMax) return;
    if (s->user_count >= kUserSlots) return;
    for (int32_t i = 0; i < s->user_count; i++)
        if (strlen(s->users[i]) == len && !memcmp(s->users[i], name, len)) return;
    memcpy(s->users[s->user_count], name, len);
    s->users[s->user_count][len] = 0;
    s->user_count++;
}

}  // namespace

int name_char(unsigned char c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '"': case '\'': case ')': case '*': case ',':
        case '/': case ':': case ';': case '<': case '>': case '?': case '\\': case '|': case ']':
            return 0;
        default:
            return 1;
    }
}

void bugrep_names_init(bugrep_names* s) { memset(s, 0, sizeof *s); }

void bugrep_names_add_user(bugrep_names* s, const char* name) {
    if (name) add_name(s, name, strlen(name));
}

void bugrep_names_add_profile(bugrep_names* s, const char* path) {
    if (!path || !*path) return;
    size_t len = strlen(path);
    while (len > 0 && sep(static_cast<unsigned char>(path[len - 1]))) len--;
    if (len < 4 || len >= kProfileMax) return;
    bool present = false;
    for (int32_t i = 0; i < s->profile_count; i++)
        if (strlen(s->profiles[i]) == len && !memcmp(s->profiles[i], path, len)) present = true;
    if (!present && s->profile_count < kProfileSlots) {
        memcpy(s->profiles[s->profile_count], path, len);
        s->profiles[s->profile_count][len] = 0;
        s->profile_count++;
    }
    // The last component is the account's folder name.
    size_t start = len;
    while (start > 0 && !sep(static_cast<unsigned char>(path[start - 1]))) start--;
    if (start == 0) return;  // no separator, no component
    const char* comp = path + start;
    size_t clen = len - start;
    if (clen > kUserMax - 1) clen = kUserMax - 1;
    add_name(s, comp, clen);
    // "name.MACHINE" or "name.DOMAIN" also yields the account name alone.
    const void* dot = memchr(comp + 1, '.', clen > 0 ? clen - 1 : 0);
    if (dot) {
        size_t cut = static_cast<size_t>(static_cast<const char*>(memchr(comp, '.', clen)) - comp);
        add_name(s, comp, cut);
    }
}

void bugrep_names_from_env(bugrep_names* s) {
    bugrep_names_init(s);
    char narrow[1024], utf8[1024];
    bugrep_env_forms("USERPROFILE", narrow, utf8);
    bugrep_names_add_profile(s, narrow);
    bugrep_names_add_profile(s, utf8);
    bugrep_env_forms("USERNAME", narrow, utf8);
    bugrep_names_add_user(s, narrow);
    bugrep_names_add_user(s, utf8);
}

size_t drive_root(const char* text) {
    auto p = reinterpret_cast<const unsigned char*>(text);
    if (alpha(p[0]) && p[1] == ':' && sep(p[2])) return 3;
    if (p[0] != '/') return 0;
    size_t pre = 0;
    if (size_t w = match_word(p + 1, "mnt"); w && sep(p[1 + w]))
        pre = 4;
    else if (size_t w2 = match_word(p + 1, "cygdrive"); w2 && sep(p[1 + w2]))
        pre = 9;
    if (pre && alpha(p[1 + pre]) && p[2 + pre] == '/') return 3 + pre;
    if (alpha(p[1]) && p[2] == '/') return 3;
    return 0;
}

size_t folder_path(const char* text, const char* word, int bare_slash) {
    auto p = reinterpret_cast<const unsigned char*>(text);
    size_t i = drive_root(text);
    if (i == 0) {
        if (!(bare_slash && p[0] == '/')) return 0;
        i = 1;
    }
    while (sep(p[i])) i++;
    size_t w = match_word(p + i, word);
    if (!w || !sep(p[i + w])) return 0;
    i += w;
    while (sep(p[i])) i++;
    if (!name_char(p[i])) return 0;  // empty user segment
    size_t j = i;
    while (name_char(p[j]) || p[j] == ' ') j++;
    if (sep(p[j])) return j;  // the whole run, inner spaces included, when a separator follows
    j = i;
    while (name_char(p[j])) j++;
    return j;
}

size_t bugrep_redact_names(const char* text, const bugrep_names* s, char* out, size_t outsz) {
    if (outsz == 0) return 0;
    auto in = reinterpret_cast<const unsigned char*>(text ? text : "");
    writer w{out, outsz};
    size_t pos = 0;
    while (in[pos]) {
        const char* here = reinterpret_cast<const char*>(in + pos);
        if (word_start(in, pos)) {
            // Rule 1: a stored profile path, not the front of a longer folder name.
            size_t m = 0;
            for (int32_t i = 0; i < s->profile_count && !m; i++) {
                size_t l = match_word(in + pos, s->profiles[i]);
                if (l && !name_char(in[pos + l])) m = l;
            }
            // Rule 2: any account's profile folder.
            if (!m) {
                int bare = pos == 0 || !(sep(in[pos - 1]) || in[pos - 1] == ':');
                m = folder_path(here, "users", bare);
                if (!m) m = folder_path(here, "home", bare);
            }
            if (m) {
                w.put("%USERPROFILE%");
                pos += m;
                continue;
            }
        }
        // Rule 3: the user's name as a folder of an absolute path.
        if (pos > 0 && sep(in[pos - 1])) {
            size_t m = 0;
            for (int32_t i = 0; i < s->user_count && !m; i++) {
                size_t l = match_word(in + pos, s->users[i]);
                if (l && !name_char(in[pos + l])) m = l;
            }
            if (m) {
                size_t t = pos;
                while (t > 0 && (name_char(in[t - 1]) || in[t - 1] == ' ' || sep(in[t - 1]) || in[t - 1] == ':')) t--;
                bool absolute = drive_root(reinterpret_cast<const char*>(in + t)) > 0 || sep(in[t]);
                for (size_t q = t + 1; !absolute && q < pos; q++) {
                    if (!word_start(in, q)) continue;
                    if (drive_root(reinterpret_cast<const char*>(in + q)) > 0 || (sep(in[q]) && in[q - 1] != ':'))
                        absolute = true;
                }
                if (absolute) {
                    w.put("%USERNAME%");
                    pos += m;
                    continue;
                }
            }
        }
        w.put(static_cast<char>(in[pos]));
        pos++;
    }
    out[w.n] = 0;
    return w.n;
}

std::string bugrep_redact(std::string_view in, const bugrep_names& s) {
    std::string text(in);  // the filter reads a NUL-terminated text
    std::string out(6 * in.size() + 256, '\0');
    size_t n = bugrep_redact_names(text.c_str(), &s, out.data(), out.size());
    out.resize(n);
    return out;
}
