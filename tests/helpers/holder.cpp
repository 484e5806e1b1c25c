// test-holder: a program that keeps files busy until the test lets it go.
//   test-holder EVENT [FILE...]
// Opens each FILE for reading, shared for reading only (so it cannot be
// replaced, moved or deleted while held), prints "holding\n", then waits
// for the named event EVENT (which the test creates) and ends with exit
// code 0. The program's own file is busy for as long as it runs too. A test
// that never sets the event does not leave it behind: it ends by itself
// after 180 s with exit code 3. Exit code 2 when a FILE cannot be opened.
// Windows only; elsewhere it ends at once with exit code 2.
#ifdef _WIN32
#include <windows.h>

#include <vector>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    HANDLE released = OpenEventW(SYNCHRONIZE, FALSE, argv[1]);
    if (!released) return 2;
    std::vector<HANDLE> held;
    for (int i = 2; i < argc; i++) {
        HANDLE h = CreateFileW(argv[i], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 2;
        held.push_back(h);
    }
    DWORD wrote = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "holding\n", 8, &wrote, nullptr);
    DWORD w = WaitForSingleObject(released, 180000);
    for (HANDLE h : held) CloseHandle(h);
    return w == WAIT_OBJECT_0 ? 0 : 3;
}
#else
int main() { return 2; }
#endif
