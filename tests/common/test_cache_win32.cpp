// Windows pieces of the cache tests: links, the environment, and files held
// open by another handle.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cache.h"
#include "fs.h"
#include "grimtest.h"
#include "retry_waits.h"
#include "text.h"

namespace cachetest {

// False where links cannot be made (Wine 8 reports success and makes none).
bool make_dir_link(const std::string& target, const std::string& link) {
    if (!CreateSymbolicLinkW(u2w(link).c_str(), u2w(target).c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        return false;
    DWORD a = GetFileAttributesW(u2w(link).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Through the C runtime, which also sets the process environment (env_get
// reads the runtime's copy, children get the process's).
void set_env(const char* name, const char* value) {
    _wputenv_s(u2w(name).c_str(), value ? u2w(value).c_str() : L"");
}

std::vector<std::pair<std::string, std::string>> os_refusal_cases() {
    const std::string not_full = "it is not a full path", root = "it is a drive or network share root";
    return {
        {"C:", not_full},
        {"C:cache", not_full},
        {"/cache", not_full},
        {"C:\\", root},
        {"c:/", root},
        {"C:\\.", root},
        {"\\\\?\\C:\\", root},
        {"\\\\server", root},
        {"\\\\server\\share", root},
        {"\\\\server\\share\\", root},
        {"\\\\?\\UNC\\server\\share", root},
        {"\\\\server\\share\\cache", "-"},
    };
}

}  // namespace cachetest

// Files held open without delete sharing: each is tried four times, with a
// 250 ms wait after each try, then counted as failed; only twenty are
// reported. (The waits are counted, not slept.)
TEST(CacheWin32, FilesHeldOpenFailAfterFourTries) {
    std::string root = grimtest::scratch_dir("held");
    std::string work = path_join(root, "work");
    ASSERT_EQ(cc_work_prepare(root.c_str()), 0);
    std::vector<HANDLE> held;
    for (int i = 0; i < 21; i++) {
        std::string f = path_join(work, "compile-" + std::to_string(i) + ".log");
        ASSERT_EQ(write_all(f, std::string("xy")), 0);
        HANDLE h = CreateFileW(u2w(f).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        held.push_back(h);
    }
    std::vector<std::string> msgs;
    cc_stats st;
    grimtest::retry_waits waits;
    int r = cc_clear(root.c_str(), CC_TOOLCHAIN_ID, 0,
                     [](uint64_t u, const char* m) { reinterpret_cast<std::vector<std::string>*>(u)->push_back(m); },
                     reinterpret_cast<uint64_t>(&msgs), &st);
    for (HANDLE h : held) CloseHandle(h);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(st.failed, 21);
    EXPECT_EQ(st.left, 42);
    std::vector<unsigned> expect(21 * 4, 250);  // each file: 4 tries
    expect.insert(expect.end(), 6, 150);        // then work\, not empty: 6 tries
    EXPECT_EQ(waits.take(), expect);
    int reported = 0, partly = 0;
    for (const std::string& m : msgs) {
        if (m.rfind("could not remove ", 0) == 0) {
            reported++;
            EXPECT_NE(m.find(" (in use or read-only, error 32)"), std::string::npos) << m;
        }
        if (m.size() > 9 && m.compare(m.size() - 9, 9, " - partly") == 0) partly++;
    }
    EXPECT_EQ(reported, 20);
    EXPECT_EQ(partly, 21);
    EXPECT_TRUE(path_exists(path_join(work, CC_WORK_MARKER)));  // failures: the marker stays
    EXPECT_EQ(msgs.back(), "kept the folder work\\ (not empty)");
}
