// The launcher on a real X server (Xvfb) managed by openbox: the window as the
// user sees it, and the single-instance check against a window titled "Game".
// GoogleTest before Xlib, whose macros (None) break its headers.
#include <gtest/gtest.h>

#include "launcher/Frames.hpp"
#include "launcher/LauncherMain.hpp"
#include "launcher/LauncherWindow.hpp"
#include "launcher/XServer.hpp"
#include "platform/WindowSearch.hpp"
#include "support/ChildProcess.hpp"
#include "support/Files.hpp"

#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <boost/filesystem/operations.hpp>
#include <cstdlib>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using launcher_test::DisplayPtr;
using launcher_test::XServer;

// One X server for the whole program: SDL keeps its first display connection.
class X11Launcher : public testing::Test
{
protected:
    // Starts Xvfb with openbox at most once. On failure whyNot keeps the reason and every later
    // test skips with it. SDL_VIDEODRIVER is unset so that SDL picks X11 instead of the dummy
    // driver chosen by the global environment.
    static void SetUpTestSuite()
    {
        // Both static members are shared with X11LookalikeTitle, so a second suite reuses the
        // running server or the recorded failure and never starts another server.
        if (!server && whyNot.empty()) {
            server = XServer::Start(XServer::WindowManager::Openbox, whyNot);
            if (server) {
                setenv("DISPLAY", server->Name().c_str(), 1);
                unsetenv("SDL_VIDEODRIVER");
            }
        }
    }
    // The server is left running, so later suites in the same program can still reach it.
    static void TearDownTestSuite() {}

    void SetUp() override
    {
        if (!server) {
            GTEST_SKIP() << whyNot;
        }
        // Each test opens its own connection, separate from SDL's, for queries and event
        // selection.
        display.reset(XOpenDisplay(server->Name().c_str()));
        ASSERT_NE(display, nullptr);
    }

    Display* X() { return display.get(); }

    static std::unique_ptr<XServer> server;
    static std::string whyNot;
    DisplayPtr display;
};

std::unique_ptr<XServer> X11Launcher::server;
std::string X11Launcher::whyNot;

// Under a reparenting window manager the parent is the frame around the client window; the child
// list is freed because only the parent is needed.
Window Parent(Display* display, Window window)
{
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    XQueryTree(display, window, &root, &parent, &children, &count);
    if (children) {
        XFree(children);
    }
    return parent;
}

// The window's pixels as the X server holds them, in the given SDL format.
launcher_test::SurfacePtr Screenshot(Display* display, Window window, const SDL_PixelFormat& format)
{
    XWindowAttributes attributes;
    XGetWindowAttributes(display, window, &attributes);
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) {
        return nullptr;
    }
    launcher_test::SurfacePtr shot(
        SDL_CreateRGBSurfaceWithFormat(0, attributes.width, attributes.height, 32, format.format));
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            // Channels are taken with fixed shifts of 16, 8 and 0, which matches a 24-bit
            // TrueColor visual with red in the high byte.
            const auto r = static_cast<Uint8>((pixel & image->red_mask) >> 16);
            const auto g = static_cast<Uint8>((pixel & image->green_mask) >> 8);
            const auto b = static_cast<Uint8>(pixel & image->blue_mask);
            auto* row = static_cast<Uint8*>(shot->pixels) + y * shot->pitch;
            const Uint32 value = SDL_MapRGB(shot->format, r, g, b);
            // Each pixel is written as 4 bytes because the shot is created 32 bits deep.
            SDL_memcpy(row + x * 4, &value, 4);
        }
    }
    XDestroyImage(image);
    return shot;
}

TEST_F(X11Launcher, WindowIsTitledSizedCentredAndShowsTheDrawnFrame)
{
    launcher::LauncherWindow window;
    window.SetStatus("Downloading updates...");
    window.SetProgress(50.0f);
    // Long enough for openbox to frame and place the window and for a pass after it.
    ASSERT_TRUE(launcher_test::RunUntilClosed(window, std::chrono::milliseconds(700)));

    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_TRUE(SDL_GetWindowWMInfo(window.Window(), &info)) << SDL_GetError();
    const Window client = info.info.x11.window;
    // The launcher's own window must be the one found under the title "Game Launcher".
    EXPECT_EQ(platform::FindWindowA("Game Launcher"), static_cast<platform::WindowHandle>(client));

    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(X(), client, &attributes));
    EXPECT_EQ(attributes.width, 400);
    EXPECT_EQ(attributes.height, 270);

    // Centred: the window manager may put either the client area or its frame
    // at the centred position.
    int x = 0;
    int y = 0;
    Window child = 0;
    // x and y are the client origin in root coordinates. The parent's x and y give the frame
    // origin, so x - left is the frame's x. Example: on a screen 1024 wide, centredX is 312, and
    // either the client x or the frame x must be within 1 pixel of it.
    XTranslateCoordinates(X(), client, DefaultRootWindow(X()), 0, 0, &x, &y, &child);
    const int centredX = (server->Width() - 400) / 2;
    const int centredY = (server->Height() - 270) / 2;
    XWindowAttributes frame;
    XGetWindowAttributes(X(), Parent(X(), client), &frame);
    const int left = x - frame.x;
    const int top = y - frame.y;
    EXPECT_TRUE(std::abs(x - centredX) <= 1 || std::abs(x - left - centredX) <= 1) << "client x " << x;
    EXPECT_TRUE(std::abs(y - centredY) <= 1 || std::abs(y - top - centredY) <= 1) << "client y " << y;

    SDL_Surface* drawn = SDL_GetWindowSurface(window.Window());
    auto shot = Screenshot(X(), client, *drawn->format);
    ASSERT_NE(shot, nullptr);
    // The first check shows the X server holds the same pixels as the SDL surface; the second
    // checks those pixels against the independently built frame with a 200-pixel bar.
    EXPECT_EQ(launcher_test::FrameDifference(drawn, shot.get()), "");
    auto expected = launcher_test::ExpectedFrame(*drawn->format, 200, "Downloading updates...");
    EXPECT_EQ(launcher_test::FrameDifference(expected.get(), shot.get()), "");
}

// What happened on the X server while the launcher ran.
struct Observed
{
    // Counts CreateNotify events on the root window, that is, windows created by any client.
    int windowsCreated = 0;
    std::vector<std::pair<int, Window>> helperEvents; // UnmapNotify / MapNotify of the helper
};

// XSync first so that events for every request made so far have arrived, then consumes all pending
// events; map and unmap events are kept only for the given window.
Observed Drain(Display* display, Window helper)
{
    Observed observed;
    XSync(display, False);
    while (XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == CreateNotify) {
            ++observed.windowsCreated;
        } else if ((event.type == MapNotify || event.type == UnmapNotify) && event.xany.window == helper) {
            observed.helperEvents.emplace_back(event.type, event.xany.window);
        }
    }
    return observed;
}

TEST_F(X11Launcher, GameWindowMakesTheLauncherExitOneAndComesForward)
{
    const Window game = launcher_test::CreateTitledWindow(X(), "Game", launcher_test::TitleProperty::Both);
    ASSERT_EQ(launcher_test::WmState(X(), game), NormalState);
    // Substructure events on the root reveal any new window; structure events on the game window
    // reveal when it is unmapped and mapped.
    XSelectInput(X(), DefaultRootWindow(X()), SubstructureNotifyMask);
    XSelectInput(X(), game, StructureNotifyMask);
    XSync(X(), False);

    const testsupport::TempFolder directory("launcher-x11");
    boost::filesystem::create_directories(directory.Path() / "bin");
    testsupport::ChildProcess::Options options;
    options.workingDirectory = directory / "bin";
    options.environment["DISPLAY"] = server->Name();
    // The child runs as a separate process on the test server with SDL_VIDEODRIVER removed, so it
    // uses X11 as well.
    options.environment["SDL_VIDEODRIVER"] = std::nullopt;
    testsupport::ChildProcess launcher(LAUNCHER_EXE, options);
    const auto exitCode = launcher.Wait(std::chrono::seconds(15));
    // A window titled "Game" already exists, so the launcher must exit with code 1.
    EXPECT_EQ(exitCode, 1);

    // Waiting until the game window is back in NormalState before draining ensures that both the
    // unmap and the map have been delivered.
    EXPECT_TRUE(launcher_test::WaitUntil([&] { return launcher_test::WmState(X(), game) == NormalState; },
                                         std::chrono::seconds(5)));
    const Observed observed = Drain(X(), game);
    EXPECT_EQ(observed.windowsCreated, 0) << "the launcher made a window of its own";
    // Iconified (unmapped by the window manager), then shown again.
    ASSERT_EQ(observed.helperEvents.size(), 2u);
    EXPECT_EQ(observed.helperEvents[0].first, UnmapNotify);
    EXPECT_EQ(observed.helperEvents[1].first, MapNotify);
    XDestroyWindow(X(), game);
}

class X11LookalikeTitle : public X11Launcher, public testing::WithParamInterface<const char*>
{
};

TEST_P(X11LookalikeTitle, DoesNotStopTheLauncher)
{
    // Each title only resembles "Game": the launcher's own title, another word after it, lower
    // case, and a trailing space. None of them may trigger the single-instance path, so main must
    // run the worker, return 0 and never unmap the other window.
    const Window other =
        launcher_test::CreateTitledWindow(X(), GetParam(), launcher_test::TitleProperty::Both);
    XSelectInput(X(), other, StructureNotifyMask);
    XSync(X(), False);

    std::string programName = " ";
    std::string tail;
    // The argument pointers refer into strings that stay alive for the whole call; the tail is
    // empty.
    char* argv[] = {programName.data(), tail.data(), nullptr};
    bool workerRan = false;
    const int result = launcher::main(2, argv, [&](launcher::IReportOnProgress& reporter, int, char**) {
        workerRan = true;
        reporter.Close();
    });

    EXPECT_EQ(result, 0);
    EXPECT_TRUE(workerRan);
    EXPECT_EQ(launcher_test::WmState(X(), other), NormalState);
    EXPECT_TRUE(Drain(X(), other).helperEvents.empty()) << "the other window was iconified";
    XDestroyWindow(X(), other);
}

INSTANTIATE_TEST_SUITE_P(Titles, X11LookalikeTitle,
                         testing::Values("Game Launcher", "Game Over", "game", "Game "),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // Characters that are not letters or digits become underscores to
                             // form valid test names, for example "Game Over" becomes Game_Over
                             // and "Game " becomes Game_.
                             std::string name;
                             for (const char* c = info.param; *c; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

} // namespace
