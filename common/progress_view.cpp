// Progress lines for people (see progress_view.h).
#include "progress_view.h"

#include <cctype>

#include "text.h"

std::string progress_for_people(double fraction, std::string_view text) {
    if (!(fraction >= 0)) fraction = 0;
    if (fraction > 1) fraction = 1;
    return xprintf("[%3d%%] ", static_cast<int>(fraction * 100 + 0.5)) + std::string(text);
}

std::string_view progress_status(std::string_view text) {
    if (text.empty() || text.back() != ')') return text;
    const size_t open = text.rfind(" (");
    if (open == std::string_view::npos) return text;
    const std::string_view inner = text.substr(open + 2, text.size() - open - 3);
    for (char c : inner)
        if (isdigit(static_cast<unsigned char>(c))) return text.substr(0, open);
    return text;
}

size_t text_columns(std::string_view text) {
    size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) n++;
    return n;
}

std::string progress_lines::progress(double fraction, std::string_view text) {
    const std::string line = progress_for_people(fraction, text);
    const size_t columns = text_columns(line);
    const std::string status(progress_status(text));
    const bool fits = width_ > 0 && columns < static_cast<size_t>(width_);
    std::string out;
    if (open_ && fits && status == status_) {
        // The same status: its line again, over the old one, with blanks over
        // what the old one had more.
        out = "\r" + line;
        if (columns_ > columns) out.append(columns_ - columns, ' ');
    } else {
        out = before_other() + line;
        if (!fits) out += '\n';
    }
    open_ = fits;
    status_ = status;
    columns_ = columns;
    return out;
}

std::string progress_lines::before_other() {
    if (!open_) return {};
    open_ = false;
    return "\n";
}
