// A stand-in for the running game: a top-level window with the given title
// that records, in the given file, "minimized" and then "restored" when it is
// minimised and brought back. It ends by itself once both happened, or after
// the given number of seconds.
//
//   game-window.exe TITLE RECORD-FILE SECONDS
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string recordPath;
std::string record;
bool wasMinimized = false;

void Record(const char* event)
{
    record += event;
    record += '\n';
    const std::string partial = recordPath + ".partial";
    if (FILE* file = std::fopen(partial.c_str(), "wb")) {
        std::fwrite(record.data(), 1, record.size(), file);
        std::fclose(file);
        MoveFileExA(partial.c_str(), recordPath.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
}

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_SIZE:
        if (wParam == SIZE_MINIMIZED && !wasMinimized) {
            wasMinimized = true;
            Record("minimized");
        } else if (wParam != SIZE_MINIMIZED && wasMinimized && IsWindowVisible(window)) {
            Record("restored");
            PostQuitMessage(0);
        }
        return 0;
    case WM_TIMER:
        Record("timed out");
        PostQuitMessage(2);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: game-window TITLE RECORD-FILE SECONDS\n");
        return 64;
    }
    recordPath = argv[2];

    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "AusGameStandIn";
    RegisterClassA(&windowClass);
    const HWND window =
        CreateWindowExA(0, windowClass.lpszClassName, argv[1], WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                        CW_USEDEFAULT, 320, 200, nullptr, nullptr, windowClass.hInstance, nullptr);
    if (window == nullptr) {
        std::fprintf(stderr, "game-window: CreateWindowExA failed: %lu\n", GetLastError());
        return 1;
    }
    ShowWindow(window, SW_SHOWNORMAL);
    SetTimer(window, 1, static_cast<UINT>(std::atoi(argv[3])) * 1000, nullptr);
    Record("ready");

    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return static_cast<int>(message.wParam);
}
