// The support report: one ZIP with the logs and records of an install, the
// release's versions, the machine's system, processor and free space, and
// the summary of the last run, for a player to send when the setup failed.
// Every line passes through the personal-name redaction before it is
// written; nothing of the disc, the game or the saves goes in.
#include <windows.h>
#include <commdlg.h>
#include <shellapi.h>
#include <shlobj.h>

#include <minizip/zip.h>
#include <minizip/iowin32.h>

#include <ctime>

#include "fs.h"
#include "installer.h"
#include "redact.h"
#include "text.h"

namespace {

// Collects logs, records and machine facts as named texts, redacts them and packs them into one
// ZIP. collect builds the list from the folders and the last error held in S, so those must be set
// first; report_write redacts each text, adds it through zip_add to a temporary file and then
// moves that to its final name. report_main serves the console and on_save_report the window, and
// both go through report_write.
struct report_file {
    std::string name;  // inside the ZIP, with "/"
    std::string text;
};

// Each line of the text through the redaction, line ends kept.
std::string redact_lines(std::string_view text, const bugrep_names& names) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        out += bugrep_redact(text.substr(start, end - start), names);
        // The line goes in without its '\n', which is put back below only where the input had one:
        // "a\nb" gives two redacted pieces and a single line end. A '\r' stays part of the line.
        if (nl == std::string_view::npos) break;
        out += '\n';
        start = nl + 1;
    }
    return out;
}

std::string reg_machine_text(const wchar_t* key, const wchar_t* value) {
    wchar_t buf[512];
    DWORD size = sizeof buf;
    // RegGetValueW ends the text with a NUL itself. A missing value, or one that does not fit the
    // 512 units, gives an empty string.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return "";
    return w2u(buf);
}

std::string windows_text() {
    std::string product = reg_machine_text(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName");
    std::string text = xprintf("%s (build %d)", product.empty() ? "Windows" : product.c_str(), ui_windows_build());
    if (ui_is_wine()) {
        using wine_version_fn = const char*(__cdecl*)();
        // Looked up at run time because only Wine's ntdll exports this function; linking to it
        // would fail on Windows.
        auto fn = reinterpret_cast<wine_version_fn>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")));
        text += xprintf(", under Wine %s", fn ? fn() : "?");
    }
    return text;
}

std::string free_text(const std::string& folder) {
    int64_t free = disk_free_u(folder);
    // A negative size means that the query failed, which must not be shown as a full drive.
    if (free < 0) return "unknown";
    char size[64];
    cc_format_size(free, size, sizeof size);
    return xprintf("%s (%lld bytes)", size, static_cast<long long>(free));
}

// The first line of expected.json that holds its "version" key.
std::string manifest_version_line(const std::string& root) {
    std::string text = read_all(path_join(path_join(root, "setup"), "expected.json")).value_or("");
    // A plain text search instead of a JSON parse, so a damaged manifest still shows its version
    // line.
    size_t at = text.find("\"version\"");
    if (at == std::string::npos) return "(none)";
    size_t begin = text.rfind('\n', at);
    // Steps past the line break found, or starts at 0 on the first line. In "{\n  \"version\":
    // 3,\n" the breaks lie at 1 and 17, so the line begins at 2 and is 15 characters long.
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = text.find('\n', at);
    std::string line = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // A manifest written on a single line would otherwise put the whole file into the report.
    return line.size() > 300 ? line.substr(0, 300) + " ..." : line;
}

// The last run in a line or two: the window's or the setup log's last error,
// else the log's last line.
std::string last_run_summary(const std::string& setup_log) {
    // An error still held by the window wins over anything in the log.
    if (S.last_error[0]) return xprintf("stopped: %s", S.last_error);
    std::string last, last_error;
    size_t start = 0;
    while (start < setup_log.size()) {
        size_t end = setup_log.find('\n', start);
        if (end == std::string::npos) end = setup_log.size();
        std::string line = setup_log.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) last = line;
        // Later matches overwrite earlier ones, so the last error in the log is kept.
        if (line.find("error: ") != std::string::npos || line.find("wrong-input disc ") != std::string::npos)
            last_error = line;
        start = end + 1;
    }
    if (last.empty()) return "no setup log";
    // The log "error: x", "done" gives both lines, so the reader sees what followed the error. If
    // the error is the last line, it appears once.
    return last_error.empty() || last_error == last ? last : last_error + "\n  last line: " + last;
}

std::vector<report_file> collect() {
    const std::string game = S.game_dir;
    const std::string logs = path_join(game, "logs");
    // A failed new install is removed again; its setup logs wait in the cache.
    const std::string kept_logs = path_join(S.cache_dir, "logs");
    std::vector<report_file> files;
    std::string listed;
    // Only files that are where they stand: nothing is read through a link
    // (the file itself, or a folder on its way) that leads out of the
    // install or the cache. Wine shows a Unix link to a file as a plain
    // file, so the final paths decide.
    auto add = [&](const std::string& name, const std::string& path) {
        const std::string& base = inst_path_under(path.c_str(), S.cache_dir.c_str()) ? S.cache_dir : S.root_dir;
        const std::string final_path = inst_path_final(path.c_str());
        if (!path_exists(path) || inst_link_kind(path) != 0 ||
            !inst_path_under(final_path.c_str(), inst_path_final(base.c_str()).c_str()))
            return;
        if (auto text = read_all(path)) {
            files.push_back({name, *text});
            listed += "  " + name + "\n";
        }
    };
    for (const char* log : {"setup.log", "setup.prev.log"}) {
        std::string here = path_join(logs, log);
        add(std::string("game/logs/") + log, path_exists(here) ? here : path_join(kept_logs, log));
    }
    add("game/logs/update.log", path_join(logs, "update.log"));
    add("game/build.json", path_join(game, "build.json"));
    add("update/result.txt", path_join(path_join(S.root_dir, "update"), "result.txt"));
    add(".grimhollow-install", path_join(S.root_dir, ".grimhollow-install"));

    const std::string setup_log = files.empty() || files[0].name != "game/logs/setup.log" ? "" : files[0].text;
    std::string system;
    system += "release version: " + (S.version.empty() ? std::string("unknown") : S.version) + "\n";
    system += "expected.json: " + manifest_version_line(S.root_dir) + "\n";
    system += "install folder: " + S.root_dir + "\n";
    system += "Windows: " + windows_text() + "\n";
    std::string cpu = reg_machine_text(L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", L"ProcessorNameString");
    system += xprintf("processor: %s, %d cores\n", cpu.empty() ? "unknown" : one_line(cpu).c_str(), cpu_count());
    system += "free on the install drive: " + free_text(S.root_dir) + "\n";
    system += "free on the build cache drive: " + free_text(S.cache_dir) + " (" + S.cache_dir + ")\n";
    system += "last run: " + last_run_summary(setup_log) + "\n";
    files.push_back({"system.txt", system});
    listed += "  system.txt\n";

    std::string readme =
        "GRIMHOLLOW support report. It holds the setup's and the updater's logs, the build record, the update\n"
        "result and the install manifest where they exist, and system.txt: the release version, the Windows\n"
        "version, the processor, the free space of the install and build-cache drives and the last run's\n"
        "summary. Your user name and profile folder are replaced by %USERNAME% and %USERPROFILE%. Nothing of\n"
        "the disc, the game or your saves is in it. Files:\n";
    files.insert(files.begin(), {"README.txt", readme + listed});
    return files;
}

bool zip_add(zipFile zf, const report_file& f) {
    zip_fileinfo info{};
    time_t now = time(nullptr);
    tm t{};
    localtime_s(&t, &now);
    info.tmz_date.tm_sec = t.tm_sec;
    info.tmz_date.tm_min = t.tm_min;
    info.tmz_date.tm_hour = t.tm_hour;
    info.tmz_date.tm_mday = t.tm_mday;
    info.tmz_date.tm_mon = t.tm_mon;
    // minizip takes the full year, while its month counts from 0 just as in tm, so only the year
    // is converted.
    info.tmz_date.tm_year = t.tm_year + 1900;
    if (zipOpenNewFileInZip64(zf, f.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION, 0) != ZIP_OK)
        return false;
    // An empty text still gets its entry, just without a write.
    bool ok = f.text.empty() ||
              zipWriteInFileInZip(zf, f.text.data(), static_cast<unsigned>(f.text.size())) == ZIP_OK;
    // The close stands on the left so that it runs even after a failed write; otherwise the entry
    // would stay open in the archive.
    return zipCloseFileInZip(zf) == ZIP_OK && ok;
}

}  // namespace

// Returns 0, or -1 with the reason in *error, which must not be null and is left unchanged on
// success.
int report_write(const std::string& file, std::string* error) {
    bugrep_names names;
    bugrep_names_from_env(&names);
    std::vector<report_file> files = collect();
    // The one place where redaction happens: whatever collect adds, system.txt included, is
    // covered without further work.
    for (report_file& f : files) f.text = redact_lines(f.text, names);

    // Written beside the target and moved into place: no half report.
    const std::string part = file + ".part";
    mkdir_p(path_dir(file));
    zlib_filefunc64_def io;
    // With these functions minizip takes the file name as UTF-16, which is why the wide path is
    // passed below.
    fill_win32_filefunc64W(&io);
    std::wstring wpart = u2w(part);
    zipFile zf = zipOpen2_64(wpart.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
    if (!zf) {
        const unsigned long err = GetLastError();
        *error = fs_cause_of(static_cast<long>(err)) == fs_cause::disk_full ? "the disk is full" : xprintf("error %lu", err);
        return -1;
    }
    bool ok = true;
    // After the first failure the remaining entries are skipped.
    for (const report_file& f : files) ok = ok && zip_add(zf, f);
    // Read before zipClose, whose own file calls can replace the thread's last error.
    const unsigned long err = ok ? 0 : GetLastError();
    // zipClose stands on the left so that the handle is released after a failed entry too. The
    // file must be closed before it can be moved.
    ok = zipClose(zf, nullptr) == ZIP_OK && ok;
    if (!ok || move_replace(part, file, 20) != 0) {
        // Only the temporary file is deleted; a report saved earlier under the final name is not
        // touched here.
        delete_u(part);
        *error = fs_cause_of(static_cast<long>(err)) == fs_cause::disk_full ? "the disk is full" : "it could not be written";
        return -1;
    }
    return 0;
}

int report_main(const std::string& file) {
    std::string error;
    // An empty name is caught before report_write, which would otherwise create a file called just
    // ".part".
    if (file.empty() || report_write(file, &error) != 0) {
        hprintf("The report could not be saved to %s (%s). Choose another file, such as one on the desktop.\n",
                file.c_str(), file.empty() ? "no file given" : error.c_str());
        return -1;
    }
    hprintf("Saved the report to %s: send this file with your question.\n", file.c_str());
    return 0;
}

void on_save_report() {
    std::wstring start;
    PWSTR desktop = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, &desktop))) start = desktop;
    CoTaskMemFree(desktop);
    wchar_t name[2048] = L"GRIMHOLLOW report.zip";
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = S.hwnd;
    ofn.lpstrFilter = L"ZIP files (*.zip)\0*.zip\0";
    ofn.lpstrFile = name;
    ofn.nMaxFile = 2048;
    ofn.lpstrInitialDir = start.empty() ? nullptr : start.c_str();
    ofn.lpstrTitle = L"Save a report";
    ofn.lpstrDefExt = L"zip";
    ofn.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
    if (!GetSaveFileNameW(&ofn)) return;
    const std::string file = w2u(name);
    std::string error;
    if (report_write(file, &error) != 0) {
        MessageBoxW(S.hwnd, u2w(xprintf("The report could not be saved (%s). Choose another folder.", error.c_str())).c_str(),
                    L"GRIMHOLLOW", MB_OK | MB_ICONWARNING);
        return;
    }
    log_append(xprintf("Saved the report to %s", file.c_str()).c_str());
    open_folder_window(path_dir(file));
}
