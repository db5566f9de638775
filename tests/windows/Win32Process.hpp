#pragma once

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>

// Helpers for the Windows tests: temporary folders, files by their ANSI names,
// and child processes started with an exact command line.

// A fresh folder under the Windows temporary folder; removed with the object.
class TempFolder
{
public:
    TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();

    const std::string& Path() const { return path; }
    std::string operator/(const std::string& name) const { return path + "\\" + name; }

private:
    std::string path;
};

// The folder this test program lies in, where its helper programs are built.
std::string ProgramFolder();

std::optional<std::string> ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& contents);

// Polls until the file exists (its writer renames it into place), for at most
// `limit`.
std::optional<std::string> WaitForFile(const std::string& path, std::chrono::milliseconds limit);

// What a child process left behind.
struct ProcessResult
{
    DWORD exitCode = 0;
    std::string standardError;
};

// Runs `commandLine` exactly as given, with standard error in a file, and
// waits for it for at most `limit`; kills it and fails the test past that.
std::optional<ProcessResult> RunProcess(const std::string& commandLine, std::chrono::milliseconds limit);

// The tail that the C runtime hands WinMain: the command line after the
// program name and the blanks that follow it.
std::string CommandLineTail(const std::string& commandLine);
