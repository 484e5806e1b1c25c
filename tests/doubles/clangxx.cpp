// x86_64-w64-mingw32-clang++.exe double: checks the link command
//   <bin>\x86_64-w64-mingw32-clang++.exe -O2 -static -Wl,--no-insert-timestamp
//   [-flto=thin -Wl,--thinlto-jobs=<n>] @link.rsp -o duskmire.exe
// run in the work folder, checks that every item of link.rsp is a quoted
// relative path of an existing file ("/" separators) or a -l option, records
// the response file line by line ("rsp <line>"), and "links" duskmire.exe by
// copying the program named by GRIMTEST_LINK_GAME (a stand-in game), so that
// the boot check runs a real Windows program.
#include "double.h"

namespace {

void check_rsp(dbl::run& r, const std::string& text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            r.problem("link.rsp does not end in a line feed");
            nl = text.size();
        }
        const std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        r.note("rsp", line);
        if (dbl::starts_with(line, "-l") && line.size() > 2 && line.find_first_of(" \t\"") == std::string::npos)
            continue;
        if (line.size() > 2 && line.front() == '"' && line.back() == '"') {
            std::string rel = line.substr(1, line.size() - 2);
            if (rel.find('\\') != std::string::npos) r.problem("link.rsp item " + line + " has a backslash");
            for (char& c : rel)
                if (c == '/') c = '\\';
            if (!dbl::is_file(dbl::join(r.cwd, rel))) r.problem("link.rsp item " + line + " is not a file");
            continue;
        }
        r.problem("link.rsp has the line \"" + line + "\"");
    }
}

}  // namespace

extern "C" int wmain(int, wchar_t**) {
    dbl::run r("clang++");
    r.expect_self();
    r.expect_no_build_tool_vars();
    r.expect_compiler_path();
    r.expect(dbl::is_dir(dbl::join(r.cwd, "gen")) && dbl::is_file(dbl::join(r.cwd, "1ST_READ.BIN")),
             "the working folder " + r.cwd + " is not the work folder (no gen\\ and 1ST_READ.BIN)");
    size_t i = 1;
    auto want = [&](std::string_view a) { r.expect_arg(i++, a); };
    want("-O2");
    want("-static");
    want("-Wl,--no-insert-timestamp");
    if (r.arg(i) == "-flto=thin") {
        i++;
        const std::string jobs = r.arg(i++);
        const std::string digits = dbl::starts_with(jobs, "-Wl,--thinlto-jobs=") ? jobs.substr(19) : "";
        r.expect(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos,
                 "\"" + jobs + "\" is not -Wl,--thinlto-jobs=<n>");
    }
    want("@link.rsp");
    want("-o");
    want("duskmire.exe");
    r.expect_argc(i);
    r.expect(!dbl::exists(dbl::join(r.cwd, "duskmire.exe")), "duskmire.exe exists before the link");
    auto rsp = dbl::read_file(dbl::join(r.cwd, "link.rsp"));
    if (!rsp)
        r.problem("no link.rsp in the working folder");
    else
        check_rsp(r, *rsp);

    if (r.problems.empty() && r.asked_to_fail()) return r.fail_on_request();
    auto game = r.var("GRIMTEST_LINK_GAME");
    if (!game || game->empty())
        r.problem("GRIMTEST_LINK_GAME (the program to link as duskmire.exe) is not set");
    else if (r.problems.empty() &&
             !CopyFileW(dbl::wide(*game).c_str(), dbl::wide(dbl::join(r.cwd, "duskmire.exe")).c_str(), FALSE))
        r.problem("cannot copy " + *game + " to duskmire.exe");
    return r.finish();
}
