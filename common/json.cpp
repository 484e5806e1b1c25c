// JSON reader into a tree of json_node, and the string-literal escaper.
#include "json.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The root is parsed at depth 0, so a value at depth 64 is accepted and one at depth 65 fails.
// This bounds the recursion of jvalue.
constexpr int kMaxDepth = 64;

// Holds no length: the text's NUL is the only end mark, so no step may move the cursor past it.
// After a failure the cursor stays where parsing stopped, and json_parse turns it into the
// reported offset.
struct parser {
    const char* p;  // cursor: past every character accepted so far
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void skip_ws(parser& ps) {
    while (is_ws(*ps.p)) ps.p++;
}

int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at the cursor; -1 (cursor on the bad digit) when not.
long hex4(parser& ps) {
    long v = 0;
    for (int i = 0; i < 4; i++) {
        int d = hex_val(*ps.p);
        // The NUL is no hex digit either, so a cut-off escape ends here.
        if (d < 0) return -1;
        v = v * 16 + d;
        ps.p++;
    }
    return v;
}

// Appends cp as one to four bytes: 0x20AC takes the three-byte branch and gives E2 82 AC.
// Surrogates are not rejected here.
void put_utf8(std::string& s, unsigned long cp) {
    if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// One string literal at the cursor (which must stand on '"') into out.
bool jstring(parser& ps, std::string& out) {
    if (*ps.p != '"') return false;
    ps.p++;
    out.clear();
    out.reserve(256);
    for (;;) {
        char c = *ps.p;
        // Unterminated literal. The cursor stays on the NUL.
        if (c == 0) return false;
        if (c == '"') {
            ps.p++;
            return true;
        }
        // Raw bytes are copied unchecked, so UTF-8 sequences and even literal line breaks pass
        // through.
        if (c != '\\') {
            out.push_back(c);
            ps.p++;
            continue;
        }
        ps.p++;
        char e = *ps.p;
        switch (e) {
            case 0: return false;
            case 'b': out.push_back('\b'); ps.p++; break;
            case 'f': out.push_back('\f'); ps.p++; break;
            case 'n': out.push_back('\n'); ps.p++; break;
            case 'r': out.push_back('\r'); ps.p++; break;
            case 't': out.push_back('\t'); ps.p++; break;
            case 'u': {
                ps.p++;
                long v = hex4(ps);
                if (v < 0) return false;
                if (v >= 0xD800 && v <= 0xDBFF && ps.p[0] == '\\' && ps.p[1] == 'u') {
                    ps.p += 2;
                    long lo = hex4(ps);
                    // Also catches the -1 that hex4 returns for a bad digit.
                    if (lo < 0xDC00 || lo > 0xDFFF) return false;
                    put_utf8(out, 0x10000UL + static_cast<unsigned long>(v - 0xD800) * 0x400 +
                                      static_cast<unsigned long>(lo - 0xDC00));
                } else if (v != 0) {
                    put_utf8(out, static_cast<unsigned long>(v));  // a lone surrogate keeps its 3 bytes
                }
                break;
            }
            default: out.push_back(e); ps.p++; break;  // \" \\ \/ and any other character stand for themselves
        }
    }
}

// Parses one value and leaves the cursor just behind it, calling itself for each child. On failure
// n may be half filled; json_parse then drops the whole tree.
bool jvalue(parser& ps, json_node& n, int depth) {
    n = json_node{};
    if (depth > kMaxDepth) return false;
    skip_ws(ps);
    char c = *ps.p;
    if (c == '"') {
        n.type = JSON_STRING;
        return jstring(ps, n.text);
    }
    if (c == '[' || c == '{') {
        bool obj = c == '{';
        char close = obj ? '}' : ']';
        n.type = obj ? JSON_OBJECT : JSON_ARRAY;
        ps.p++;
        skip_ws(ps);
        // Only a container without elements may close here. After a comma a value or member name
        // is required, so "[1,]" fails.
        if (*ps.p == close) {
            ps.p++;
            return true;
        }
        n.children.reserve(8);
        for (;;) {
            std::string name;
            if (obj) {
                skip_ws(ps);
                if (!jstring(ps, name)) return false;
                skip_ws(ps);
                if (*ps.p != ':') return false;
                ps.p++;
            }
            // Growing may move the earlier siblings, so it happens before kid is taken. The
            // reference then stays valid during the recursive call, which adds only to kid's own
            // children.
            if (n.children.size() == n.children.capacity()) n.children.reserve(n.children.capacity() * 2);
            json_node& kid = n.children.emplace_back();
            if (!jvalue(ps, kid, depth + 1)) return false;
            // Set after jvalue, which starts by resetting the node and would wipe the name.
            if (obj) kid.name = std::move(name);
            skip_ws(ps);
            if (*ps.p == ',') {
                ps.p++;
                continue;
            }
            if (*ps.p == close) {
                ps.p++;
                return true;
            }
            return false;
        }
    }
    // strncmp stops at the NUL, so a short tail is not overread. Only the prefix is compared: in
    // "[truex]" the container fails on the x.
    if (!strncmp(ps.p, "true", 4)) {
        n.type = JSON_BOOL;
        n.boolean = 1;
        ps.p += 4;
        return true;
    }
    if (!strncmp(ps.p, "false", 5)) {
        n.type = JSON_BOOL;
        ps.p += 5;
        return true;
    }
    // The reset at the top has already made the node JSON_NULL.
    if (!strncmp(ps.p, "null", 4)) {
        ps.p += 4;
        return true;
    }
    char* end = nullptr;
    double v = strtod(ps.p, &end);
    // Nothing consumed means no value starts here, which covers the end of the text and stray
    // characters too.
    if (end == ps.p) return false;
    n.type = JSON_NUMBER;
    n.number = v;
    ps.p = end;
    return true;
}

}  // namespace

// Null text counts as empty and fails at offset 0. When the root cannot be allocated, null is
// returned with err untouched.
json_doc json_parse(const char* text, char* err, size_t errsz) {
    if (!text) text = "";
    json_doc root(new (std::nothrow) json_node);
    if (!root) return nullptr;
    parser ps{text};
    bool ok;
    // Strings and child vectors can throw while growing; that becomes an ordinary parse failure.
    try {
        ok = jvalue(ps, *root, 0);
    } catch (const std::bad_alloc&) {
        ok = false;
    } catch (const std::length_error&) {
        ok = false;
    }
    if (!ok) {
        // For "[1 2]" the offset is 3, where a comma or bracket was expected.
        if (err && errsz) fmt_cut(err, errsz, "JSON error near offset %d", static_cast<int>(ps.p - text));
        return nullptr;
    }
    return root;
}

// A null n is accepted, so lookups can be chained without checks between them. The result points
// into the tree and lives only as long as it does.
const json_node* json_get(const json_node* n, const char* name) {
    if (!n || n->type != JSON_OBJECT || !name) return nullptr;
    for (const json_node& k : n->children)
        if (k.name && *k.name == name) return &k;
    return nullptr;
}

// An empty string member gives "", not null. The pointer belongs to the node.
const char* json_str(const json_node* n, const char* name) {
    const json_node* k = json_get(n, name);
    return k && k->type == JSON_STRING ? k->text.c_str() : nullptr;
}

// A number written as a string is not converted and yields def.
double json_num(const json_node* n, const char* name, double def) {
    const json_node* k = json_get(n, name);
    return k && k->type == JSON_NUMBER ? k->number : def;
}

// Null text gives an empty literal, "". Bytes are read as unsigned so that UTF-8 bytes from 0x80
// up do not compare below 0x20 and are copied unchanged.
const char* json_esc(strbuf* b, const char* text) {
    sb_addn(b, "\"", 1);
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(text ? text : ""); *s; s++) {
        unsigned char c = *s;
        switch (c) {
            case '\t': sb_addn(b, "\\t", 2); break;
            case '\n': sb_addn(b, "\\n", 2); break;
            case '\r': sb_addn(b, "\\r", 2); break;
            case '"': sb_addn(b, "\\\"", 2); break;
            case '\\': sb_addn(b, "\\\\", 2); break;
            default:
                if (c < 0x20)
                    sb_printf(b, "\\u%04x", c);
                else
                    sb_addn(b, s, 1);
        }
    }
    sb_addn(b, "\"", 1);
    return b->buf;
}
