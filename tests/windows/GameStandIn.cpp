// Stands in for the game shell dEveve.exe: records the command line exactly as
// Windows hands it over, and the working directory, into files in that
// directory, then exits. Each record is written under a temporary name and
// renamed, so a reader never sees half of it.
#include <windows.h>

#include <string>

namespace {

bool WriteRecord(const std::string& name, const std::string& contents)
{
    const std::string partial = name + ".partial";
    const HANDLE file = CreateFileA(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == contents.size() &&
           MoveFileExA(partial.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING);
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    char directory[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, directory);
    const bool ok = WriteRecord("dEveve-working-directory.txt", directory) &&
                    WriteRecord("dEveve-command-line.txt", GetCommandLineA());
    return ok ? 0 : 1;
}
