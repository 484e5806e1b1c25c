// libFuzzer target: the personal-name filter over any line, with a fixed
// name set, into buffers of the documented size and of small sizes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bugrep_names names = [] {
        bugrep_names n;
        bugrep_names_init(&n);
        bugrep_names_add_profile(&n, "C:\\Users\\kim.CORP");
        bugrep_names_add_profile(&n, "/home/kim");
        bugrep_names_add_user(&n, "kim");
        return n;
    }();
    std::string in(reinterpret_cast<const char*>(data), size);
    std::vector<char> out(in.size() * 6 + 256);
    size_t n = bugrep_redact_names(in.c_str(), &names, out.data(), out.size());
    if (n >= out.size() || out[n] != '\0') abort();
    char small[7];
    size_t m = bugrep_redact_names(in.c_str(), &names, small, sizeof small);
    if (m >= sizeof small || strncmp(small, out.data(), m) != 0) abort();
    return 0;
}
