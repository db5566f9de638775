#include "platform/Shell.hpp"

#include "platform/CommandLine.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

// The codes the Windows shell gives for the same failures.
constexpr std::intptr_t StartedCode = 42;
constexpr std::intptr_t OutOfResourcesCode = 0;
constexpr std::intptr_t FileNotFoundCode = 2;
constexpr std::intptr_t PathNotFoundCode = 3;
constexpr std::intptr_t AccessDeniedCode = 5;
constexpr std::intptr_t OutOfMemoryCode = 8;
constexpr std::intptr_t BadFormatCode = 11;
constexpr std::intptr_t NoAssociationCode = 31;

std::intptr_t CodeFor(int error)
{
    switch (error) {
    case ENOENT:
        return FileNotFoundCode;
    case ENOTDIR:
        return PathNotFoundCode;
    case EACCES:
    case EPERM:
        return AccessDeniedCode;
    case ENOEXEC:
        return BadFormatCode;
    case ENOMEM:
    case EAGAIN:
        return OutOfMemoryCode;
    }
    return OutOfResourcesCode;
}

enum class Candidate
{
    Missing,
    NotExecutable,
    Executable,
};

Candidate Inspect(const std::string& path)
{
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return Candidate::Missing;
    }
    return ::access(path.c_str(), X_OK) == 0 ? Candidate::Executable : Candidate::NotExecutable;
}

std::string CurrentDirectory()
{
    std::vector<char> buffer(4096);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            throw std::system_error(errno, std::generic_category(), "getcwd");
        }
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

// A name with a slash is a path; a bare name is looked up in the working
// directory, then on PATH. The result is absolute, so that a child that
// changes directory still finds it. On failure, the Windows code.
std::intptr_t Locate(const std::string& file, std::string& found)
{
    if (file.empty()) {
        return FileNotFoundCode;
    }
    const std::string cwd = CurrentDirectory();
    if (file.find('/') != std::string::npos) {
        found = file.front() == '/' ? file : cwd + "/" + file;
        return 0;
    }
    bool sawNotExecutable = false;
    std::vector<std::string> directories{cwd};
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (true) {
            const auto colon = rest.find(':');
            std::string_view entry = rest.substr(0, colon);
            // An empty PATH entry means the working directory, already searched.
            if (!entry.empty() && entry.front() == '/') {
                directories.emplace_back(entry);
            }
            if (colon == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(colon + 1);
        }
    }
    for (const auto& directory : directories) {
        std::string candidate = directory + "/" + file;
        switch (Inspect(candidate)) {
        case Candidate::Executable:
            found = std::move(candidate);
            return 0;
        case Candidate::NotExecutable:
            sawNotExecutable = true;
            break;
        case Candidate::Missing:
            break;
        }
    }
    return sawNotExecutable ? AccessDeniedCode : FileNotFoundCode;
}

// The child is not waited for by the caller; a detached thread reaps it so
// that no zombie stays behind.
void ReapInBackground(pid_t child)
{
    try {
        std::thread([child] {
            int status = 0;
            while (::waitpid(child, &status, 0) == -1 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child stays a zombie until we exit; it still runs.
    }
}

class FileActions
{
public:
    FileActions() { ok = ::posix_spawn_file_actions_init(&actions) == 0; }
    ~FileActions()
    {
        if (ok) {
            ::posix_spawn_file_actions_destroy(&actions);
        }
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    posix_spawn_file_actions_t actions{};
    bool ok = false;
};

} // namespace

std::intptr_t ShellExecuteA(const char* verb, const char* file, const char* parameters, const char* directory,
                            ShowCommand)
{
    if (verb != nullptr && std::strcmp(verb, "open") != 0) {
        return NoAssociationCode;
    }
    if (file == nullptr) {
        return FileNotFoundCode;
    }
    std::string program;
    try {
        if (const auto code = Locate(file, program); code != 0) {
            return code;
        }
    } catch (const std::system_error& error) {
        return CodeFor(error.code().value());
    }

    std::vector<std::string> arguments{file};
    if (parameters != nullptr) {
        auto split = SplitCommandLine(parameters);
        arguments.insert(arguments.end(), split.begin(), split.end());
    }
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    FileActions fileActions;
    if (!fileActions.ok) {
        return OutOfMemoryCode;
    }
    if (directory != nullptr && *directory != '\0') {
        if (const int error = ::posix_spawn_file_actions_addchdir_np(&fileActions.actions, directory);
            error != 0) {
            return CodeFor(error);
        }
    }
    pid_t child = 0;
    // posix_spawn, not posix_spawnp: the path is already resolved, and no
    // command interpreter ever sees the name or the parameters.
    if (const int error =
            ::posix_spawn(&child, program.c_str(), &fileActions.actions, nullptr, argv.data(), environ);
        error != 0) {
        return CodeFor(error);
    }
    ReapInBackground(child);
    return StartedCode;
}

} // namespace platform
