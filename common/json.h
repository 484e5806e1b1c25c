// JSON reader (a tree of nodes) and the string-literal escaper.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "text.h"

enum : int32_t { JSON_NULL = 0, JSON_BOOL = 1, JSON_NUMBER = 2, JSON_STRING = 3, JSON_ARRAY = 4, JSON_OBJECT = 5 };

struct json_node {
    int32_t type = JSON_NULL;
    double number = 0;
    int32_t boolean = 0;
    std::string text;                   // string nodes
    std::optional<std::string> name;    // member name inside an object
    std::vector<json_node> children;    // array elements / object members, document order

    int32_t count() const { return static_cast<int32_t>(children.size()); }
};

using json_doc = std::unique_ptr<json_node>;

// Parses NUL-terminated UTF-8 text. On error returns null and, when err is
// given, writes "JSON error near offset %d" into it (cut to errsz).
json_doc json_parse(const char* text, char* err = nullptr, size_t errsz = 0);
inline void json_free(json_doc& d) { d.reset(); }

// First member of that name (case-sensitive) when n is an object, else null.
const json_node* json_get(const json_node* n, const char* name);
// Text of the first member of that name when it is a string, else null.
const char* json_str(const json_node* n, const char* name);
// Value of the first member of that name when it is a number, else def.
double json_num(const json_node* n, const char* name, double def);

// Appends text as a quoted JSON string literal; returns the buffer's text.
const char* json_esc(strbuf* b, const char* text);
