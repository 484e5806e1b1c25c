// Entry of GRIMHOLLOW.exe, the windowed installer and launcher.
// For now: the command line is read (as UTF-8 through the common library),
// `--help` prints a short usage to the console the program was started from,
// and anything else opens a small placeholder window until it is closed.
#include <windows.h>
#include <shellapi.h>

#include <memory>
#include <string>
#include <vector>

#include "text.h"

namespace {

const wchar_t kWindowClass[] = L"GrimhollowMain";
const wchar_t kTitle[] = L"GRIMHOLLOW";

const char kUsage[] =
    "Usage: GRIMHOLLOW.exe [options]\n"
    "Without options: starts the installed game, or opens the installer.\n"
    "  --headless --disc <image>   install without a window\n"
    "  --check                     tell whether the build is ready\n"
    "  --setup                     open the installer window\n"
    "  --uninstall                 remove this install\n"
    "  --help                      this text\n";

struct LocalFreeDeleter {
    void operator()(void* p) const { LocalFree(p); }
};

std::vector<std::string> command_line_args() {
    int argc = 0;
    std::unique_ptr<LPWSTR[], LocalFreeDeleter> argv(CommandLineToArgvW(GetCommandLineW(), &argc));
    std::vector<std::string> args;
    if (!argv) return args;
    for (int i = 1; i < argc; i++) args.push_back(w2u(argv[i]));
    return args;
}

// A GUI program has no console of its own: write to the handle it inherited
// (a pipe or file) or else to the console of the process that started it.
void print_to_parent(const std::string& text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE opened = nullptr;
    if ((out == nullptr || out == INVALID_HANDLE_VALUE) && AttachConsole(ATTACH_PARENT_PROCESS)) {
        opened = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
        out = opened;
    }
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0, done = 0;
    if (GetConsoleMode(out, &mode)) {
        // The console's own code page may not be UTF-8: give it UTF-16.
        std::wstring w = u2w(text);
        WriteConsoleW(out, w.data(), static_cast<DWORD>(w.size()), &done, nullptr);
    } else {
        WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
    }
    if (opened != nullptr && opened != INVALID_HANDLE_VALUE) CloseHandle(opened);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        const wchar_t text[] = L"GRIMHOLLOW\nThe installer is not ready yet.";
        RECT client, box;
        GetClientRect(hwnd, &client);
        box = client;
        SetBkMode(dc, TRANSPARENT);
        // DT_VCENTER works on single lines only: measure, then centre the block.
        DrawTextW(dc, text, -1, &box, DT_CENTER | DT_WORDBREAK | DT_CALCRECT);
        int h = box.bottom - box.top;
        box = client;
        box.top = client.top + (client.bottom - client.top - h) / 2;
        DrawTextW(dc, text, -1, &box, DT_CENTER | DT_WORDBREAK);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

int run_placeholder_window(HINSTANCE inst, int show) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = inst;
    wc.hIcon = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                             GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
    wc.hIconSm = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&wc)) return 1;
    HWND hwnd = CreateWindowExW(0, kWindowClass, kTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 480, 240,
                                nullptr, nullptr, inst, nullptr);
    if (!hwnd) return 1;
    ShowWindow(hwnd, show);
    UpdateWindow(hwnd);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return static_cast<int>(m.wParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE inst, HINSTANCE, PWSTR, int show) {
    for (const std::string& a : command_line_args()) {
        if (a == "--help") {
            print_to_parent(kUsage);
            return 0;
        }
    }
    return run_placeholder_window(inst, show);
}
