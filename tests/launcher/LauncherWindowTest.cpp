// The launcher window under SDL's dummy video driver: frames read back from the
// window surface after RunLoop, compared with frames built from the stored assets.
#include "launcher/LauncherWindow.hpp"
#include "launcher/Frames.hpp"
#include "support/Files.hpp"
#include "support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using launcher::LauncherWindow;
using launcher_test::Backdrop;
using launcher_test::ExpectedFrame;
using launcher_test::FrameDifference;
using testsupport::LogCapture;
using testsupport::SdlOutput;

namespace {

// Fails the test if RunLoop returned true or if the watchdog had to end it.
void RunOnce(LauncherWindow& window, std::optional<std::chrono::milliseconds> closeAfter = std::nullopt)
{
    EXPECT_TRUE(launcher_test::RunUntilClosed(window, closeAfter))
        << "RunLoop did not return after the quit event";
}

// The window's own surface, which holds the last drawn frame once RunLoop has returned.
SDL_Surface* Screen(LauncherWindow& window)
{
    return SDL_GetWindowSurface(window.Window());
}

// barWidth is the expected bar length in pixels and expectedText the expected strip text; when no
// status is set, or the status is empty, the strip is expected to show a single blank.
struct FrameCase
{
    const char* name;
    const char* status;           // null: no SetStatus
    std::optional<float> percent; // nullopt: no SetProgress
    int barWidth;
    const char* expectedText;
};

class LauncherWindowFrame : public testing::TestWithParam<FrameCase>
{
};

TEST_P(LauncherWindowFrame, DrawsPictureBarAndCentredText)
{
    const FrameCase& c = GetParam();
    LauncherWindow window;
    if (c.status) {
        window.SetStatus(c.status);
    }
    if (c.percent) {
        window.SetProgress(*c.percent);
    }
    RunOnce(window);

    SDL_Surface* screen = Screen(window);
    ASSERT_NE(screen, nullptr);
    // The expected frame is built in the screen's pixel format so that both sides are quantised
    // and blended the same way.
    auto expected = ExpectedFrame(*screen->format, c.barWidth, c.expectedText);
    EXPECT_EQ(FrameDifference(expected.get(), screen), "");
}

constexpr float Infinity = std::numeric_limits<float>::infinity();
const std::string WideText(60, 'W');

INSTANTIATE_TEST_SUITE_P(
    Reports, LauncherWindowFrame,
    testing::Values(
        FrameCase{"BeforeAnyReport", nullptr, std::nullopt, 0, " "},
        FrameCase{"EmptyStatusIsOneBlank", "", std::nullopt, 0, " "},
        FrameCase{"HalfDone", nullptr, 50.0f, 200, " "}, FrameCase{"AllDone", nullptr, 100.0f, 400, " "},
        FrameCase{"EighthOfAPercentRoundsUp", nullptr, 0.125f, 1, " "},
        FrameCase{"JustUnderHalfAPixelRoundsDown", nullptr, 0.12f, 0, " "},
        FrameCase{"Zero", nullptr, 0.0f, 0, " "}, FrameCase{"Negative", nullptr, -30.0f, 0, " "},
        FrameCase{"NotANumber", nullptr, std::nanf(""), 0, " "},
        FrameCase{"PlusInfinity", nullptr, Infinity, 0, " "},
        FrameCase{"MinusInfinity", nullptr, -Infinity, 0, " "},
        FrameCase{"BeyondAllDoneIsClipped", nullptr, 250.0f, 400, " "},
        FrameCase{"HugeIsClipped", nullptr, 1e30f, 400, " "},
        FrameCase{"StatusOverBar", "Downloading updates...", 50.0f, 200, "Downloading updates..."},
        FrameCase{"Utf8Status", "Mise \xc3\xa0 jour \xe2\x80\xa6", std::nullopt, 0,
                  "Mise \xc3\xa0 jour \xe2\x80\xa6"},
        FrameCase{"WiderThanTheWindowIsClippedBothSides", WideText.c_str(), 100.0f, 400, WideText.c_str()}),
    [](const testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

TEST(LauncherWindow, WideTextReallyStartsLeftOfTheWindow)
{
    // Guards the table's clipping case: the text must overhang both sides.
    EXPECT_GT(launcher_test::TextWidth(WideText.c_str()), LauncherWindow::Width);
}

// TextRenders counts how often the status text was rasterised. A progress-only change must leave
// the count at 1, yet the next pass must still draw the new 160-pixel bar (40 percent of 400).
TEST(LauncherWindow, RendersTheTextOnlyAfterItChanged)
{
    LauncherWindow window;
    window.SetStatus("Checking for updates...");
    RunOnce(window);
    EXPECT_EQ(window.TextRenders(), 1u);

    window.SetProgress(40.0f);
    RunOnce(window);
    EXPECT_EQ(window.TextRenders(), 1u) << "SetProgress alone must not re-render the text";
    auto expected = ExpectedFrame(*Screen(window)->format, 160, "Checking for updates...");
    EXPECT_EQ(FrameDifference(expected.get(), Screen(window)), "") << "the bar moves on the next pass";

    window.SetStatus("Installing updates...");
    RunOnce(window);
    EXPECT_EQ(window.TextRenders(), 2u);
    expected = ExpectedFrame(*Screen(window)->format, 160, "Installing updates...");
    EXPECT_EQ(FrameDifference(expected.get(), Screen(window)), "");
}

TEST(LauncherWindow, CopiesTheStatusText)
{
    LauncherWindow window;
    {
        std::string transient = "Downloading updates...";
        window.SetStatus(transient.c_str());
        // The buffer passed to SetStatus is overwritten before the loop runs, so drawing the
        // original text shows that the window kept its own copy.
        transient.assign(transient.size(), 'x');
    }
    RunOnce(window);
    auto expected = ExpectedFrame(*Screen(window)->format, 0, "Downloading updates...");
    EXPECT_EQ(FrameDifference(expected.get(), Screen(window)), "");
}

TEST(LauncherWindow, CloseFromAnotherThreadEndsTheLoop)
{
    LauncherWindow window;
    // Close is called from a second thread 150 ms after the loop starts, while RunLoop is still
    // running.
    RunOnce(window, std::chrono::milliseconds(150));
}

TEST(LauncherWindow, InputEventsOnlyCauseAnotherPass)
{
    LauncherWindow window;
    window.SetProgress(25.0f);
    // Key and mouse events queued before the loop must neither end it nor change the frame; 25
    // percent must still draw a 100-pixel bar under the blank status.
    for (const Uint32 type : {SDL_KEYDOWN, SDL_KEYUP, SDL_MOUSEBUTTONDOWN, SDL_MOUSEMOTION}) {
        SDL_Event input{};
        input.type = type;
        SDL_PushEvent(&input);
    }
    RunOnce(window);
    auto expected = ExpectedFrame(*Screen(window)->format, 100, " ");
    EXPECT_EQ(FrameDifference(expected.get(), Screen(window)), "");
}

TEST(LauncherWindow, ReportsFromManyThreadsWhileDrawing)
{
    LauncherWindow window;
    std::vector<std::thread> reporters;
    // Four threads each send 201 progress values from 0 to 100, together with status strings,
    // while the loop draws for 200 ms. The reports made after joining must then show fully: a
    // 400-pixel bar and "Done".
    for (int t = 0; t < 4; ++t) {
        reporters.emplace_back([&window, t] {
            for (int i = 0; i <= 200; ++i) {
                window.SetProgress(static_cast<float>(i) / 2.0f);
                window.SetStatus(("Downloading updates... " + std::to_string(t)).c_str());
            }
        });
    }
    RunOnce(window, std::chrono::milliseconds(200));
    for (auto& reporter : reporters) {
        reporter.join();
    }
    window.SetStatus("Done");
    window.SetProgress(100.0f);
    RunOnce(window);
    auto expected = ExpectedFrame(*Screen(window)->format, 400, "Done");
    EXPECT_EQ(FrameDifference(expected.get(), Screen(window)), "");
}

TEST(LauncherWindow, PresentedFrameIsTheDrawnFrame)
{
    // The dummy driver writes every presented frame as a BMP into the working directory.
    const testsupport::TempFolder folder("launcher-frames");
    const std::filesystem::path directory = folder.Text();
    // The frames are saved into the temporary folder because the working directory is switched
    // there; the last name in sorted order is taken as the final presented frame.
    setenv("SDL_VIDEO_DUMMY_SAVE_FRAMES", "1", 1);
    Uint32 drawnFormat = 0;
    {
        const testsupport::WorkingDirectory inFolder(folder.Path());
        LauncherWindow window;
        // The format is read while the window still exists, because the window and its surface are
        // gone after this block ends.
        drawnFormat = Screen(window)->format->format;
        window.SetStatus("Installing updates...");
        window.SetProgress(75.0f);
        RunOnce(window);
    }
    unsetenv("SDL_VIDEO_DUMMY_SAVE_FRAMES");

    std::vector<std::filesystem::path> frames;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        frames.push_back(entry.path());
    }
    std::sort(frames.begin(), frames.end());
    ASSERT_FALSE(frames.empty()) << "the dummy driver saved no frame";
    launcher_test::SurfacePtr presented(SDL_LoadBMP(frames.back().c_str()));
    ASSERT_NE(presented, nullptr) << SDL_GetError();
    // Drawn in the window's format: the text blends differently into the BMP's 24 bits.
    launcher_test::SurfacePtr format(SDL_CreateRGBSurfaceWithFormat(0, 1, 1, 32, drawnFormat));
    // 75 percent of 400 gives the 300-pixel bar.
    auto expected = ExpectedFrame(*format->format, 300, "Installing updates...");
    EXPECT_EQ(FrameDifference(expected.get(), presented.get()), "");
}

struct AssetCase
{
    const char* name;
    bool breakPicture;
    bool breakFont;
};

class LauncherWindowAssets : public testing::TestWithParam<AssetCase>
{
};

TEST_P(LauncherWindowAssets, WorksWithoutWhatDidNotLoad)
{
    const AssetCase& c = GetParam();
    // The picture bytes are replaced with text that is not an image, and the font with an empty
    // span; each failure must be logged and must not stop the window.
    static const unsigned char garbage[] = "this is neither a JPEG nor a font";
    auto assets = launcher::WindowAssets::Stored();
    if (c.breakPicture) {
        assets.picture = garbage;
    }
    if (c.breakFont) {
        assets.font = std::span<const unsigned char>();
    }

    LogCapture log(SdlOutput);
    LauncherWindow window(assets);
    window.SetStatus("Downloading updates...");
    window.SetProgress(50.0f);
    RunOnce(window);

    EXPECT_EQ(log.Text().find("Could not load the picture: ") != std::string::npos, c.breakPicture)
        << log.Text();
    EXPECT_EQ(log.Text().find("Could not load the status font: ") != std::string::npos, c.breakFont)
        << log.Text();
    // Without the font no text is expected, and without the picture only the fill colour shows;
    // the 200-pixel bar is expected in every case.
    auto expected =
        ExpectedFrame(*Screen(window)->format, 200, c.breakFont ? nullptr : "Downloading updates...",
                      c.breakPicture ? Backdrop::ColourOnly : Backdrop::Picture);
    EXPECT_EQ(FrameDifference(expected.get(), Screen(window)), "");
}

INSTANTIATE_TEST_SUITE_P(Broken, LauncherWindowAssets,
                         testing::Values(AssetCase{"Picture", true, false}, AssetCase{"Font", false, true},
                                         AssetCase{"Both", true, true}),
                         [](const testing::TestParamInfo<AssetCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(LauncherWindow, LogsEveryStatus)
{
    LogCapture log(SdlOutput);
    LauncherWindow window;
    window.SetStatus("Checking for updates...");
    EXPECT_NE(log.Text().find("Status: Checking for updates..."), std::string::npos) << log.Text();
}

} // namespace
