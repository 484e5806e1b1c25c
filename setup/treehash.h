// SHA-256 over a folder tree: per file (names sorted by bytes at every level,
// "__pycache__" left out) its relative path with "/" separators, a NUL, and
// the 64 hex digits of its own SHA-256. Files that cannot be read are left out.
#pragma once
#include <string>

std::string hash_tree(const std::string& dir);
