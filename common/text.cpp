// Growable text buffer, formatting into new strings and fixed buffers.
#include "text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Makes room for n more bytes plus the NUL: the capacity starts at 256 (or
// twice the old one) and doubles until it fits; the block is then resized to
// exactly that capacity. A failed allocation ends the process.
void sb_reserve(strbuf* b, size_t n) {
    size_t need = b->len + n + 1;
    if (need < n) abort();  // size overflow
    if (b->cap >= need) return;
    size_t cap = b->cap ? b->cap * 2 : 256;
    while (cap < need) {
        if (cap > SIZE_MAX / 2) abort();
        cap *= 2;
    }
    char* p = static_cast<char*>(realloc(b->buf, cap));
    if (!p) abort();
    b->buf = p;
    b->cap = cap;
}

}  // namespace

strbuf::~strbuf() { sb_free(this); }

strbuf::strbuf(strbuf&& o) noexcept : buf(o.buf), len(o.len), cap(o.cap) {
    o.buf = nullptr;
    o.len = o.cap = 0;
}

strbuf& strbuf::operator=(strbuf&& o) noexcept {
    if (this != &o) {
        sb_free(this);
        buf = o.buf;
        len = o.len;
        cap = o.cap;
        o.buf = nullptr;
        o.len = o.cap = 0;
    }
    return *this;
}

char* sb_addn(strbuf* b, const void* bytes, size_t n) {
    // The bytes may lie inside the buffer itself (appending part of its own
    // text); find them again after the buffer has moved.
    const char* src = static_cast<const char*>(bytes);
    if (b->buf && src >= b->buf && src < b->buf + b->cap) {
        size_t off = static_cast<size_t>(src - b->buf);
        sb_reserve(b, n);
        bytes = b->buf + off;
    } else {
        sb_reserve(b, n);
    }
    if (n) memcpy(b->buf + b->len, bytes, n);
    b->len += n;
    b->buf[b->len] = 0;
    return b->buf;
}

char* sb_add(strbuf* b, const char* s) { return sb_addn(b, s ? s : "", s ? strlen(s) : 0); }

char* sb_add(strbuf* b, std::string_view s) { return sb_addn(b, s.data(), s.size()); }

int sb_vprintf(strbuf* b, const char* fmt, va_list ap) {
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (n < 0) return n;  // buffer unchanged
    sb_reserve(b, static_cast<size_t>(n));
    vsnprintf(b->buf + b->len, static_cast<size_t>(n) + 1, fmt, ap);
    b->len += static_cast<size_t>(n);
    b->buf[b->len] = 0;
    return n;
}

int sb_printf(strbuf* b, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = sb_vprintf(b, fmt, ap);
    va_end(ap);
    return n;
}

void sb_free(strbuf* b) {
    free(b->buf);
    b->buf = nullptr;
    b->len = b->cap = 0;
}

std::string vxprintf(const char* fmt, va_list ap) {
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (n <= 0) return {};
    std::string s(static_cast<size_t>(n), '\0');
    vsnprintf(s.data(), s.size() + 1, fmt, ap);
    return s;
}

std::string xprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vxprintf(fmt, ap);
    va_end(ap);
    return s;
}

char* vfmt_cut(char* dst, size_t size, const char* fmt, va_list ap) {
    if (!size) return dst;
    if (vsnprintf(dst, size, fmt, ap) < 0) dst[0] = 0;
    return dst;
}

char* fmt_cut(char* dst, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfmt_cut(dst, size, fmt, ap);
    va_end(ap);
    return dst;
}

void copy_cut(char* dst, size_t size, std::string_view src) {
    if (!size) return;
    size_t n = src.size() < size - 1 ? src.size() : size - 1;
    if (n) memcpy(dst, src.data(), n);
    dst[n] = 0;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

namespace {

// The length of the valid UTF-8 sequence that starts at s[i] (1 to 4) and its
// code point, or 0 when the byte there does not start one: a stray
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF, or
// a sequence cut short.
size_t utf8_sequence(std::string_view s, size_t i, char32_t* cp) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = at(i);
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    size_t n;
    char32_t v, lowest;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2, v = b & 0x1F, lowest = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3, v = b & 0x0F, lowest = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4, v = b & 0x07, lowest = 0x10000;
    } else {
        return 0;
    }
    if (s.size() - i < n) return 0;
    for (size_t k = 1; k < n; k++) {
        if ((at(i + k) & 0xC0) != 0x80) return 0;
        v = (v << 6) | (at(i + k) & 0x3F);
    }
    if (v < lowest || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return n;
}

// Characters that end or break a line for some reader, or steer a terminal:
// the C0 controls and DEL, the C1 controls (NEL and the 8-bit CSI among
// them), and the Unicode line and paragraph separators.
bool breaks_line(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const size_t n = utf8_sequence(text, i, &cp);
        if (n == 0 || breaks_line(cp)) {
            out += '?';
            i += n ? n : 1;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

bool ascii_ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool ends_with_ci(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && ascii_ieq(s.substr(s.size() - tail.size()), tail);
}

std::optional<unsigned long> whole_number(const char* text) {
    char* end = nullptr;
    const unsigned long n = strtoul(text, &end, 10);
    if (end == text || *end != '\0') return std::nullopt;
    return n;
}
