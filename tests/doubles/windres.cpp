// x86_64-w64-mingw32-windres.exe double: checks the icon resource command
//   <bin>\x86_64-w64-mingw32-windres.exe --no-preprocess -O coff
//   -i duskmire_icon.rc -o duskmire_icon.o
// run in <work>\icon beside the game icon and its one-line script, and writes
// a stand-in object.
#include "double.h"

extern "C" int wmain(int, wchar_t**) {
    dbl::run r("windres");
    r.expect_self();
    r.expect_no_build_tool_vars();
    r.expect_compiler_path();
    const char* want[] = {"--no-preprocess", "-O", "coff", "-i", "duskmire_icon.rc", "-o", "duskmire_icon.o"};
    r.expect_argc(1 + std::size(want));
    for (size_t i = 0; i < std::size(want); i++) r.expect_arg(i + 1, want[i]);
    r.expect(dbl::base_of(r.cwd) == "icon" && dbl::is_file(dbl::join(r.cwd, "duskmire.ico")),
             "the working folder " + r.cwd + " is not <work>\\icon with duskmire.ico");
    auto rc = dbl::read_file(dbl::join(r.cwd, "duskmire_icon.rc"));
    r.expect(rc == std::optional<std::string>("101 ICON \"duskmire.ico\"\n"),
             "duskmire_icon.rc holds \"" + rc.value_or("<missing>") + "\"");
    r.expect(!dbl::exists(dbl::join(r.cwd, "duskmire_icon.o")), "duskmire_icon.o exists before the run");
    if (r.problems.empty() && r.asked_to_fail()) return r.fail_on_request();
    if (r.problems.empty() && !dbl::write_file(dbl::join(r.cwd, "duskmire_icon.o"), "grimtest icon object\n"))
        r.problem("cannot write duskmire_icon.o");
    return r.finish();
}
