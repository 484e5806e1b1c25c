// Build cache clearing: refusals, the layout rules, measuring, the marker of
// work/, and the small formatters.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache.h"
#include "fs.h"
#include "grimtest.h"

namespace cachetest {
// Returns false where links cannot be created, which makes the link tests skip.
bool make_dir_link(const std::string& target, const std::string& link);
// A null value removes the variable; scoped_env depends on this to restore one that was not set
// before.
void set_env(const char* name, const char* value);
// This platform's roots and non-full paths: {path, refusal text or "-"}.
std::vector<std::pair<std::string, std::string>> os_refusal_cases();
}  // namespace cachetest

namespace {

const std::string ID = CC_TOOLCHAIN_ID;
// 64 hex digits, the length an object name needs. The second group is in upper case so that both
// cases are covered.
const std::string HEX = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

// Writes a file of exactly `bytes` bytes, creating its parent folders first, so tests can predict
// the totals that measuring and clearing report. A failed write ends only this helper, not the
// calling test.
void put(const std::string& path, size_t bytes) {
    mkdir_p(path_dir(path));
    ASSERT_EQ(write_all(path, std::string(bytes, 'x')), 0) << path;
}

// Gathers the messages of a cc_clear call. The object's address travels through the callback's
// integer argument, so it must stay in place and outlive the call.
struct collected {
    std::vector<std::string> msgs;
    static void cb(uint64_t user, const char* msg) { reinterpret_cast<collected*>(user)->msgs.push_back(msg); }
    uint64_t user() { return reinterpret_cast<uint64_t>(this); }
    // Returns a sorted copy and keeps msgs in order of arrival, since LayoutRules checks both the
    // set of messages and their sequence.
    std::vector<std::string> sorted() const {
        auto v = msgs;
        std::sort(v.begin(), v.end());
        return v;
    }
};

std::string J(const std::string& a, const std::string& b) { return path_join(a, b); }

// Sets a variable of this process for one scope, then restores it.
struct scoped_env {
    std::string name;
    std::optional<std::string> old;
    // The old value is read in the initialiser list, before the body replaces it.
    scoped_env(const char* n, const char* value) : name(n), old(env_get(n)) { cachetest::set_env(n, value); }
    // Keeps "unset" apart from "empty": a variable that did not exist is removed again, not set to
    // an empty string.
    ~scoped_env() { cachetest::set_env(name.c_str(), old ? old->c_str() : nullptr); }
};

}  // namespace

TEST(CacheFormat, SizesAndObjectNames) {
    // Units are decimal: one decimal place below 10,000,000 bytes, whole MB below 1,000,000,000
    // and two places of GB from there. The form is picked from the byte count before rounding,
    // which is why 9999999 gives "10.0 MB" and 999999999 gives "1000 MB".
    struct {
        int64_t bytes;
        const char* text;
    } sizes[] = {{0, "0.0 MB"},           {1500000, "1.5 MB"},        {9999999, "10.0 MB"},
                 {10000000, "10 MB"},     {999999999, "1000 MB"},     {1000000000, "1.00 GB"},
                 {1234567890, "1.23 GB"}, {25000000000LL, "25.00 GB"}};
    for (const auto& s : sizes) {
        char buf[32];
        // The return value is the text's length without its NUL.
        EXPECT_EQ(cc_format_size(s.bytes, buf, sizeof buf), int(strlen(s.text)));
        EXPECT_STREQ(buf, s.text) << s.bytes;
    }
    // Three forms count: 64 hex digits with ".o", the same followed by a number and ".tmp", and
    // the same followed by a number, a dash, exactly 8 hex digits and ".tmp.tmp". The hex digits
    // may be in either case, but the suffixes must be in lower case.
    struct {
        std::string name;
        int ok;
    } names[] = {
        {HEX + ".o", 1},          {HEX + ".o.7.tmp", 1},      {HEX + ".o.123.tmp", 1}, {HEX + ".O", 0},
        {HEX + ".o.TMP", 0},      {HEX + ".o.1.TMP", 0},      {HEX + ".o..tmp", 0},    {HEX + ".o.x.tmp", 0},
        {HEX + ".o.1.tmp.x", 0},  {HEX.substr(1) + ".o", 0},  {HEX + "0.o", 0},        {"g" + HEX.substr(1) + ".o", 0},
        {HEX + ".obj", 0},        {"", 0},
        // the compiler's temporaries of an object being compiled
        {HEX + ".o.123-0a1b2c3d.tmp.tmp", 1}, {HEX + ".o.7-ABCDEF09.tmp.tmp", 1},
        {HEX + ".o.123-0a1b2c3.tmp.tmp", 0},  {HEX + ".o.123-0a1b2c3d0.tmp.tmp", 0},
        {HEX + ".o.123-0a1b2c3g.tmp.tmp", 0}, {HEX + ".o.123-0a1b2c3d.tmp", 0},
        {HEX + ".o.123-0a1b2c3d.TMP.tmp", 0}, {HEX + ".o.123-0a1b2c3d.tmp.tmp.x", 0},
        {HEX + ".o-0a1b2c3d.tmp.tmp", 0},     {HEX + ".o.-0a1b2c3d.tmp.tmp", 0},
    };
    for (const auto& n : names) EXPECT_EQ(cc_is_obj_name(n.name.c_str()), n.ok) << n.name;
}

TEST(CacheRefusal, Texts) {
    const char* not_set = "no cache folder is set";
    const char* not_full = "it is not a full path";
    const char* prot = "it is (or contains) the user profile, LOCALAPPDATA, a system folder or the game folder";
    std::string base = grimtest::scratch_dir("refusal");
    std::string home = J(base, "home"), profile = J(home, "user");
    mkdir_p(profile);
    // The null and empty entries have to be passed over; if they matched anything, the cases that
    // expect no refusal would fail.
    const char* list[] = {profile.c_str(), nullptr, ""};
    // "-" stands for no refusal. A protected folder and its parents are refused while folders
    // inside it are allowed. "user2" shows that whole path components are compared: it starts with
    // the text of "user" but is a different folder.
    struct {
        std::string dir;
        const char* want;
    } cases[] = {
        {"", not_set},
        {" \t ", not_set},
        {"cache", not_full},
        {"." + std::string(1, PATH_SEP) + "cache", not_full},
        {profile, prot},
        {home, prot},
        {J(profile, ".."), prot},
        {profile + PATH_SEP, prot},
        {J(profile, "cache"), "-"},
        {J(home, "user2"), "-"},
    };
    auto check = [&](const std::string& dir, const std::string& want) {
        // Null means the folder may be used; otherwise the result is the reason as text.
        const char* r = cc_refusal(dir.c_str(), list, 3);
        if (want == "-")
            EXPECT_EQ(r, nullptr) << dir << ": " << r;
        else
            EXPECT_STREQ(r ? r : "(null)", want.c_str()) << dir;
    };
    for (const auto& c : cases) check(c.dir, c.want);
    for (const auto& [dir, want] : cachetest::os_refusal_cases()) check(dir, want);
    // A null path gets the same answer as an empty one.
    EXPECT_STREQ(cc_refusal(nullptr, list, 1), not_set);
    // Case does not matter in the comparison with protected places.
    std::string upper = home;
    // The cast matters because toupper is undefined for negative values, which a plain char can
    // hold for non-ASCII path bytes.
    for (char& ch : upper) ch = char(toupper((unsigned char)ch));
    EXPECT_STREQ(cc_refusal(upper.c_str(), list, 1), prot);

    // The environment's places come first, then the caller's extra ones.
    std::string game = J(base, "game");
    const char* extra[] = {game.c_str()};
    {
        // Protects a folder through the environment for this block only; neither it nor the game
        // folder has to exist on disk.
        scoped_env pub("PUBLIC", J(base, "public").c_str());
        EXPECT_STREQ(cc_refusal_env(base.c_str(), extra, 1), prot);
        // No extra places are passed here, so the refusal can come only from the variable.
        EXPECT_STREQ(cc_refusal_env(J(base, "public").c_str(), nullptr, 0), prot);
        EXPECT_EQ(cc_refusal_env(J(J(base, "public"), "cache").c_str(), extra, 1), nullptr);
    }
    // With the variable gone the same folder is accepted, which shows that the environment is read
    // anew on each call.
    scoped_env no_pub("PUBLIC", nullptr);
    EXPECT_EQ(cc_refusal_env(J(base, "public").c_str(), extra, 1), nullptr);
}

// A link to a protected place is refused through its resolved form, and a
// protected link protects its target too.
TEST(CacheRefusal, LinksAreResolved) {
    std::string base = grimtest::scratch_dir("reflink");
    std::string profile = J(base, "profile"), link = J(base, "to-profile");
    mkdir_p(profile);
    // Creating links can need rights or a file system that the machine lacks, so this is a skip
    // and not a failure.
    if (!cachetest::make_dir_link(profile, link)) GTEST_SKIP() << "links cannot be made here";
    const char* list[] = {profile.c_str()};
    EXPECT_STREQ(cc_refusal(link.c_str(), list, 1),
                 "it is (or contains) the user profile, LOCALAPPDATA, a system folder or the game folder");
    // The reverse case: the list names the link and the candidate is the real folder, so both
    // sides of the comparison have to be resolved.
    const char* via_link[] = {link.c_str()};
    EXPECT_STREQ(cc_refusal(profile.c_str(), via_link, 1),
                 "it is (or contains) the user profile, LOCALAPPDATA, a system folder or the game folder");
    // A folder inside the protected one is allowed, also when reached through a link. It does not
    // exist yet, so resolving has to cope with a missing last part.
    EXPECT_EQ(cc_refusal(J(link, "cache").c_str(), list, 1), nullptr);
}

TEST(CacheRoot, IsOurs) {
    std::string lad = grimtest::scratch_dir("lad");
    std::string ours = J(lad, "GRIMHOLLOW");
    // The root counts as ours when it is the GRIMHOLLOW folder directly below the given base
    // folder. Letter case, a trailing separator and ".." steps make no difference, and neither
    // does an empty launcher folder.
    EXPECT_EQ(cc_root_is_ours(ours.c_str(), lad.c_str(), nullptr, 0), 1);
    EXPECT_EQ(cc_root_is_ours((J(lad, "grimhollow") + PATH_SEP).c_str(), lad.c_str(), nullptr, 0), 1);
    EXPECT_EQ(cc_root_is_ours(J(J(lad, "x"), "../GRIMHOLLOW").c_str(), lad.c_str(), "", 0), 1);
    EXPECT_EQ(cc_root_is_ours(ours.c_str(), lad.c_str(), nullptr, 1), 0);          // started by the launcher
    // The right place is not enough: if the launcher's folder is the same one, it is not ours.
    EXPECT_EQ(cc_root_is_ours(ours.c_str(), lad.c_str(), ours.c_str(), 0), 0);     // the launcher's folder
    EXPECT_EQ(cc_root_is_ours(J(lad, "Other").c_str(), lad.c_str(), nullptr, 0), 0);
    // Without a base folder or a root there is nothing to compare, and the answer is no.
    EXPECT_EQ(cc_root_is_ours(ours.c_str(), "", nullptr, 0), 0);
    EXPECT_EQ(cc_root_is_ours(ours.c_str(), nullptr, nullptr, 0), 0);
    EXPECT_EQ(cc_root_is_ours("", lad.c_str(), nullptr, 0), 0);
    EXPECT_EQ(cc_root_is_ours(nullptr, lad.c_str(), nullptr, 0), 0);
}

TEST(CacheWork, PrepareWritesTheMarkerOnlyWhenSetupsFolder) {
    std::string base = grimtest::scratch_dir("prepare");
    // Yields an empty optional when there is no marker, so the tests can tell "not written" from
    // "written but empty".
    auto marker_of = [&](const std::string& root) { return read_all(J(J(root, "work"), CC_WORK_MARKER)); };

    std::string fresh = J(base, "fresh");  // root and work/ created
    ASSERT_EQ(cc_work_prepare(fresh.c_str()), 0);
    auto m = marker_of(fresh);
    ASSERT_TRUE(m.has_value());
    // The text ends in CR LF, which counts as two of the 101 bytes, so a text-mode write or read
    // that changed line ends would fail here.
    EXPECT_EQ(m->size(), 101u);
    EXPECT_EQ(*m, "GRIMHOLLOW setup created this folder: clearing the cache removes setup's own entries here, by name.\r\n");

    // An existing work/ gets the marker only on evidence: gen.stamp alone is enough, while
    // 1ST_READ.BIN needs MANATEE.DRV beside it. An empty folder is not evidence. The call returns
    // 0 in all these cases, so success does not mean that a marker was written.
    struct {
        const char* name;
        std::vector<const char*> files;
        bool marked;
    } cases[] = {
        {"empty", {}, false},
        {"other", {"notes.txt"}, false},
        {"stamp", {"gen.stamp"}, true},
        {"one", {"1ST_READ.BIN"}, false},
        {"both", {"1ST_READ.BIN", "MANATEE.DRV"}, true},
    };
    for (const auto& c : cases) {
        std::string root = J(base, c.name);
        mkdir_p(J(root, "work"));
        for (const char* f : c.files) put(J(J(root, "work"), f), 1);
        EXPECT_EQ(cc_work_prepare(root.c_str()), 0) << c.name;
        EXPECT_EQ(marker_of(root).has_value(), c.marked) << c.name;
    }
    // An existing marker is left as it is.
    std::string kept = J(base, "kept");
    // The three bytes that put writes are "xxx", so an overwritten marker would be noticed below.
    put(J(J(kept, "work"), CC_WORK_MARKER), 3);
    EXPECT_EQ(cc_work_prepare(kept.c_str()), 0);
    EXPECT_EQ(marker_of(kept).value_or(""), "xxx");
    // work/ cannot be made: a file is in the way.
    std::string blocked = J(base, "blocked");
    put(J(blocked, "work"), 1);
    EXPECT_EQ(cc_work_prepare(blocked.c_str()), -1);
    EXPECT_EQ(cc_work_prepare(""), -1);
    EXPECT_EQ(cc_work_prepare(nullptr), -1);
}

// Setup's entries go, everything else stays and is reported; the sizes add up.
TEST(CacheClear, LayoutRules) {
    std::string root = grimtest::scratch_dir("layout");
    std::string tc = J(root, "toolchain"), work = J(root, "work"), obj = J(root, "obj");
    // The sizes differ between most entries so that a wrongly counted file shows in the totals
    // further down.
    put(J(J(J(tc, ID), "bin"), "clang.exe"), 10);
    put(J(tc, ID + ".zip"), 1500000);
    put(J(tc, ID + ".zip.part"), 7);
    mkdir_p(J(tc, ID + ".tmp"));
    // A toolchain under another id is recognised by the marker file inside it, even an empty one.
    // The next folder has none and is left alone.
    put(J(J(tc, "other-id"), CC_TOOLCHAIN_MARKER), 0);
    put(J(J(tc, "user-stuff"), "mine.txt"), 100);
    put(J(tc, "readme.txt"), 9);
    // Creates work/ together with its marker. Without the marker clearing would leave the whole
    // folder, whatever the names in it.
    ASSERT_EQ(cc_work_prepare(root.c_str()), 0);
    put(J(J(work, "gen"), "a.c"), 5);
    put(J(work, "gen.stamp"), 3);
    put(J(work, "compile-12.log"), 4);
    put(J(work, "duskmire.exe.tmp123"), 6);
    // Matches in spite of its capitals: names in work/ are compared without regard to case.
    put(J(work, "Link.RSP"), 2);
    // The number in a compile log's name must be present and all digits, so this file and the next
    // are not setup's.
    put(J(work, "compile-.log"), 1);
    put(J(work, "compile-1a.log"), 1);
    put(J(work, "notes.txt"), 8);
    put(J(obj, HEX + ".o"), 11);
    // Upper-case digits in the first group give a second valid name that also differs on a
    // case-blind file system.
    put(J(obj, "ABCDEF0123456789" + HEX.substr(16) + ".o"), 11);
    put(J(obj, HEX + ".o.12.tmp"), 11);
    put(J(obj, HEX + ".o.12-0a1b2c3d.tmp.tmp"), 11);  // the compiler's, left by a killed compile
    put(J(obj, HEX + ".o.12-0a1b2c3.tmp.tmp"), 11);
    put(J(obj, std::string(64, 'b') + ".O"), 11);  // its own digest: names are case-blind on Windows
    put(J(obj, HEX + ".o.x.tmp"), 11);
    put(J(obj, HEX.substr(1) + ".o"), 11);
    // The name has the right form for an object, but it is a folder, and only files are removed as
    // objects.
    mkdir_p(J(obj, HEX.substr(0, 63) + "e.o"));

    // 44 is the four valid object files at 11 bytes each; the total is 1500081. The marker in
    // work/ is not part of it.
    const int64_t freed = 10 + 1500000 + 7 + 5 + 3 + 4 + 6 + 2 + 44;
    // Measuring applies the same rules as clearing, so this number must equal st.freed below.
    EXPECT_EQ(cc_size(root.c_str(), ID.c_str()), freed);

    collected log;
    cc_stats st;
    EXPECT_EQ(cc_clear(root.c_str(), ID.c_str(), 1, collected::cb, log.user(), &st), 0);
    std::vector<std::string> want = {
        "removed toolchain\\" + ID + "\\ (0.0 MB)",
        "removed toolchain\\" + ID + ".zip (1.5 MB)",
        "removed toolchain\\" + ID + ".zip.part (0.0 MB)",
        "removed toolchain\\" + ID + ".tmp\\ (0.0 MB)",
        "removed toolchain\\other-id\\ (0.0 MB)",
        "left toolchain\\user-stuff in place (not created by setup)",
        "left toolchain\\readme.txt in place (not created by setup)",
        "kept the folder toolchain\\ (not empty)",
        "removed work\\gen\\ (0.0 MB)",
        "removed work\\gen.stamp (0.0 MB)",
        "removed work\\compile-12.log (0.0 MB)",
        "removed work\\duskmire.exe.tmp123 (0.0 MB)",
        "removed work\\Link.RSP (0.0 MB)",
        "left work\\compile-.log in place (not created by setup)",
        "left work\\compile-1a.log in place (not created by setup)",
        "left work\\notes.txt in place (not created by setup)",
        "kept the folder work\\ (not empty)",
        "removed 4 object file(s) from obj\\ (0.0 MB)",
        "left obj\\" + HEX + ".o.12-0a1b2c3.tmp.tmp in place (not created by setup)",
        "left obj\\" + std::string(64, 'b') + ".O in place (not created by setup)",
        "left obj\\" + HEX + ".o.x.tmp in place (not created by setup)",
        "left obj\\" + HEX.substr(1) + ".o in place (not created by setup)",
        "left obj\\" + HEX.substr(0, 63) + "e.o in place (not created by setup)",
        "kept the folder obj\\ (not empty)",
        "kept the cache folder (not empty)",
    };
    // The order of entries within a folder depends on how the file system lists them, so both
    // lists are sorted before they are compared.
    auto sorted_want = want;
    std::sort(sorted_want.begin(), sorted_want.end());
    EXPECT_EQ(log.sorted(), sorted_want);
    // Each folder's summary comes after its entries, in folder order.
    auto at = [&](const std::string& m) { return std::find(log.msgs.begin(), log.msgs.end(), m) - log.msgs.begin(); };
    EXPECT_LT(at("kept the folder toolchain\\ (not empty)"), at("removed work\\gen.stamp (0.0 MB)"));
    EXPECT_LT(at("kept the folder work\\ (not empty)"), at("removed 4 object file(s) from obj\\ (0.0 MB)"));
    EXPECT_EQ(log.msgs.back(), "kept the cache folder (not empty)");

    EXPECT_EQ(st.freed, freed);
    // Only files left directly in toolchain/, work/ and obj/ are added up: readme.txt, the two
    // logs, notes.txt and four files in obj/ make 63. The 100 bytes inside user-stuff are not
    // measured.
    EXPECT_EQ(st.left, 9 + 1 + 1 + 8 + 11 * 4);
    // Folders count as well as files. The 8 in toolchain/ are the id folder, its bin/ and
    // clang.exe, the two archives, the .tmp folder, and other-id with its marker. Then come 6 in
    // work/ and 4 objects.
    EXPECT_EQ(st.removed, 8 + 6 + 4);
    EXPECT_EQ(st.failed, 0);
    // Two entries in toolchain/, three in work/ and five in obj/, the folder with an object's name
    // included.
    EXPECT_EQ(st.foreign, 2 + 3 + 5);
    EXPECT_TRUE(path_exists(J(work, CC_WORK_MARKER)));  // foreign entries: the marker stays
    EXPECT_TRUE(path_exists(J(J(tc, "user-stuff"), "mine.txt")));
    EXPECT_FALSE(path_exists(J(tc, ID)));
    // What is left is all foreign: nothing more to free.
    EXPECT_EQ(cc_size(root.c_str(), ID.c_str()), 0);
}

TEST(CacheClear, OnlySetupsEntriesLeavesNothing) {
    std::string root = grimtest::scratch_dir("clean");
    ASSERT_EQ(cc_work_prepare(root.c_str()), 0);
    put(J(J(J(root, "toolchain"), ID), "clang.exe"), 1000);
    put(J(J(root, "work"), "MANATEE.DRV"), 20);
    put(J(J(root, "obj"), HEX + ".o"), 30);
    collected log;
    cc_stats st;
    EXPECT_EQ(cc_clear(root.c_str(), ID.c_str(), 1, collected::cb, log.user(), &st), 0);
    // With one entry per folder the order is fixed, so the log is compared directly. The marker in
    // work/ goes without a message of its own.
    EXPECT_EQ(log.msgs, (std::vector<std::string>{"removed toolchain\\" + ID + "\\ (0.0 MB)",
                                                   "removed work\\MANATEE.DRV (0.0 MB)",
                                                   "removed 1 object file(s) from obj\\ (0.0 MB)",
                                                   "removed the empty cache folder"}));
    // toolchain/<id>/ + file + toolchain/, file + marker + work/, file + obj/, the root.
    EXPECT_EQ(st.removed, 3 + 3 + 2 + 1);
    // 1000 + 20 + 30: the marker is removed and counted in st.removed, but its bytes are not
    // reported as freed.
    EXPECT_EQ(st.freed, 1050);
    EXPECT_EQ(st.left, 0);
    EXPECT_FALSE(path_exists(root));
    // A root that no longer exists measures as zero.
    EXPECT_EQ(cc_size(root.c_str(), ID.c_str()), 0);
}

TEST(CacheClear, UnmarkedWorkAndForeignRootEntries) {
    std::string root = grimtest::scratch_dir("unmarked");
    // The folder is made by put, not by cc_work_prepare, so it has no marker.
    put(J(J(root, "work"), "gen.stamp"), 5);  // setup's name, but no marker
    put(J(root, "obj"), 4);                    // a file where a folder belongs
    put(J(root, "photos.jpg"), 4);             // never looked at
    EXPECT_EQ(cc_size(root.c_str(), ID.c_str()), 0);
    collected log;
    cc_stats st;
    EXPECT_EQ(cc_clear(root.c_str(), ID.c_str(), 1, collected::cb, log.user(), &st), 0);
    EXPECT_EQ(log.msgs, (std::vector<std::string>{
                            "left work\\ in place (setup did not create it: no .grimhollow-work in it)",
                            "left .\\obj in place (not created by setup)", "kept the cache folder (not empty)"}));
    // The unmarked work/ counts as one foreign entry whatever it contains, and the file named obj
    // is the other.
    EXPECT_EQ(st.foreign, 2);
    // Only the obj file is measured: the 5 bytes inside work/ and the 4 of photos.jpg do not
    // appear.
    EXPECT_EQ(st.left, 4);
    EXPECT_EQ(st.removed, 0);
    EXPECT_TRUE(path_exists(J(J(root, "work"), "gen.stamp")));
}

TEST(CacheClear, RefusedRootTouchesNothing) {
    collected log;
    cc_stats st;
    EXPECT_EQ(cc_clear("relative-cache", ID.c_str(), 1, collected::cb, log.user(), &st), -1);
    // The statistics pointer may be null, and a null path is shown as "(none)" in the message.
    EXPECT_EQ(cc_clear(nullptr, ID.c_str(), 1, collected::cb, log.user(), nullptr), -1);
    EXPECT_EQ(log.msgs, (std::vector<std::string>{"not clearing relative-cache: it is not a full path",
                                                   "not clearing (none): no cache folder is set"}));
    // A refusal counts as a failure in the statistics as well as in the return value.
    EXPECT_EQ(st.failed, 1);
    EXPECT_EQ(cc_size("relative-cache", ID.c_str()), 0);

    std::string base = grimtest::scratch_dir("refused");
    std::string game = J(base, "game");
    // The folder holds a marked work/ and a valid object name, so only the refusal keeps them from
    // being deleted.
    put(J(J(game, "work"), CC_WORK_MARKER), 1);
    put(J(J(game, "obj"), HEX + ".o"), 1);
    log.msgs.clear();
    {
        // Makes the game folder a protected place: cc_clear and cc_size consult the environment
        // themselves, with no list passed by the caller.
        scoped_env pub("PUBLIC", game.c_str());
        EXPECT_EQ(cc_clear(game.c_str(), ID.c_str(), 1, collected::cb, log.user(), &st), -1);
        EXPECT_EQ(cc_size(game.c_str(), ID.c_str()), 0);
    }
    ASSERT_EQ(log.msgs.size(), 1u);
    EXPECT_EQ(log.msgs[0], "not clearing " + game +
                               ": it is (or contains) the user profile, LOCALAPPDATA, a system folder or the game folder");
    EXPECT_TRUE(path_exists(J(J(game, "obj"), HEX + ".o")));
}

// Links are removed as links, never followed; their targets stay.
TEST(CacheClear, LinksRemovedOnlyAsLinks) {
    std::string base = grimtest::scratch_dir("links");
    std::string root = J(base, "cache"), target = J(base, "elsewhere");
    put(J(target, "precious.txt"), 50);
    mkdir_p(J(root, "toolchain"));
    // Needed before the links are added: work\gen is removed by its name only if work/ carries the
    // marker.
    ASSERT_EQ(cc_work_prepare(root.c_str()), 0);
    // Only the first link may lead to a skip. Once it works, the others are expected to work too
    // and are asserted.
    if (!cachetest::make_dir_link(target, J(J(root, "toolchain"), ID))) GTEST_SKIP() << "links cannot be made here";
    ASSERT_TRUE(cachetest::make_dir_link(target, J(J(root, "work"), "gen")));
    ASSERT_TRUE(cachetest::make_dir_link(target, J(J(root, "work"), "mine")));
    ASSERT_TRUE(cachetest::make_dir_link(target, J(root, "obj")));
    // The 50 bytes behind the links are not counted, because clearing would not free them.
    EXPECT_EQ(cc_size(root.c_str(), ID.c_str()), 0);
    collected log;
    cc_stats st;
    EXPECT_EQ(cc_clear(root.c_str(), ID.c_str(), 0, collected::cb, log.user(), &st), 0);
    auto want = std::vector<std::string>{
        "removed toolchain\\" + ID + " (a link: only the link) (0.0 MB)",
        "removed work\\gen (a link: only the link) (0.0 MB)",
        "left work\\mine in place (not created by setup)",
        "removed .\\obj (a link: only the link) (0.0 MB)",
    };
    // Looks for each message on its own, so the order and any further lines in the log do not
    // matter here.
    for (const std::string& w : want) EXPECT_NE(std::find(log.msgs.begin(), log.msgs.end(), w), log.msgs.end()) << w;
    // The target is reached by four links, three of which are removed, so following even one of
    // them would have deleted this file.
    EXPECT_TRUE(path_exists(J(target, "precious.txt")));
    EXPECT_FALSE(path_exists(J(J(root, "work"), "gen")));
    EXPECT_FALSE(path_exists(J(root, "obj")));
    EXPECT_EQ(st.failed, 0);
}
