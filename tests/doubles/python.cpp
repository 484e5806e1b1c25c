// python.exe double: stands in for the release's Python running the
// translator. It accepts exactly the two translator command lines, run in
// the release's translator folder with bytecode caches off and UTF-8 mode on,
// and writes deterministic output in place of the translator's:
//   recomp\recomp.py <work>\1ST_READ.BIN <work>\gen.new
//       -> gen.new\ with five C files of known sizes and two headers
//   recomp\arm7_recomp.py --drv <work>\MANATEE.DRV --entries
//       config\arm7_entries.txt --out <work>\arm7x\arm7x_driver.c
//       -> that one C file
// The file contents carry the input's size and a checksum of its bytes, so
// another input gives other sources.
#include "double.h"

namespace {

// FNV-1a over the input, as a tag in the generated text.
std::string tag_of(const std::string& bytes) {
    unsigned long long h = 1469598103934665603ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    char buf[64];
    snprintf(buf, sizeof buf, "%zu bytes, fnv %016llx", bytes.size(), h);
    return buf;
}

// A C source of exactly `size` bytes: a header comment, then filler comment
// lines, padded at the end.
std::string c_file(const std::string& name, const std::string& tag, size_t size) {
    std::string s = "/* " + name + ": generated from " + tag + " */\n#include \"dm_state.h\"\n";
    while (s.size() + 40 <= size) s += "/* translated block placeholder  */\n";
    s.append(size > s.size() + 1 ? size - s.size() - 1 : 0, ' ');
    s += "\n";
    return s;
}

// The sizes make the compile order checkable: biggest first, the two equal
// ones in name order.
struct gen_file {
    const char* name;
    size_t size;
};
constexpr gen_file kGenerated[] = {
    {"dm_funcs_2.c", 1000}, {"dm_main.c", 3000}, {"dm_funcs_0.c", 2000}, {"dm_funcs_1.c", 1000}, {"dm_data.c", 500}};

void sh4(dbl::run& r) {
    r.expect_argc(8);
    const std::string in = r.arg(6), out = r.arg(7);
    const std::string work = dbl::dir_of(in);
    r.expect(dbl::base_of(in) == "1ST_READ.BIN", "the program to translate is " + in + ", not <work>\\1ST_READ.BIN");
    r.expect(out == dbl::join(work, "gen.new"), "the output folder is " + out + ", expected " + dbl::join(work, "gen.new"));
    r.expect(!dbl::exists(out), out + " already exists (it must be removed before the translation)");
    auto bytes = dbl::read_file(in);
    r.expect(bytes.has_value(), "cannot read " + in);
    if (!r.problems.empty()) return;
    const std::string tag = tag_of(*bytes);
    if (!CreateDirectoryW(dbl::wide(out).c_str(), nullptr)) r.problem("cannot create " + out);
    for (const gen_file& g : kGenerated)
        if (!dbl::write_file(dbl::join(out, g.name), c_file(g.name, tag, g.size))) r.problem("cannot write " + std::string(g.name));
    const std::string state = "/* generated from " + tag + " */\ntypedef struct dm_state { unsigned r[16]; } dm_state;\n";
    if (!dbl::write_file(dbl::join(out, "dm_state.h"), state) ||
        !dbl::write_file(dbl::join(out, "dm_funcs.h"), "void dm_func_0(dm_state*);\n"))
        r.problem("cannot write the headers");
    r.note("wrote", out);
}

void arm7(dbl::run& r) {
    r.expect_argc(12);
    r.expect_arg(6, "--drv");
    r.expect_arg(8, "--entries");
    r.expect_arg(9, "config\\arm7_entries.txt");
    r.expect_arg(10, "--out");
    const std::string drv = r.arg(7), out = r.arg(11);
    const std::string work = dbl::dir_of(drv);
    r.expect(dbl::base_of(drv) == "MANATEE.DRV", "the driver is " + drv + ", not <work>\\MANATEE.DRV");
    const std::string want_out = dbl::join(dbl::join(work, "arm7x"), "arm7x_driver.c");
    r.expect(out == want_out, "the output is " + out + ", expected " + want_out);
    r.expect(dbl::is_dir(dbl::dir_of(out)), "the output's folder " + dbl::dir_of(out) + " does not exist");
    r.expect(dbl::is_file(dbl::join(r.cwd, "config\\arm7_entries.txt")), "config\\arm7_entries.txt is not in the working folder");
    auto bytes = dbl::read_file(drv);
    r.expect(bytes.has_value(), "cannot read " + drv);
    if (!r.problems.empty()) return;
    if (!dbl::write_file(out, c_file("arm7x_driver.c", tag_of(*bytes), 1500))) r.problem("cannot write " + out);
    r.note("wrote", out);
}

}  // namespace

extern "C" int wmain(int, wchar_t**) {
    dbl::run r("python");
    r.expect_self();
    // <setup>\python\python.exe runs in <setup>\translator.
    const std::string setup = dbl::dir_of(dbl::dir_of(dbl::module_path()));
    r.expect_cwd(dbl::join(setup, "translator"));
    r.expect(r.var("PYTHONDONTWRITEBYTECODE") == std::optional<std::string>("1"), "PYTHONDONTWRITEBYTECODE is not 1");
    r.expect(r.var("PYTHONUTF8") == std::optional<std::string>("1"), "PYTHONUTF8 is not 1");
    r.expect_no_build_tool_vars();
    r.expect_arg(1, "-I");
    r.expect_arg(2, "-X");
    r.expect_arg(3, "utf8");
    r.expect_arg(4, "-B");
    const std::string script = r.arg(5);
    r.expect(dbl::is_file(dbl::join(r.cwd, script)), "the script " + script + " is not in the working folder");
    if (script == "recomp\\recomp.py")
        sh4(r);
    else if (script == "recomp\\arm7_recomp.py")
        arm7(r);
    else
        r.problem("unknown script " + script);
    return r.finish();
}
