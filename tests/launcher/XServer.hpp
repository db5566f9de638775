#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

namespace launcher_test {

// A private Xvfb on a free display, optionally with openbox managing it.
// Stopped when the object goes.
class XServer
{
public:
    enum class WindowManager
    {
        Bare,
        Openbox,
    };

    // Null, with the reason in `whyNot`, when Xvfb (or openbox) is not installed.
    static std::unique_ptr<XServer> Start(WindowManager manager, std::string& whyNot);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // ":N", for DISPLAY.
    const std::string& Name() const { return name; }
    int Width() const { return 1024; }
    int Height() const { return 768; }

private:
    XServer() = default;
    void StartOpenbox();

    std::string name;
    pid_t xvfb = -1;
    pid_t openbox = -1;
};

struct DisplayCloser
{
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Which title properties a test window gets.
enum class TitleProperty
{
    NetWmName,
    WmName,
    Both,
};

// A plain top-level window with `title`, mapped (or not) and, under a window
// manager, managed by the time it returns. Destroyed with the display.
enum class Mapping
{
    Mapped,
    Unmapped,
};
Window CreateTitledWindow(Display* display, const std::string& title, TitleProperty property,
                          Mapping mapping = Mapping::Mapped);

// Sets _NET_WM_NAME alone.
void SetNetWmName(Display* display, Window window, const std::string& title);

// WM_STATE of a window: 1 normal, 3 iconic; nullopt when unmanaged.
std::optional<long> WmState(Display* display, Window window);

// Polls `condition` until it holds or the time is up.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace launcher_test
