// Personal-name redaction: the name set's rules and the filter's three rules
// on the lines that logs really hold (Windows and Unix paths, compiler options).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fs.h"
#include "redact.h"

#ifdef _WIN32
#include <windows.h>
#include "text.h"
#else
#include <cstdlib>
#endif

namespace {

bugrep_names names(std::initializer_list<const char*> profiles, std::initializer_list<const char*> users = {}) {
    bugrep_names s;
    bugrep_names_init(&s);
    for (const char* p : profiles) bugrep_names_add_profile(&s, p);
    for (const char* u : users) bugrep_names_add_user(&s, u);
    return s;
}

struct redact_case {
    const char* in;
    const char* out;
};

void check(const bugrep_names& s, std::initializer_list<redact_case> cases) {
    for (auto& c : cases) EXPECT_EQ(bugrep_redact(c.in, s), c.out) << "input: " << c.in;
}

void set_env(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    SetEnvironmentVariableW(u2w(name).c_str(), value ? u2w(*value).c_str() : nullptr);
#else
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
#endif
}

}  // namespace

TEST(RedactNames, ProfilePathRules) {
    bugrep_names s = names({"C:\\Users\\kim\\\\/"});
    ASSERT_EQ(s.profile_count, 1);
    EXPECT_STREQ(s.profiles[0], "C:\\Users\\kim");  // trailing separators stripped
    ASSERT_EQ(s.user_count, 1);
    EXPECT_STREQ(s.users[0], "kim");

    // Too short (after stripping) or too long: nothing is stored, no names either.
    std::string long_path = "C:\\" + std::string(1021, 'a');  // 1024 bytes
    std::string longest = "C:\\" + std::string(1020, 'b');    // 1023 bytes
    bugrep_names t = names({"C:\\", "C:\\\\\\", "/a/", "", nullptr, long_path.c_str()});
    EXPECT_EQ(t.profile_count, 0);
    EXPECT_EQ(t.user_count, 0);
    bugrep_names_add_profile(&t, longest.c_str());
    EXPECT_EQ(t.profile_count, 1);
    ASSERT_EQ(t.user_count, 1);
    EXPECT_EQ(std::strlen(t.users[0]), 255u);  // the component cut to 255 bytes

    // Account and machine joined by a dot give both names.
    bugrep_names u = names({"C:\\Users\\kim.CORP"});
    ASSERT_EQ(u.user_count, 2);
    EXPECT_STREQ(u.users[0], "kim.CORP");
    EXPECT_STREQ(u.users[1], "kim");

    // No separator: a profile, but no component; a one-letter component is no name.
    bugrep_names v = names({"kimsfolder", "C:\\Users\\k"});
    EXPECT_EQ(v.profile_count, 2);
    EXPECT_EQ(v.user_count, 0);
}

TEST(RedactNames, UniqueInOrderAndCapped) {
    bugrep_names s = names({"C:\\Users\\a1", "C:\\Users\\a1", "C:\\Users\\a2", "C:\\Users\\a3", "C:\\Users\\a4",
                            "C:\\Users\\a5"},
                           {"a1", "b1", "b2", "b3", "b4", "x", nullptr, "b5", "b6"});
    EXPECT_EQ(s.profile_count, 4);  // a1 once; a5 dropped silently
    EXPECT_STREQ(s.profiles[3], "C:\\Users\\a4");
    ASSERT_EQ(s.user_count, 8);     // a1..a5 from profiles, then b1..b3; the rest dropped
    const char* want[] = {"a1", "a2", "a3", "a4", "a5", "b1", "b2", "b3"};
    for (int i = 0; i < 8; i++) EXPECT_STREQ(s.users[i], want[i]);
    std::string too_long(256, 'n');
    bugrep_names t = names({}, {too_long.c_str(), std::string(255, 'n').c_str(), "KIM", "kim"});
    EXPECT_EQ(t.user_count, 3);  // 256 bytes dropped; entries unique by exact bytes
}

TEST(Redact, StoredProfile) {
    bugrep_names s = names({"C:\\Users\\kim", "D:\\Profiles\\kim"});
    check(s, {
        {"C:\\Users\\kim\\AppData\\Local", "%USERPROFILE%\\AppData\\Local"},
        {"c:/users/kim/AppData/Local", "%USERPROFILE%/AppData/Local"},
        {"D:\\Profiles\\kim\\x", "%USERPROFILE%\\x"},
        {"d:/PROFILES/KIM", "%USERPROFILE%"},
        {"D:\\Profiles\\kimberly\\x", "D:\\Profiles\\kimberly\\x"},  // not the front of a longer name
        {"D:\\Profiles\\kim.txt", "D:\\Profiles\\kim.txt"},
        {"open \"D:\\Profiles\\kim\\a b.txt\": failed", "open \"%USERPROFILE%\\a b.txt\": failed"},
        {"xD:\\Profiles\\kim", "xD:\\Profiles\\kim"},  // glued to a word: not a path
    });
}

TEST(Redact, AnyAccountsProfileFolder) {
    bugrep_names none = names({});
    check(none, {
        {"C:\\Users\\bob\\x", "%USERPROFILE%\\x"},
        {"c:/USERS//bob/x", "%USERPROFILE%/x"},
        {"/home/bob/.cache", "%USERPROFILE%/.cache"},
        {"see /home/bob", "see %USERPROFILE%"},
        {"/c/Users/bob/x", "%USERPROFILE%/x"},
        {"/mnt/c/Users/bob/x", "%USERPROFILE%/x"},
        {"/MNT/d/home/bob", "%USERPROFILE%"},
        {"/cygdrive/c/users/bob/x", "%USERPROFILE%/x"},
        {"C:\\Users\\John Smith\\x", "%USERPROFILE%\\x"},  // inner space: taken whole before a separator
        {"C:\\Users\\John Smith", "%USERPROFILE% Smith"},   // line ends after it: only up to the space
        {"C:\\Users\\John Smith and more", "%USERPROFILE% Smith and more"},
        {"C:\\Users\\", "C:\\Users\\"},                     // no user segment
        {"/homer/x", "/homer/x"},
        {"users\\bob\\x", "users\\bob\\x"},                 // relative
        {"D:\\data\\Users\\bob", "D:\\data\\Users\\bob"},   // not at a root
        {"caf\xC3\xA9 C:\\Users\\b\xC3\xB6rn\\x", "caf\xC3\xA9 %USERPROFILE%\\x"},
    });
}

TEST(Redact, UserNameInsideAbsolutePath) {
    bugrep_names s = names({}, {"kim"});
    check(s, {
        {"D:\\games\\kim\\x", "D:\\games\\%USERNAME%\\x"},
        {"D:\\games\\KIM\\x", "D:\\games\\%USERNAME%\\x"},
        {"log: D:/games/kim", "log: D:/games/%USERNAME%"},
        {"/srv/kim/x", "/srv/%USERNAME%/x"},
        {"at /srv/kim/x", "at /srv/%USERNAME%/x"},
        {"D:\\games\\kim2\\x", "D:\\games\\kim2\\x"},
        {"games\\kim\\x", "games\\kim\\x"},              // relative
        {"I asked kim about it", "I asked kim about it"},
        {"a name: kim/x", "a name: kim/x"},
    });
    bugrep_names u = names({}, {"J\xC3\xBCrgen"});
    check(u, {
        {"D:\\games\\J\xC3\xBCrgen\\x", "D:\\games\\%USERNAME%\\x"},
        {"D:\\games\\J\xC3\x9Crgen\\x", "D:\\games\\J\xC3\x9Crgen\\x"},  // only ASCII letters fold
    });
}

TEST(Redact, CompilerOptionsGluedToPaths) {
    bugrep_names s = names({"C:\\Users\\kim"}, {"kim"});
    check(s, {
        {"-IC:\\Users\\kim\\inc", "-I%USERPROFILE%\\inc"},
        {"clang -IC:\\Users\\kim\\inc -LD:\\games\\kim\\lib", "clang -I%USERPROFILE%\\inc -LD:\\games\\%USERNAME%\\lib"},
        {"/LIBPATH:C:\\Users\\kim", "/LIBPATH:%USERPROFILE%"},
        {"-I/home/kim/inc", "-I%USERPROFILE%/inc"},
        {"x-IC:\\Users\\kim\\inc", "x-IC:\\Users\\kim\\inc"},  // glued to a preceding word
        {"ab-LD:\\games\\kim\\lib", "ab-LD:\\games\\kim\\lib"},
    });
}

TEST(Redact, OutputBufferLimits) {
    bugrep_names s = names({"C:\\Users\\kim"});
    const char* in = "C:\\Users\\kim\\x";
    char out[32];
    std::memset(out, 'q', sizeof out);
    EXPECT_EQ(bugrep_redact_names(in, &s, out, 0), 0u);
    EXPECT_EQ(out[0], 'q');  // size 0: nothing written
    EXPECT_EQ(bugrep_redact_names(in, &s, out, 1), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(bugrep_redact_names(in, &s, out, 6), 5u);  // cut inside the replacement
    EXPECT_STREQ(out, "%USER");
    EXPECT_EQ(bugrep_redact_names(in, &s, out, sizeof out), 15u);
    EXPECT_STREQ(out, "%USERPROFILE%\\x");
    EXPECT_EQ(bugrep_redact_names("plain", &s, out, 4), 3u);
    EXPECT_STREQ(out, "pla");
}

TEST(Redact, HelpersAtPosition) {
    struct {
        const char* p;
        size_t len;
    } roots[] = {
        {"C:\\x", 3}, {"z:/x", 3}, {"/c/x", 3}, {"/mnt/c/x", 7}, {"/MnT\\c/x", 7}, {"/cygdrive/c/", 12},
        {"/c\\x", 0}, {"/mnt/", 0}, {"/mn/c/", 0}, {"1:\\", 0}, {"C:", 0}, {"", 0},
    };
    for (auto& r : roots) EXPECT_EQ(drive_root(r.p), r.len) << r.p;
    EXPECT_EQ(folder_path("/home/bob/x", "home", 1), 9u);
    EXPECT_EQ(folder_path("/home/bob/x", "home", 0), 0u);  // a bare slash needs the flag
    EXPECT_EQ(folder_path("C:\\\\Users\\\\bob", "users", 0), 14u);
    const char* not_names = "\t\n\r \"')*,/:;<>?\\|]";
    for (const char* c = not_names; *c; c++) EXPECT_EQ(name_char(static_cast<unsigned char>(*c)), 0) << *c;
    EXPECT_EQ(name_char(0), 0);
    for (unsigned char c : {'(', '[', '=', '&', '-', '.', '_', 'a', 'Z', '0'}) EXPECT_EQ(name_char(c), 1) << c;
    for (int c = 0x80; c < 0x100; c++) EXPECT_EQ(name_char(static_cast<unsigned char>(c)), 1);
}

TEST(Redact, FromEnvironment) {
    auto old_profile = env_get("USERPROFILE");
    auto old_name = env_get("USERNAME");
    // A one-letter name is never stored; the profile still is.
    set_env("USERPROFILE", std::string("C:\\Users\\k"));
    set_env("USERNAME", std::string("k"));
    bugrep_names s;
    bugrep_names_init(&s);
    bugrep_names_add_user(&s, "stale");
    bugrep_names_from_env(&s);  // empties the set first
    EXPECT_EQ(s.profile_count, 1);
    EXPECT_EQ(s.user_count, 0);
    EXPECT_EQ(bugrep_redact("C:\\Users\\k\\x D:\\games\\k\\x", s), "%USERPROFILE%\\x D:\\games\\k\\x");

    // A non-ASCII account: the UTF-8 form is always among the entries (the
    // narrow form may differ on Windows, in the process code page).
    set_env("USERPROFILE", std::string("D:\\Konten\\J\xC3\xBCrgen"));
    set_env("USERNAME", std::string("J\xC3\xBCrgen"));
    bugrep_names_from_env(&s);
    bool found = false;
    for (int i = 0; i < s.profile_count; i++) found |= std::strcmp(s.profiles[i], "D:\\Konten\\J\xC3\xBCrgen") == 0;
    EXPECT_TRUE(found);
#ifndef _WIN32
    EXPECT_EQ(s.profile_count, 1);  // identical forms collapse
    EXPECT_EQ(s.user_count, 1);
#endif
    EXPECT_EQ(bugrep_redact("D:\\Konten\\J\xC3\xBCrgen\\a E:\\J\xC3\xBCrgen\\b", s), "%USERPROFILE%\\a E:\\%USERNAME%\\b");

    set_env("USERPROFILE", std::nullopt);
    set_env("USERNAME", std::nullopt);
    bugrep_names_from_env(&s);
    EXPECT_EQ(s.profile_count, 0);
    EXPECT_EQ(s.user_count, 0);
    set_env("USERPROFILE", old_profile);
    set_env("USERNAME", old_name);
}
