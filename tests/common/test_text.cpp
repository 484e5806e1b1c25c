// Text buffer growth, formatting into new and fixed buffers, UTF conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "text.h"

TEST(Strbuf, ZeroBufferIsEmptyAndValid) {
    strbuf b;
    EXPECT_EQ(b.buf, nullptr);
    EXPECT_STREQ(b.c_str(), "");
    sb_addn(&b, "", 0);  // even an empty append allocates and terminates
    ASSERT_NE(b.buf, nullptr);
    EXPECT_EQ(b.cap, 256u);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.buf[0], 0);
}

// Capacities after appends: first allocation 256, doubled until text + NUL fit.
TEST(Strbuf, GrowthCapacities) {
    struct {
        size_t before, add, cap;
    } cases[] = {
        {0, 1, 256},     {0, 255, 256},   {0, 256, 512},   // 256 bytes need 257
        {0, 300, 512},   {0, 1000, 1024}, {0, 1024, 2048},
        {255, 1, 512},   {200, 55, 256},  {256, 1000, 2048},
    };
    for (auto& c : cases) {
        strbuf b;
        std::string a(c.before, 'a'), z(c.add, 'z');
        if (c.before) sb_add(&b, a);
        sb_addn(&b, z.data(), z.size());
        EXPECT_EQ(b.cap, c.cap) << c.before << "+" << c.add;
        EXPECT_EQ(b.len, c.before + c.add);
        EXPECT_EQ(b.buf[b.len], 0);
        EXPECT_EQ(b.view(), a + z);
    }
}

TEST(Strbuf, AddnKeepsEmbeddedNuls) {
    strbuf b;
    sb_addn(&b, "a\0b", 3);
    EXPECT_EQ(b.len, 3u);
    EXPECT_EQ(std::memcmp(b.buf, "a\0b\0", 4), 0);
    sb_add(&b, "cd");
    EXPECT_EQ(b.view(), std::string_view("a\0bcd", 5));
}

TEST(Strbuf, AppendOwnTextAcrossGrowth) {
    strbuf b;
    sb_add(&b, std::string(200, 'a'));
    sb_addn(&b, b.buf, b.len);  // 400 bytes: the buffer moves while its text is the source
    EXPECT_EQ(b.cap, 512u);
    EXPECT_EQ(b.str(), std::string(400, 'a'));
}

TEST(Strbuf, PrintfOf300BytesAllocates512) {
    strbuf b;
    std::string s(300, 'x');
    EXPECT_EQ(sb_printf(&b, "%s", s.c_str()), 300);
    EXPECT_EQ(b.cap, 512u);
    EXPECT_EQ(b.len, 300u);
    EXPECT_EQ(b.str(), s);
}

TEST(Strbuf, PrintfAppendsAndCountsLikeFormatter) {
    strbuf b;
    sb_add(&b, "n=");
    EXPECT_EQ(sb_printf(&b, "%d %s %.1f %lld", 42, "ok", 1.5, 1234567890123LL), 23);
    EXPECT_STREQ(b.buf, "n=42 ok 1.5 1234567890123");
    EXPECT_EQ(sb_printf(&b, "%s", ""), 0);
    EXPECT_EQ(b.len, std::strlen(b.buf));
}

TEST(Strbuf, FreeReturnsToZeroAndMoveTransfers) {
    strbuf b;
    sb_add(&b, "hello");
    strbuf c(std::move(b));
    EXPECT_EQ(b.buf, nullptr);
    EXPECT_EQ(b.cap, 0u);
    EXPECT_STREQ(c.buf, "hello");
    sb_free(&c);
    EXPECT_EQ(c.buf, nullptr);
    EXPECT_EQ(c.len, 0u);
    EXPECT_EQ(c.cap, 0u);
    sb_add(&c, "again");  // usable after free
    EXPECT_STREQ(c.buf, "again");
}

TEST(Xprintf, FormatsAndEmpty) {
    EXPECT_EQ(xprintf("%s-%03d", "a", 7), "a-007");
    EXPECT_EQ(xprintf("%s", ""), "");
    EXPECT_EQ(xprintf("%s", std::string(5000, 'q').c_str()).size(), 5000u);
}

TEST(FmtCut, CutsToBufferSize) {
    char buf[8];
    EXPECT_STREQ(fmt_cut(buf, sizeof buf, "error %d here", 12345), "error 1");
    EXPECT_STREQ(fmt_cut(buf, sizeof buf, "%s", "ok"), "ok");
    char one[1] = {'x'};
    EXPECT_STREQ(fmt_cut(one, 1, "abc"), "");
    char untouched[1] = {'x'};
    fmt_cut(untouched, 0, "abc");
    EXPECT_EQ(untouched[0], 'x');
}

TEST(CopyCut, CutsAndTerminates) {
    char buf[4];
    copy_cut(buf, sizeof buf, "abcdef");
    EXPECT_STREQ(buf, "abc");
    copy_cut(buf, sizeof buf, "");
    EXPECT_STREQ(buf, "");
    char keep[2] = {'x', 'y'};
    copy_cut(keep, 0, "abc");
    EXPECT_EQ(keep[0], 'x');
}

TEST(OneLine, ControlBytesShownAsQuestionMarks) {
    using namespace std::string_literals;
    EXPECT_EQ(one_line("A\nprogress 0.990 Done\r"), "A?progress 0.990 Done?");
    EXPECT_EQ(one_line("tab\there\x7F\x1B[2J"s + '\0' + "x"), "tab?here??[2J?x");
    EXPECT_EQ(one_line(""), "");
}

// Read as UTF-8: the characters that a Unicode line splitter or a terminal
// takes as a line end or a control are one '?' each, every byte outside a
// valid sequence is a '?' of its own, and every other character stays.
TEST(OneLine, UnicodeBreaksAndInvalidBytes) {
    struct row {
        const char* in;
        const char* out;
    } rows[] = {
        // Kept: text up to U+10FFFF in sequences of 1 to 4 bytes.
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        {"\xC2\xA0nbsp \xE2\x80\xA7 \xE2\x80\xAA", "\xC2\xA0nbsp \xE2\x80\xA7 \xE2\x80\xAA"},  // the neighbours of U+2028
        // U+2028 and U+2029, NEL (U+0085), the 8-bit CSI (U+009B) and the
        // other C1 controls.
        {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a?b?c"},
        {"x\xC2\x85y\xC2\x9B" "31m", "x?y?31m"},
        {"\xC2\x80\xC2\x9F", "??"},
        // Bytes outside a valid sequence: a stray continuation, a raw C1 or
        // Latin-1 byte, bytes never used in UTF-8, overlong forms, a
        // surrogate, past U+10FFFF, cut short (also at the end).
        {"\x85\x9B\xA9", "???"},
        {"caf\xE9!", "caf?!"},
        {"\xC0\x80 \xC1\xBF \xF5\x80\x80\x80 \xFF\xFE", "?? ?? ???? ??"},
        {"\xE0\x80\xAF \xF0\x80\x80\x8A", "??? ????"},
        {"\xED\xA0\x80", "???"},
        {"\xF4\x90\x80\x80", "????"},
        {"\xE2\x80" "A \xF0\x9F\x98", "??A ???"},
        {"\xC2", "?"},
        // A broken sequence does not swallow the line end behind it.
        {"\xE2\x80\n", "???"},
    };
    for (const row& r : rows) EXPECT_EQ(one_line(r.in), r.out) << r.in;
}

TEST(Ascii, FoldsOnlyAsciiLetters) {
    EXPECT_TRUE(ascii_ieq("Users", "uSERS"));
    EXPECT_FALSE(ascii_ieq("User", "Users"));
    EXPECT_FALSE(ascii_ieq("\xC3\x89", "\xC3\xA9"));  // E-acute vs e-acute: bytes differ
    EXPECT_EQ(ascii_lower('['), '[');
    EXPECT_EQ(ascii_lower('Z'), 'z');
}

#ifdef _WIN32
TEST(Utf, RoundTripAndReplacement) {
    const char* s = "caf\xC3\xA9 \xF0\x9F\x98\x80";  // café and U+1F600
    std::wstring w = u2w(s);
    ASSERT_EQ(w.size(), 7u);
    EXPECT_EQ(w[3], 0x00E9);
    EXPECT_EQ(w[5], 0xD83D);
    EXPECT_EQ(w[6], 0xDE00);
    EXPECT_EQ(w2u(w), s);
    EXPECT_EQ(u2w(""), L"");
    EXPECT_EQ(w2u(L""), "");
    // Invalid UTF-8 is replaced, not rejected.
    std::wstring bad = u2w("a\xFF" "b");
    ASSERT_EQ(bad.size(), 3u);
    EXPECT_EQ(bad[1], 0xFFFD);
}
#endif
