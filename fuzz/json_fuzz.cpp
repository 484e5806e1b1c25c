// libFuzzer target: the JSON reader (release manifests and build records are
// outside input) and the escaper round trip of every string it returns.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json.h"

namespace {
void walk(const json_node& n) {
    if (n.type == JSON_STRING) {
        strbuf b;
        json_esc(&b, n.text.c_str());
        json_doc back = json_parse(b.c_str());
        if (!back || back->type != JSON_STRING || back->text != n.text) abort();
    }
    for (const json_node& c : n.children) walk(c);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
    char err[64];
    json_doc doc = json_parse(text.c_str(), err, sizeof err);
    if (doc) {
        walk(*doc);
        json_str(doc.get(), "version");
        json_num(doc.get(), "size", -1);
    }
    return 0;
}
