// The window search on a private Xvfb, with and without a window manager.
// GoogleTest before Xlib, whose macros (None) break its headers.
#include <gtest/gtest.h>

#include "launcher/XServer.hpp"
#include "platform/WindowSearch.hpp"

#include <X11/Xutil.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using launcher_test::DisplayPtr;
using launcher_test::Mapping;
using launcher_test::TitleProperty;
using launcher_test::XServer;
using Manager = XServer::WindowManager;

// One X server per window-manager setting for the whole program.
XServer* Server(Manager manager, std::string& whyNot)
{
    // Both maps are static: each manager setting is tried at most once per program, and a failed
    // start is remembered with its reason instead of being retried.
    static std::map<Manager, std::unique_ptr<XServer>> servers;
    static std::map<Manager, std::string> reasons;
    if (!servers.contains(manager) && !reasons.contains(manager)) {
        std::string reason;
        auto server = XServer::Start(manager, reason);
        if (server) {
            servers[manager] = std::move(server);
        } else {
            reasons[manager] = reason;
        }
    }
    // whyNot is left empty whenever a server exists.
    whyNot = reasons.contains(manager) ? reasons[manager] : "";
    return servers.contains(manager) ? servers[manager].get() : nullptr;
}

// The property names which title property (or both) the window sets; windows are mapped unless a
// case says otherwise.
struct TitledWindow
{
    std::string title;
    TitleProperty property;
    Mapping mapping = Mapping::Mapped;
};

struct SearchCase
{
    const char* name;
    Manager manager;
    std::vector<TitledWindow> windows;
    // Index into `windows` of the one FindWindowA("Game") must return; -1: none.
    int found;
};

class WindowSearch : public testing::TestWithParam<SearchCase>
{
};

TEST_P(WindowSearch, FindsOnlyTheExactTitle)
{
    const SearchCase& c = GetParam();
    std::string whyNot;
    XServer* server = Server(c.manager, whyNot);
    if (!server) {
        GTEST_SKIP() << whyNot;
    }
    // The test's own connection, used only to create and destroy windows.
    DisplayPtr display(XOpenDisplay(server->Name().c_str()));
    ASSERT_NE(display, nullptr);
    std::vector<Window> windows;
    for (const auto& w : c.windows) {
        windows.push_back(launcher_test::CreateTitledWindow(display.get(), w.title, w.property, w.mapping));
    }
    // FindWindowA finds its display through DISPLAY, as the no-display test shows, so this is set
    // before each search.
    setenv("DISPLAY", server->Name().c_str(), 1);

    const platform::WindowHandle found = platform::FindWindowA("Game");
    // A handle of 0 means no window was found.
    if (c.found < 0) {
        EXPECT_EQ(found, 0u);
    } else {
        EXPECT_EQ(found, static_cast<platform::WindowHandle>(windows[static_cast<std::size_t>(c.found)]));
    }
    // The server is shared by later cases, so leftover windows titled "Game" would change their
    // results.
    for (Window w : windows) {
        XDestroyWindow(display.get(), w);
    }
    XSync(display.get(), False);
}

// Matching must be exact: the cases reject a longer title, a title starting with "Game", a
// different case and a shorter prefix. With no window manager, a window that was never mapped is
// still found.
INSTANTIATE_TEST_SUITE_P(
    Titles, WindowSearch,
    testing::Values(
        SearchCase{"FramedNetWmName", Manager::Openbox, {{"Game", TitleProperty::NetWmName}}, 0},
        SearchCase{"FramedWmNameOnly", Manager::Openbox, {{"Game", TitleProperty::WmName}}, 0},
        SearchCase{"AmongOthers",
                   Manager::Openbox,
                   {{"Game Launcher", TitleProperty::Both},
                    {"Game", TitleProperty::Both},
                    {"x", TitleProperty::Both}},
                   1},
        SearchCase{"LauncherOnly", Manager::Openbox, {{"Game Launcher", TitleProperty::Both}}, -1},
        SearchCase{"LongerTitle", Manager::Openbox, {{"Game Over", TitleProperty::Both}}, -1},
        SearchCase{"OtherCase", Manager::Openbox, {{"game", TitleProperty::Both}}, -1},
        SearchCase{"Prefix", Manager::Openbox, {{"Gam", TitleProperty::Both}}, -1},
        SearchCase{"Unframed", Manager::Bare, {{"Game", TitleProperty::WmName}}, 0},
        SearchCase{
            "UnframedNeverMapped", Manager::Bare, {{"Game", TitleProperty::Both, Mapping::Unmapped}}, 0},
        SearchCase{"NoWindows", Manager::Bare, {}, -1}),
    [](const testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

TEST(WindowSearchTitle, NetWmNameWinsOverWmName)
{
    std::string whyNot;
    XServer* server = Server(Manager::Openbox, whyNot);
    if (!server) {
        GTEST_SKIP() << whyNot;
    }
    DisplayPtr display(XOpenDisplay(server->Name().c_str()));
    ASSERT_NE(display, nullptr);
    const Window window = launcher_test::CreateTitledWindow(display.get(), "Game", TitleProperty::WmName);
    launcher_test::SetNetWmName(display.get(), window, "Game Launcher");
    XSync(display.get(), False);
    setenv("DISPLAY", server->Name().c_str(), 1);
    // The _NET_WM_NAME value "Game Launcher" replaces the WM_NAME value "Game", so nothing
    // matches.
    EXPECT_EQ(platform::FindWindowA("Game"), 0u);
    XDestroyWindow(display.get(), window);
    XSync(display.get(), False);
}

TEST(WindowSearchTitle, NoDisplayFindsNothing)
{
    // Both an unset DISPLAY and a display name with no server behind it give 0.
    for (const char* value : {static_cast<const char*>(nullptr), ":987"}) {
        if (value) {
            setenv("DISPLAY", value, 1);
        } else {
            unsetenv("DISPLAY");
        }
        EXPECT_EQ(platform::FindWindowA("Game"), 0u) << (value ? value : "unset");
    }
}

TEST(WindowShow, MinimizesThenShowsAgain)
{
    std::string whyNot;
    XServer* server = Server(Manager::Openbox, whyNot);
    if (!server) {
        GTEST_SKIP() << whyNot;
    }
    DisplayPtr display(XOpenDisplay(server->Name().c_str()));
    ASSERT_NE(display, nullptr);
    const Window window = launcher_test::CreateTitledWindow(display.get(), "Game", TitleProperty::Both);
    setenv("DISPLAY", server->Name().c_str(), 1);
    const platform::WindowHandle handle = platform::FindWindowA("Game");
    ASSERT_EQ(handle, static_cast<platform::WindowHandle>(window));

    // Minimize returns once the window manager has iconified the window.
    platform::ShowWindow(handle, platform::ShowCommand::Minimize);
    EXPECT_EQ(launcher_test::WmState(display.get(), window), IconicState);

    platform::ShowWindow(handle, platform::ShowCommand::ShowDefault);
    // Showing the window again is not awaited by the call, so the state is polled for up to 5 s.
    EXPECT_TRUE(
        launcher_test::WaitUntil([&] { return launcher_test::WmState(display.get(), window) == NormalState; },
                                 std::chrono::seconds(5)));
    XWindowAttributes attributes;
    XGetWindowAttributes(display.get(), window, &attributes);
    EXPECT_EQ(attributes.map_state, IsViewable);
    XDestroyWindow(display.get(), window);
    XSync(display.get(), False);
}

TEST(WindowShow, WindowThatVanishedIsIgnored)
{
    // GTEST_SKIP ends the whole test, so Openbox is only tried when the bare server started.
    for (Manager manager : {Manager::Bare, Manager::Openbox}) {
        std::string whyNot;
        XServer* server = Server(manager, whyNot);
        if (!server) {
            GTEST_SKIP() << whyNot;
        }
        DisplayPtr display(XOpenDisplay(server->Name().c_str()));
        ASSERT_NE(display, nullptr);
        const Window window = launcher_test::CreateTitledWindow(display.get(), "Game", TitleProperty::Both);
        setenv("DISPLAY", server->Name().c_str(), 1);
        const platform::WindowHandle handle = platform::FindWindowA("Game");
        ASSERT_NE(handle, 0u);
        // Destroyed and synced before the calls, so the handle refers to a window the server no
        // longer has.
        XDestroyWindow(display.get(), window);
        XSync(display.get(), False);

        // Xlib's default error handler would end the process here.
        platform::ShowWindow(handle, platform::ShowCommand::Minimize);
        platform::ShowWindow(handle, platform::ShowCommand::ShowDefault);
        // Reaching this line shows that neither call ended the process.
        EXPECT_EQ(platform::FindWindowA("Game"), 0u);
    }
}

TEST(WindowShow, WithoutAWindowManagerShowDefaultMapsTheWindow)
{
    std::string whyNot;
    XServer* server = Server(Manager::Bare, whyNot);
    if (!server) {
        GTEST_SKIP() << whyNot;
    }
    DisplayPtr display(XOpenDisplay(server->Name().c_str()));
    ASSERT_NE(display, nullptr);
    // Left unmapped, so the map state checked at the end can only be IsViewable if ShowDefault
    // mapped it.
    const Window window =
        launcher_test::CreateTitledWindow(display.get(), "Game", TitleProperty::Both, Mapping::Unmapped);
    setenv("DISPLAY", server->Name().c_str(), 1);
    const platform::WindowHandle handle = platform::FindWindowA("Game");
    ASSERT_EQ(handle, static_cast<platform::WindowHandle>(window));
    platform::ShowWindow(handle, platform::ShowCommand::Minimize);
    platform::ShowWindow(handle, platform::ShowCommand::ShowDefault);
    XWindowAttributes attributes;
    XGetWindowAttributes(display.get(), window, &attributes);
    EXPECT_EQ(attributes.map_state, IsViewable);
    XDestroyWindow(display.get(), window);
    XSync(display.get(), False);
}

} // namespace
