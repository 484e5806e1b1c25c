// Archive entry names on POSIX. libarchive gives the names an archive stores
// (UTF-16 in a 7z, UTF-8 or a code page in a ZIP) in the character set of
// the current locale, and this program never sets one: in the "C" locale any
// name outside ASCII would come out empty. While an archive is read, the
// reading thread uses a UTF-8 locale of its own (the process's stays as it
// is), so that the names arrive as UTF-8.
#include <archive_entry.h>
#include <locale.h>

#include "archive_internal.h"

namespace discarc_detail {

utf8_names::utf8_names() {
    locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (!loc) loc = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", locale_t(0));
    if (!loc) return;
    loc_ = loc;
    before_ = uselocale(loc);
}

utf8_names::~utf8_names() {
    if (!loc_) return;
    uselocale(static_cast<locale_t>(before_));
    freelocale(static_cast<locale_t>(loc_));
}

std::string entry_name(archive_entry* e) {
    const char* s = archive_entry_pathname_utf8(e);
    if (!s) s = archive_entry_pathname(e);
    return s ? s : "";
}

}  // namespace discarc_detail
