// Install folder rules: path comparison, the folders an install may not go
// into, the state of a chosen folder, user data and the release's top-level
// names.
#include <windows.h>
#include <lm.h>
#include <shlobj.h>

#include <cstring>
#include <optional>
#include <vector>

#include "fs.h"
#include "installer.h"
#include "places.h"
#include "text.h"

namespace {

// The fixed top-level names of a release.
constexpr const char* k_pkg_names[] = {
    "GRIMHOLLOW.exe", "setup",   "game",    "update",          "cache",           "README.md",
    "CHANGELOG.md",   "DISCLAIMER.md", "THIRD_PARTY_NOTICES.md", "LICENSE", "hearthdock.json", ".grimhollow-install",
};

// Never taken over from a release: built here, working folders, or written
// per install.
constexpr const char* k_dropped_names[] = {"game", "update", "cache", ".grimhollow-install"};

constexpr const char* k_devices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                     "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                     "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Ordinal comparison with the system's case folding, on UTF-16 forms.
bool wide_ieq(const wchar_t* a, int an, const wchar_t* b, int bn) {
    return CompareStringOrdinal(a, an, b, bn, TRUE) == CSTR_EQUAL;
}

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Calls fn for each line of a names text (each name ends with "\n").
template <class F>
void each_name(std::string_view names, F fn) {
    size_t start = 0;
    while (start < names.size()) {
        size_t end = names.find('\n', start);
        if (end == std::string_view::npos) end = names.size();
        if (end > start) fn(names.substr(start, end - start));
        start = end + 1;
    }
}

bool names_have(std::string_view names, std::string_view name) {
    bool found = false;
    each_name(names, [&](std::string_view n) {
        if (!found && inst_name_eq(n, name)) found = true;
    });
    return found;
}

bool is_dropped(std::string_view name) {
    for (const char* d : k_dropped_names)
        if (inst_name_eq(name, d)) return true;
    return false;
}

// "rel\name", or name alone for the folder itself.
std::string rel_join(const std::string& rel, const std::string& name) {
    return rel.empty() ? name : rel + "\\" + name;
}

// The process's protected places, read once.
struct env_values {
    std::string windows;
    std::optional<std::string> program_files, program_files_x86, program_files_6432, local_app_data, user_profile;
};

const env_values& process_env() {
    static const env_values v = [] {
        env_values e;
        e.windows = env_nonempty("SystemRoot").value_or("C:\\Windows");
        e.program_files = env_nonempty("ProgramFiles");
        e.program_files_x86 = env_nonempty("ProgramFiles(x86)");
        e.program_files_6432 = env_nonempty("ProgramW6432");
        e.local_app_data = env_nonempty("LOCALAPPDATA");
        e.user_profile = env_nonempty("USERPROFILE");
        return e;
    }();
    return v;
}

const char* opt_ptr(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

bool bad_component(std::string_view c) {
    if (c == ".") return false;
    if (c == "..") return true;
    if (c.back() == '.' || c.back() == ' ') return true;
    std::string_view stem = c.substr(0, c.find('.'));
    for (const char* d : k_devices)
        if (ascii_ieq(stem, d)) return true;
    return false;
}

}  // namespace

bool inst_name_eq(std::string_view a, std::string_view b) {
    if (a.size() == b.size() && a == b) return true;
    std::wstring wa = u2w(std::string(a)), wb = u2w(std::string(b));
    return wide_ieq(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(), static_cast<int>(wb.size()));
}

std::string inst_path_norm(const char* path) {
    std::string p = path ? path : "";
    for (char& c : p)
        if (c == '/') c = '\\';
    while (!p.empty() && p.back() == '\\') p.pop_back();
    // A drive root keeps (or gets) its one backslash.
    if (p.size() == 2 && p[1] == ':') p += '\\';
    return p;
}

int inst_path_eq(const char* a, const char* b) {
    std::string na = inst_path_norm(a), nb = inst_path_norm(b);
    if (na.empty() || nb.empty()) return 0;
    return inst_name_eq(na, nb) ? 1 : 0;
}

int inst_path_under(const char* path, const char* ancestor) {
    std::string np = inst_path_norm(path), na = inst_path_norm(ancestor);
    if (np.empty() || na.empty()) return 0;
    std::wstring wp = u2w(np), wa = u2w(na);
    if (wp.size() < wa.size()) return 0;
    int an = static_cast<int>(wa.size());
    if (!wide_ieq(wp.c_str(), an, wa.c_str(), an)) return 0;
    // Equal, or the next character starts a component (a drive root already
    // ends in its backslash).
    if (wp.size() == wa.size()) return 1;
    return (wp[wa.size()] == L'\\' || wa.back() == L'\\') ? 1 : 0;
}

int inst_path_is_abs(const char* path) {
    if (!path) return 0;
    if (ascii_letter(path[0]) && path[1] == ':' && is_sep(path[2])) return 1;
    if (is_sep(path[0]) && is_sep(path[1]) && path[2] != '\0' && path[2] != '?' && path[2] != '.') return 1;
    return 0;
}

int inst_path_is_root(const char* path) {
    std::string p = inst_path_norm(path);
    if (p.size() == 3 && p[1] == ':') return 1;
    if (p.size() < 2 || p[0] != '\\' || p[1] != '\\') return 0;
    int components = 0;
    size_t i = 2;
    while (i < p.size()) {
        size_t end = p.find('\\', i);
        if (end == std::string::npos) end = p.size();
        if (end > i) components++;
        i = end + 1;
    }
    return components <= 2 ? 1 : 0;
}

void inst_env_from_process(inst_env* e, const char* cache, const char* package) {
    const env_values& v = process_env();
    e->windows = v.windows.c_str();
    e->program_files = opt_ptr(v.program_files);
    e->program_files_x86 = opt_ptr(v.program_files_x86);
    e->program_files_6432 = opt_ptr(v.program_files_6432);
    e->local_app_data = opt_ptr(v.local_app_data);
    e->user_profile = opt_ptr(v.user_profile);
    e->cache = cache;
    e->package = package;
}

namespace {

bool drive_path(std::string_view p) { return p.size() >= 3 && ascii_letter(p[0]) && p[1] == ':' && is_sep(p[2]); }

// A path on a drive that Windows reports as a network drive. Only the drive's
// type is asked for, which does not reach the server.
bool on_network_drive(std::string_view p) {
    if (!drive_path(p)) return false;
    const wchar_t root[] = {static_cast<wchar_t>(p[0]), L':', L'\\', 0};
    return GetDriveTypeW(root) == DRIVE_REMOTE;
}

// The names under which this computer is reached in a network path.
bool is_this_computer(std::string_view server) {
    const bool loopback_v4 =
        server.substr(0, 4) == "127." && server.find_first_not_of("0123456789.") == std::string_view::npos;
    if (loopback_v4 || ascii_ieq(server, "localhost") || ascii_ieq(server, "0--1.ipv6-literal.net")) return true;
    for (COMPUTER_NAME_FORMAT f : {ComputerNameNetBIOS, ComputerNameDnsHostname, ComputerNameDnsFullyQualified}) {
        wchar_t name[256];
        DWORD size = 256;
        if (GetComputerNameExW(f, name, &size) && size > 0 && inst_name_eq(server, w2u(name))) return true;
    }
    return false;
}

// The local folder behind a share of this computer: a drive's admin share
// (C$), the Windows folder's (ADMIN$), or a share the computer lists. Empty
// when the share is another computer's or not known.
std::string share_local_path(std::string_view server, std::string_view share) {
    if (!is_this_computer(server)) return "";
    if (share.size() == 2 && ascii_letter(share[0]) && share[1] == '$') return std::string(1, share[0]) + ":\\";
    if (ascii_ieq(share, "ADMIN$")) {
        wchar_t dir[MAX_PATH];
        UINT n = GetWindowsDirectoryW(dir, MAX_PATH);
        return n > 0 && n < MAX_PATH ? w2u(dir) : "";
    }
    // The share list's library is loaded only here, where it is needed, from
    // the system folder.
    HMODULE net = LoadLibraryExW(L"netapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!net) return "";
    using get_info_fn = NET_API_STATUS(WINAPI*)(LPWSTR, LPWSTR, DWORD, LPBYTE*);
    using free_fn = NET_API_STATUS(WINAPI*)(LPVOID);
    auto get_info = reinterpret_cast<get_info_fn>(reinterpret_cast<void*>(GetProcAddress(net, "NetShareGetInfo")));
    auto free_buf = reinterpret_cast<free_fn>(reinterpret_cast<void*>(GetProcAddress(net, "NetApiBufferFree")));
    std::string local;
    SHARE_INFO_2* info = nullptr;
    if (get_info && free_buf &&
        get_info(nullptr, u2w(std::string(share)).data(), 2, reinterpret_cast<BYTE**>(&info)) == NERR_Success && info) {
        if (info->shi2_path) local = w2u(info->shi2_path);
        free_buf(info);
    }
    FreeLibrary(net);
    return drive_path(local) ? local : "";
}

// A network path to a share of this computer as the local path it names;
// any other path unchanged.
std::string local_form(const std::string& full) {
    if (full.size() < 3 || !is_sep(full[0]) || !is_sep(full[1])) return full;
    std::string_view rest = std::string_view(full).substr(2);
    const size_t server_end = rest.find_first_of("\\/");
    if (server_end == std::string_view::npos) return full;
    const std::string_view server = rest.substr(0, server_end);
    rest.remove_prefix(server_end + 1);
    const size_t share_end = rest.find_first_of("\\/");
    const std::string_view share = rest.substr(0, share_end);
    const std::string local = share_local_path(server, share);
    if (local.empty()) return full;
    return share_end == std::string_view::npos ? local : path_join(local, std::string(rest.substr(share_end + 1)));
}

// The final path of an existing file or folder, links, junctions and mapped
// drives resolved, without the "\\?\" prefix; nothing when it cannot be
// opened.
std::optional<std::wstring> final_path_of(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::vector<wchar_t> buf(32768);
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(h);
    if (n == 0 || n >= buf.size()) return std::nullopt;
    std::wstring f(buf.data(), n);
    if (f.rfind(L"\\\\?\\UNC\\", 0) == 0)
        f.replace(0, 8, L"\\\\");
    else if (f.rfind(L"\\\\?\\", 0) == 0)
        f.erase(0, 4);
    return f;
}

// Splits off the trailing components of a drive path, one at a time, until
// `resolve` gives a result for the part in front (the drive's root is the
// shortest part tried); returns that result with the split-off rest appended
// as written, or the normalised path when no part resolves.
template <class F>
std::string resolve_longest_part(const std::string& full, F resolve) {
    std::string squeezed;
    for (char c : inst_path_norm(full.c_str()))
        if (c != '\\' || squeezed.empty() || squeezed.back() != '\\') squeezed += c;
    std::wstring head = u2w(squeezed), tail;  // tail: empty or "\name..."
    for (;;) {
        if (std::optional<std::wstring> r = resolve(head)) {
            if (!tail.empty() && !r->empty() && r->back() == L'\\') tail.erase(0, 1);
            return inst_path_norm(w2u(*r + tail).c_str());
        }
        const size_t cut = head.rfind(L'\\');
        if (cut == std::wstring::npos || cut + 1 == head.size()) return squeezed;  // not even the root
        tail.insert(0, head, cut, std::wstring::npos);
        head.resize(cut == 2 ? 3 : cut);
    }
}

}  // namespace

std::string inst_path_canon(const char* path) {
    if (!path || !*path) return "";
    const std::string full = path_abs(path);
    // Network paths, and paths on network drives, are only made absolute:
    // looking up their names could wait on the network for a long time.
    if (!drive_path(full) || on_network_drive(full)) return inst_path_norm(full.c_str());
    // Expand the longest part that exists; the rest is kept as written.
    std::vector<wchar_t> buf(32768);
    return resolve_longest_part(full, [&](const std::wstring& head) -> std::optional<std::wstring> {
        DWORD n = GetLongPathNameW(head.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0 || n >= buf.size()) return std::nullopt;
        return std::wstring(buf.data(), n);
    });
}

std::string inst_path_final(const char* path) {
    if (!path || !*path) return "";
    const std::string full = local_form(path_abs(path));
    if (!drive_path(full) || on_network_drive(full)) return inst_path_norm(full.c_str());
    return resolve_longest_part(full, final_path_of);
}

int inst_link_kind(const std::string& path) {
    const std::wstring w = u2w(path);
    const DWORD a = GetFileAttributesW(w.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return 0;
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) return 1;
    // Where the entry ends up against where its folder ends up: a link that
    // carries no link attribute (Wine shows a Unix link so) leads elsewhere.
    const std::string full = path_abs(path);
    const auto self = final_path_of(u2w(full));
    const auto up = final_path_of(u2w(path_dir(full)));
    if (!self || !up) return 0;
    std::wstring expect = *up;
    if (expect.empty() || expect.back() != L'\\') expect += L'\\';
    expect += u2w(path_base(full));
    return CompareStringOrdinal(self->c_str(), static_cast<int>(self->size()), expect.c_str(),
                                static_cast<int>(expect.size()), TRUE) == CSTR_EQUAL
               ? 0
               : 2;
}

std::string inst_protected_place(const char* folder) {
    if (!folder || !*folder) return "no folder is given";
    if (inst_path_is_root(inst_path_norm(folder).c_str()) || inst_path_is_root(inst_path_final(folder).c_str()))
        return "it is a drive or network share root";
    // The user's own folders: their roots hold the player's files, whatever
    // a record says (a release unpacked straight into Downloads is one).
    std::vector<std::string> own;
    if (auto p = env_nonempty("USERPROFILE")) {
        own.push_back(*p);
        // Where these folders are unless moved (the shell's answer below
        // covers moved ones).
        for (const char* name : {"Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos"})
            own.push_back(path_join(*p, name));
    }
    for (const KNOWNFOLDERID* id : {&FOLDERID_Profile, &FOLDERID_Desktop, &FOLDERID_Documents, &FOLDERID_Downloads,
                                    &FOLDERID_Music, &FOLDERID_Pictures, &FOLDERID_Videos}) {
        PWSTR p = nullptr;
        if (SUCCEEDED(SHGetKnownFolderPath(*id, KF_FLAG_DONT_VERIFY, nullptr, &p)) && p) own.push_back(w2u(p));
        CoTaskMemFree(p);
    }
    const std::string forms[] = {inst_path_norm(folder), inst_path_final(folder)};
    for (const std::string& o : own) {
        for (const std::string& place : {inst_path_norm(o.c_str()), inst_path_final(o.c_str())})
            for (const std::string& f : forms)
                if (!place.empty() && inst_path_under(place.c_str(), f.c_str()))
                    return "it is (or holds) the user's profile or one of its Desktop, Documents, Downloads, Music, "
                           "Pictures or Videos folders";
    }
    if (const char* r = cc_refusal_env(folder, nullptr, 0)) return r;
    return "";
}

std::string inst_link_below(const std::string& root, const std::string& rel) {
    std::string sub;
    size_t i = 0;
    while (i < rel.size()) {
        size_t end = i;
        while (end < rel.size() && !is_sep(rel[end])) end++;
        if (end > i) {
            sub = rel_join(sub, rel.substr(i, end - i));
            if (path_is_link(path_join(root, sub))) return sub;
        }
        i = end + 1;
    }
    return "";
}

namespace {

// The protected places of an inst_env in one spelling.
struct places {
    std::string package, windows, program_files[3], cache, profile, local_app_data, programs;
};

places places_in(const inst_env* e, std::string (*form)(const char*)) {
    places p;
    p.package = form(e->package);
    p.windows = form(e->windows);
    p.program_files[0] = form(e->program_files);
    p.program_files[1] = form(e->program_files_x86);
    p.program_files[2] = form(e->program_files_6432);
    p.cache = form(e->cache);
    p.profile = form(e->user_profile);
    p.local_app_data = form(e->local_app_data);
    if (!p.local_app_data.empty()) p.programs = path_join(p.local_app_data, "Programs");
    return p;
}

constexpr const char* k_whole_drive = "Choose a folder, not a whole drive.";

// The refusals that compare a folder with the protected places, both in the
// same spelling; *is_package is set when the folder is the unpacked release,
// which is accepted at once.
const char* place_refusal(const std::string& dir, const places& p, bool* is_package) {
    const char* d = dir.c_str();
    if (inst_path_eq(d, p.package.c_str())) {
        *is_package = true;
        return nullptr;
    }
    if (inst_path_under(d, p.windows.c_str())) return PLACE_WINDOWS_TEXT;
    for (const std::string& pf : p.program_files)
        if (inst_path_under(d, pf.c_str())) return PLACE_PROGRAM_FILES_TEXT;
    if (inst_path_under(d, p.cache.c_str()) || inst_path_under(p.cache.c_str(), d))
        return "That folder is (or holds) GRIMHOLLOW's build cache. Choose another folder.";
    if (inst_path_eq(d, p.profile.c_str()) || inst_path_eq(d, p.local_app_data.c_str()) ||
        inst_path_eq(d, p.programs.c_str()))
        return "Choose a folder of its own for GRIMHOLLOW (for example add \\GRIMHOLLOW).";
    if (inst_path_under(d, p.package.c_str()))
        return "That folder is inside the downloaded GRIMHOLLOW folder. Choose another folder.";
    if (inst_path_under(p.package.c_str(), d))
        return "That folder holds the downloaded GRIMHOLLOW folder. Choose a folder of its own.";
    return nullptr;
}

}  // namespace

const char* inst_refusal(const char* folder, const inst_env* e) {
    if (!folder || !*folder) return "Choose a folder to install GRIMHOLLOW in.";
    if (!inst_path_is_abs(folder)) return "Choose a full folder path, such as C:\\Games\\GRIMHOLLOW.";
    if (inst_path_is_root(folder)) return k_whole_drive;

    constexpr const char* bad_name = "Windows cannot use that folder name.";
    // Characters Windows does not allow in names: after the drive's colon,
    // or anywhere in a network path.
    bool network = is_sep(folder[0]);
    for (const char* c = network ? folder : folder + 2; *c; c++) {
        unsigned char u = static_cast<unsigned char>(*c);
        if (u < 0x20 || strchr("<>\"|?*:", u)) return bad_name;
    }
    std::string_view f(folder);
    size_t i = 0;
    while (i < f.size()) {
        size_t end = i;
        while (end < f.size() && !is_sep(f[end])) end++;
        if (end > i && bad_component(f.substr(i, end - i))) return bad_name;
        i = end + 1;
    }

    // The places are compared in the form Windows resolves them to, so that
    // "C:\.\Windows" or a short name such as "C:\PROGRA~1" is the folder it
    // names; then once more in their final forms, so that a drive mapped to
    // a folder, a junction or a link, or a share of this computer leads to
    // the place behind it.
    // A final path may be a drive's root where a folder is the root of a
    // mapped drive (so Wine shows it): there the places are compared first.
    bool is_package = false;
    const std::string dir = inst_path_canon(folder);
    if (inst_path_is_root(dir.c_str())) return k_whole_drive;
    if (const char* r = place_refusal(dir, places_in(e, inst_path_canon), &is_package)) return r;
    if (is_package) return nullptr;
    const std::string final_dir = inst_path_final(folder);
    if (const char* r = place_refusal(final_dir, places_in(e, inst_path_final), &is_package)) return r;
    if (!is_package && inst_path_is_root(final_dir.c_str())) return k_whole_drive;
    return nullptr;
}

std::string inst_default_dir(const char* local_app_data) {
    if (!local_app_data || !*local_app_data) return "C:\\Games\\GRIMHOLLOW";
    return xprintf("%s\\Programs\\GRIMHOLLOW", local_app_data);
}

std::string inst_pick_to_dir(const char* picked, const char* package) {
    std::string p = inst_path_norm(picked);
    if (inst_path_eq(p.c_str(), package) || inst_name_eq(path_base(p), "GRIMHOLLOW")) return p;
    return path_join(p, "GRIMHOLLOW");
}

int inst_is_user_data(const char* rel) {
    if (!rel) return 0;
    std::string r = rel;
    for (char& c : r)
        if (c == '/') c = '\\';
    if (inst_name_eq(r, "game\\duskmire.ini")) return 1;
    for (std::string_view folder : {std::string_view("game\\saves"), std::string_view("game\\bugreports")}) {
        if (r.size() < folder.size() || !inst_name_eq(std::string_view(r).substr(0, folder.size()), folder)) continue;
        if (r.size() == folder.size() || r[folder.size()] == '\\') return 1;
    }
    return 0;
}

int inst_is_package_name(const char* name) {
    if (!name) return 0;
    for (const char* n : k_pkg_names)
        if (inst_name_eq(name, n)) return 1;
    return 0;
}

void names_read(const std::string& list_file, strbuf* names) {
    auto text = read_all(list_file);
    if (!text) return;
    each_name(*text, [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#' || line == "." || line == "..") return;
        if (line.find_first_of("\\/:") != std::string_view::npos) return;
        if (names_have(names->view(), line)) return;
        sb_add(names, line);
        sb_add(names, "\n");
    });
}

std::vector<std::string> inst_names(std::string_view names) {
    std::vector<std::string> out;
    each_name(names, [&](std::string_view n) { out.emplace_back(n); });
    return out;
}

std::string inst_release_names(const char* folder) {
    strbuf listed;
    if (folder && *folder) names_read(path_join(path_join(folder, "setup"), "package-files.txt"), &listed);
    for (const char* n : k_pkg_names)
        if (!is_dropped(n) && !names_have(listed.view(), n)) {
            sb_add(&listed, n);
            sb_add(&listed, "\n");
        }
    std::string out;
    each_name(listed.view(), [&](std::string_view n) {
        if (!is_dropped(n)) {
            out += n;
            out += '\n';
        }
    });
    return out;
}

int inst_is_release_name(const char* folder, const char* name) {
    if (!name || !*name) return 0;
    return names_have(inst_release_names(folder), name) ? 1 : 0;
}

int inst_dir_state(const std::string& folder) {
    DWORD a = GetFileAttributesW(u2w(folder).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return 0;
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return 4;
    if (path_exists(path_join(folder, "GRIMHOLLOW.exe")))
        return path_exists(path_join(path_join(folder, "game"), "build.json")) ? 2 : 1;
    if (path_exists(path_join(folder, ".grimhollow-install"))) return 1;
    std::vector<dir_entry> entries;
    if (list_dir(folder, entries) != 0 || entries.empty()) return 0;
    return only_user_data(folder, "") ? 5 : 3;
}

int only_user_data(const std::string& install, const std::string& rel) {
    std::vector<dir_entry> entries;
    if (list_dir(rel.empty() ? install : path_join(install, rel), entries) != 0) return 1;
    for (const dir_entry& e : entries) {
        std::string child = rel_join(rel, e.name);
        if (inst_is_user_data(child.c_str())) continue;
        // A link is not walked (it may lead back up the tree): it is
        // something other than user data.
        if (!e.is_dir || e.is_link) return 0;
        if (!only_user_data(install, child)) return 0;
    }
    return 1;
}
