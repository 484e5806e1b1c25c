// Windows only: files held open by another process are retried by
// move_replace and copy_file_u. (POSIX has no sharing violations: there a
// file held open can always be renamed over, so this case does not exist.)
#include <windows.h>

#include <gtest/gtest.h>


#include "fs.h"
#include "grimtest.h"
#include "retry_waits.h"
#include "text.h"

namespace {

// Opens a file with share mode 0, as another program holding it would.
struct held_file {
    HANDLE h;
    explicit held_file(const std::string& path)
        : h(CreateFileW(u2w(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)) {}
    ~held_file() { release(); }
    void release() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
};

}  // namespace

TEST(HeldFiles, MoveReplaceGivesUpAfterItsRetries) {
    std::string root = grimtest::scratch_dir("held");
    std::string a = path_join(root, "a"), b = path_join(root, "b");
    ASSERT_EQ(write_all(a, "new"), 0);
    ASSERT_EQ(write_all(b, "old"), 0);
    held_file hold(b);
    ASSERT_NE(hold.h, INVALID_HANDLE_VALUE);

    // The real schedule, its waits slept and recorded. Retry count 0: one
    // attempt, then the 250 ms wait.
    grimtest::retry_waits waits(true);
    double t0 = now_s();
    EXPECT_EQ(move_replace(a, b, 0), -1);
    EXPECT_GE(now_s() - t0, 0.24);
    EXPECT_EQ(waits.take(), std::vector<unsigned>{250});

    // Retry count 2: three attempts, waiting 250 + 500 + 750 ms.
    t0 = now_s();
    EXPECT_EQ(move_replace(a, b, 2), -1);
    EXPECT_GE(now_s() - t0, 1.49);
    EXPECT_EQ(waits.take(), (std::vector<unsigned>{250, 500, 750}));

    hold.release();
    EXPECT_EQ(read_all(b).value_or(""), "old");  // target untouched
    EXPECT_EQ(path_exists(a), 1);
}

// Released while the operation waits for its next attempt (as another
// program closes the file): that attempt succeeds.
TEST(HeldFiles, MoveAndCopySucceedOnceTheFileIsReleased) {
    std::string root = grimtest::scratch_dir("heldrel");
    std::string a = path_join(root, "a"), b = path_join(root, "b");
    ASSERT_EQ(write_all(a, "new"), 0);
    ASSERT_EQ(write_all(b, "old"), 0);
    grimtest::retry_waits waits;
    {
        held_file hold(b);
        ASSERT_NE(hold.h, INVALID_HANDLE_VALUE);
        waits.on_wait([&] { hold.release(); });
        EXPECT_EQ(move_replace(a, b, 20), 0);
        waits.on_wait(nullptr);
    }
    EXPECT_EQ(waits.take(), std::vector<unsigned>{250}) << "one wait, then the move";
    EXPECT_EQ(read_all(b).value_or(""), "new");

    ASSERT_EQ(write_all(a, "copied"), 0);
    {
        held_file hold(b);
        ASSERT_NE(hold.h, INVALID_HANDLE_VALUE);
        waits.on_wait([&] { hold.release(); });
        EXPECT_EQ(copy_file_u(a, b), 0);
        waits.on_wait(nullptr);
    }
    EXPECT_EQ(waits.take(), std::vector<unsigned>{250}) << "one wait, then the copy";
    EXPECT_EQ(read_all(b).value_or(""), "copied");
}
