// An update stopped dead after each of its steps (the updater ends itself
// there, as a kill or a power cut would end it): the install right after the
// stop, its next start, the next attempt from the same staging folder, and a
// fresh staging of the same or of another release.
#include "update_support.h"

using namespace updtest;

namespace {

// The children of a stopped updater end with its job; the system may take a
// moment to deliver that, so this waits for them (up to 30 s).
std::string orphans_of(const std::string& folder) {
    std::vector<inst_holder> left = inst_holders_of(folder);
    for (int i = 0; i < 300 && !left.empty(); i++) {
        sleep_ms(100);
        left = inst_holders_of(folder);
    }
    std::string text;
    for (const inst_holder& h : left) text += h.image + " (pid " + std::to_string(h.pid) + ")\n";
    return text;
}

// The in-use files in the install's update folder, one name a line.
std::string in_use_files(const std::string& install) {
    std::vector<dir_entry> list;
    list_dir(join(install, "update"), list);
    std::string names;
    for (const dir_entry& e : list)
        if (e.name.size() > 7 && e.name.compare(e.name.size() - 7, 7, ".in-use") == 0) names += e.name + "\n";
    return names;
}

using tree = std::map<std::string, std::string>;

// Every entry of `now` is the one of `a` or of `b` (by digest); while the
// journal is there a copy on its way in ("<name>.new") may stand beside.
std::string not_whole(const tree& now, const tree& a, const tree& b, bool journal) {
    std::string d;
    for (const auto& [k, v] : now) {
        auto ia = a.find(k), ib = b.find(k);
        if ((ia != a.end() && ia->second == v) || (ib != b.end() && ib->second == v)) continue;
        if (journal && k.size() > 4 && k.compare(k.size() - 4, 4, ".new") == 0) continue;
        d += "neither release's: " + k + "\n";
    }
    return d;
}

struct stops_env : update_env {
    std::string templ, b_more, b_less;
    std::map<std::string, tree> after;   // the install after a clean update to each release

    stops_env() : update_env("stops") {
        // B has an entry more than A (a folder), and its documents differ.
        put(join(release_b, "setup\\package-files.txt"), "GRIMHOLLOW.exe\r\nsetup\r\nREADME.md\r\nextras\r\n");
        put(join(release_b, "extras\\maps.txt"), "new in B");
        put(join(release_b, "DISCLAIMER.md"), "## Before you install B\n");
        // Two other releases of the same version: one entry more, one less.
        b_more = join(dir, "ReleaseBMore");
        b_less = join(dir, "ReleaseBLess");
        copy_dir(release_b, b_more);
        put(join(b_more, "setup\\package-files.txt"), "GRIMHOLLOW.exe\r\nsetup\r\nREADME.md\r\nextras\r\nextra02\r\n");
        put(join(b_more, "extra02"), "new in B more");
        copy_dir(release_b, b_less);
        rm_rf(join(b_less, "extras"));
        put(join(b_less, "setup\\package-files.txt"), "GRIMHOLLOW.exe\r\nsetup\r\nREADME.md\r\n");
        install_a();
        put(join(install, "game\\saves\\card1.bin"), "memory card");
        put(join(install, "game\\duskmire.ini"), "update_check = 0\r\n");
        templ = join(dir, "InstallA");
        copy_dir(install, templ);
        for (const std::string& r : {release_b, b_more, b_less}) {
            reset();
            stage(r);
            run_result ok = apply();
            EXPECT_EQ(ok.code, 0) << ok.out;
            after[r] = snapshot(install);
        }
        reset();
    }
    // Removes a folder; a program of the last run that is still on its way
    // out may hold a file of it for a moment (waits up to 20 s for that).
    static void clear(const std::string& folder) {
        for (int i = 0; i < 200 && (rm_rf(folder), path_exists(folder)); i++) sleep_ms(100);
        ASSERT_FALSE(path_exists(folder)) << "a process still holds a file of " << folder;
    }
    // The install of A as it was, its Installed-apps entry too.
    void reset() const {
        clear(install);
        copy_dir(templ, install);
        RegSetKeyValueW(HKEY_CURRENT_USER, u2w(key).c_str(), L"DisplayVersion", REG_SZ, L"1.0.0", 12);
    }
    void stage(const std::string& release) const {
        clear(staging);
        copy_dir(release, staging);
        put(join(staging, ".grimhollow-update"), "2.0.0\n");
    }
    bool journal() const { return path_exists(join(install, "update\\backup\\unfinished")) != 0; }
};

// Every step from the backup to the removal of the journal; the swap's for
// each top-level entry of B: a file is named in the journal, copied aside,
// copied in beside its final name and moved over it; a folder is named,
// moved aside and moved in; `extras` is new in B.
std::vector<std::string> all_stops() {
    std::vector<std::string> s = {"backup-cleared", "game-backed-up", "journal-started", "setup-started", "setup-done"};
    for (const char* f : {"GRIMHOLLOW.exe", "README.md", "DISCLAIMER.md"})
        for (const char* step : {"journal", "aside", "copied", "placed"}) s.push_back(std::string(step) + " " + f);
    for (const char* step : {"journal", "aside", "placed"}) s.push_back(std::string(step) + " setup");
    for (const char* step : {"journal", "placed"}) s.push_back(std::string(step) + " extras");
    for (const char* step : {"swapped", "check-started", "checked", "flushed", "registered", "journal-removed"})
        s.push_back(step);
    // Right after the new setup and the installed program's --check were
    // created, before anything else was done with them: a child is in the
    // job from its first instant, so none is left, running or suspended.
    for (const char* step : {"child-created 1", "child-created 2"}) s.push_back(step);
    return s;
}

TEST(UpdateStops, EveryStopEndsOldOrNewAndTheNextAttemptEndsNew) {
    stops_env e;
    const tree& old_tree = snapshot(e.install);
    const tree& new_tree = e.after[e.release_b];
    const std::string saves = text_of(join(e.install, "game\\saves\\card1.bin"));
    const std::string ini = text_of(join(e.install, "game\\duskmire.ini"));
    const std::vector<std::string> stops = all_stops();
    const std::string fresh[] = {e.release_b, e.b_more, e.b_less};
    auto player_data_kept = [&] {
        EXPECT_EQ(text_of(join(e.install, "game\\saves\\card1.bin")), saves);
        EXPECT_EQ(text_of(join(e.install, "game\\duskmire.ini")), ini);
    };

    for (size_t i = 0; i < stops.size(); i++) {
        const std::string& stop = stops[i];
        SCOPED_TRACE("stopped after " + stop);
        e.reset();
        e.stage(e.release_b);
        run_result stopped = e.apply_stopped(stop);
        ASSERT_EQ(stopped.code, 9) << "the run did not stop there:\n" << stopped.out;

        // Right after the stop: whole entries of A or B only, a whole
        // launcher, no child of the updater left, the player's data kept.
        const tree now = snapshot(e.install);
        EXPECT_EQ(not_whole(now, old_tree, new_tree, e.journal()), "");
        ASSERT_TRUE(now.count("GRIMHOLLOW.exe")) << "the shortcut's program is missing";
        EXPECT_TRUE(now.at("GRIMHOLLOW.exe") == old_tree.at("GRIMHOLLOW.exe") ||
                    now.at("GRIMHOLLOW.exe") == new_tree.at("GRIMHOLLOW.exe"));
        EXPECT_EQ(orphans_of(e.dir), "");
        player_data_kept();

        // The next start of the installed program: one release, no journal.
        run_result start = e.gh(e.install, {"--check"});
        EXPECT_EQ(start.code, 0) << start.out;
        EXPECT_FALSE(e.journal());
        EXPECT_EQ(diff(stop == "journal-removed" ? new_tree : old_tree, snapshot(e.install)), "");
        EXPECT_EQ(e.reg("DisplayVersion"), stop == "journal-removed" ? "2.0.0" : "1.0.0");

        // The next attempt from the same staging folder ends new. Once the
        // journal is gone the update is done, and its staging folder has
        // given its folders to the install: nothing to apply there any more.
        run_result again = e.apply();
        if (stop == "journal-removed") {
            EXPECT_EQ(again.code, 2) << again.out;
        } else {
            EXPECT_EQ(again.code, 0) << again.out;
            EXPECT_EQ(e.result(), "ok 2.0.0\n");
        }
        EXPECT_EQ(diff(new_tree, snapshot(e.install)), "");
        EXPECT_EQ(e.reg("DisplayVersion"), "2.0.0");
        EXPECT_EQ(in_use_files(e.install), "");
        player_data_kept();

        // Stopped again, then a fresh staging (B, B with an entry more, B
        // with one less, in turn): that update ends new.
        const std::string& next = fresh[i % 3];
        e.reset();
        e.stage(e.release_b);
        ASSERT_EQ(e.apply_stopped(stop).code, 9);
        e.stage(next);
        run_result fresh_run = e.apply();
        EXPECT_EQ(fresh_run.code, 0) << fresh_run.out;
        EXPECT_EQ(e.result(), "ok 2.0.0\n");
        EXPECT_EQ(diff(e.after[next], snapshot(e.install)), "") << "staged " << next;
        EXPECT_EQ(e.gh(e.install, {"--check"}).code, 0);
        player_data_kept();
    }
}

}  // namespace

namespace {

// Releases A and B with a program of ours, holder.exe, among their entries
// (A's and B's differ by the bytes after the image).
void add_holder_program(const update_env& e) {
    for (const std::string& rel : {e.release_a, e.release_b}) {
        put(join(rel, "setup\\package-files.txt"), "GRIMHOLLOW.exe\r\nsetup\r\nREADME.md\r\nholder.exe\r\n");
        ASSERT_EQ(copy_file_u(grimtest::helper_exe("holder"), join(rel, "holder.exe")), 0);
        if (FILE* f = ufopen(join(rel, "holder.exe"), "ab")) {
            fputs(rel == e.release_a ? "release A" : "release B", f);
            fclose(f);
        }
    }
}

std::string digest(const std::string& file) {
    char h[65] = {};
    sha256_file(file, h);
    return h;
}

// A program that runs from a file of the install keeps that file until it
// ends: an update that meets it, in its swap or while it puts back what an
// update stopped halfway left, says which program it waits for, waits, and
// then installs. The test lets the program end only once the update has
// named it.
TEST(UpdateStops, AProgramRunningFromTheInstallIsNamedAndWaitedFor) {
    struct row {
        const char* what;
        const char* stop;    // the earlier update stopped after this step, or none
        const char* after;   // a line of the update that comes only after the wait
    } rows[] = {
        {"the swap", "", "release files swapped in"},
        {"putting back a stopped update", "placed holder.exe", "put back holder.exe\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        update_env e(std::string("holder") + (r.stop[0] ? "-stopped" : ""));
        add_holder_program(e);
        e.install_a();
        e.stage_b();
        if (r.stop[0]) {
            ASSERT_EQ(e.apply_stopped(r.stop).code, 9);
        }
        const std::string held = join(e.install, "holder.exe");
        const std::string held_digest = digest(held);
        holder_run running(held);
        ASSERT_TRUE(running.holding);

        child_proc updater;
        ASSERT_TRUE(e.start_apply(&updater));
        const std::string waiting =
            "waiting for holder.exe (pid " + std::to_string(running.pid()) + ") to close: it holds holder.exe\n";
        std::string out = read_until(&updater, waiting);
        ASSERT_TRUE(has(out, waiting)) << out;
        EXPECT_EQ(digest(held), held_digest) << "replaced while its program runs";
        EXPECT_EQ(running.release(), 0) << "the program had ended before the update named it";

        out = read_until(&updater, "\nupdate ok 2.0.0\n", out);
        ASSERT_TRUE(has(out, r.after)) << out;
        EXPECT_GT(out.find(r.after), out.find(waiting)) << "the wait was not where it belongs:\n" << out;
        int code = -1;
        EXPECT_EQ(child_wait(&updater, 300000, &code), 0);
        child_close(&updater);
        EXPECT_EQ(code, 0) << out;
        EXPECT_EQ(e.result(), "ok 2.0.0\n");
        EXPECT_EQ(digest(held), digest(join(e.release_b, "holder.exe")));
        EXPECT_EQ(text_of(join(e.install, "README.md")), "# GRIMHOLLOW 2.0.0\n");
        EXPECT_FALSE(path_exists(join(e.install, "update\\backup\\unfinished")));
    }
}

// A start of the installed program that puts the previous version back over
// its own file moves that file to update\<name>.<pid>.in-use. The next start
// or update removes such files, but not while a program runs from one.
TEST(UpdateStops, InUseFilesGoOnceNothingRunsFromThem) {
    update_env e("in-use");
    e.install_a();
    e.stage_b();
    ASSERT_EQ(e.apply_stopped("placed GRIMHOLLOW.exe").code, 9);
    // B's program, started as the shortcut starts it: A's comes back and
    // runs instead, while B's (now an in-use file) waits for it.
    run_result start = e.gh(e.install, {"--check"});
    EXPECT_EQ(start.code, 0) << start.out;
    const std::string left = in_use_files(e.install);
    EXPECT_EQ(count_of(left, "\n"), 1) << left;
    EXPECT_EQ(left.compare(0, 15, "GRIMHOLLOW.exe."), 0) << left;

    const std::string running_name = "GRIMHOLLOW.exe.4242.in-use";
    ASSERT_EQ(copy_file_u(grimtest::helper_exe("holder"), join(e.install, "update\\" + running_name)), 0);
    holder_run running(join(e.install, "update\\" + running_name));
    ASSERT_TRUE(running.holding);
    EXPECT_EQ(e.gh(e.install, {"--check"}).code, 0);
    EXPECT_EQ(in_use_files(e.install), running_name + "\n") << "the next start removes the one nothing runs from";

    EXPECT_EQ(running.release(), 0);
    e.stage_b();
    run_result update = e.apply();
    EXPECT_EQ(update.code, 0) << update.out;
    EXPECT_EQ(in_use_files(e.install), "") << "the next update removes the rest";
}

}  // namespace
