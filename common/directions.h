// The next step for a disc argument that is not an image we read: the files
// players pick by mistake from the sets and archives they hold (an archive of
// another kind than those read as images, a single track, an image of another
// kind, a folder). One sentence, or "" when there is nothing more to say. The
// setup and the installer give the same.
//
// And what the player is told when security software gets in the way: a
// game built on the player's own computer is new and unsigned, and antivirus
// programs block or quarantine such files; Controlled folder access refuses
// writes into Documents, Desktop and Pictures to programs it does not know.
#pragma once
#include <string>
#include <vector>

std::string disc_directions(const std::string& path);

// The system's codes for a file that security software refused to start or
// open (ERROR_VIRUS_INFECTED, ERROR_VIRUS_DELETED), the same numbers on every
// system this code is built for, and the code given to blocked_text for a
// built game that was there at the link and is gone right after it.
inline constexpr long kVirusInfected = 225;
inline constexpr long kVirusDeleted = 226;
inline constexpr long kGoneAfterLink = -225;
inline constexpr long kAccessDenied = 5;

// What happened to the file at `path` and what to do next, for a failed start
// or open with one of the codes above: "" for any other code.
std::string blocked_text(const std::string& path, long code);

// The likely cause of a write into `path` refused with `code`: Controlled
// folder access, when the code is access denied and the path lies in one of
// `protected_folders`; "" otherwise. One sentence to put after the reason.
std::string protected_write_hint(const std::string& path, long code, const std::vector<std::string>& protected_folders);
// protected_write_hint with this user's Documents, Desktop and Pictures
// folders (directions_win32.cpp; none on other systems).
std::string protected_write_hint(const std::string& path, long code);
std::vector<std::string> protected_folders();
