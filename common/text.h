// Text buffer, formatting and (on Windows) UTF-8/UTF-16 conversion.
// All text inside the programs is UTF-8; UTF-16 appears only at Windows calls.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#if defined(__MINGW32__)
#define GRIM_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#elif defined(__GNUC__)
#define GRIM_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define GRIM_PRINTF(f, a)
#endif

// Growable text buffer. The growth rule is fixed: the first allocation is 256
// bytes, then the capacity doubles until the text and its NUL fit, and the
// buffer is reallocated to exactly that size. A zero-initialised buffer is
// empty and valid; after any append `buf` is NUL-terminated.
struct strbuf {
    char* buf = nullptr;
    size_t len = 0;
    size_t cap = 0;

    strbuf() = default;
    ~strbuf();
    strbuf(const strbuf&) = delete;
    strbuf& operator=(const strbuf&) = delete;
    strbuf(strbuf&& o) noexcept;
    strbuf& operator=(strbuf&& o) noexcept;

    const char* c_str() const { return buf ? buf : ""; }
    std::string_view view() const { return {c_str(), len}; }
    std::string str() const { return std::string(view()); }
};

char* sb_addn(strbuf* b, const void* bytes, size_t n);
char* sb_add(strbuf* b, const char* s);
char* sb_add(strbuf* b, std::string_view s);
int sb_printf(strbuf* b, const char* fmt, ...) GRIM_PRINTF(2, 3);
int sb_vprintf(strbuf* b, const char* fmt, va_list ap);
void sb_free(strbuf* b);

// A new string holding the formatted text.
std::string xprintf(const char* fmt, ...) GRIM_PRINTF(1, 2);
std::string vxprintf(const char* fmt, va_list ap);

// Formats into a fixed buffer of `size` bytes, cutting the text to fit (the
// fixed message buffers of the console protocol). Returns the buffer.
char* fmt_cut(char* dst, size_t size, const char* fmt, ...) GRIM_PRINTF(3, 4);
char* vfmt_cut(char* dst, size_t size, const char* fmt, va_list ap);

// Copies `src` into dst[size], cut to size-1 bytes, always NUL-terminated when
// size > 0 (error texts written into a caller's buffer).
void copy_cut(char* dst, size_t size, std::string_view src);

// The text with every character that can end or break a line shown as '?',
// so that outside text (names from a disc image, a manifest's texts, a
// child's output) can never end a protocol or log line early or start one of
// its own, for a byte-wise reader or a Unicode one: the C0 controls and DEL,
// the C1 controls (U+0080 to U+009F, NEL and CSI among them), U+2028 and
// U+2029 each become one '?'. The text is read as UTF-8; every byte that is
// not part of a valid sequence becomes a '?' of its own. Other characters
// stay as they are.
std::string one_line(std::string_view text);

// Calls fn with each line of a text, without its end: a line feed,
// optionally after a carriage return, or the end of the text.
template <class F>
void for_each_line(std::string_view text, F fn) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        fn(line);
    }
}

// The number that the whole of `text` gives as strtoul reads it in base 10;
// nullopt when no digit is read or anything follows the number (a setting
// such as "1000", never "1s" or "").
std::optional<unsigned long> whole_number(const char* text);

// ASCII-only case folding and comparison.
char ascii_lower(char c);
bool ascii_ieq(std::string_view a, std::string_view b);
// True when s ends with tail, ASCII letters compared without case (".GDI"
// ends "duskmire.gdi").
bool ends_with_ci(std::string_view s, std::string_view tail);

#ifdef _WIN32
// UTF-8 <-> UTF-16 through the system's converter (invalid UTF-8 becomes
// U+FFFD). Never fail; an empty conversion gives the empty string.
std::wstring u2w(const char* s);
inline std::wstring u2w(const std::string& s) { return u2w(s.c_str()); }
std::string w2u(const wchar_t* s);
inline std::string w2u(const std::wstring& s) { return w2u(s.c_str()); }
#endif
