/*
 * Gives the Windows tests temporary folders, whole-file reads and writes through the ANSI file
 * API, and child processes whose output is caught in a file. RunProcess builds on the other
 * helpers. It makes a TempFolder, opens an inheritable file in it that the child gets as both
 * standard output and standard error, and waits for the child. It then reads that file back before
 * the folder is deleted when the scratch object leaves scope. Failures are reported through
 * gtest's ADD_FAILURE or ASSERT macros rather than exceptions, so these helpers belong inside a
 * running test.
 */
#include "Win32Process.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Deletes a folder with everything under it, depth first, because RemoveDirectoryA removes only
// empty folders; errors are ignored and whatever cannot be deleted stays behind.
void RemoveTree(const std::string& path)
{
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = found.cFileName;
            // The listing includes the folder itself and its parent, and recursing into them would
            // climb out of the tree.
            if (name == "." || name == "..") {
                continue;
            }
            const std::string child = path + "\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(child);
            } else {
                DeleteFileA(child.c_str());
            }
        } while (FindNextFileA(search, &found));
        // Only a successful FindFirstFileA yields a handle to close; the removal below still runs
        // when the listing failed, for example for a missing folder.
        FindClose(search);
    }
    RemoveDirectoryA(path.c_str());
}

} // namespace

TempFolder::TempFolder()
{
    char base[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, base);
    // Shared by every TempFolder in the process, so each attempt gets a new suffix, such as
    // ...-1234-1 and then ...-1234-2; the process id keeps separate test programs apart.
    static unsigned counter = 0;
    for (;;) {
        path = std::string(base) + "aus-windows-test-" + std::to_string(GetCurrentProcessId()) + "-" +
               std::to_string(++counter);
        if (CreateDirectoryA(path.c_str(), nullptr)) {
            return;
        }
        // A name left by an earlier run with the same process id fails with ERROR_ALREADY_EXISTS
        // and the loop tries the next counter; any other error fails the test and leaves path
        // naming a folder that was never made.
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            ADD_FAILURE() << "create " << path << ": error " << GetLastError();
            return;
        }
    }
}

TempFolder::~TempFolder()
{
    RemoveTree(path);
}

std::string ProgramFolder()
{
    char module[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string path(module, length);
    // GetModuleFileNameA with no module names the running executable; cutting at the last
    // backslash drops the file name, so C:\build\tests.exe gives C:\build.
    return path.substr(0, path.find_last_of('\\'));
}

// Returns none only when the file cannot be opened, for example before it exists; a read error
// part way through returns what was read so far. Sharing read and write lets a file still open in
// its writer be read.
std::optional<std::string> ReadWholeFile(const std::string& path)
{
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::string contents;
    char buffer[4096];
    DWORD got = 0;
    // ReadFile reports end of file as success with zero bytes, which ends the loop.
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        contents.append(buffer, got);
    }
    CloseHandle(file);
    return contents;
}

// Replaces any existing file; the ASSERT macros return from this void function on failure, so the
// caller carries on unless it checks for a fatal failure.
void WriteWholeFile(const std::string& path, const std::string& contents)
{
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "create " << path << ": error " << GetLastError();
    DWORD written = 0;
    WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr);
    CloseHandle(file);
    ASSERT_EQ(written, contents.size()) << "write " << path;
}

std::optional<std::string> WaitForFile(const std::string& path, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto contents = ReadWholeFile(path)) {
            return contents;
        }
        // The deadline is checked after each read attempt, so even a zero limit reads once, and a
        // file that appears right at the deadline is still seen.
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::optional<ProcessResult> RunProcess(const std::string& commandLine, std::chrono::milliseconds limit)
{
    TempFolder scratch;
    const std::string errorPath = scratch / "stderr.txt";
    // The child can write to this handle only because it is inheritable and CreateProcessA below
    // is told to inherit handles.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE errorFile = CreateFileA(errorPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         &inheritable, CREATE_ALWAYS, 0, nullptr);
    if (errorFile == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "create " << errorPath << ": error " << GetLastError();
        return std::nullopt;
    }

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // With STARTF_USESTDHANDLES all three handles come from here, so standard input is passed on
    // from this process.
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = errorFile;
    startup.hStdError = errorFile;
    PROCESS_INFORMATION process{};
    // CreateProcessA may modify its command-line buffer, so it gets a copy rather than the
    // caller's string.
    std::string writable = commandLine;
    const BOOL started = CreateProcessA(nullptr, writable.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
    // The child holds its own inherited copy, so this process drops its handle at once, whether or
    // not the start succeeded.
    CloseHandle(errorFile);
    if (!started) {
        ADD_FAILURE() << "start " << commandLine << ": error " << GetLastError();
        return std::nullopt;
    }
    CloseHandle(process.hThread);

    std::optional<ProcessResult> result;
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
        result.emplace();
        GetExitCodeProcess(process.hProcess, &result->exitCode);
        // The file is read only after the child has exited, so its output is complete; a missing
        // file gives an empty text.
        result->standardError = ReadWholeFile(errorPath).value_or("");
    } else {
        // Waiting after the kill ensures the child no longer holds stderr.txt when the scratch
        // folder is removed on return; the result stays none.
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, INFINITE);
        ADD_FAILURE() << "still running after " << limit.count() << " ms: " << commandLine;
    }
    CloseHandle(process.hProcess);
    return result;
}

// A quoted program name runs to the closing quote and an unquoted one to the first character at or
// below a space, after which spaces and tabs are skipped. "\"C:\a b\p.exe\"  -x" gives "-x",
// "p.exe" gives "", and an unclosed quote takes the whole line, giving "".
std::string CommandLineTail(const std::string& commandLine)
{
    std::size_t at = 0;
    if (!commandLine.empty() && commandLine[0] == '"') {
        at = commandLine.find('"', 1);
        at = at == std::string::npos ? commandLine.size() : at + 1;
    } else {
        while (at < commandLine.size() && static_cast<unsigned char>(commandLine[at]) > ' ') {
            ++at;
        }
    }
    while (at < commandLine.size() && (commandLine[at] == ' ' || commandLine[at] == '\t')) {
        ++at;
    }
    return commandLine.substr(at);
}
