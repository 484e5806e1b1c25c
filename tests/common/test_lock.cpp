// Run locks: one lock file per folder whatever its spelling, re-entrant in a
// process, exclusive between processes, released when a holder is killed,
// handed to a child by a holder, and a wait that gives up after its bound.
#include <gtest/gtest.h>

#include <string>

#include "child.h"
#include "fs.h"
#include "grimtest.h"
#include "lock.h"
#include "places.h"
#include "text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace cachetest {
bool make_dir_link(const std::string& target, const std::string& link);
}

namespace {

// test-locker holding (or trying) the lock of `folder`: its first line. A
// child is told of no held lock unless `handed` (then it is a child of a
// holder as the setup is of the installer; otherwise it stands for another
// run).
struct locker {
    child_proc p;
    std::string first;
    explicit locker(const std::string& folder, bool handed = false) {
        strbuf cmd;
        arg_add(&cmd, grimtest::helper_exe("locker").c_str());
        arg_add(&cmd, folder.c_str());
        const char* env = handed ? nullptr : "GRIMHOLLOW_HELD_LOCKS=\0";
        if (child_start(&p, cmd.c_str(), nullptr, env, nullptr, CHILD_ENV_KEEP, nullptr, 1) != 0) return;
        char c = 0;
        while (child_read(&p, &c, 1) == 1 && c != '\n')
            if (c != '\r') first += c;
    }
    void kill_and_wait() {
        child_kill(&p);
        int code = 0;
        child_wait(&p, CHILD_INFINITE, &code);
        child_close(&p);
    }
    ~locker() {
        if (child_pid(&p)) kill_and_wait();
    }
};

int g_waits = 0;
int g_give_up_after = 0;
bool count_waits(int waits) {
    g_waits = waits + 1;
    return waits + 1 < g_give_up_after;
}

std::string g_waiting_text;
int g_waiting_calls = 0;
void note_waiting(const char* text) {
    g_waiting_text = text;
    g_waiting_calls++;
}

}  // namespace

TEST(RunLock, EverySpellingOfAFolderMeetsOneLockFile) {
    const std::string base = grimtest::scratch_dir("lockkey");
    const std::string dir = path_join(base, "inst");
    const std::string before = lock_file_for(dir);   // not made yet
    ASSERT_EQ(mkdir_p(path_join(dir, "sub")), 0);
    const std::string link = path_join(base, "link");
    const bool have_link = cachetest::make_dir_link(dir, link);
    struct row {
        std::string spelling;
        bool needs_link;
    } rows[] = {
        {dir, false},
        {dir + PATH_SEP, false},
        {path_join(path_join(dir, "sub"), ".."), false},
        {path_join(path_join(base, "."), "inst"), false},
        {link, true},
    };
    EXPECT_EQ(before, lock_file_for(dir)) << "a folder made later keeps its lock";
    for (const row& r : rows) {
        if (r.needs_link && !have_link) continue;
        EXPECT_EQ(lock_file_for(r.spelling), lock_file_for(dir)) << r.spelling;
    }
    // A folder below a link is the folder below its target.
    if (have_link) {
        EXPECT_EQ(lock_file_for(path_join(link, "new")), lock_file_for(path_join(dir, "new")));
    }
    EXPECT_NE(lock_file_for(path_join(dir, "sub")), lock_file_for(dir));
#ifdef _WIN32
    std::string upper = dir;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(lock_file_for(upper), lock_file_for(dir)) << "letter case";
    // Under Wine the same folder through the Z: drive (the Unix path).
    using unix_name_fn = char*(CDECL*)(const wchar_t*);
    auto unix_name = reinterpret_cast<unix_name_fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (unix_name) {
        if (char* u = unix_name(u2w(dir).c_str())) {
            std::string z = std::string("Z:") + u;
            HeapFree(GetProcessHeap(), 0, u);
            for (char& c : z)
                if (c == '/') c = '\\';
            EXPECT_EQ(lock_key(z), lock_key(dir)) << z;
            EXPECT_EQ(lock_file_for(path_join(z, "new")), lock_file_for(path_join(dir, "new")));
        }
    }
#endif
}

TEST(RunLock, ReentrantInAProcessExclusiveBetweenProcesses) {
    const std::string dir = grimtest::scratch_dir("lockheld");
    {
        run_lock a, b;
        ASSERT_EQ(lock_try(dir, &a), 1);
        ASSERT_EQ(lock_try(dir, &b), 1) << "this process holds it already";
        a.release();
        locker other(dir);
        EXPECT_EQ(other.first, "busy") << "still held through the second share";
        other.kill_and_wait();
        b.release();
    }
    locker other(dir);
    EXPECT_EQ(other.first, "locked");
    run_lock mine;
    EXPECT_EQ(lock_try(dir, &mine), 0);
    EXPECT_FALSE(mine.held());
}

TEST(RunLock, AKilledHolderLeavesTheLockFree) {
    const std::string dir = grimtest::scratch_dir("lockkill");
    locker holder(dir);
    ASSERT_EQ(holder.first, "locked");
    holder.kill_and_wait();
    g_waits = 0;
    g_give_up_after = 1;
    lock_wait_hook = count_waits;
    run_lock mine;
    std::string error;
    EXPECT_EQ(lock_wait(dir, &mine, note_waiting, &error), 0) << error;
    lock_wait_hook = nullptr;
    EXPECT_EQ(g_waits, 0) << "taken at once, without a wait";
    EXPECT_TRUE(mine.held());
}

TEST(RunLock, AWaitSaysSoOnceAndGivesUpAfterItsBound) {
    const std::string dir = grimtest::scratch_dir("lockwait");
    locker holder(dir);
    ASSERT_EQ(holder.first, "locked");
    g_waits = 0;
    g_give_up_after = 3;
    g_waiting_calls = 0;
    lock_wait_hook = count_waits;
    run_lock mine;
    std::string error;
    EXPECT_EQ(lock_wait(dir, &mine, note_waiting, &error), -1);
    lock_wait_hook = nullptr;
    EXPECT_EQ(g_waits, 3);
    EXPECT_EQ(g_waiting_calls, 1);
    EXPECT_EQ(g_waiting_text, "another GRIMHOLLOW run is using " + dir + "; waiting for it to finish");
    EXPECT_EQ(error.rfind(g_waiting_text, 0), 0u) << error;
    EXPECT_FALSE(mine.held());

    // A cancel ends the wait before the next try.
    std::atomic<int> cancel{1};
    g_waits = 0;
    g_give_up_after = 100;
    lock_wait_hook = count_waits;
    EXPECT_EQ(lock_wait(dir, &mine, nullptr, &error, &cancel), -1);
    lock_wait_hook = nullptr;
    EXPECT_EQ(error, "cancelled");
    EXPECT_EQ(g_waits, 1) << "one try, one wait";
}

#ifdef _WIN32
// A child started while this process holds the lock holds it too (the
// setup of an install, the updater), and keeps holding it after this
// process has let go.
TEST(RunLock, AChildOfTheHolderSharesTheLock) {
    const std::string dir = grimtest::scratch_dir("lockchild");
    run_lock mine;
    ASSERT_EQ(lock_try(dir, &mine), 1);
    locker child(dir, true);
    EXPECT_EQ(child.first, "locked");
    mine.release();
    locker third(dir);
    EXPECT_EQ(third.first, "busy") << "the child's inherited handle keeps it";
}
#endif
