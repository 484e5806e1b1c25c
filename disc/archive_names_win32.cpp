// Archive entry names on Windows: libarchive keeps the names an archive
// stores in their UTF-16 form (the form the system uses), and its UTF-8 form
// is empty for a name outside ASCII, so the UTF-16 form is converted here.
#include <archive_entry.h>

#include "archive_internal.h"
#include "text.h"

namespace discarc_detail {

utf8_names::utf8_names() = default;
utf8_names::~utf8_names() = default;

std::string entry_name(archive_entry* e) {
    if (const wchar_t* w = archive_entry_pathname_w(e); w && *w) return w2u(w);
    const char* s = archive_entry_pathname_utf8(e);
    if (!s) s = archive_entry_pathname(e);
    return s ? s : "";
}

}  // namespace discarc_detail
