// JSON reader: the accepted forms, errors with their offsets, nesting depth,
// \u escapes and surrogate pairs, lookups; the string-literal escaper.
#include <gtest/gtest.h>

#include <string>

#include "json.h"

namespace {
json_doc parse_ok(const std::string& text) {
    char err[64] = "";
    json_doc d = json_parse(text.c_str(), err, sizeof err);
    EXPECT_TRUE(d) << text << ": " << err;
    return d;
}
std::string parse_str(const std::string& literal) {
    json_doc d = parse_ok(literal);
    if (!d) return "<error>";
    EXPECT_EQ(d->type, JSON_STRING);
    return d->text;
}
}  // namespace

TEST(JsonParse, AcceptedForms) {
    struct {
        const char* text;
        int type;
        int count;
    } cases[] = {
        {"[]", JSON_ARRAY, 0},
        {"{}", JSON_OBJECT, 0},
        {" \t\r\n\v\f[ \n ]\n ", JSON_ARRAY, 0},  // white space around and inside
        {"{ }", JSON_OBJECT, 0},
        {"[1, \"a\", true, false, null, [], {}]", JSON_ARRAY, 7},
        {"{\"a\" : 1 , \"b\":[2,3]}", JSON_OBJECT, 2},
        {"[1] trailing text", JSON_ARRAY, 1},  // text after the root is not looked at
        {"null", JSON_NULL, 0},
        {"truex", JSON_BOOL, 0},  // only the letters are compared
        {"\"s\"", JSON_STRING, 0},
        {"-1.5e3", JSON_NUMBER, 0},
    };
    for (auto& c : cases) {
        json_doc d = parse_ok(c.text);
        if (!d) continue;
        EXPECT_EQ(d->type, c.type) << c.text;
        EXPECT_EQ(d->count(), c.count) << c.text;
        EXPECT_FALSE(d->name.has_value());
    }
}

TEST(JsonParse, ValuesAndOrder) {
    json_doc d = parse_ok("{\"n\": -1.5e3, \"t\": true, \"f\": false, \"z\": null, \"s\": \"x\","
                          " \"a\": [1, 2.5, +5], \"o\": {\"k\": \"v\"}}");
    ASSERT_TRUE(d);
    ASSERT_EQ(d->count(), 7);
    const char* names[] = {"n", "t", "f", "z", "s", "a", "o"};
    for (int i = 0; i < 7; i++) EXPECT_EQ(d->children[i].name, names[i]);
    EXPECT_EQ(d->children[0].number, -1500.0);
    EXPECT_EQ(d->children[1].boolean, 1);
    EXPECT_EQ(d->children[2].type, JSON_BOOL);
    EXPECT_EQ(d->children[2].boolean, 0);
    EXPECT_EQ(d->children[3].type, JSON_NULL);
    const json_node* a = json_get(d.get(), "a");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->count(), 3);
    EXPECT_FALSE(a->children[0].name.has_value());  // array elements have no name
    EXPECT_EQ(a->children[1].number, 2.5);
    EXPECT_EQ(a->children[2].number, 5.0);  // the decimal conversion's leading '+'
    EXPECT_STREQ(json_str(json_get(d.get(), "o"), "k"), "v");
}

TEST(JsonParse, ManyChildrenGrowTheArray) {
    std::string t = "[";
    for (int i = 0; i < 1000; i++) t += std::to_string(i) + (i < 999 ? "," : "]");
    json_doc d = parse_ok(t);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->count(), 1000);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(d->children[i].number, i);
}

TEST(JsonParse, ErrorsNameTheOffset) {
    struct {
        const char* text;
        int offset;
    } cases[] = {
        {"", 0},
        {"   ", 3},
        {"[1,]", 3},          // comma before the closing bracket
        {"{\"a\" 1}", 5},     // name not followed by a colon
        {"{\"a\":}", 5},
        {"{1:2}", 1},         // member name must be a string
        {"{\"a\":1,}", 7},
        {"[1 2]", 3},
        {"[", 1},
        {"\"abc", 4},         // unterminated string
        {"\"a\\", 3},         // backslash at the end of the text
        {"\"\\u12G4\"", 5},   // bad hex digit
        {"[1}", 2},           // wrong closing bracket
        {"x", 0},
    };
    for (auto& c : cases) {
        char err[64] = "untouched";
        EXPECT_FALSE(json_parse(c.text, err, sizeof err)) << c.text;
        EXPECT_EQ(std::string(err), "JSON error near offset " + std::to_string(c.offset)) << c.text;
    }
    EXPECT_FALSE(json_parse("[1,]"));  // no error buffer
    char small[10];
    EXPECT_FALSE(json_parse("[1,]", small, sizeof small));
    EXPECT_STREQ(small, "JSON erro");  // cut to the buffer
}

TEST(JsonParse, NestingDepthLimit) {
    auto nest = [](int n, const char* inner) { return std::string(n, '[') + inner + std::string(n, ']'); };
    EXPECT_TRUE(json_parse(nest(65, "").c_str()));   // innermost at depth 64
    EXPECT_FALSE(json_parse(nest(65, "1").c_str()));  // a value at depth 65
    EXPECT_FALSE(json_parse(nest(66, "").c_str()));
    EXPECT_FALSE(json_parse(nest(100000, "").c_str()));  // deep input fails instead of exhausting the stack
}

TEST(JsonString, Escapes) {
    struct {
        const char* literal;
        std::string want;
    } cases[] = {
        {"\"\\u00e9\"", "\xC3\xA9"},
        {"\"\\u00E9\"", "\xC3\xA9"},                          // either case
        {"\"\\u0041\\u07ff\\u0800\\uffff\"", "A\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},           // surrogate pair
        {"\"\\uD83Dx\"", "\xED\xA0\xBDx"},                    // lone high surrogate: its own 3 bytes
        {"\"\\uDE00\"", "\xED\xB8\x80"},                      // lone low surrogate
        {"\"a\\u0000b\"", "ab"},                              // U+0000 is dropped
        {"\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t"},
        {"\"\\\"\\\\\\/\\q\"", "\"\\/q"},                     // any other escaped character stands for itself
        {"\"raw\ttab\x01\xC3\xA9\"", "raw\ttab\x01\xC3\xA9"}, // raw bytes copied as they are
        {"\"\"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(parse_str(c.literal), c.want) << c.literal;
    EXPECT_FALSE(json_parse("\"\\uD83D\\u0041\""));  // high surrogate, then not a low one
    EXPECT_FALSE(json_parse("\"\\uD83D\\uD83D\""));
}

TEST(JsonLookup, FirstMemberAndTypes) {
    json_doc d = parse_ok("{\"k\": 1, \"k\": \"two\", \"s\": \"text\", \"n\": 3.5}");
    ASSERT_TRUE(d);
    const json_node* k = json_get(d.get(), "k");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->type, JSON_NUMBER);       // the first of a duplicated name
    EXPECT_EQ(json_str(d.get(), "k"), nullptr);  // first is a number: no fallback to the later string
    EXPECT_STREQ(json_str(d.get(), "s"), "text");
    EXPECT_EQ(json_str(d.get(), "n"), nullptr);
    EXPECT_EQ(json_num(d.get(), "n", -1), 3.5);
    EXPECT_EQ(json_num(d.get(), "s", -1), -1);
    EXPECT_EQ(json_num(d.get(), "missing", 42), 42);
    EXPECT_EQ(json_get(d.get(), "K"), nullptr);  // case-sensitive
    EXPECT_EQ(json_get(nullptr, "k"), nullptr);
    json_doc arr = parse_ok("[\"k\"]");
    EXPECT_EQ(json_get(arr.get(), "k"), nullptr);  // not an object
    json_free(d);
    EXPECT_FALSE(d);
}

TEST(JsonEsc, Escapes) {
    struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"a\tb\"c\x01", "\"a\\tb\\\"c\\u0001\""},
        {"\n\r\\", "\"\\n\\r\\\\\""},
        {"\x08\x0c\x1f", "\"\\u0008\\u000c\\u001f\""},
        {"C:/x caf\xC3\xA9 \x7f", "\"C:/x caf\xC3\xA9 \x7f\""},  // '/', UTF-8 and DEL unchanged
        {"", "\"\""},
    };
    for (auto& c : cases) {
        strbuf b;
        EXPECT_STREQ(json_esc(&b, c.text), c.want) << c.text;
    }
    strbuf b;
    sb_add(&b, "{\"k\":");
    EXPECT_STREQ(json_esc(&b, "v"), "{\"k\":\"v\"");  // appends; returns the whole text
}

TEST(JsonEsc, EveryByteRoundTrips) {
    std::string all;
    for (int c = 1; c < 256; c++) all.push_back(static_cast<char>(c));
    strbuf b;
    json_esc(&b, all.c_str());
    json_doc d = parse_ok(b.str());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->text, all);
}
