/*
 * Reduces a folder tree to one hex digest. hash_tree opens a single SHA-256 context, and a
 * recursive walk feeds it the path and digest of each readable file, so a renamed, added or edited
 * file changes the result.
 */
#include "treehash.h"

#include <algorithm>
#include <vector>

#include "fs.h"
#include "sha256.h"

namespace {

void hash_tree_add(sha256_ctx* h, const std::string& dir, const std::string& rel) {
    std::vector<dir_entry> entries;
    if (list_dir(dir, entries) != 0) return;
    std::sort(entries.begin(), entries.end(), [](const dir_entry& a, const dir_entry& b) { return a.name < b.name; });
    for (const dir_entry& e : entries) {
        if (e.name == "__pycache__") continue;
        const std::string path = path_join(dir, e.name);
        const std::string sub = rel.empty() ? e.name : rel + "/" + e.name;
        // A linked folder is not entered, so a link cycle cannot make the recursion endless.
        if (e.is_dir && !e.is_link) {
            hash_tree_add(h, path, sub);
            continue;
        }
        char hex[65];
        if (sha256_file(path, hex) != 0) continue;
        sha256_update(h, sub.c_str(), sub.size() + 1);  // with its NUL
        sha256_update(h, hex, 64);
    }
}

}  // namespace

std::string hash_tree(const std::string& dir) {
    sha256_ctx h;
    char out[65] = {};
    // Still all zeros here, so the caller gets an empty string.
    if (sha256_init(&h) != 0) return out;
    hash_tree_add(&h, dir, "");
    sha256_final(&h, out);
    return out;
}
