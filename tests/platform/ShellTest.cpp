// Starting programs the way the Windows shell does, with real child processes
// that record what they were given.
#include "platform/Shell.hpp"
#include "platform/CommandLine.hpp"
#include "support/Files.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = boost::filesystem;
using Arguments = std::vector<std::string>;
using platform::ShellExecuteA;
using platform::ShowCommand;

// The first NUL-ended field of argv.out is the child's working directory, and the remaining fields
// are its arguments.
struct Record
{
    std::string directory;
    Arguments arguments;
};

class Shell : public ::testing::Test
{
protected:
    // The test works inside the temporary folder, so the relative names used here (recorder.exe,
    // argv.out) resolve there. PATH is saved because several tests overwrite it.
    void SetUp() override
    {
        inFolder.emplace(directory);
        fs::copy_file(SHELL_TEST_CHILD, "recorder.exe");
        if (const char* path = std::getenv("PATH")) {
            savedPath = path;
        }
    }

    // PATH is restored exactly, including unsetting it when it was unset to begin with, before
    // leaving the folder.
    void TearDown() override
    {
        if (savedPath) {
            ::setenv("PATH", savedPath->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
        inFolder.reset();
    }

    // What the recorder wrote in `where`, once it has; nullopt after 10 s.
    static std::optional<Record> WaitForRecord(const fs::path& where)
    {
        // The child writes argv.out through a rename, so once the file exists it is complete; the
        // loop polls every 10 ms.
        const auto file = where / "argv.out";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(file)) {
            if (std::chrono::steady_clock::now() > deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream in(file.string(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> fields;
        std::string::size_type start = 0;
        // Only NUL-terminated fields are kept, and any bytes after the last NUL are dropped. An
        // empty file gives no fields and returns nullopt.
        for (auto end = bytes.find('\0'); end != std::string::npos; end = bytes.find('\0', start)) {
            fields.push_back(bytes.substr(start, end - start));
            start = end + 1;
        }
        if (fields.empty()) {
            return std::nullopt;
        }
        return Record{fields.front(), Arguments(fields.begin() + 1, fields.end())};
    }

    // Declared before `directory`, so the folder exists when `directory` is initialized from it;
    // swapping the two members would break that.
    testsupport::TempFolder folder{"shell-test"};
    // Canonical, as the child reports its working directory.
    fs::path directory = fs::canonical(folder.Path());

private:
    std::optional<testsupport::WorkingDirectory> inFolder;
    std::optional<std::string> savedPath;
};

TEST_F(Shell, ArgumentsRoundTripThroughAChild)
{
    // The last list contains shell metacharacters; the check after the loop shows that none of
    // them was run by a shell.
    const Arguments cases[] = {
        {},
        {"--lg", "7C1E4A9B3D5F20864E8A1C3B5D7F9026"},
        {"two words", "", "tab\there"},
        {R"(say "hi")", R"(C:\Program Files\)", R"(\\server\share\")"},
        {"; touch pwned", "$(touch pwned)", "`touch pwned`", "| cat > pwned", "*", "~", "$HOME"},
    };
    for (const auto& arguments : cases) {
        // Removing the previous record keeps WaitForRecord from returning the last case's output.
        fs::remove("argv.out");
        const auto tail = platform::JoinCommandLine(arguments);
        // As with Windows ShellExecute, a result above 32 means success.
        ASSERT_GT(ShellExecuteA("open", "recorder.exe", tail.c_str(), nullptr, ShowCommand::Show), 32)
            << tail;
        const auto record = WaitForRecord(directory);
        ASSERT_TRUE(record) << tail;
        EXPECT_EQ(record->arguments, arguments) << tail;
        EXPECT_EQ(record->directory, directory.string());
    }
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(Shell, NoParametersGiveNoArguments)
{
    // A null pointer, an empty string and blanks alone must all start the child with no arguments.
    for (const char* parameters : {static_cast<const char*>(nullptr), "", "  "}) {
        fs::remove("argv.out");
        ASSERT_GT(ShellExecuteA(nullptr, "recorder.exe", parameters, nullptr, ShowCommand::Hide), 32);
        const auto record = WaitForRecord(directory);
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->arguments.empty());
    }
}

TEST_F(Shell, DirectoryBecomesTheChildsWorkingDirectory)
{
    // The blank in the name checks that the directory is passed whole.
    const auto work = directory / "work dir";
    fs::create_directory(work);
    // The program is still found beside the caller, not in the child's directory.
    ASSERT_GT(ShellExecuteA("open", "recorder.exe", "x", work.c_str(), ShowCommand::Show), 32);
    const auto record = WaitForRecord(work);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->directory, work.string());
    EXPECT_EQ(record->arguments, Arguments{"x"});
    // The record goes only into the child's directory, not the caller's.
    EXPECT_FALSE(fs::exists("argv.out"));
}

TEST_F(Shell, BareNameFoundOnPathAfterWorkingDirectory)
{
    fs::create_directory("bin");
    // After the rename the program is reachable only through PATH.
    fs::rename("recorder.exe", "bin/on-path.exe");
    ::setenv("PATH", (directory / "bin").c_str(), 1);
    ASSERT_GT(ShellExecuteA("open", "on-path.exe", "p", nullptr, ShowCommand::Show), 32);
    const auto record = WaitForRecord(directory);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->arguments, Arguments{"p"});
}

TEST_F(Shell, NameWithSlashIsAPath)
{
    fs::create_directory("sub");
    fs::copy_file("recorder.exe", "sub/recorder.exe");
    ASSERT_GT(ShellExecuteA("open", "sub/recorder.exe", "s", nullptr, ShowCommand::Show), 32);
    auto record = WaitForRecord(directory);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->arguments, Arguments{"s"});

    // A path is not looked up on PATH.
    ::setenv("PATH", (directory / "sub").c_str(), 1);
    // At or below 32 is a failure code.
    EXPECT_LE(ShellExecuteA("open", "other/recorder.exe", nullptr, nullptr, ShowCommand::Show), 32);
}

TEST_F(Shell, FailuresReportWindowsCodes)
{
    {
        std::ofstream plain("plain.txt");
        plain << "not a program\n";
    }
    // An executable text without an interpreter line: a shell would run it, we do not.
    {
        std::ofstream script("script.exe");
        script << "touch pwned\n";
    }
    // This makes the file executable, so the expected code 11 comes from its contents and not from
    // its permissions.
    fs::permissions("script.exe", fs::owner_all);
    ::setenv("PATH", directory.c_str(), 1);

    struct Failure
    {
        const char* verb;
        const char* file;
        const char* directory;
        std::intptr_t code;
    };
    // These are Windows codes: 2 for not found (also returned for a missing directory and for
    // names containing shell syntax), 5 for access denied, 11 for a bad format, and 31 for a verb
    // with no association.
    const Failure failures[] = {
        {"open", "missing.exe", nullptr, 2},    {"open", "", nullptr, 2},
        {"open", "./missing.exe", nullptr, 2},  {"open", "plain.txt", nullptr, 5},
        {"open", "script.exe", nullptr, 11},    {"open", "recorder.exe; touch pwned", nullptr, 2},
        {"open", "$(touch pwned)", nullptr, 2}, {"open", "recorder.exe", "no such directory", 2},
        {"print", "recorder.exe", nullptr, 31},
    };
    for (const auto& failure : failures) {
        EXPECT_EQ(ShellExecuteA(failure.verb, failure.file, "a b", failure.directory, ShowCommand::Show),
                  failure.code)
            << failure.file;
    }
    EXPECT_EQ(ShellExecuteA("open", nullptr, nullptr, nullptr, ShowCommand::Show), 2);
    EXPECT_FALSE(fs::exists("pwned"));
    // No failed call started the recorder.
    EXPECT_FALSE(fs::exists("argv.out"));
}

// Zombie children of this process, from /proc.
int ZombieChildren()
{
    // Non-process entries in /proc have no stat file and are skipped when getline fails.
    int zombies = 0;
    const auto self = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat((entry.path() / "stat").string());
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        // pid (comm) state ppid ...: comm may hold blanks, so read after the last ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        std::string parent;
        rest >> state >> parent;
        if (state == "Z" && parent == self) {
            ++zombies;
        }
    }
    return zombies;
}

TEST_F(Shell, StartedChildrenAreReaped)
{
    for (int i = 0; i < 5; ++i) {
        fs::remove("argv.out");
        ASSERT_GT(ShellExecuteA("open", "recorder.exe", nullptr, nullptr, ShowCommand::Show), 32);
        ASSERT_TRUE(WaitForRecord(directory));
    }
    // Children may be reaped some time after they exit, so the count is polled for up to 10 s
    // before the final check.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ZombieChildren() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ZombieChildren(), 0);
}

} // namespace
