// The Windows folder and Program Files as places no game folder goes into.
#include "places.h"

#include <optional>
#include <string>
#include <vector>

#include "cache.h"
#include "fs.h"
#include "text.h"

namespace {

// The path as written (normalised) and in final form.
std::vector<std::string> forms(const std::string& path) {
    std::vector<std::string> out;
    if (std::optional<std::string> n = cc_detail::norm(path)) {
        out.push_back(*n);
        out.push_back(path_final_form(*n));
    }
    return out;
}

}  // namespace

const char* place_refusal_env(const char* dir) {
    if (!dir || !*dir) return nullptr;
    const std::vector<std::string> mine = forms(dir);
    struct place {
        const char* var;
        const char* text;
    };
    static const place kPlaces[] = {
        {"SystemRoot", PLACE_WINDOWS_TEXT},
        {"ProgramFiles", PLACE_PROGRAM_FILES_TEXT},
        {"ProgramFiles(x86)", PLACE_PROGRAM_FILES_TEXT},
        {"ProgramW6432", PLACE_PROGRAM_FILES_TEXT},
    };
    for (const place& p : kPlaces) {
        std::optional<std::string> v = env_nonempty(p.var);
        if (!v) continue;
        for (const std::string& theirs : forms(*v))
            for (const std::string& m : mine)
                if (path_within(m, theirs)) return p.text;
    }
    return nullptr;
}

std::string path_final_form(const std::string& path) {
    std::string full = cc_detail::norm(path).value_or(path);
    std::vector<std::string> below;
    for (std::string head = full;;) {
        if (std::optional<std::string> f = cc_detail::final_path(head)) {
            std::string out = *f;
            for (auto it = below.rbegin(); it != below.rend(); ++it) out = path_join(out, *it);
            return out;
        }
        if (cc_detail::is_root(head)) return full;
        std::string parent = path_dir(head);
        // "C:" names the current folder of the drive; its root is meant.
        if (parent.size() == 2 && parent[1] == ':') parent += '\\';
        if (parent.empty() && !head.empty() && head[0] == '/') parent = std::string(1, '/');
        if (parent.empty() || parent == head) return full;
        below.push_back(path_base(head));
        head = parent;
    }
}
