// The compile stage's inputs, called in-process: which files of the
// translator's output folder are compiled and which make up the header part
// of every object's cache key.
#include <algorithm>
#include <string>
#include <vector>

#include "setup.h"
#include "setup_run.h"

using namespace setuptest;

namespace {

std::vector<std::string> names(const std::vector<dir_entry>& entries) {
    std::vector<std::string> out;
    for (const dir_entry& e : entries) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// A source named X.C is compiled and a header named Y.H counts in the key, as
// the "*.c" and "*.h" patterns match on Windows; other names never do.
TEST(CompileInputs, SourcesAndHeadersMatchTheirExtensionInAnyLetterCase) {
    const std::string gen = join(grimtest::scratch_dir("gen-files"), "gen");
    ASSERT_EQ(mkdir_p(join(gen, "sub.c")), 0);
    for (const char* f : {"a.c", "B.C", "c.h", "D.H", "e.cpp", "f.hh", "g.ch", "noext", ".c"})
        put_file(join(gen, f), std::string("/* ") + f + " */\n");
    EXPECT_EQ(names(gen_files(gen, ".c")), (std::vector<std::string>{"B.C", "a.c"}));
    EXPECT_EQ(names(gen_files(gen, ".h")), (std::vector<std::string>{"D.H", "c.h"}));

    const std::string before = header_hash(gen);
    EXPECT_TRUE(is_hex64(before)) << before;
    put_file(join(gen, "e.cpp"), "/* changed, and not a header */\n");
    put_file(join(gen, "a.c"), "/* a source, not a header */\n");
    EXPECT_EQ(header_hash(gen), before);
    put_file(join(gen, "D.H"), "/* changed */\n");
    const std::string upper_changed = header_hash(gen);
    EXPECT_NE(upper_changed, before) << "a change of D.H changes every key";
    put_file(join(gen, "c.h"), "/* changed */\n");
    EXPECT_NE(header_hash(gen), upper_changed);
}
