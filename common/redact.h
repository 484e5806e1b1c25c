// Personal-name redaction: every printed, logged or stored line passes through
// bugrep_redact_names so that account names and profile folders never reach a
// log. Fixed-size record, one pass, no heap.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct bugrep_names {
    char profiles[4][1024];
    char users[8][256];
    int32_t profile_count;
    int32_t user_count;
};

void bugrep_names_init(bugrep_names* s);
void bugrep_names_add_user(bugrep_names* s, const char* name);
void bugrep_names_add_profile(bugrep_names* s, const char* path);
// Empties the set and fills it from USERPROFILE and USERNAME.
void bugrep_names_from_env(bugrep_names* s);

// Writes the filtered text into out[outsz]; NUL-terminated when outsz > 0.
// Returns the bytes written without the NUL.
size_t bugrep_redact_names(const char* in, const bugrep_names* s, char* out, size_t outsz);

// Length of an absolute-path root at p ("C:\", "/c/", "/mnt/c/", "/cygdrive/c/"), or 0.
size_t drive_root(const char* p);
// Length of a profile-folder path at p ("<root>users\<name>"), or 0.
size_t folder_path(const char* p, const char* word, int bare_slash);
int name_char(unsigned char c);

// Convenience: redacts into a buffer of 6n+256 bytes and returns the text.
std::string bugrep_redact(std::string_view in, const bugrep_names& s);

// Per-OS (redact_win32.cpp / redact_posix.cpp): an environment variable read
// through the narrow call into narrow[1024] and through the wide call as
// UTF-8 into utf8[1024]; each is "" unless the value is 1 to 1023 long.
void bugrep_env_forms(const char* var, char narrow[1024], char utf8[1024]);
