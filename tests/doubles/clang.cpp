// x86_64-w64-mingw32-clang.exe double: checks one compile command of the
// translated game, in its fixed flag order, and writes a stand-in object to
// the -o path. Expected, run in the work folder:
//   <bin>\x86_64-w64-mingw32-clang.exe -Igen -isystem <setup>\runtime\include
//   -D_CRT_SECURE_NO_WARNINGS -O2 -DNDEBUG -std=c11 -fno-strict-aliasing
//   -ffp-contract=off -frounding-math -Wno-unused-label -Wno-unused-variable
//   -Wno-unused-but-set-variable -Wno-unused-function -Wno-overriding-option
//   -ffile-compilation-dir=. [-fprofile-instr-use=<file>
//   -Wno-profile-instr-unprofiled -Wno-profile-instr-out-of-date
//   -Wno-backend-plugin] [-flto=thin] -c <gen\x.c | arm7x\arm7x_driver.c>
//   -o <cache>\obj\<64 hex>.o.<setup's pid>.tmp
// Whether the optional groups belong there is the test's to judge from the
// record; this program checks everything else.
// GRIMTEST_COMPILE_WAIT_MS=<n> makes it sleep n milliseconds before anything
// else, so that a test can stop the setup while its compilers run.
#include <cstdlib>

#include "double.h"

namespace {

bool hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void check(dbl::run& r) {
    r.expect_self();
    r.expect_no_build_tool_vars();
    r.expect_compiler_path();
    r.expect(dbl::is_dir(dbl::join(r.cwd, "gen")) && dbl::is_file(dbl::join(r.cwd, "1ST_READ.BIN")),
             "the working folder " + r.cwd + " is not the work folder (no gen\\ and 1ST_READ.BIN)");

    size_t i = 1;
    auto want = [&](std::string_view a) { r.expect_arg(i++, a); };
    want("-Igen");
    want("-isystem");
    const std::string include = r.arg(i++);
    r.expect(dbl::ends_with(include, "\\runtime\\include") && dbl::is_dir(include),
             "the include folder " + include + " is not a <setup>\\runtime\\include folder");
    for (const char* a : {"-D_CRT_SECURE_NO_WARNINGS", "-O2", "-DNDEBUG", "-std=c11", "-fno-strict-aliasing",
                          "-ffp-contract=off", "-frounding-math", "-Wno-unused-label", "-Wno-unused-variable",
                          "-Wno-unused-but-set-variable", "-Wno-unused-function", "-Wno-overriding-option",
                          "-ffile-compilation-dir=."})
        want(a);
    if (dbl::starts_with(r.arg(i), "-fprofile-instr-use=")) {
        const std::string prof = r.arg(i++).substr(20);
        r.expect(dbl::is_file(prof), "the profile " + prof + " does not exist");
        r.note("profile", prof);
        want("-Wno-profile-instr-unprofiled");
        want("-Wno-profile-instr-out-of-date");
        want("-Wno-backend-plugin");
    }
    const bool lto = r.arg(i) == "-flto=thin";
    if (lto) i++;
    r.note("lto", lto ? "1" : "0");
    want("-c");
    const std::string src = r.arg(i++);
    want("-o");
    const std::string out = r.arg(i++);
    r.expect_argc(i);

    r.expect((dbl::starts_with(src, "gen\\") && dbl::ends_with(src, ".c") && src.find('\\', 4) == std::string::npos) ||
                 src == "arm7x\\arm7x_driver.c",
             "the source " + src + " is neither gen\\<name>.c nor arm7x\\arm7x_driver.c");
    r.expect(dbl::is_file(dbl::join(r.cwd, src)), "the source " + src + " is not in the working folder");

    // <cache>\obj\<key>.o.<pid>.tmp, the obj folder next to the work folder.
    const std::string name = dbl::base_of(out);
    const size_t dot = name.find(".o.");
    const std::string pid = dot == std::string::npos ? "" : name.substr(dot + 3);
    r.expect(dot != std::string::npos && hex64(name.substr(0, dot)) && dbl::ends_with(pid, ".tmp"),
             "the output name " + name + " is not <64 hex>.o.<pid>.tmp");
    const std::string want_pid = std::to_string(dbl::parent_pid()) + ".tmp";
    r.expect(pid == want_pid, "the output carries " + pid + ", not the setup's process id (" + want_pid + ")");
    r.expect(dbl::ieq(dbl::full(dbl::dir_of(out)), dbl::full(dbl::join(r.cwd, "..\\obj"))),
             "the output folder " + dbl::dir_of(out) + " is not the obj folder next to the work folder");
    r.expect(!dbl::exists(out), out + " exists before the compile");
    if (!r.problems.empty()) return;
    auto text = dbl::read_file(dbl::join(r.cwd, src));
    if (!dbl::write_file(out, "grimtest object of " + src + " (" + std::to_string(text ? text->size() : 0) + " bytes)\n"))
        r.problem("cannot write " + out);
}

}  // namespace

extern "C" int wmain(int, wchar_t**) {
    dbl::run r("clang");
    if (auto wait = r.var("GRIMTEST_COMPILE_WAIT_MS")) Sleep(DWORD(strtoul(wait->c_str(), nullptr, 10)));
    check(r);
    return r.finish();
}
