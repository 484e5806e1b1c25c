// ZIP archives read by minizip through the program's own UTF-8 file streams
// (wide paths on Windows), for the compiler archive.
#pragma once
#include <minizip/unzip.h>

#include <cstdio>

// Opens the archive on an open stream that stays owned by the caller (it
// must outlive the handle). Null when it is not a readable ZIP.
unzFile zip_open_stream(const char* name, FILE* f);
