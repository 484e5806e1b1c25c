// Progress for a person at a console: the "[ 27%]" form, the status of a
// text, and a status's percentages rewriting its line where the console
// allows it; whole lines for a pipe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "progress_view.h"

namespace {

TEST(ProgressView, PercentFormAndStatus) {
    EXPECT_EQ(progress_for_people(0.272, "Installing the game data (0%)"), "[ 27%] Installing the game data (0%)");
    EXPECT_EQ(progress_for_people(0.005, "a"), "[  1%] a");
    EXPECT_EQ(progress_for_people(1, "Done"), "[100%] Done");
    EXPECT_EQ(progress_for_people(1.7, "x"), "[100%] x");
    EXPECT_EQ(progress_for_people(-0.2, "x"), "[  0%] x");
    struct row {
        const char* text;
        const char* status;
    } rows[] = {
        {"Compiling the game (45%)", "Compiling the game"},
        {"Unpacking the compiler (3 of 9 files)", "Unpacking the compiler"},
        {"Installing the game data (1.2 GB)", "Installing the game data"},
        {"Downloading the compiler (about 86 MB, once)", "Downloading the compiler"},
        {"Checking the disc (USA)", "Checking the disc (USA)"},
        {"Linking", "Linking"},
        {"(50%)", "(50%)"},
        {"", ""},
    };
    for (const row& r : rows) EXPECT_EQ(progress_status(r.text), r.status) << r.text;
    EXPECT_EQ(text_columns("[ 1%] Dünen"), 11u);
}

TEST(ProgressView, OneLinePerStatusAtAConsoleWholeLinesElsewhere) {
    struct step {
        double fraction;  // < 0: another line is written
        const char* text;
    };
    const std::vector<step> steps = {
        {0.01, "Extracting your disc image (0%)"}, {0.01, "Extracting your disc image (100%)"},
        {0.01, "Reading the disc image"},          {0.45, "Compiling the game"},
        {0.65, "Compiling the game (50%)"},        {0.66, "Compiling the game (5%)"},
        {-1, ""},                                  {0.86, "Linking"},
    };
    auto run = [&](int width) {
        progress_lines p(width);
        std::string out;
        for (const step& s : steps) out += s.fraction < 0 ? p.before_other() + "note: x\n" : p.progress(s.fraction, s.text);
        return out + p.before_other();
    };
    EXPECT_EQ(run(80),
              "[  1%] Extracting your disc image (0%)\r[  1%] Extracting your disc image (100%)\n"
              "[  1%] Reading the disc image\n"
              "[ 45%] Compiling the game\r[ 65%] Compiling the game (50%)\r[ 66%] Compiling the game (5%) \n"
              "note: x\n"
              "[ 86%] Linking\n");
    const std::string whole =
        "[  1%] Extracting your disc image (0%)\n[  1%] Extracting your disc image (100%)\n"
        "[  1%] Reading the disc image\n[ 45%] Compiling the game\n[ 65%] Compiling the game (50%)\n"
        "[ 66%] Compiling the game (5%)\nnote: x\n[ 86%] Linking\n";
    EXPECT_EQ(run(0), whole) << "a pipe";
    // A console narrower than the lines: a line that wraps cannot be
    // rewritten, so each stands on its own.
    EXPECT_EQ(run(20), whole);
}

}  // namespace
