// Runs the release's translator (SH-4 program and ARM7 sound driver to C)
// with the bundled Python, unless gen.stamp shows that the output in the work
// folder already belongs to this translator and these inputs.
#include "child.h"
#include "setup.h"
#include "sha256.h"
#include "treehash.h"

namespace {
// Each setting ends in a NUL, and the one the compiler adds to the literal closes the list with an
// empty string.
constexpr char kPyEnv[] = "PYTHONDONTWRITEBYTECODE=1\0PYTHONUTF8=1\0";
// Fifteen minutes, granted to each of the two translator runs separately.
constexpr unsigned kLimitMs = 900000;
}  // namespace

void translate(const char* boot_hash, const char* driver_hash) {
    const std::string python = path_join(path_join(G.setup_dir, "python"), "python.exe");
    const std::string tdir = path_join(G.setup_dir, "translator");
    if (!path_exists(python)) fail("the bundled Python is missing (%s)", python.c_str());

    // One digest over the translator's own files and both input hashes, so a change in any of the
    // three gives another key and forces a new translation.
    const std::string key =
        sha256_hex(xprintf("translator %s|boot %s|drv %s", hash_tree(tdir).c_str(), boot_hash, driver_hash));
    const std::string gen = path_join(G.work_dir, "gen");
    const std::string gen_new = path_join(G.work_dir, "gen.new");
    const std::string stamp = path_join(G.work_dir, "gen.stamp");
    const std::string arm7_dir = path_join(G.work_dir, "arm7x");
    const std::string arm7_out = path_join(arm7_dir, "arm7x_driver.c");

    auto old = read_all(stamp);
    // Only the first 64 characters of the stamp count. The outputs are checked too, since the
    // stamp can outlive a deleted folder.
    if (old && old->size() >= 64 && old->compare(0, 64, key) == 0 && path_exists(arm7_out) && path_is_dir(gen)) {
        progress(0.45, "Game code already translated");
        return;
    }

    progress(0.33, "Translating the game's program to C");
    // The stamp goes before any output changes: the driver's C file is written in place, so a run
    // that stops half-way must not leave a stamp vouching for it.
    delete_u(stamp);
    rm_rf(gen_new);

    const std::string recomp = path_join("recomp", "recomp.py");
    strbuf cmd;
    // With -I Python ignores PYTHON* variables, so -X utf8 and -B ask again for what kPyEnv sets.
    for (const std::string& a : {python, std::string("-I"), std::string("-X"), std::string("utf8"), std::string("-B"),
                                 recomp, path_join(G.work_dir, "1ST_READ.BIN"), gen_new})
        arg_add(&cmd, a.c_str());
    double t = now_s();
    if (run_logged(cmd.c_str(), tdir.c_str(), kPyEnv, nullptr, kLimitMs) != 0)
        fail("translating the game failed (see logs\\setup.log)");
    logf_("translate: %.1f s", now_s() - t);

    progress(0.43, "Translating the sound driver");
    mkdir_p(arm7_dir);
    strbuf cmd2;
    for (const std::string& a :
         {python, std::string("-I"), std::string("-X"), std::string("utf8"), std::string("-B"),
          path_join("recomp", "arm7_recomp.py"), std::string("--drv"), path_join(G.work_dir, "MANATEE.DRV"),
          std::string("--entries"), path_join("config", "arm7_entries.txt"), std::string("--out"), arm7_out})
        arg_add(&cmd2, a.c_str());
    if (run_logged(cmd2.c_str(), tdir.c_str(), kPyEnv, nullptr, kLimitMs) != 0)
        fail("translating the sound driver failed (see logs\\setup.log)");

    // The old folder stays until both translations have succeeded.
    rm_rf(gen);
    if (move_replace(gen_new, gen, 20) != 0) fail("cannot move %s: %s", gen_new.c_str(), fs_last_reason().c_str());
    write_atomic(stamp, key);  // a failure only repeats the translation next time
}
