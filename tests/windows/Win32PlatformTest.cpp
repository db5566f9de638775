// The Windows half of the platform layer and the GUI entry point, against the
// real Windows API: windows of this process, a real child started through the
// shell, and the real entry point in front of a probe.
#include "Win32Process.hpp"
#include "platform/Shell.hpp"
#include "platform/WindowSearch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A top-level window of this process; destroyed with the object.
class TopLevelWindow
{
public:
    // Creates and shows the window at once; if CreateWindowExA fails, the handle stays null, so
    // callers check it before use.
    explicit TopLevelWindow(const std::string& title)
    {
        // The class is registered once per process through a function-local static, and every
        // later window reuses the atom; DefWindowProcA as the procedure means the window does
        // nothing of its own.
        static const ATOM windowClass = [] {
            WNDCLASSA description{};
            description.lpfnWndProc = DefWindowProcA;
            description.hInstance = GetModuleHandleA(nullptr);
            description.lpszClassName = "AusPlatformTestWindow";
            return RegisterClassA(&description);
        }();
        // Shown normally so that a restore can be checked with IsWindowVisible, not only with
        // IsIconic.
        handle = CreateWindowExA(0, MAKEINTATOM(windowClass), title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 200,
                                 100, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
        ::ShowWindow(handle, SW_SHOWNORMAL);
    }
    // Copying is deleted because the destructor destroys the handle, and a copy would destroy it a
    // second time.
    TopLevelWindow(const TopLevelWindow&) = delete;
    TopLevelWindow& operator=(const TopLevelWindow&) = delete;
    ~TopLevelWindow() { DestroyWindow(handle); }

    HWND handle = nullptr;
};

struct SearchCase
{
    const char* what;
    std::vector<std::string> titles;
    const char* search;
    int expectedIndex; // index into titles, or -1 for none
};

// Only an exact title matches: "Game " with a trailing blank and "Gam" are both expected to yield
// no window.
const SearchCase searchCases[] = {
    {"exact title", {"Game"}, "Game", 0},
    {"the launcher's own title does not match", {"Game Launcher"}, "Game", -1},
    {"a longer title does not match", {"Game "}, "Game", -1},
    {"a shorter title does not match", {"Gam"}, "Game", -1},
    {"found among others", {"Game Launcher", "Notes", "Game"}, "Game", 2},
    {"no window at all", {}, "Game", -1},
};

TEST(WindowSearch, FindsTheTopLevelWindowWithExactlyThatTitle)
{
    for (const auto& test : searchCases) {
        SCOPED_TRACE(test.what);
        // Each case builds its windows in a fresh vector that is destroyed at the end of the
        // iteration, so no window from an earlier case is left for a later search such as "no
        // window at all".
        std::vector<std::unique_ptr<TopLevelWindow>> windows;
        for (const auto& title : test.titles) {
            windows.push_back(std::make_unique<TopLevelWindow>(title));
            ASSERT_NE(windows.back()->handle, nullptr)
                << "CreateWindowExA " << title << ": " << GetLastError();
        }
        const platform::WindowHandle found = platform::FindWindowA(test.search);
        if (test.expectedIndex < 0) {
            // A zero handle is how the search reports that nothing was found.
            EXPECT_EQ(found, 0u);
        } else {
            EXPECT_EQ(found, reinterpret_cast<platform::WindowHandle>(windows[test.expectedIndex]->handle));
        }
    }
}

TEST(WindowSearch, MinimisesAndRestoresTheWindow)
{
    TopLevelWindow game("Game");
    const platform::WindowHandle found = platform::FindWindowA("Game");
    ASSERT_NE(found, 0u);

    // The minimise and restore go through the platform layer, and IsIconic then checks the real
    // window state.
    platform::ShowWindow(found, platform::ShowCommand::Minimize);
    EXPECT_TRUE(IsIconic(game.handle));
    platform::ShowWindow(found, platform::ShowCommand::ShowDefault);
    EXPECT_FALSE(IsIconic(game.handle));
    EXPECT_TRUE(IsWindowVisible(game.handle));
}

// Runs with the working directory switched to a folder that holds the game
// shell stand-in as "dEveve.exe".
class ShellStart : public testing::Test
{
protected:
    void SetUp() override
    {
        const std::string standIn = ProgramFolder() + "\\windows_game_stand_in.exe";
        ASSERT_TRUE(CopyFileA(standIn.c_str(), (folder / "dEveve.exe").c_str(), FALSE))
            << "copy " << standIn << ": error " << GetLastError();
        char current[MAX_PATH] = {};
        GetCurrentDirectoryA(MAX_PATH, current);
        previous = current;
        ASSERT_TRUE(SetCurrentDirectoryA(folder.Path().c_str()));
    }
    void TearDown() override { SetCurrentDirectoryA(previous.c_str()); }

    TempFolder folder;
    std::string previous;
};

struct ParametersCase
{
    const char* what;
    std::string parameters;
};

const ParametersCase parametersCases[] = {
    {"plain words", "--lg 0123456789ABCDEF0123456789ABCDEF -user x"},
    {"quotes and runs of blanks", "--lg 0123456789ABCDEF0123456789ABCDEF  \"a  b\"   c\t\"d\""},
    {"ANSI code page bytes", "--lg 0123456789ABCDEF0123456789ABCDEF caf\xE9 \xC4rger"},
};

TEST_F(ShellStart, StartsTheBareNameFromTheWorkingDirectoryWithTheParametersUnchanged)
{
    for (const auto& test : parametersCases) {
        SCOPED_TRACE(test.what);
        DeleteFileA("dEveve-command-line.txt");
        DeleteFileA("dEveve-working-directory.txt");

        const std::intptr_t result = platform::ShellExecuteA("open", "dEveve.exe", test.parameters.c_str(),
                                                             nullptr, platform::ShowCommand::Show);
        EXPECT_TRUE(platform::ShellExecuteSucceeded(result)) << "result " << result;

        const auto commandLine = WaitForFile(folder / "dEveve-command-line.txt", 30s);
        ASSERT_TRUE(commandLine) << "the stand-in did not start";
        EXPECT_EQ(CommandLineTail(*commandLine), test.parameters) << "command line: " << *commandLine;
        EXPECT_NE(commandLine->find("dEveve.exe"), std::string::npos) << *commandLine;
        const auto directory = WaitForFile(folder / "dEveve-working-directory.txt", 5s);
        ASSERT_TRUE(directory);
        // The comparison ignores case, because the same folder can be reported with different
        // letter case.
        EXPECT_EQ(lstrcmpiA(directory->c_str(), folder.Path().c_str()), 0) << *directory;
    }
}

TEST_F(ShellStart, FailsAtOrBelow32WhenTheFileIsMissing)
{
    const std::intptr_t result =
        platform::ShellExecuteA("open", "NoSuchProgram.exe", "", nullptr, platform::ShowCommand::Show);
    // ShellExecute reports errors as small non-negative codes, so a failure must be neither a
    // success nor negative.
    EXPECT_FALSE(platform::ShellExecuteSucceeded(result)) << "result " << result;
    EXPECT_GE(result, 0);
}

TEST_F(ShellStart, StartsInTheGivenDirectory)
{
    TempFolder elsewhere;
    ASSERT_TRUE(SetCurrentDirectoryA(elsewhere.Path().c_str()));
    const std::string program = folder / "dEveve.exe";
    const std::intptr_t result = platform::ShellExecuteA("open", program.c_str(), "x", folder.Path().c_str(),
                                                         platform::ShowCommand::Show);
    EXPECT_TRUE(platform::ShellExecuteSucceeded(result)) << "result " << result;
    const auto directory = WaitForFile(folder / "dEveve-working-directory.txt", 30s);
    ASSERT_TRUE(directory) << "the stand-in did not start";
    EXPECT_EQ(lstrcmpiA(directory->c_str(), folder.Path().c_str()), 0) << *directory;
}

struct EntryCase
{
    const char* what;
    std::string arguments; // what follows the quoted program name
    std::string tail;      // what launcher::main gets as argv[1]
};

// Blanks right after the program name are dropped and everything after them is kept verbatim, for
// example "   x  \"y  z\"  \"\"  " gives "x  \"y  z\"  \"\"  ".
const EntryCase entryCases[] = {
    {"no arguments", "", ""},
    {"one blank only", " ", ""},
    {"words", " a b", "a b"},
    {"quotes and runs of blanks kept as one string", "   x  \"y  z\"  \"\"  ", "x  \"y  z\"  \"\"  "},
    {"tabs and backslashes", " a\t\\\"b\\\\ c", "a\t\\\"b\\\\ c"},
    {"ANSI code page bytes", " caf\xE9 \xC4rger", "caf\xE9 \xC4rger"},
};

TEST(EntryPoint, HandsMainTheTailAsOneEntryAndReturnsItsResult)
{
    const std::string probe = ProgramFolder() + "\\windows_entry_point_probe.exe";
    TempFolder folder;
    const std::string recordPath = folder / "record.txt";
    // Set in this process so that the probe started below can find its record path.
    ASSERT_TRUE(SetEnvironmentVariableA("AUS_PROBE_RECORD", recordPath.c_str()));

    for (const auto& test : entryCases) {
        SCOPED_TRACE(test.what);
        DeleteFileA(recordPath.c_str());
        const auto result = RunProcess("\"" + probe + "\"" + test.arguments, 60s);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->exitCode, 7u) << "WinMain must return main's result";
        EXPECT_NE(result->standardError.find("INFO: probe: entry point reached\n"), std::string::npos)
            << "SDL's log must reach standard error; got: " << result->standardError;
        // For " a b", the record must read "argc=2", then "[ ]" for the first entry, then "[a b]"
        // with the whole tail as one entry.
        EXPECT_EQ(ReadWholeFile(recordPath).value_or("no record"), "argc=2\n[ ]\n[" + test.tail + "]\n");
    }
    // Cleared so that later tests and processes do not inherit the record path.
    SetEnvironmentVariableA("AUS_PROBE_RECORD", nullptr);
}

} // namespace
