// Places that never hold a game folder, shared by the installer's folder
// rules and the setup's --out: the Windows folder and Program Files (its
// three spellings), with the texts both programs show.
#pragma once
#include <string>

inline constexpr const char* PLACE_WINDOWS_TEXT = "The Windows folder cannot hold games. Choose another folder.";
inline constexpr const char* PLACE_PROGRAM_FILES_TEXT =
    "Program Files needs administrator rights, and GRIMHOLLOW keeps its saves and settings in its own folder. "
    "Choose a folder of your own, such as the one suggested.";

// Null when `dir` (a full path) lies outside the Windows folder and Program
// Files (as the environment names them, compared as written and in final
// form), else the text above that says why not.
const char* place_refusal_env(const char* dir);

// The path's final form: absolute, the longest part that exists with its
// links, junctions and mapped drives resolved, the names below it as written
// (a folder about to be made gets the form it will have). The normalised
// path when nothing of it exists.
std::string path_final_form(const std::string& path);
