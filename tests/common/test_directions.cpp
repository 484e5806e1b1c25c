// What the player is told when security software gets in the way: a file
// blocked or removed (by the system's code), a built game gone right after
// its link, and a write refused inside a folder that Controlled folder
// access guards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directions.h"
#include "fs.h"

namespace {

const char kStep[] =
    " Restore it from the protection history (Windows Security > Virus & threat protection > Protection history) "
    "or allow the folder %s (Virus & threat protection settings > Exclusions), then try again.";

std::string step(const std::string& folder) {
    std::string s = kStep;
    return s.replace(s.find("%s"), 2, folder);
}

TEST(SecurityTexts, BlockedAndRemovedFilesAreNamedWithTheirFolderAndNextStep) {
    const std::string game_dir = path_join(path_join("C:", "Games GRIMHOLLOW"), "game");
    const std::string game = path_join(game_dir, "duskmire.exe");
    const std::string setup_dir = path_join(path_join("D:", "GRIMHOLLOW-1.0"), "setup");
    const std::string setup = path_join(setup_dir, "grimhollow-setup.exe");
    struct row {
        long code;
        std::string path, text;
    } rows[] = {
        {225, game,
         "Windows Security (or another antivirus program) blocked duskmire.exe in " + game_dir + " as a threat." +
             step(game_dir)},
        {226, setup,
         "Windows Security (or another antivirus program) removed grimhollow-setup.exe from " + setup_dir +
             " as a threat." + step(setup_dir)},
        {kGoneAfterLink, game,
         "duskmire.exe was built in " + game_dir +
             " and was gone right after: Windows Security (or another antivirus program) most likely removed it." +
             step(game_dir)},
        // Any other failure keeps its own message.
        {2, game, ""},
        {5, game, ""},
        {0, game, ""},
        {224, game, ""},
    };
    for (const row& r : rows) EXPECT_EQ(blocked_text(r.path, r.code), r.text) << r.code;
    EXPECT_EQ(kVirusInfected, 225);
    EXPECT_EQ(kVirusDeleted, 226);
}

TEST(SecurityTexts, ControlledFolderAccessIsNamedForDeniedWritesInItsFolders) {
    const std::string docs = path_join(path_join("C:", "Users"), "Documents");
    const std::string desktop = path_join(path_join("C:", "OneDrive"), "Desktop");
    const std::vector<std::string> guarded = {docs, desktop};
    const std::string hint =
        "Controlled folder access of Windows Security is a likely cause: it keeps programs it does not know from "
        "writing into Documents, Desktop and Pictures. Allow GRIMHOLLOW.exe and grimhollow-setup.exe (Virus & threat "
        "protection > Ransomware protection > Allow an app through Controlled folder access), or choose a folder "
        "outside those.";
    struct row {
        const char* what;
        std::string path;
        long code;
        bool named;
    } rows[] = {
        {"a folder inside Documents", path_join(path_join(docs, "Games"), "GRIMHOLLOW"), 5, true},
        {"Documents itself", docs, 5, true},
        {"another letter case", path_join(path_join(path_join("c:", "USERS"), "documents"), "x"), 5, true},
        {"a redirected Desktop", path_join(desktop, "GRIMHOLLOW"), 5, true},
        {"a name that only begins the same", path_join(path_join("C:", "Users"), "Documents old"), 5, false},
        {"outside", path_join(path_join("C:", "Games"), "GRIMHOLLOW"), 5, false},
        {"a full disk inside Documents", path_join(docs, "GRIMHOLLOW"), 112, false},
        {"a file in use inside Documents", path_join(docs, "GRIMHOLLOW"), 32, false},
    };
    for (const row& r : rows) EXPECT_EQ(protected_write_hint(r.path, r.code, guarded), r.named ? hint : "") << r.what;
    EXPECT_EQ(protected_write_hint(path_join(docs, "x"), 5, {}), "") << "no guarded folders";
}

}  // namespace
