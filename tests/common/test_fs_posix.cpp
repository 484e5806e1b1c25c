// POSIX only: links to files and dangling links are seen and removed as
// links, never followed.
#include <unistd.h>

#include <gtest/gtest.h>

#include "fs.h"
#include "grimtest.h"

TEST(PosixLinks, FileAndDanglingLinksAreRemovedAsLinks) {
    std::string root = grimtest::scratch_dir("plinks");
    std::string file = path_join(root, "file");
    ASSERT_EQ(write_all(file, "keep"), 0);
    std::string to_file = path_join(root, "to_file"), dangling = path_join(root, "dangling");
    ASSERT_EQ(symlink(file.c_str(), to_file.c_str()), 0);
    // symlink does not check its target, and "gone" is never created, so this link dangles.
    ASSERT_EQ(symlink(path_join(root, "gone").c_str(), dangling.c_str()), 0);

    // Following the link would find nothing and give 0.
    EXPECT_EQ(path_exists(dangling), 1);
    EXPECT_EQ(path_is_link(dangling), 1);
    EXPECT_EQ(path_is_dir(dangling), 0);
    std::vector<dir_entry> es;
    ASSERT_EQ(list_dir(root, es), 0);
    // The entries are file, to_file and dangling.
    EXPECT_EQ(es.size(), 3u);

    EXPECT_EQ(rm_rf(to_file), 0);
    EXPECT_EQ(rm_rf(dangling), 0);
    EXPECT_EQ(path_exists(to_file), 0);
    // As a dangling link counts as existing, 0 means the link itself is gone.
    EXPECT_EQ(path_exists(dangling), 0);
    // Had rm_rf followed to_file, this would read "".
    EXPECT_EQ(read_all(file).value_or(""), "keep");
}
