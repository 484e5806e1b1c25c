// build.json, written whole in a fixed layout, and the update_check line of
// the game's settings file.
#include <ctime>

#include "setup.h"

namespace {

// Offset of the first line that sets update_check and the offset just after
// its "\n" (or the end); nullopt when no line sets it.
std::optional<std::pair<size_t, size_t>> find_update_check_line(std::string_view text);

}  // namespace

void write_build(const char* exe_hash, const char* disc_path, const char* fingerprint, const char* manifest_hash,
                 const char* boot_hash, const char* hashes, const char* disc_kind, const char* pack_sha,
                 int64_t pack_size) {
    char built[32];
    time_t now = time(nullptr);
    struct tm utc;
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    strftime(built, sizeof built, "%Y-%m-%dT%H:%M:%SZ", &utc);

    const char* mode = G.fast ? "fast" : "lto";
    const std::string key = G.toolchain_id + "/" + mode;
    const char* official = json_str(json_get(G.manifest.get(), "exe_sha256"), key.c_str());
    const char* matches = !official ? "null" : ascii_ieq(official, exe_hash) ? "true" : "false";
    const bool installed = pack_sha != nullptr;

    strbuf b;
    sb_add(&b, "{\n  \"format\": 1,\n  \"version\": ");
    json_esc(&b, G.version.c_str());
    sb_add(&b, ",\n  \"mode\": ");
    json_esc(&b, mode);
    sb_add(&b, ",\n  \"toolchain\": ");
    json_esc(&b, G.toolchain_id.c_str());
    sb_printf(&b, ",\n  \"exe_sha256\": \"%s\",\n", exe_hash);
    // The official hash is the manifest's text: escaped like every other string.
    sb_add(&b, "  \"official_exe_sha256\": ");
    json_esc(&b, official ? official : "");
    sb_printf(&b, ",\n  \"exe_matches_official\": %s,\n", matches);
    sb_printf(&b, "  \"boot_sha256\": \"%s\",\n  \"disc\": ", boot_hash);
    json_esc(&b, disc_path);
    sb_add(&b, ",\n  \"disc_kind\": ");
    json_esc(&b, disc_kind);
    sb_printf(&b, ",\n  \"disc_fingerprint\": \"%s\",\n  \"manifest\": \"%s\",\n  \"boot_check\": ", fingerprint,
              manifest_hash);
    json_esc(&b, hashes);
    sb_add(&b, ",\n  \"game_data\": ");
    json_esc(&b, installed ? "duskmire.ghd" : "");
    sb_printf(&b, ",\n  \"game_data_sha256\": \"%s\",\n  \"game_data_size\": %lld", installed ? pack_sha : "",
              installed ? (long long)pack_size : 0LL);
    if (G.launcher) sb_add(&b, ",\n  \"launcher\": true");
    sb_printf(&b, ",\n  \"built\": \"%s\"\n}\n", built);

    const std::string path = path_join(G.out_dir, "build.json");
    if (write_atomic(path, b.view()) != 0) fail("cannot write %s: %s", path.c_str(), write_reason(path).c_str());
}

void write_update_check() {
    // A negative value means there is nothing to record, and the file stays untouched.
    if (G.update_check < 0) return;
    const std::string path = path_join(G.out_dir, "duskmire.ini");
    const std::string line = xprintf("%s = %s\r\n", "update_check", G.update_check ? "1" : "0");
    std::string text;
    if (auto old = read_all(path)) {
        if (auto at = find_update_check_line(*old)) {
            text = old->substr(0, at->first) + line + old->substr(at->second);
        } else {
            text = *old;
            // Without this line break the new setting would be glued to an unterminated last line.
            // The empty test also keeps back() from being called on an empty string.
            if (text.empty() || text.back() != '\n') text += "\r\n";
            text += line;
        }
    } else {
        text = line;
    }
    // Unlike build.json, a failure here is only reported and setup goes on.
    if (write_atomic(path, text) != 0)
        say("note: could not write update_check into %s", path.c_str());
    else
        logf_("duskmire.ini: update_check = %d", G.update_check);
}

namespace {

std::optional<std::pair<size_t, size_t>> find_update_check_line(std::string_view text) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        // The piece tested excludes "\n" but still holds the "\r" of a CRLF file. With
        // "a=1\nupdate_check = 0\nb=2\n", a match on the second line returns 4 and 21, so the
        // caller's cut removes the line together with its break.
        if (ini_line_sets_update_check(text.substr(start, end - start)))
            return std::make_pair(start, nl == std::string_view::npos ? text.size() : nl + 1);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return std::nullopt;
}

}  // namespace
