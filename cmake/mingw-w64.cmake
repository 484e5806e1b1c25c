# Cross-compiling the Windows programs with Debian's mingw-w64 (posix thread
# variant, so std::thread and std::mutex exist; linked statically so the
# programs need no DLL beside the system's).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(GRIM_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${GRIM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${GRIM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER  ${GRIM_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${GRIM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Tests run under Wine with a prefix of their own inside the build folder.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
