// A release folder for runs of grimhollow-setup.exe under Wine: the program
// with an expected.json made from the synthetic image's manifest, the Windows
// doubles of tests/doubles standing in for the release's Python and the
// compiler's programs, the translator's and the runtime's files they expect,
// and a compiler folder. The clang++ double "links" duskmire.exe by copying
// the program named by GRIMTEST_LINK_GAME (the stand-in game of
// tests/helpers/game.cpp), so that the boot check runs a real Windows program.
#pragma once
#ifdef _WIN32
#include <algorithm>
#include <string>

#include "setup_run.h"
#include "sha256.h"
#include "toolchain.h"

namespace setuptest {

// A fixture image path with the system's separators, as the setup passes it on.
inline std::string img(std::string rel) {
    std::string p = grimtest::fixture("images/" + rel);
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
}

inline std::string double_exe(const std::string& name) { return join(grimtest::host_path(GRIM_DOUBLES_DIR), name); }

// The stand-in game's checkpoints (tests/helpers/game.cpp) without their
// frame-buffer parts.
inline constexpr char kGameHashes[] = "title cyc=00012345 pc=8c0100a0 | route cyc=00098765 pc=8c0200b0";

// The release and compiler folders of one test, in a scratch folder of its
// own. `game` is the stand-in game program.
struct wine_release {
    std::string dir, release, exe, compiler, bin, game;

    wine_release(const std::string& tag, bool pinned_marker) {
        dir = grimtest::scratch_dir(tag);
        release = join(dir, "release");
        game = grimtest::helper_exe("game");
        exe = make_release(release, manifest());
        mkdir_p(join(release, "python"));
        copy_in(double_exe("python.exe"), join(join(release, "python"), "python.exe"));
        const std::string tr = join(release, "translator");
        mkdir_p(join(tr, "recomp"));
        mkdir_p(join(tr, "config"));
        put_file(join(join(tr, "recomp"), "recomp.py"), "# SH-4 translator (the double writes its output)\n");
        put_file(join(join(tr, "recomp"), "arm7_recomp.py"), "# ARM7 translator\n");
        put_file(join(join(tr, "config"), "arm7_entries.txt"), "0x00000000 reset\n");
        const std::string rt = join(release, "runtime");
        mkdir_p(join(rt, "include"));
        mkdir_p(join(rt, "lib"));
        put_file(join(join(rt, "include"), "sh4rt.h"), "/* runtime interface */\n");
        for (const char* f : {"libsh4rt_main.a", "libsh4rt.a", "libduskmire_overlay.a", "duskmire_manifest.o"})
            put_file(join(join(rt, "lib"), f), std::string("runtime part ") + f + "\n");
        // Blanks, a tab and a line end between the names.
        put_file(join(rt, "sh4rt_prebuilt.cmake"),
                 "set(SH4RT_PREBUILT_SYSLIBS \"winmm ws2_32\n\tbcrypt\")\n"
                 "set(SH4RT_PREBUILT_OVERLAY_SYSLIBS \"dsound\")\n"
                 "set(SH4RT_PREBUILT_LTO OFF)\n");

        compiler = join(dir, "compiler");
        bin = join(compiler, "bin");
        mkdir_p(bin);
        for (const char* p : {"x86_64-w64-mingw32-clang.exe", "x86_64-w64-mingw32-clang++.exe",
                              "x86_64-w64-mingw32-windres.exe"})
            copy_in(double_exe(p), join(bin, p));
        if (pinned_marker) put_file(join(compiler, ".grimhollow-toolchain"), std::string(TOOLCHAIN_ID) + "\n");
    }

    static void copy_in(const std::string& from, const std::string& to) {
        ASSERT_EQ(copy_file_u(from, to), 0) << from << " -> " << to;
    }

    // The synthetic image's manifest with a version, the stand-in game's
    // hashes as reference, and its SHA-256 as the official pinned LTO build.
    std::string manifest() const {
        const std::string m = file_text(img("gdi/duskmire.manifest.json"));
        return "{\n  \"version\": \"9.9.9\",\n  \"boot_check\": {\"hash\": \"" + std::string(kGameHashes) +
               "\"},\n  \"exe_sha256\": {\"" + TOOLCHAIN_ID + "/lto\": \"" + sha_of(game) + "\"}," + m.substr(1);
    }
};

}  // namespace setuptest
#endif
