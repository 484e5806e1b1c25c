// Install folder rules: path comparison, refusals, folder states, user data
// and the release's top-level names.
#include <windows.h>

#include <cstdlib>

#include "inst_support.h"
#include "installer.h"

using namespace insttest;

namespace {

// A protected-places record as on a typical machine.
struct test_env {
    // inst_env holds plain character pointers, not strings. The values set below are string
    // literals, so they stay valid for the whole run and a test may swap single ones without
    // caring who owns them.
    inst_env e;
    test_env() {
        e.windows = "C:\\Windows";
        e.program_files = "C:\\Program Files";
        e.program_files_x86 = "C:\\Program Files (x86)";
        e.program_files_6432 = "C:\\Program Files";
        e.local_app_data = "C:\\Users\\pat\\AppData\\Local";
        e.user_profile = "C:\\Users\\pat";
        // The cache lies inside both local_app_data and user_profile. Those two folders therefore
        // match the cache rule as well as the rule for folders that are no one's own, and the
        // tests below depend on the cache text being the one returned.
        e.cache = "C:\\Users\\pat\\AppData\\Local\\GRIMHOLLOW\\cache";
        // The package sits in Temp below local_app_data, so one set of places covers the three
        // package cases: the folder itself is accepted, a folder inside it is refused, and Temp,
        // which holds it, is refused with another text.
        e.package = "C:\\Users\\pat\\AppData\\Local\\Temp\\GRIMHOLLOW-1.2";
    }
};

// These texts are compared letter by letter with what inst_refusal returns, so a change of wording
// in the installer has to be made here too.
const char* const kNeedFolder = "Choose a folder to install GRIMHOLLOW in.";
const char* const kNotFull = "Choose a full folder path, such as C:\\Games\\GRIMHOLLOW.";
const char* const kDrive = "Choose a folder, not a whole drive.";
const char* const kBadName = "Windows cannot use that folder name.";
const char* const kWindows = "The Windows folder cannot hold games. Choose another folder.";
const char* const kProgramFiles =
    "Program Files needs administrator rights, and GRIMHOLLOW keeps its saves and settings in its own folder. "
    "Choose a folder of your own, such as the one suggested.";
const char* const kCache = "That folder is (or holds) GRIMHOLLOW's build cache. Choose another folder.";
const char* const kOwnFolder = "Choose a folder of its own for GRIMHOLLOW (for example add \\GRIMHOLLOW).";
const char* const kInsidePackage = "That folder is inside the downloaded GRIMHOLLOW folder. Choose another folder.";
const char* const kHoldsPackage = "That folder holds the downloaded GRIMHOLLOW folder. Choose a folder of its own.";

// Turns the null that means "no objection" into a visible marker. Both sides of a check are then
// compared as text and not as pointers, and a failure prints either the refusal or "(accepted)".
// The loops below spell the same marker for rows without a text, so the two must stay alike.
std::string refusal(const char* folder, const inst_env& e) {
    const char* r = inst_refusal(folder, &e);
    return r ? r : "(accepted)";
}

// Forward slashes become backslashes and separators at the end go, except at a drive's root:
// "C:\Games\\" loses both, while "D:" gains one and "D:\\\" keeps one. Null and "" both give "",
// and a relative path stays relative.
TEST(PathRules, Norm) {
    struct row {
        const char* in;
        const char* out;
    } rows[] = {
        {nullptr, ""},
        {"", ""},
        {"C:/Games/GRIMHOLLOW/", "C:\\Games\\GRIMHOLLOW"},
        {"C:\\Games\\\\", "C:\\Games"},
        {"D:", "D:\\"},
        {"D:\\", "D:\\"},
        {"D:\\\\\\", "D:\\"},
        {"//server/share/", "\\\\server\\share"},
        {"relative\\x", "relative\\x"},
    };
    for (const row& r : rows) EXPECT_EQ(inst_path_norm(r.in), r.out) << (r.in ? r.in : "(null)");
}

// "Under" includes the folder itself, so equal paths expect 1 for both results. It works on whole
// names: C:\GamesMore is not under C:\Games although the text starts alike. An empty or null path
// is neither equal to nor under anything, not even another empty one, so an unset place cannot
// match by accident.
TEST(PathRules, EqAndUnder) {
    struct row {
        const char* a;
        const char* b;
        int eq, under;
    } rows[] = {
        {"D:", "D:\\", 1, 1},
        {"C:\\Games\\GRIMHOLLOW", "c:\\games\\grimhollow\\", 1, 1},
        {"C:/Games/GRIMHOLLOW", "C:\\Games\\GRIMHOLLOW", 1, 1},
        {"C:\\Spiele\\\xC3\x84rger", "c:\\spiele\\\xC3\xA4rger", 1, 1},  // case folding beyond ASCII
        {"C:\\Games\\GRIMHOLLOW", "C:\\Games", 0, 1},
        {"c:/games/grimhollow/saves", "C:\\GAMES", 0, 1},
        {"C:\\Games\\GRIMHOLLOW", "C:\\", 0, 1},
        {"C:\\GamesMore", "C:\\Games", 0, 0},
        {"C:\\Games", "C:\\Games\\GRIMHOLLOW", 0, 0},
        {"D:\\Games", "C:\\Games", 0, 0},
        {"\\\\srv\\share\\g", "\\\\SRV\\Share", 0, 1},
        {"", "", 0, 0},
        {nullptr, "C:\\", 0, 0},
        {"C:\\Games", "", 0, 0},
    };
    for (const row& r : rows) {
        // Both paths go into the message because either column can be the one that fails and
        // several rows share the same first path.
        std::string what = std::string(r.a ? r.a : "(null)") + " | " + (r.b ? r.b : "(null)");
        EXPECT_EQ(inst_path_eq(r.a, r.b), r.eq) << what;
        EXPECT_EQ(inst_path_under(r.a, r.b), r.under) << what;
    }
}

TEST(PathRules, AbsAndRoot) {
    struct row {
        const char* p;
        int abs, root;
    } rows[] = {
        {"C:\\Games", 1, 0},
        {"c:/Games", 1, 0},
        {"C:\\", 1, 1},
        {"C:", 0, 1},
        {"C:Games", 0, 0},
        {"1:\\Games", 0, 0},
        {"\\Games", 0, 0},
        {"Games", 0, 0},
        {"\\\\", 0, 0},
        {"\\\\server", 1, 1},
        {"\\\\server\\share", 1, 1},
        {"\\\\server\\share\\", 1, 1},
        {"//server/share/games", 1, 0},
        {"\\\\?\\C:\\Games", 0, 0},
        {"\\\\.\\C:\\Games", 0, 0},
        {nullptr, 0, 0},
    };
    for (const row& r : rows) {
        EXPECT_EQ(inst_path_is_abs(r.p), r.abs) << (r.p ? r.p : "(null)");
        EXPECT_EQ(inst_path_is_root(r.p), r.root) << (r.p ? r.p : "(null)");
    }
}

// Many folders break more than one rule, so the rows also fix the order of the rules. "D:" is a
// root, but it is not absolute and that is tested first, so it gets kNotFull and not kDrive.
// C:\Users\pat is the profile and also holds the cache, and kCache wins. A change of order in
// inst_refusal shows up here as a wrong text, not as a missing refusal.
TEST(Refusal, EveryText) {
    test_env t;
    struct row {
        const char* folder;
        const char* text;  // null: accepted
    } rows[] = {
        {nullptr, kNeedFolder},
        {"", kNeedFolder},
        {"Games\\GRIMHOLLOW", kNotFull},
        {"D:", kNotFull},
        {"D:Games", kNotFull},
        {"\\\\?\\D:\\Games", kNotFull},
        {"D:\\", kDrive},
        {"D:/", kDrive},
        {"\\\\server", kDrive},
        {"\\\\server\\share", kDrive},
        {"\\\\server\\share\\", kDrive},
        {"\\\\server\\share\\GRIMHOLLOW", nullptr},
        {"D:\\Games\\con.txt", kBadName},
        {"D:\\Games\\CON", kBadName},
        {"D:\\Games\\lpt9\\GRIMHOLLOW", kBadName},
        {"D:\\Games\\Aux.old", kBadName},
        {"D:\\Games\\COM10", nullptr},
        {"D:\\Games\\console", nullptr},
        {"D:\\Games\\GRIMHOLLOW.", kBadName},
        {"D:\\Games\\GRIMHOLLOW ", kBadName},
        {"D:\\Games\\..\\GRIMHOLLOW", kBadName},
        {"D:\\Games\\.\\GRIMHOLLOW", nullptr},
        {"D:\\Games\\\\GRIMHOLLOW", nullptr},
        {"D:\\Games\\a*b", kBadName},
        {"D:\\Games\\a?b", kBadName},
        {"D:\\Games\\a:b", kBadName},
        {"D:\\Games\\a<b>", kBadName},
        {"D:\\Games\\a|b", kBadName},
        {"D:\\Games\\a\"b", kBadName},
        {"D:\\Games\\a\tb", kBadName},
        {"\\\\server\\share\\a:b", kBadName},
        {"D:\\Spiele\\\xC3\x84rger", nullptr},
        {"C:\\Windows", kWindows},
        {"c:\\windows\\Games", kWindows},
        {"C:\\WindowsGames", nullptr},
        {"C:\\Program Files\\GRIMHOLLOW", kProgramFiles},
        {"C:\\Program Files (x86)\\GRIMHOLLOW", kProgramFiles},
        {"C:\\Users\\pat\\AppData\\Local\\GRIMHOLLOW\\cache", kCache},
        {"C:\\Users\\pat\\AppData\\Local\\GRIMHOLLOW\\cache\\x", kCache},
        {"C:\\Users\\pat\\AppData\\Local\\GRIMHOLLOW", kCache},
        {"C:\\Users\\pat\\AppData", kCache},  // holds the cache, tested before the package
        {"C:\\Users\\pat", kCache},
        {"C:\\Users\\pat\\AppData\\Local\\Programs", kOwnFolder},
        {"C:\\Users\\pat\\AppData\\Local\\Programs\\GRIMHOLLOW", nullptr},
        {"C:\\Users\\pat\\Games\\GRIMHOLLOW", nullptr},
        {"C:\\Users\\pat\\AppData\\Local\\Temp\\GRIMHOLLOW-1.2", nullptr},
        {"c:/users/pat/appdata/local/temp/grimhollow-1.2/", nullptr},
        {"C:\\Users\\pat\\AppData\\Local\\Temp\\GRIMHOLLOW-1.2\\game", kInsidePackage},
        {"C:\\Users\\pat\\AppData\\Local\\Temp", kHoldsPackage},
        // Each rule applies to the folder "." and "\\.." resolve to.
        {"C:\\.", kDrive},
        {"C:\\.\\Windows\\Games", kWindows},
        {"c:/windows/./Games", kWindows},
        {"C:\\Program Files\\.\\GRIMHOLLOW", kProgramFiles},
        {"C:\\Users\\pat\\AppData\\Local\\GRIMHOLLOW\\.\\cache\\x", kCache},
        {"C:\\Users\\pat\\.\\AppData\\Local\\Programs", kOwnFolder},
        {"C:\\Users\\pat\\AppData\\Local\\Temp\\.\\GRIMHOLLOW-1.2\\game", kInsidePackage},
        {"C:\\Users\\pat\\AppData\\Local\\Temp\\GRIMHOLLOW-1.2\\.", nullptr},
        {"C:\\Users\\pat\\AppData\\Local\\Temp\\.", kHoldsPackage},
        // A share of this computer is the local folder behind it; another
        // computer's share is taken as written.
        {"\\\\localhost\\C$\\Windows\\x", kWindows},
        {"\\\\LOCALHOST\\c$\\windows", kWindows},
        {"\\\\localhost\\ADMIN$\\Games", kWindows},
        {"\\\\127.0.0.1\\C$\\Program Files\\GRIMHOLLOW", kProgramFiles},
        {"\\\\localhost\\C$\\Users\\pat", kCache},
        {"\\\\localhost\\C$\\Users\\pat\\AppData\\Local\\Temp\\GRIMHOLLOW-1.2", nullptr},
        {"\\\\localhost\\C$\\Users\\pat\\AppData\\Local\\Temp\\GRIMHOLLOW-1.2\\game", kInsidePackage},
        {"\\\\localhost\\C$\\Games\\GRIMHOLLOW", nullptr},
        {"\\\\localhost\\C$", kDrive},
        {"\\\\fileserver\\C$\\Windows\\x", nullptr},
        {"\\\\127.example\\C$\\Windows\\x", nullptr},
    };
    for (const row& r : rows)
        EXPECT_EQ(refusal(r.folder, t.e), r.text ? r.text : "(accepted)") << (r.folder ? r.folder : "(null)");
}

TEST(Refusal, ProfileAndLocalAppDataThemselves) {
    // Without a cache inside them, the profile and local app data are refused
    // as folders of no one's own, and folders below them are accepted.
    test_env t;
    // Moving the cache and the package to D: takes the earlier rules out of play. With the places
    // of test_env the same C:\Users\pat is refused as holding the cache, and the rule meant here
    // would never be reached.
    t.e.cache = "D:\\cache";
    t.e.package = "D:\\Downloads\\GRIMHOLLOW-1.2";
    EXPECT_EQ(refusal("C:\\Users\\pat", t.e), kOwnFolder);
    // Another case and a closing backslash must not get past the rule, which asks for the same
    // folder and not for the same text.
    EXPECT_EQ(refusal("c:\\users\\PAT\\", t.e), kOwnFolder);
    EXPECT_EQ(refusal("C:\\Users\\pat\\AppData\\Local", t.e), kOwnFolder);
    EXPECT_EQ(refusal("C:\\Users\\pat\\GRIMHOLLOW", t.e), "(accepted)");
    // The moved places still count where they are now: D:\Downloads holds the package and D:\cache
    // is the cache itself.
    EXPECT_EQ(refusal("D:\\Downloads", t.e), kHoldsPackage);
    EXPECT_EQ(refusal("D:\\cache", t.e), kCache);
}

TEST(Refusal, MissingPlacesTakeNoPart) {
    inst_env e;  // every place null
    // With no Windows folder given, even C:\Windows\Games passes: inst_refusal works from the
    // record alone and does not fall back on a usual location.
    EXPECT_EQ(refusal("C:\\Windows\\Games", e), "(accepted)");
    // An empty text has to act like null. The other places stay null, so the next check runs with
    // both kinds of missing value in one record.
    e.windows = "";
    e.cache = "";
    e.package = "";
    EXPECT_EQ(refusal("C:\\Users\\pat", e), "(accepted)");
    // Rules that look only at the form of the path need no places and still apply.
    EXPECT_EQ(refusal("D:\\", e), kDrive);
}

// 8.3 short names of folders that exist (this platform's own short forms)
// are the folders they name, on either side of a comparison.
// The protected places of a test: folders of its own, which must outlive
// the returned pointers.
inst_env places_at(const std::string& windows, const std::string& program_files, const std::string& lad,
                   const std::string& cache, const std::string& package) {
    // The 32-bit and 6432 Program Files and the user profile stay null and take no part. Refusals
    // that a test gets with this record therefore come from the five places passed in. Pass named
    // strings, because a temporary would be gone once the call's statement ends and leave its
    // pointer dangling.
    inst_env e;
    e.windows = windows.c_str();
    e.program_files = program_files.c_str();
    e.local_app_data = lad.c_str();
    e.cache = cache.c_str();
    e.package = package.c_str();
    return e;
}

TEST(Refusal, ShortNamesAreTheFoldersTheyName) {
    const std::string root = grimtest::scratch_dir("short names");
    const std::string windows = join(root, "Windows Folder"), program_files = join(root, "Program Files Here");
    const std::string lad = join(root, "Local App Data"), cache = join(lad, "GRIMHOLLOW Cache");
    const std::string package = join(root, "Downloaded Release 1.2");
    // Only a folder that exists has a short name, so all of them are made before short_path is
    // asked. Making the cache also makes its parent, the local app data folder, which is why that
    // one is not in the list.
    for (const std::string& d : {windows, program_files, cache, package}) mkdir_p(d);
    // short_path gives the path back unchanged when there is no short form. Without this skip the
    // rows would compare long names with long names and pass without testing anything.
    if (short_path(program_files) == program_files) GTEST_SKIP() << "this file system gives no 8.3 names";

    const inst_env e = places_at(windows, program_files, lad, cache, package);
    // The same places given in their short forms.
    const std::string s_windows = short_path(windows), s_program_files = short_path(program_files);
    // The short forms need variables of their own, since places_at keeps pointers into them until
    // the last row has run.
    const std::string s_lad = short_path(lad), s_cache = short_path(cache), s_package = short_path(package);
    const inst_env short_e = places_at(s_windows, s_program_files, s_lad, s_cache, s_package);
    // Each row names the record it is tested with, so both directions are covered: a short folder
    // against long places (&e) and a long folder against short places (&short_e). The cache row
    // with "new\deeper" has an end that does not exist, so the short name must be resolved from
    // the part that does.
    struct row {
        std::string folder;
        const inst_env* places;
        const char* text;
    } rows[] = {
        {s_program_files + "\\GRIMHOLLOW", &e, kProgramFiles},
        {program_files + "\\GRIMHOLLOW", &short_e, kProgramFiles},
        {s_windows + "\\Games\\GRIMHOLLOW", &e, kWindows},
        {s_lad + "\\GRIMHOLLOW Cache\\new\\deeper", &e, kCache},
        {s_lad, &e, kCache},
        {cache + "\\x", &short_e, kCache},
        {s_lad + "\\Programs", &e, kOwnFolder},
        {s_package + "\\game", &e, kInsidePackage},
        {package + "\\game", &short_e, kInsidePackage},
        {s_package, &e, nullptr},
        {short_path(root) + "\\Games\\GRIMHOLLOW", &e, nullptr},
    };
    for (const row& r : rows)
        EXPECT_EQ(refusal(r.folder.c_str(), *r.places), r.text ? r.text : "(accepted)") << r.folder;
}

// The protected places behind another spelling that leads into them: a
// drive letter mapped to a folder, a link or junction, this computer's name
// in a share path. The refusals see the place; the folder is still shown
// as written. A path on a network drive is taken as written, so nothing
// behind it is looked up.
TEST(Refusal, PlacesBehindDrivesLinksAndShares) {
    const std::string root = grimtest::scratch_dir("behind");
    const std::string windows = join(root, "Windows Folder"), program_files = join(root, "Program Files Here");
    const std::string lad = join(root, "Local App Data"), cache = join(join(lad, "GRIMHOLLOW"), "cache");
    const std::string downloads = join(root, "Downloads"), package = join(downloads, "Release 1.2");
    const std::string games = join(root, "Games"), net = join(root, "Net");
    // Links and drive letters need targets that exist. The deepest folders are enough here: making
    // "System" makes the Windows folder, the cache makes local app data, and the package makes
    // Downloads.
    for (const std::string& d : {join(windows, "System"), program_files, cache, package, games, net}) mkdir_p(d);
    const inst_env e = places_at(windows, program_files, lad, cache, package);

    // Declared before the drives, so it is destroyed after them: the letters are released first
    // and the links removed last. A failed ASSERT returns from the test early, and the destructor
    // still cleans up then.
    dir_links links;
    struct link {
        const char* name;
        std::string target;
    } made[] = {{"to-windows", windows}, {"to-pf", program_files}, {"to-release", package},
                {"to-cache", cache},     {"to-lad", lad},          {"to-downloads", downloads}};
    for (const link& l : made) ASSERT_TRUE(links.make(join(games, l.name), l.target)) << l.name;
    // This link is kept apart from the others, in the folder that becomes the network drive. There
    // it must not be followed, while the link of the same name in Games must be.
    ASSERT_TRUE(links.make(join(net, "to-windows"), windows));

    // The two letter lists do not overlap, and each object takes the first letter of its list that
    // is free: W for the first and T for the second on a machine that uses none of them.
    const mapped_drive to_windows(windows, "WVU"), to_downloads(downloads, "TSR");
    // Letter 0 means that no drive was made. path() would then build a path that starts with a
    // zero character, so the test stops here.
    ASSERT_NE(to_windows.letter, 0) << "no drive letter could be mapped";
    ASSERT_NE(to_downloads.letter, 0);
    // The host name is for the last row, which spells the Windows folder through this computer's
    // own share: C:\rest becomes \\NAME\C$\rest, just as admin_share_path does it with localhost.
    char computer[256] = "";
    DWORD size = sizeof computer;
    GetComputerNameExA(ComputerNameDnsHostname, computer, &size);

    // The rows repeat the usual cases through each kind of detour, the accepted ones included. A
    // drive mapped to Downloads shows the package as "Release 1.2", which passes as the package
    // itself, while "game" below it is refused. The link to local app data gives the cache text,
    // because that folder holds the cache.
    struct row {
        std::string folder;
        const char* text;
    } rows[] = {
        {to_windows.path("x"), kWindows},
        {to_windows.path("System\\x"), kWindows},
        {to_windows.path(".\\System"), kWindows},
        {to_downloads.path("Release 1.2"), nullptr},
        {to_downloads.path("release 1.2\\game"), kInsidePackage},
        {to_downloads.path("Other\\GRIMHOLLOW"), nullptr},
        {join(games, "to-windows"), kWindows},
        {join(games, "to-windows\\System\\x"), kWindows},
        {join(games, "to-pf\\GRIMHOLLOW"), kProgramFiles},
        {join(games, "to-release"), nullptr},
        {join(games, "to-release\\game"), kInsidePackage},
        {join(games, "to-downloads"), kHoldsPackage},
        {join(games, "to-downloads\\GRIMHOLLOW"), nullptr},
        {join(games, "to-cache\\x"), kCache},
        {join(games, "to-lad"), kCache},
        {join(games, "to-lad\\Programs"), kOwnFolder},
        {join(games, "to-lad\\Programs\\GRIMHOLLOW"), nullptr},
        {join(games, "GRIMHOLLOW"), nullptr},
        {admin_share_path(windows) + "\\x", kWindows},
        {admin_share_path(join(games, "to-windows")) + "\\x", kWindows},
        {"\\\\" + std::string(computer) + "\\" + windows.substr(0, 1) + "$" + windows.substr(2) + "\\x", kWindows},
    };
    for (const row& r : rows)
        EXPECT_EQ(refusal(r.folder.c_str(), e), r.text ? r.text : "(accepted)") << r.folder;

    // Shown as written: only "." and ".." resolved.
    EXPECT_EQ(inst_path_canon(to_windows.path(".\\System\\x").c_str()), to_windows.path("System\\x"));
    // The path through the link must come back as the link's path. If it were replaced by its
    // target, the user would be shown a folder they did not choose.
    EXPECT_TRUE(inst_path_eq(inst_path_canon(join(games, "to-windows\\x").c_str()).c_str(), join(games, "to-windows\\x").c_str()));

    // A network drive (Wine makes one on a local folder): its paths are
    // taken as written, the link on it is not followed.
    const mapped_drive network(net, "NML", true);
    // On real Windows mapped_drive cannot make a network drive and leaves the letter at 0, so this
    // part runs under Wine only and is passed over elsewhere without a failure.
    if (network.letter) {
        const std::string behind = network.path("to-windows\\x");
        // The link does lead into the protected Windows folder, and the same link on a local drive
        // is refused above. Being accepted here shows that the target was not looked up.
        EXPECT_EQ(refusal(behind.c_str(), e), "(accepted)");
        EXPECT_EQ(inst_path_final(behind.c_str()), behind);
        // The "." is still dropped, as that needs only the text of the path and no access to the
        // drive.
        EXPECT_EQ(inst_path_canon(network.path("to-windows\\.\\x").c_str()), behind);
        // Nor is a short name expanded there, while the same folder's short
        // name on a local drive is.
        mkdir_p(join(net, "A Long Folder Name"));
        const std::string local_short = short_path(join(net, "A Long Folder Name"));
        // The same folder is asked for its short name by two routes, so the only difference
        // between the next two checks is the kind of drive. The local one must come back long, the
        // remote one as it went in.
        const std::string remote_short = short_path(network.path("A Long Folder Name"));
        if (local_short != join(net, "A Long Folder Name")) {
            EXPECT_TRUE(inst_path_eq(inst_path_canon(local_short.c_str()).c_str(), join(net, "A Long Folder Name").c_str()));
            EXPECT_EQ(inst_path_canon((remote_short + "\\x").c_str()), remote_short + "\\x");
        }
    }
}

TEST(PathRules, Canonical) {
    const std::string root = grimtest::scratch_dir("canonical path");
    const std::string games = join(root, "Long Games Folder");
    mkdir_p(games);
    // In the second row "." is dropped, "Windows\.." cancels itself out and the closing backslash
    // goes, which leaves C:\Windows\Games. In the row with "Not There" the name PROGRA~1 stays,
    // since nothing exists at that place to give it a long form.
    struct row {
        std::string in, out;
    } rows[] = {
        {"", ""},
        {"C:\\.\\Windows\\..\\Windows\\Games\\", "C:\\Windows\\Games"},
        {"c:/games/./x", "c:\\games\\x"},
        {"D:\\.", "D:\\"},
        {"\\\\server\\share\\.\\x\\", "\\\\server\\share\\x"},
        // The existing part expanded, the rest kept as written.
        {short_path(games) + "\\Not There\\PROGRA~1", games + "\\Not There\\PROGRA~1"},
        {short_path(games) + "\\..\\Long Games Folder", games},
    };
    for (const row& r : rows) {
        std::string got = inst_path_canon(r.in.c_str());
        // inst_path_eq allows another case in the result, but it answers 0 for two empty paths, so
        // the "" row can pass only by the exact comparison. The check for an empty r.out keeps
        // that row from reaching the looser one.
        EXPECT_TRUE(got == r.out || (!r.out.empty() && inst_path_eq(got.c_str(), r.out.c_str())))
            << r.in << " -> " << got << ", not " << r.out;
    }
    EXPECT_EQ(inst_path_canon(nullptr), "");
}

TEST(Refusal, EnvironmentReadOnce) {
    inst_env first;
    // The cache and the package are the caller's arguments; the other places are read from the
    // process environment.
    inst_env_from_process(&first, "X:\\cache", "X:\\package");
    EXPECT_STREQ(first.cache, "X:\\cache");
    EXPECT_STREQ(first.package, "X:\\package");
    ASSERT_NE(first.windows, nullptr);
    const char* root = getenv("SystemRoot");
    // The expected value follows the machine: SystemRoot when it is set and not empty, else
    // C:\Windows. The comparison is by path, so case and a closing backslash may differ.
    EXPECT_EQ(inst_path_eq(first.windows, root && *root ? root : "C:\\Windows"), 1);
    std::string lad = first.local_app_data ? first.local_app_data : "";

    // A later change of the environment is not seen: the values are kept.
    std::wstring old = _wgetenv(L"LOCALAPPDATA") ? _wgetenv(L"LOCALAPPDATA") : L"";
    // The old value was copied into a string beforehand, because the pointer from _wgetenv need
    // not survive this change. The wide functions keep a profile path with letters outside the
    // code page intact.
    _wputenv_s(L"LOCALAPPDATA", L"Y:\\elsewhere");
    inst_env second;
    inst_env_from_process(&second, nullptr, nullptr);
    // Put back before any check, so that a failure cannot leave the wrong folder to later tests in
    // this process. If the variable was not set, old is empty, and _wputenv_s with an empty value
    // removes it again.
    _wputenv_s(L"LOCALAPPDATA", old.c_str());
    EXPECT_EQ(second.local_app_data ? second.local_app_data : "", lad);
    // Only the environment values are kept between calls. The cache and package of the first call
    // must not turn up in the second, which passed null for both.
    EXPECT_EQ(second.cache, nullptr);
    EXPECT_EQ(second.package, nullptr);
}

TEST(Folders, DefaultAndPickedDir) {
    // Without a local app data folder, null or empty, the suggestion is a fixed path on C:. That
    // also avoids one that begins with "\Programs".
    EXPECT_EQ(inst_default_dir(nullptr), "C:\\Games\\GRIMHOLLOW");
    EXPECT_EQ(inst_default_dir(""), "C:\\Games\\GRIMHOLLOW");
    EXPECT_EQ(inst_default_dir("C:\\Users\\pat\\AppData\\Local"), "C:\\Users\\pat\\AppData\\Local\\Programs\\GRIMHOLLOW");

    const char* pkg = "D:\\Downloads\\GRIMHOLLOW-1.2";
    // GRIMHOLLOW is added to the picked folder unless its last name is already that, in any case,
    // or it is the package folder itself. The whole name counts: D:\GRIMHOLLOW2 becomes
    // D:\GRIMHOLLOW2\GRIMHOLLOW. A folder inside the package gets the name added like any other,
    // and a drive root gets no doubled backslash.
    struct row {
        const char* picked;
        const char* package;
        const char* dir;
    } rows[] = {
        {"D:\\Games", pkg, "D:\\Games\\GRIMHOLLOW"},
        {"D:\\Games\\", pkg, "D:\\Games\\GRIMHOLLOW"},
        {"D:\\Games\\grimhollow\\", pkg, "D:\\Games\\grimhollow"},
        {"d:/downloads/grimhollow-1.2/", pkg, "d:\\downloads\\grimhollow-1.2"},
        {"D:\\Downloads\\GRIMHOLLOW-1.2\\x", pkg, "D:\\Downloads\\GRIMHOLLOW-1.2\\x\\GRIMHOLLOW"},
        {"D:\\GRIMHOLLOW2", nullptr, "D:\\GRIMHOLLOW2\\GRIMHOLLOW"},
        {"D:\\", nullptr, "D:\\GRIMHOLLOW"},
        {"D:", nullptr, "D:\\GRIMHOLLOW"},
    };
    for (const row& r : rows) EXPECT_EQ(inst_pick_to_dir(r.picked, r.package), r.dir) << r.picked;
}

TEST(Names, UserDataAndPackageNames) {
    // Paths are relative to the install folder, so the same names without "game" in front are not
    // user data. saves and bugreports count with everything below them. duskmire.ini counts only
    // as itself: neither a .bak beside it nor a path below it matches. The match is on whole
    // names, so savesX is out.
    struct row {
        const char* rel;
        int user;
    } rows[] = {
        {"game\\duskmire.ini", 1}, {"GAME/Duskmire.INI", 1},   {"game\\saves", 1},
        {"game\\saves\\", 1},      {"game/saves/vmu/a.bin", 1}, {"game\\bugreports\\r1\\shot.png", 1},
        {"game\\savesX", 0},       {"game\\duskmire.ini.bak", 0}, {"game\\duskmire.ini\\x", 0},
        {"game", 0},               {"saves", 0},               {"duskmire.ini", 0},
        {"game\\data", 0},         {"", 0},                    {nullptr, 0},
    };
    for (const row& r : rows) EXPECT_EQ(inst_is_user_data(r.rel), r.user) << (r.rel ? r.rel : "(null)");

    // This set is wider than the release names further down: game, update, cache and
    // .grimhollow-install belong to an installation and count here, but inst_is_release_name
    // answers 0 for them.
    for (const char* n : {"GRIMHOLLOW.exe", "grimhollow.EXE", "setup", "game", "update", "cache", "README.md",
                          "changelog.md", "DISCLAIMER.md", "THIRD_PARTY_NOTICES.md", "LICENSE", "hearthdock.json",
                          ".grimhollow-install"})
        EXPECT_EQ(inst_is_package_name(n), 1) << n;
    for (const char* n : {"README", "setup2", "saves", "", "GRIMHOLLOW"}) EXPECT_EQ(inst_is_package_name(n), 0) << n;
    EXPECT_EQ(inst_is_package_name(nullptr), 0);
}

TEST(Names, PackageFileList) {
    std::string dir = grimtest::scratch_dir("names");
    std::string list = join(dir, "list.txt");
    // Each odd line stands for one reason to leave a name out: a comment, an empty line, a repeat
    // in another case, a path with either separator, a drive prefix, "." and "..", and a name the
    // buffer already holds. The last line has no line end and must still be read.
    put(list,
        "# the release's files\r\n"
        "GRIMHOLLOW.exe\r\n"
        "\r\n"
        "setup\r\n"
        "extras\r\n"
        "EXTRAS\r\n"
        "tools\\x\r\n"
        "tools/x\r\n"
        "C:stuff\r\n"
        ".\r\n"
        "..\r\n"
        "already\r\n"
        "last");
    strbuf names;
    // names_read adds to what is there, so the buffer starts with one name. "already" in the list
    // is then a repeat of "Already", and the earlier spelling stays.
    sb_add(&names, "Already\n");
    names_read(list, &names);
    EXPECT_EQ(names.str(), "Already\nGRIMHOLLOW.exe\nsetup\nextras\nlast\n");

    strbuf none;
    // A list that is missing adds nothing and is no error to the caller.
    names_read(join(dir, "missing.txt"), &none);
    EXPECT_EQ(none.str(), "");
}

TEST(Names, ReleaseNames) {
    // The fixed names that come last in every expected result of this test. They are added even
    // when the list file does not mention them.
    const std::string tail = "CHANGELOG.md\nDISCLAIMER.md\nTHIRD_PARTY_NOTICES.md\nLICENSE\nhearthdock.json\n";
    EXPECT_EQ(inst_release_names(nullptr), "GRIMHOLLOW.exe\nsetup\nREADME.md\n" + tail);

    // Windows and Unix line ends give the same names; game, cache, update
    // and the manifest are dropped wherever they come from.
    std::string names[2];
    const char* ends[2] = {"\r\n", "\n"};
    for (int i = 0; i < 2; i++) {
        std::string dir = grimtest::scratch_dir("relnames");
        std::string e = ends[i];
        put(join(join(dir, "setup"), "package-files.txt"),
            "# top-level entries" + e + "setup" + e + "game" + e + "extras" + e + "readme.md" + e + "CACHE" + e +
                ".grimhollow-install" + e + "GRIMHOLLOW.exe" + e);
        names[i] = inst_release_names(dir.c_str());
        // The list says "extras", so this also shows that names from the file are matched without
        // regard to case.
        EXPECT_EQ(inst_is_release_name(dir.c_str(), "EXTRAS"), 1);
        EXPECT_EQ(inst_is_release_name(dir.c_str(), "Game"), 0);
        EXPECT_EQ(inst_is_release_name(dir.c_str(), "update"), 0);
        EXPECT_EQ(inst_is_release_name(dir.c_str(), ".grimhollow-install"), 0);
        EXPECT_EQ(inst_is_release_name(dir.c_str(), "stray"), 0);
        EXPECT_EQ(inst_is_release_name(dir.c_str(), ""), 0);
    }
    // The names of the list come first, in its order and spelling, then the fixed names it lacks.
    // "readme.md" already stands for README.md, so that name is not added a second time and the
    // tail begins with CHANGELOG.md.
    EXPECT_EQ(names[0], "setup\nextras\nreadme.md\nGRIMHOLLOW.exe\n" + tail);
    EXPECT_EQ(names[1], names[0]);
    // A folder without a list has the package names.
    EXPECT_EQ(inst_release_names(grimtest::scratch_dir("nolist").c_str()), inst_release_names(nullptr));
    EXPECT_EQ(inst_is_release_name(nullptr, "readme.MD"), 1);
}

TEST(FolderState, States) {
    std::string base = grimtest::scratch_dir("state");
    EXPECT_EQ(inst_dir_state(join(base, "missing")), 0);
    // An empty folder has the same state as a missing one. This has to run before the next line,
    // since everything the test makes from there on lies in base.
    EXPECT_EQ(inst_dir_state(base), 0);
    put(join(base, "a-file"), "x");
    EXPECT_EQ(inst_dir_state(join(base, "a-file")), 4);

    std::string rel = join(base, "release");
    put(join(rel, "GRIMHOLLOW.exe"), "exe");
    EXPECT_EQ(inst_dir_state(rel), 1);
    // Adding the build record moves the same folder from state 1 to state 2. Its content is only
    // "{}", so the state depends on the file being there and not on what it says.
    put(join(join(rel, "game"), "build.json"), "{}");
    EXPECT_EQ(inst_dir_state(rel), 2);

    std::string partial = join(base, "partial");
    // The manifest alone is enough for state 1. There is no GRIMHOLLOW.exe here, as in a folder
    // where copying did not get to the end.
    put(join(partial, ".grimhollow-install"), "# GRIMHOLLOW\n");
    put(join(partial, "README.md"), "x");
    EXPECT_EQ(inst_dir_state(partial), 1);

    std::string other = join(base, "other");
    put(join(join(other, "docs"), "letter.txt"), "x");
    EXPECT_EQ(inst_dir_state(other), 3);

    // What an uninstall that kept the saves leaves behind.
    std::string kept = join(base, "kept");
    put(join(join(join(kept, "game"), "saves"), "vmu0.bin"), "card");
    put(join(join(kept, "game"), "duskmire.ini"), "[video]\n");
    mkdir_p(join(join(kept, "game"), "bugreports"));
    EXPECT_EQ(inst_dir_state(kept), 5);
    // The second argument limits the question to a part of the folder, with "" for all of it.
    EXPECT_EQ(only_user_data(kept, ""), 1);
    EXPECT_EQ(only_user_data(kept, "game"), 1);
    mkdir_p(join(join(kept, "game"), "data"));  // an empty folder is no other file
    EXPECT_EQ(inst_dir_state(kept), 5);
    // One file that is not user data turns the whole folder from state 5 into 3, the state of a
    // folder with someone else's files. The answer for "game" changes with it, while "game\saves"
    // alone still holds nothing but user data.
    put(join(join(join(kept, "game"), "data"), "duskmire.ghd"), "pack");
    EXPECT_EQ(inst_dir_state(kept), 3);
    EXPECT_EQ(only_user_data(kept, "game"), 0);
    EXPECT_EQ(only_user_data(kept, "game\\saves"), 1);

    std::string top = join(base, "top-file");
    put(join(top, "duskmire.ini"), "not under game");
    EXPECT_EQ(inst_dir_state(top), 3);
}

}  // namespace
