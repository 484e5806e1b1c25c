// test-locker: takes the run lock of a folder and keeps it until killed.
//   test-locker FOLDER
// Prints "locked\n" when it holds the lock (its own, or one its parent
// handed down), "busy\n" when another process holds it, "error\n" when the
// lock file cannot be made; then it waits to be killed (ending by itself
// with exit code 3 after 180 s, so a failed test leaves nothing running).
#include <cstdio>
#include <string>

#include "fs.h"
#include "lock.h"
#include "text.h"

static int run(const std::string& folder) {
    run_lock lock;
    int rc = lock_try(folder, &lock);
    fputs(rc == 1 ? "locked\n" : rc == 0 ? "busy\n" : "error\n", stdout);
    fflush(stdout);
    for (int i = 0; i < 3600; i++) sleep_ms(50);
    return 3;
}

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    return run(w2u(argv[1]));
}
#else
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    return run(argv[1]);
}
#endif
