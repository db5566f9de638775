// Holds a file open as a virus scanner or a program on its way out does:
// without delete sharing, so that nobody can rename or delete it. Once the
// file is open it writes "holding" to READY; it lets go MILLISECONDS after
// the file AFTER appears (at most two minutes after it started).
//
//   hold-file.exe PATH READY AFTER MILLISECONDS
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: hold-file.exe PATH READY AFTER MILLISECONDS\n");
        return 2;
    }
    const HANDLE held = ::CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "hold-file: cannot open %s: error %lu\n", argv[1], ::GetLastError());
        return 1;
    }
    if (std::FILE* ready = std::fopen(argv[2], "wb")) {
        std::fputs("holding\n", ready);
        std::fclose(ready);
    }
    for (int waited = 0; waited < 120000 && ::GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES;
         waited += 10) {
        ::Sleep(10);
    }
    ::Sleep(static_cast<DWORD>(std::atol(argv[4])));
    ::CloseHandle(held);
    return 0;
}
