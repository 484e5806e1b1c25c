// The Installed-apps entry and the shortcuts, against a registry key and a
// shortcut folder of this test program's own (set before the first call, as
// the key path is kept for the whole process).
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <windows.h>

#include <cstdlib>
#include <thread>

#include "inst_support.h"
#include "installer.h"

using namespace insttest;

namespace {

// The process id gives each running test program its own branch, so parallel runs do not overwrite
// each other's entry. The entry itself sits one level below in g_test_key, which lets TearDown
// remove the whole branch through g_test_root. These strings must stay above g_env_ready: globals
// of one source file are initialised in the order they are defined, and its lambda reads them.
const std::string g_test_root = "Software\\GrimhollowTest\\" + std::to_string(grimtest::current_pid());
const std::string g_test_key = g_test_root + "\\Uninstall";
std::string g_shortcuts;

class registry_env : public testing::Environment {
public:
    void SetUp() override {
        // Never let these tests reach the real entry.
        ASSERT_EQ(inst_reg_key(), g_test_key);
    }
    void TearDown() override {
        drop_key(g_test_root);
        RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\GrimhollowTest");  // only when no other run uses it
    }
};

// Runs as a static initialiser, before main and so before a test can ask for the key path. The
// shortcut folder has to be made first because its path goes into the second variable. GoogleTest
// takes ownership of the environment object and deletes it.
[[maybe_unused]] const bool g_env_ready = [] {
    g_shortcuts = grimtest::scratch_dir("shortcuts");
    _wputenv_s(L"GRIMHOLLOW_TEST_UNINSTALL_KEY", u2w(g_test_key).c_str());
    _wputenv_s(L"GRIMHOLLOW_TEST_SHORTCUTS", u2w(g_shortcuts).c_str());
    testing::AddGlobalTestEnvironment(new registry_env);
    return true;
}();

std::string programs_dir() { return join(g_shortcuts, "Programs"); }
std::string desktop_dir() { return join(g_shortcuts, "Desktop"); }
std::string start_link() { return join(programs_dir(), "GRIMHOLLOW.lnk"); }
std::string desktop_link() { return join(desktop_dir(), "GRIMHOLLOW.lnk"); }

// The callback's integer argument carries the address of a vector, which to_user produces. The
// vector must outlive the call that reports into it, so each test keeps its log as a local next to
// that call.
void collect(uint64_t user, const char* msg) { reinterpret_cast<std::vector<std::string>*>(user)->push_back(msg); }
uint64_t to_user(std::vector<std::string>* log) { return reinterpret_cast<uint64_t>(log); }

// Local time, not UTC, as year, month and day padded with zeros: 2 January 2025 gives "20250102".
std::string today() {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    return xprintf("%04u%02u%02u", unsigned{t.wYear}, unsigned{t.wMonth}, unsigned{t.wDay});
}

// Keeps a missing value apart from an empty one: found is false for the first, while the second
// has found true and no data.
struct raw_value {
    bool found = false;
    DWORD type = 0;
    std::vector<BYTE> data;
};

// Reads through the Windows API instead of inst_reg_get, so type and exact length can be checked
// without relying on the code under test. A missing key or value comes back with found false.
raw_value read_raw(const char* name) {
    raw_value r;
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u2w(g_test_key).c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return r;
    DWORD bytes = 0;
    std::wstring wname = u2w(name);
    // The first query passes no buffer and only learns the size; the second fetches the bytes into
    // a buffer of that size. The last resize keeps just what the second query reported.
    if (RegQueryValueExW(k, wname.c_str(), nullptr, &r.type, nullptr, &bytes) == ERROR_SUCCESS) {
        r.data.resize(bytes);
        r.found = RegQueryValueExW(k, wname.c_str(), nullptr, &r.type, r.data.data(), &bytes) == ERROR_SUCCESS;
        r.data.resize(bytes);
    }
    RegCloseKey(k);
    return r;
}

// The stored bytes of a text value: UTF-16 with its NUL.
std::vector<BYTE> sz_bytes(const std::string& text) {
    // The terminator counts as one more UTF-16 unit: "1.4" becomes 4 units, so 8 bytes.
    std::wstring w = u2w(text);
    const BYTE* p = reinterpret_cast<const BYTE*>(w.c_str());
    return std::vector<BYTE>(p, p + (w.size() + 1) * sizeof(wchar_t));
}

// Gives 0 for a value that is missing or not exactly four bytes long. Where that matters, check
// found and type first, as the read-back test does.
uint32_t dword_of(const raw_value& v) {
    uint32_t n = 0;
    if (v.data.size() == sizeof n) memcpy(&n, v.data.data(), sizeof n);
    return n;
}

// Stores exactly the bytes it is told to, creating the key if needed. The length is not derived
// from the text, so callers can store strings without a terminator or with no bytes at all. A
// failed ASSERT here returns from this helper only, not from the calling test.
void set_raw(const char* name, DWORD type, const void* data, DWORD bytes) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u2w(g_test_key).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(k, u2w(name).c_str(), 0, type, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
    RegCloseKey(k);
}

bool key_exists() {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u2w(g_test_key).c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
        return false;
    RegCloseKey(k);
    return true;
}

void drop_entry() { drop_key(g_test_key); }

// An install folder holding GRIMHOLLOW.exe and, when asked, a built game of
// the given content.
std::string make_install(const std::string& tag, const char* game = nullptr) {
    std::string dir = grimtest::scratch_dir(tag);
    put(join(dir, "GRIMHOLLOW.exe"), "MZ");
    // Tests the pointer, not the text: null leaves the game out, while "" still writes a file of
    // zero bytes. The shortcut test needs both cases.
    if (game) put(join(join(dir, "game"), "duskmire.exe"), game);
    return dir;
}

void clear_shortcuts() {
    delete_u(start_link());
    delete_u(desktop_link());
}

// The defaults differ from a good shortcut, whose icon index is expected to be 0, so a field that
// could not be read does not pass by accident.
struct link_info {
    bool loaded = false;
    std::string path, workdir, description, arguments, icon;
    int icon_index = -1;
};

// Reads a shortcut straight through the shell's COM objects, as a second opinion beside
// inst_shortcut_target, which returns the target only.
link_info read_link(const std::string& file) {
    link_info li;
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IShellLinkW* link = nullptr;
    IPersistFile* pf = nullptr;
    // Each step needs the pointer obtained by the one before, and && stops at the first failure.
    // Pointers not reached stay null, which is what the releases below test for.
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link))) &&
        SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pf))) &&
        SUCCEEDED(pf->Load(u2w(file).c_str(), STGM_READ))) {
        li.loaded = true;
        wchar_t buf[1040] = {};
        // SLGP_RAWPATH asks for the path as stored in the link, without expanding environment
        // variables.
        if (SUCCEEDED(link->GetPath(buf, 1040, nullptr, SLGP_RAWPATH))) li.path = w2u(buf);
        // Cleared before each getter, so that one which succeeds without writing cannot pass off
        // the previous field's text as its own.
        buf[0] = 0;
        if (SUCCEEDED(link->GetWorkingDirectory(buf, 1040))) li.workdir = w2u(buf);
        buf[0] = 0;
        if (SUCCEEDED(link->GetDescription(buf, 1040))) li.description = w2u(buf);
        buf[0] = 0;
        if (SUCCEEDED(link->GetArguments(buf, 1040))) li.arguments = w2u(buf);
        buf[0] = 0;
        int index = -1;
        if (SUCCEEDED(link->GetIconLocation(buf, 1040, &index))) {
            li.icon = w2u(buf);
            li.icon_index = index;
        }
    }
    // Both interfaces must be released before COM is ended on this thread. CoUninitialize has to
    // match each successful CoInitializeEx, S_FALSE included, and must not follow a failed one,
    // such as on a thread already in another kind of apartment.
    if (pf) pf->Release();
    if (link) link->Release();
    if (SUCCEEDED(init)) CoUninitialize();
    return li;
}

// ---------------------------------------------------------------------------
// The value list

struct expected_value {
    const char* name;
    int kind;
    std::string text;
    uint32_t number;
};

void expect_values(const inst_regval* vals, int n, const std::vector<expected_value>& want) {
    // Must be fatal: the loop indexes both lists up to n, and a longer result would run past the
    // end of want.
    ASSERT_EQ(n, static_cast<int>(want.size()));
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(want[i].name);
        ASSERT_NE(vals[i].name, nullptr);
        EXPECT_STREQ(vals[i].name, want[i].name);
        EXPECT_EQ(vals[i].kind, want[i].kind);
        if (want[i].kind == 0)
            EXPECT_EQ(vals[i].text, want[i].text);
        else
            EXPECT_EQ(vals[i].number, want[i].number);
    }
}

// Builds the expected entry in the exact order the installer should return it. The folder must
// already be normalised, with backslashes and no trailing one, because it is pasted into the icon
// and uninstall texts as it stands. The uninstall command quotes the program path so that a folder
// with spaces stays one argument.
std::vector<expected_value> full_list(const std::string& dir, const std::string& version, const std::string& date,
                                      uint32_t kib) {
    std::vector<expected_value> v = {
        {"DisplayName", 0, "GRIMHOLLOW", 0},
        {"DisplayVersion", 0, version, 0},
        {"Publisher", 0, "Ferrowick", 0},
        {"InstallLocation", 0, dir, 0},
        {"DisplayIcon", 0, dir + "\\game\\duskmire.exe,0", 0},
        {"UninstallString", 0, "\"" + dir + "\\GRIMHOLLOW.exe\" --uninstall", 0},
        {"URLInfoAbout", 0, INST_PROJECT_URL, 0},
        {"InstallDate", 0, date, 0},
        {"NoModify", 1, "", 1},
        {"NoRepair", 1, "", 1},
        {"EstimatedSize", 1, "", kib},
    };
    // InstallDate is at index 7. Without a date it is left out altogether, not stored empty, so
    // the list shrinks from 11 values to 10 and the later ones move up by one.
    if (date.empty()) v.erase(v.begin() + 7);
    return v;
}

TEST(UninstallValues, OrderKindsAndTexts) {
    struct row {
        const char* what;
        const char* install;
        const char* version;
        const char* date;
        std::string dir, shown_version;
    } rows[] = {
        {"plain", "C:\\Games\\GRIMHOLLOW", "1.2.3", "20250102", "C:\\Games\\GRIMHOLLOW", "1.2.3"},
        {"folder normalised", "C:/Games/GRIMHOLLOW\\", "1.2.3", "20250102", "C:\\Games\\GRIMHOLLOW", "1.2.3"},
        {"no version", "D:\\GRIMHOLLOW", nullptr, "20250102", "D:\\GRIMHOLLOW", "0"},
        {"empty version", "D:\\GRIMHOLLOW", "", "20250102", "D:\\GRIMHOLLOW", "0"},
        {"no date", "D:\\GRIMHOLLOW", "2.0", "", "D:\\GRIMHOLLOW", "2.0"},
        {"null date", "D:\\GRIMHOLLOW", "2.0", nullptr, "D:\\GRIMHOLLOW", "2.0"},
        {"non-ASCII folder", "C:\\Spiele\\Grimhöhle", "1.0", "20251231", "C:\\Spiele\\Grimhöhle", "1.0"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        inst_regval vals[16];
        int n = inst_uninstall_values(r.install, r.version, 2048, r.date, vals, 16);
        // The 2048 bytes passed in should come out as 2 KiB. A null date is turned into "" first,
        // since a std::string cannot be built from a null pointer.
        expect_values(vals, n, full_list(r.dir, r.shown_version, r.date ? r.date : "", 2));
        inst_regvals_free(vals, n);
        // Freeing must also empty the texts, so n is used once more to look at the same slots.
        for (int i = 0; i < n; i++) EXPECT_TRUE(vals[i].text.empty());
    }
}

// Sizes round up to whole KiB: 1024 bytes give 1 and 1025 give 2. Negative sizes count as 0, and
// results beyond 32 bits stop at 0xFFFFFFFF. The row with 0xFFFFFFFE reaches that number by
// rounding alone, the next one only by the limit. INT64_MAX catches rounding that adds 1023 before
// dividing, which would overflow.
TEST(UninstallValues, EstimatedSizeInKiB) {
    struct row {
        int64_t bytes;
        uint32_t kib;
    } rows[] = {
        {0, 0},
        {1, 1},
        {1023, 1},
        {1024, 1},
        {1025, 2},
        {-5, 0},
        {int64_t{0xFFFFFFFF} * 1024, 0xFFFFFFFFu},
        {int64_t{0xFFFFFFFE} * 1024 + 1, 0xFFFFFFFFu},
        {int64_t{0xFFFFFFFF} * 1024 + 1, 0xFFFFFFFFu},
        {INT64_MAX, 0xFFFFFFFFu},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.bytes);
        inst_regval vals[16];
        int n = inst_uninstall_values("C:\\G", "1", r.bytes, "20250101", vals, 16);
        // Fatal because index 10, the last of the 11 values, is read next.
        ASSERT_EQ(n, 11);
        EXPECT_STREQ(vals[10].name, "EstimatedSize");
        EXPECT_EQ(vals[10].number, r.kib);
        inst_regvals_free(vals, n);
    }
}

// The return value is the number of slots filled, not the number wanted: with a date and room for
// 8 it is 8, and with room for 16 but no date it is 10.
TEST(UninstallValues, NeverPastTheCapacity) {
    struct row {
        int cap;
        const char* date;
        int filled;
    } rows[] = {{0, "20250101", 0}, {-3, "20250101", 0}, {1, "20250101", 1}, {8, "20250101", 8},
                {10, "", 10},       {11, "20250101", 11}, {16, "", 10}};
    const auto want = full_list("C:\\G", "1", "20250101", 1);
    for (const row& r : rows) {
        SCOPED_TRACE(r.cap);
        // One slot more than the largest capacity, so index 16 can still hold a sentinel. It sits
        // just behind the permitted range, or at index 0 when the capacity is zero or negative,
        // and must come through untouched.
        inst_regval vals[17];
        vals[r.cap > 0 ? r.cap : 0].name = "sentinel";
        int n = inst_uninstall_values("C:\\G", "1", 1, r.date, vals, r.cap);
        EXPECT_EQ(n, r.filled);
        EXPECT_STREQ(vals[r.cap > 0 ? r.cap : 0].name, "sentinel");
        // Names are compared only for rows with a date, because want contains InstallDate and a
        // list without it is shifted from index 7 on.
        for (int i = 0; i < n && *r.date; i++) EXPECT_STREQ(vals[i].name, want[i].name);
        inst_regvals_free(vals, n);
    }
    EXPECT_EQ(inst_uninstall_values("C:\\G", "1", 1, "20250101", nullptr, 16), 0);
}

// ---------------------------------------------------------------------------
// The entry in the registry

TEST(RegEntry, WrittenValuesReadBackWithTypesAndLengths) {
    drop_entry();
    std::string dir = make_install("entry");
    // The day is taken before and after the write, so a run that crosses midnight still passes
    // with either date.
    const std::string before = today();
    // The folder is passed with a trailing backslash but expected back without one. The 5000 bytes
    // are stored as 5 KiB, 4.88 rounded up.
    ASSERT_EQ(inst_reg_write((dir + "\\").c_str(), "1.4", 5000), 0);
    const std::string after = today();

    const raw_value date = read_raw("InstallDate");
    ASSERT_TRUE(date.found);
    EXPECT_TRUE(date.data == sz_bytes(before) || date.data == sz_bytes(after));
    for (const expected_value& v : full_list(dir, "1.4", before, 5)) {
        SCOPED_TRACE(v.name);
        raw_value r = read_raw(v.name);
        ASSERT_TRUE(r.found);
        if (v.kind == 0) {
            EXPECT_EQ(r.type, static_cast<DWORD>(REG_SZ));
            // The expected list was built with the day before the write, which may be one day off.
            // The date's content was already checked against both days above.
            if (std::string(v.name) != "InstallDate") {
                EXPECT_EQ(r.data, sz_bytes(v.text));
                EXPECT_EQ(inst_reg_get(v.name), v.text);
            }
        } else {
            EXPECT_EQ(r.type, static_cast<DWORD>(REG_DWORD));
            EXPECT_EQ(dword_of(r), v.number);
        }
    }
    EXPECT_EQ(inst_reg_points_to(dir.c_str()), 1);
    EXPECT_EQ(inst_reg_points_to((dir + "\\").c_str()), 1);
    // The whole folder must match; a folder inside the install does not count, and neither does an
    // empty path.
    EXPECT_EQ(inst_reg_points_to(join(dir, "game").c_str()), 0);
    EXPECT_EQ(inst_reg_points_to(""), 0);

    // An unknown version is written as "0"; a new install replaces the entry.
    ASSERT_EQ(inst_reg_write(dir.c_str(), "", 0), 0);
    EXPECT_EQ(inst_reg_get("DisplayVersion"), "0");
    EXPECT_EQ(dword_of(read_raw("EstimatedSize")), 0u);
    drop_entry();
}

TEST(RegEntry, GetReturnsOnlyNonEmptyTextWithinTheLimit) {
    drop_entry();
    EXPECT_EQ(inst_reg_get("DisplayName"), "") << "no key";
    EXPECT_EQ(inst_reg_points_to("C:\\G"), 0) << "no key";

    const DWORD one = 1;
    // These two straddle the limit. Max with its terminator and LongNoNul without one both occupy
    // 4095 units, or 8190 bytes, yet only Max is returned: the limit is 4094 characters of text,
    // not a number of bytes.
    const std::wstring max_text(4094, L'x'), long_text(4095, L'y');
    const std::wstring no_nul = L"abc";
    set_raw("Number", REG_DWORD, &one, sizeof one);
    set_raw("Empty", REG_SZ, L"", sizeof(wchar_t));
    set_raw("ZeroBytes", REG_SZ, L"", 0);
    set_raw("Expand", REG_EXPAND_SZ, L"%TEMP%", 7 * sizeof(wchar_t));
    // The literal's own terminator is the fifth unit and serves as the empty string that ends a
    // REG_MULTI_SZ list.
    set_raw("Multi", REG_MULTI_SZ, L"a\0b\0", 5 * sizeof(wchar_t));
    set_raw("Max", REG_SZ, max_text.c_str(), static_cast<DWORD>((max_text.size() + 1) * sizeof(wchar_t)));
    set_raw("Long", REG_SZ, long_text.c_str(), static_cast<DWORD>((long_text.size() + 1) * sizeof(wchar_t)));
    set_raw("LongNoNul", REG_SZ, long_text.c_str(), static_cast<DWORD>(long_text.size() * sizeof(wchar_t)));
    // Registry text need not end in a NUL. These 6 bytes must still read as "abc", without running
    // on into whatever follows in the buffer.
    set_raw("NoNul", REG_SZ, no_nul.c_str(), static_cast<DWORD>(no_nul.size() * sizeof(wchar_t)));
    set_raw("Text", REG_SZ, L"Grimh\u00f6he", 9 * sizeof(wchar_t));

    struct row {
        const char* name;
        std::string want;
    } rows[] = {
        {"Missing", ""},   {"Number", ""},   {"Empty", ""},     {"ZeroBytes", ""}, {"Expand", ""},
        {"Multi", ""},     {"Max", std::string(4094, 'x')},     {"Long", ""},      {"LongNoNul", ""},
        {"NoNul", "abc"},  {"Text", "Grimh\xc3\xb6he"},
    };
    for (const row& r : rows) EXPECT_EQ(inst_reg_get(r.name), r.want) << r.name;
    drop_entry();
}

// Every copy has an entry of its own: the first keeps the key, a further
// one gets "<key>-<8 hex digits>" with its folder in its name; each copy
// refreshes and deletes only its own.
TEST(RegEntry, EveryCopyHasAnEntryOfItsOwn) {
    drop_entry();
    std::string first = make_install("first"), second = make_install("second");
    const std::string own = inst_reg_copy_key(second.c_str());
    ASSERT_EQ(own.size(), g_test_key.size() + 9) << own;
    EXPECT_EQ(own.substr(0, g_test_key.size() + 1), g_test_key + "-");
    EXPECT_EQ(own.find_first_not_of("0123456789abcdef", g_test_key.size() + 1), std::string::npos) << own;
    EXPECT_NE(own, inst_reg_copy_key(first.c_str()));
    EXPECT_EQ(own, inst_reg_copy_key((second + "\\").c_str())) << "named from the folder, not its spelling";
    ASSERT_EQ(inst_reg_write(first.c_str(), "1.0", 10), 0);
    ASSERT_EQ(inst_reg_write(second.c_str(), "1.1", 20), 0);
    EXPECT_EQ(inst_reg_key_for(first.c_str()), g_test_key);
    EXPECT_EQ(inst_reg_key_for(second.c_str()), own);
    EXPECT_EQ(inst_reg_get("InstallLocation"), first) << "the first copy keeps its entry";
    EXPECT_EQ(inst_reg_get("DisplayName"), "GRIMHOLLOW");
    EXPECT_EQ(inst_reg_get_at(own, "InstallLocation"), second);
    EXPECT_EQ(inst_reg_get_at(own, "DisplayName"), "GRIMHOLLOW (" + second + ")");
    EXPECT_EQ(inst_reg_get_at(own, "DisplayVersion"), "1.1");
    EXPECT_EQ(inst_reg_points_to(first.c_str()), 1);
    EXPECT_EQ(inst_reg_points_to(second.c_str()), 1);

    // A refresh of one copy leaves the other's entry alone.
    EXPECT_EQ(inst_reg_refresh(first.c_str(), "9.9"), 1);
    EXPECT_EQ(inst_reg_get("DisplayVersion"), "9.9");
    EXPECT_EQ(inst_reg_get_at(own, "DisplayVersion"), "1.1");

    // Uninstalling the second copy removes only its entry.
    EXPECT_EQ(inst_reg_delete_if(second.c_str()), 1);
    EXPECT_EQ(inst_reg_get_at(own, "InstallLocation"), "");
    EXPECT_EQ(inst_reg_get("InstallLocation"), first);

    // The owner deletes the whole key, subkeys too.
    HKEY sub = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u2w(g_test_key + "\\Extra").c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &sub, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(sub);
    EXPECT_EQ(inst_reg_delete_if(first.c_str()), 1);
    EXPECT_FALSE(key_exists());

    // Without an entry nothing is refreshed or deleted, and none is created.
    EXPECT_EQ(inst_reg_refresh(second.c_str(), "2.0"), 0);
    EXPECT_EQ(inst_reg_delete_if(second.c_str()), 0);
    EXPECT_FALSE(key_exists());

    // A copy keeps its own key once it has one, and the first key that names
    // a folder without an install any more is free for the next copy.
    ASSERT_EQ(inst_reg_write(first.c_str(), "1.0", 10), 0);
    ASSERT_EQ(inst_reg_write(second.c_str(), "1.1", 20), 0);
    delete_u(join(first, "GRIMHOLLOW.exe"));
    EXPECT_EQ(inst_reg_key_for(second.c_str()), own);
    std::string third = make_install("third");
    EXPECT_EQ(inst_reg_key_for(third.c_str()), g_test_key);
    RegDeleteTreeW(HKEY_CURRENT_USER, u2w(own).c_str());
    drop_entry();
}

TEST(RegEntry, RefreshRewritesOnlyVersionAndSize) {
    drop_entry();
    std::string dir = make_install("refresh");
    // The 999999 bytes are stored as 977 KiB, far from the real folder size. A refresh that failed
    // to measure the folder again would leave that number behind.
    ASSERT_EQ(inst_reg_write(dir.c_str(), "1.0", 999999), 0);
    const raw_value date = read_raw("InstallDate");
    const std::string uninstall = inst_reg_get("UninstallString");
    // A value the installer does not write itself. It would vanish if refresh deleted and rebuilt
    // the key instead of changing two values.
    set_raw("Comments", REG_SZ, L"kept", 5 * sizeof(wchar_t));

    // The folder holds 2 bytes ("MZ"); then 1 byte; then nothing.
    struct row {
        const char* what;
        const char* version;
        int content_bytes;  // -1: remove everything
        std::string want_version;
        uint32_t want_kib;
    } rows[] = {
        {"empty version keeps the stored one", "", 2, "1.0", 1},
        {"null version keeps the stored one", nullptr, 2, "1.0", 1},
        {"new version", "2.0", 2, "2.0", 1},
        {"one byte", "2.1", 1, "2.1", 1},
        {"empty install", "", -1, "2.1", 0},
    };
    // The rows build on one another through the same entry and must stay in order: the last one
    // passes no version and expects the "2.1" stored by the row before it.
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        delete_u(join(dir, "GRIMHOLLOW.exe"));
        if (r.content_bytes > 0) put(join(dir, "GRIMHOLLOW.exe"), std::string(r.content_bytes, 'x'));
        // Case and a trailing separator do not matter.
        std::string upper = dir + "\\";
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which bytes above 0x7F become where char is signed.
        for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(inst_reg_refresh(upper.c_str(), r.version), 1);
        EXPECT_EQ(inst_reg_get("DisplayVersion"), r.want_version);
        EXPECT_EQ(dword_of(read_raw("EstimatedSize")), r.want_kib);
        // The stored folder keeps its original spelling; the upper-case form is used for matching
        // only and must not be written back.
        EXPECT_EQ(inst_reg_get("InstallLocation"), dir);
        EXPECT_EQ(inst_reg_get("UninstallString"), uninstall);
        EXPECT_EQ(read_raw("InstallDate").data, date.data);
        EXPECT_EQ(inst_reg_get("Comments"), "kept");
    }
    drop_entry();
}

// ---------------------------------------------------------------------------
// Shortcuts

TEST(Shortcuts, FoldersFollowTheTestVariable) {
    std::string start, desk;
    EXPECT_EQ(inst_shortcut_dirs(&start, &desk), 0);
    EXPECT_EQ(start, programs_dir());
    EXPECT_EQ(desk, desktop_dir());
    // Both output pointers are optional, and leaving them out is not an error.
    EXPECT_EQ(inst_shortcut_dirs(nullptr, nullptr), 0);
}

// The icon comes from the game only when its file has content. An empty duskmire.exe counts as not
// built, and the shortcut then uses the icon of GRIMHOLLOW.exe, which is the target in all three
// cases.
TEST(Shortcuts, MadeWithTargetFolderDescriptionAndIcon) {
    struct row {
        const char* what;
        const char* game;  // content of game\duskmire.exe, null: missing
        bool icon_from_game;
    } rows[] = {
        {"game not built", nullptr, false},
        {"empty game", "", false},
        {"built game", "MZ game", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        clear_shortcuts();
        std::string dir = make_install("make", r.game);
        std::vector<std::string> log;
        ASSERT_EQ(inst_shortcuts_make(dir.c_str(), 1, 1, collect, to_user(&log)), 0);
        // Compares the whole log, so the order matters too: Start menu first, then desktop, with
        // one message for each.
        EXPECT_EQ(log, (std::vector<std::string>{"shortcut: " + start_link(), "shortcut: " + desktop_link()}));
        const std::string target = join(dir, "GRIMHOLLOW.exe");
        const std::string icon = r.icon_from_game ? join(join(dir, "game"), "duskmire.exe") : target;
        for (const std::string& file : {start_link(), desktop_link()}) {
            SCOPED_TRACE(file);
            EXPECT_TRUE(inst_path_eq(inst_shortcut_target(file.c_str()).c_str(), target.c_str()));
            link_info li = read_link(file);
            ASSERT_TRUE(li.loaded);
            EXPECT_TRUE(inst_path_eq(li.path.c_str(), target.c_str())) << li.path;
            EXPECT_TRUE(inst_path_eq(li.workdir.c_str(), dir.c_str())) << li.workdir;
            EXPECT_EQ(li.description, "Play GRIMHOLLOW");
            EXPECT_EQ(li.arguments, "");
            EXPECT_TRUE(inst_path_eq(li.icon.c_str(), icon.c_str())) << li.icon;
            EXPECT_EQ(li.icon_index, 0);
        }
    }
    clear_shortcuts();
}

TEST(Shortcuts, OnlyTheRequestedOnes) {
    struct row {
        int start, desktop;
        bool start_made, desktop_made;
    } rows[] = {{0, 0, false, false}, {1, 0, true, false}, {0, 1, false, true}};
    std::string dir = make_install("flags");
    for (const row& r : rows) {
        // Gives each pair of flags its own number in a failure message: 1 and 0 show as 2, 0 and 1
        // show as 1.
        SCOPED_TRACE(r.start * 2 + r.desktop);
        clear_shortcuts();
        std::vector<std::string> log;
        EXPECT_EQ(inst_shortcuts_make(dir.c_str(), r.start, r.desktop, collect, to_user(&log)), 0);
        EXPECT_EQ(path_exists(start_link()) == 1, r.start_made);
        EXPECT_EQ(path_exists(desktop_link()) == 1, r.desktop_made);
        // One message is expected per shortcut made, so a skipped one must not be reported either.
        EXPECT_EQ(log.size(), size_t(r.start_made) + size_t(r.desktop_made));
    }
    clear_shortcuts();
    // A null callback is allowed.
    EXPECT_EQ(inst_shortcuts_make(dir.c_str(), 1, 0, nullptr, 0), 0);
    clear_shortcuts();
}

TEST(Shortcuts, AFailedShortcutIsAWarning) {
    clear_shortcuts();
    std::string dir = make_install("fail");
    // A file where the Start-menu folder should be.
    ASSERT_EQ(rm_rf(programs_dir()), 0);
    put(programs_dir(), "not a folder");
    std::vector<std::string> log;
    // The result is -1 as soon as one shortcut fails, but the other is still attempted: the log
    // shows a warning and then the desktop shortcut.
    EXPECT_EQ(inst_shortcuts_make(dir.c_str(), 1, 1, collect, to_user(&log)), -1);
    EXPECT_EQ(log, (std::vector<std::string>{"warning: could not create the shortcut " + start_link(),
                                             "shortcut: " + desktop_link()}));
    EXPECT_TRUE(path_exists(desktop_link()));
    // The blocking file has to be removed, or later tests could not put a Start-menu shortcut
    // there.
    delete_u(programs_dir());
    clear_shortcuts();

    // Creating a single shortcut does not make its missing parent folder; the call fails with -1.
    EXPECT_EQ(inst_shortcut_create(join(join(g_shortcuts, "nowhere"), "x.lnk").c_str(),
                                   join(dir, "GRIMHOLLOW.exe").c_str(), dir.c_str(), "Play GRIMHOLLOW"),
              -1);
}

// A file that is no link, a missing file and an empty path all give "", so the caller needs no
// separate error check.
TEST(Shortcuts, TargetOfWhatIsNoShortcut) {
    std::string dir = grimtest::scratch_dir("notlink");
    put(join(dir, "plain.lnk"), "not a shell link");
    EXPECT_EQ(inst_shortcut_target(join(dir, "plain.lnk").c_str()), "");
    EXPECT_EQ(inst_shortcut_target(join(dir, "missing.lnk").c_str()), "");
    EXPECT_EQ(inst_shortcut_target(""), "");
}

TEST(Shortcuts, RemovalLeavesThoseOfAnotherCopy) {
    std::string mine = make_install("mine");
    std::string other = make_install("other");
    // A folder whose name starts like this install's name is another copy.
    std::string lookalike = mine + "-old";
    put(join(lookalike, "GRIMHOLLOW.exe"), "MZ");

    struct row {
        const char* what;
        std::string start_owner, desktop_owner;  // empty: no shortcut
        bool start_read_only;
        // Counts deleted shortcuts only. One that belongs to another copy is reported in the log
        // but not counted, and a missing one is passed over in silence.
        int removed;
        std::vector<std::string> log;
    } rows[] = {
        {"both mine", mine, mine, false, 2,
         {"removed the shortcut " + start_link(), "removed the shortcut " + desktop_link()}},
        {"desktop of another copy", mine, other, false, 1,
         {"removed the shortcut " + start_link(), "left the shortcut " + desktop_link() + " (it starts another copy)"}},
        {"look-alike folder", lookalike, "", false, 0,
         {"left the shortcut " + start_link() + " (it starts another copy)"}},
        {"read-only shortcut", mine, "", true, 1, {"removed the shortcut " + start_link()}},
        {"none", "", "", false, 0, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        clear_shortcuts();
        if (!r.start_owner.empty()) {
            ASSERT_EQ(inst_shortcuts_make(r.start_owner.c_str(), 1, 0, nullptr, 0), 0);
        }
        if (!r.desktop_owner.empty()) {
            ASSERT_EQ(inst_shortcuts_make(r.desktop_owner.c_str(), 0, 1, nullptr, 0), 0);
        }
        // Windows refuses to delete a read-only file, so removal has to clear the attribute first
        // for this row to count 1.
        if (r.start_read_only) SetFileAttributesW(u2w(start_link()).c_str(), FILE_ATTRIBUTE_READONLY);
        std::vector<std::string> log;
        EXPECT_EQ(inst_shortcuts_remove(mine.c_str(), collect, to_user(&log)), r.removed);
        EXPECT_EQ(log, r.log);
        // A shortcut should remain only if the row created one and it belongs to another folder.
        EXPECT_EQ(path_exists(start_link()) == 1, !r.start_owner.empty() && r.start_owner != mine);
        EXPECT_EQ(path_exists(desktop_link()) == 1, !r.desktop_owner.empty() && r.desktop_owner != mine);
    }
    // The install folder is compared without regard to case or a trailing separator.
    clear_shortcuts();
    ASSERT_EQ(inst_shortcuts_make(mine.c_str(), 1, 1, nullptr, 0), 0);
    std::string upper = mine + "\\";
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // Both shortcuts count although the path is in upper case with a backslash added, and a null
    // callback is accepted here as well.
    EXPECT_EQ(inst_shortcuts_remove(upper.c_str(), nullptr, 0), 2);
    clear_shortcuts();
}

// A further copy's shortcuts are named after its folder: they neither
// replace the first copy's nor go with them, and each copy's removal takes
// only its own.
TEST(Shortcuts, TwoRegisteredCopiesEachWithItsOwn) {
    drop_entry();
    clear_shortcuts();
    std::string first = make_install("sc-first"), second = make_install("sc-second");
    ASSERT_EQ(inst_reg_write(first.c_str(), "1.0", 10), 0);
    ASSERT_EQ(inst_reg_write(second.c_str(), "1.0", 10), 0);
    ASSERT_EQ(inst_shortcuts_make(first.c_str(), 1, 1, nullptr, 0), 0);
    ASSERT_EQ(inst_shortcuts_make(second.c_str(), 1, 1, nullptr, 0), 0);
    const std::string name = "GRIMHOLLOW (" + path_base(second) + ").lnk";
    EXPECT_EQ(inst_shortcut_name(second.c_str()), name);
    EXPECT_EQ(inst_shortcut_target(start_link().c_str()), join(first, "GRIMHOLLOW.exe"));
    EXPECT_EQ(inst_shortcut_target(join(programs_dir(), name).c_str()), join(second, "GRIMHOLLOW.exe"));
    EXPECT_EQ(inst_shortcuts_remove(second.c_str(), nullptr, 0), 2);
    EXPECT_FALSE(path_exists(join(programs_dir(), name)));
    EXPECT_FALSE(path_exists(join(desktop_dir(), name)));
    EXPECT_TRUE(path_exists(start_link()));
    EXPECT_TRUE(path_exists(desktop_link()));
    EXPECT_EQ(inst_shortcuts_remove(first.c_str(), nullptr, 0), 2);
    RegDeleteTreeW(HKEY_CURRENT_USER, u2w(inst_reg_copy_key(second.c_str())).c_str());
    drop_entry();
}

// COM is set up and ended around each operation on a thread of its own, and
// left alone on a thread that already is in the multithreaded apartment.
TEST(Shortcuts, ComApartmentOfTheCallingThread) {
    std::string dir = make_install("com");
    std::string file = join(dir, "thread.lnk");
    // The starting values match no expected result, so a call that never ran shows up as a
    // failure. The threads only fill these locals; the checks wait until both have been joined.
    HRESULT after_fresh = E_FAIL, after_mta = E_FAIL;
    int made_fresh = -2, made_mta = -2;
    std::string read_mta;
    std::thread([&] {
        made_fresh = inst_shortcut_create(file.c_str(), join(dir, "GRIMHOLLOW.exe").c_str(), dir.c_str(), "d");
        // Not left initialised: a new initialisation of another kind succeeds.
        after_fresh = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (SUCCEEDED(after_fresh)) CoUninitialize();
    }).join();
    std::thread([&] {
        HRESULT mine = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // Here the thread already has its apartment, and creating and reading a shortcut must both
        // work inside it, without insisting on another kind.
        made_mta = inst_shortcut_create(file.c_str(), join(dir, "GRIMHOLLOW.exe").c_str(), dir.c_str(), "d");
        read_mta = inst_shortcut_target(file.c_str());
        // Still initialised once more than before (S_FALSE), never ended by the calls.
        after_mta = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (SUCCEEDED(after_mta)) CoUninitialize();
        // Ends the thread's own initialisation last. Each successful CoInitializeEx, the S_FALSE
        // one above included, needs its own CoUninitialize.
        if (SUCCEEDED(mine)) CoUninitialize();
    }).join();
    EXPECT_EQ(made_fresh, 0);
    EXPECT_EQ(after_fresh, S_OK);
    EXPECT_EQ(made_mta, 0);
    EXPECT_TRUE(inst_path_eq(read_mta.c_str(), join(dir, "GRIMHOLLOW.exe").c_str())) << read_mta;
    EXPECT_EQ(after_mta, S_FALSE);
}

}  // namespace
