// The window search on X11. With a window manager a titled client window sits
// below a frame, so the top-level windows and the client windows under them are
// both looked at.
#include "platform/WindowSearch.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace platform {

namespace {

constexpr auto IconifyWait = std::chrono::seconds(1);
constexpr auto IconifyPoll = std::chrono::milliseconds(10);
// Deep enough for a frame holding a client, shallow enough to skip widget trees.
constexpr int ClientDepth = 3;

struct DisplayCloser
{
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Windows may vanish while we look at them; Xlib's default handler would end
// the process over the BadWindow that follows.
int IgnoreXError(Display*, XErrorEvent*)
{
    return 0;
}

class ErrorHandlerScope
{
public:
    ErrorHandlerScope() : previous(XSetErrorHandler(IgnoreXError)) {}
    ~ErrorHandlerScope() { XSetErrorHandler(previous); }
    ErrorHandlerScope(const ErrorHandlerScope&) = delete;
    ErrorHandlerScope& operator=(const ErrorHandlerScope&) = delete;

private:
    XErrorHandler previous;
};

DisplayPtr OpenDisplay()
{
    return DisplayPtr(XOpenDisplay(nullptr));
}

// The bytes of a window property of the given type, if it has one.
std::optional<std::vector<unsigned char>> ReadProperty(Display* display, Window window, Atom property,
                                                       Atom type)
{
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long items = 0;
    unsigned long bytesAfter = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, type, &actualType, &actualFormat,
                           &items, &bytesAfter, &data) != Success) {
        return std::nullopt;
    }
    std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
    if (!data || actualType == None || (type != AnyPropertyType && actualType != type)) {
        return std::nullopt;
    }
    // Xlib hands 32-bit items over as longs.
    const std::size_t itemSize =
        actualFormat == 32 ? sizeof(long) : static_cast<std::size_t>(actualFormat / 8);
    return std::vector<unsigned char>(data, data + items * itemSize);
}

bool HasTitle(Display* display, Window window, const std::string& title)
{
    const Atom netWmName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8String = XInternAtom(display, "UTF8_STRING", False);
    auto name = ReadProperty(display, window, netWmName, utf8String);
    if (!name) {
        // STRING, UTF8_STRING or COMPOUND_TEXT: all spell a plain title the same.
        name = ReadProperty(display, window, XA_WM_NAME, AnyPropertyType);
    }
    return name && std::string(name->begin(), name->end()) == title;
}

std::vector<Window> Children(Display* display, Window window)
{
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) {
        return {};
    }
    std::vector<Window> result(children, children + count);
    if (children) {
        XFree(children);
    }
    return result;
}

Window FindTitled(Display* display, Window window, const std::string& title, int depth)
{
    if (HasTitle(display, window, title)) {
        return window;
    }
    if (depth == 0) {
        return 0;
    }
    for (Window child : Children(display, window)) {
        if (Window found = FindTitled(display, child, title, depth - 1)) {
            return found;
        }
    }
    return 0;
}

std::optional<long> WmState(Display* display, Window window)
{
    const Atom wmState = XInternAtom(display, "WM_STATE", False);
    auto state = ReadProperty(display, window, wmState, wmState);
    if (!state || state->size() < sizeof(long)) {
        return std::nullopt;
    }
    long value = 0;
    std::memcpy(&value, state->data(), sizeof value);
    return value;
}

void Minimize(Display* display, Window window)
{
    // Without WM_STATE no window manager looks after the window, and nobody
    // would ever iconify it.
    const bool managed = WmState(display, window).has_value();
    XIconifyWindow(display, window, DefaultScreen(display));
    XSync(display, False);
    if (!managed) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + IconifyWait;
    while (WmState(display, window) != IconicState && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(IconifyPoll);
    }
}

void ShowDefault(Display* display, Window window)
{
    XMapRaised(display, window);
    XEvent activate{};
    activate.xclient.type = ClientMessage;
    activate.xclient.window = window;
    activate.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    activate.xclient.format = 32;
    // Source 2: a request on the user's behalf, which window managers honour.
    activate.xclient.data.l[0] = 2;
    activate.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &activate);
    XSync(display, False);
}

} // namespace

WindowHandle FindWindowA(const std::string& title)
{
    // The handler outlives the connection: closing it delivers pending errors.
    ErrorHandlerScope errors;
    DisplayPtr display = OpenDisplay();
    if (!display) {
        return 0;
    }
    for (Window topLevel : Children(display.get(), DefaultRootWindow(display.get()))) {
        if (Window found = FindTitled(display.get(), topLevel, title, ClientDepth)) {
            return static_cast<WindowHandle>(found);
        }
    }
    return 0;
}

void ShowWindow(WindowHandle window, ShowCommand command)
{
    ErrorHandlerScope errors;
    DisplayPtr display = OpenDisplay();
    if (!display || window == 0) {
        return;
    }
    const auto handle = static_cast<Window>(window);
    switch (command) {
    case ShowCommand::Hide:
        XWithdrawWindow(display.get(), handle, DefaultScreen(display.get()));
        XSync(display.get(), False);
        break;
    case ShowCommand::Show:
        XMapWindow(display.get(), handle);
        XSync(display.get(), False);
        break;
    case ShowCommand::Minimize:
        Minimize(display.get(), handle);
        break;
    case ShowCommand::ShowDefault:
        ShowDefault(display.get(), handle);
        break;
    }
}

} // namespace platform
