/*
 * Runs a private Xvfb for tests, optionally with openbox managing it, and offers helpers that
 * create titled windows and read WM_STATE. Start checks that the programs exist, then spawns Xvfb
 * with -displayfd pointing at a pipe and reads the display number up to a newline. StartOpenbox
 * then launches openbox on that display. It waits until openbox announces itself and has framed a
 * probe window. The destructor sends SIGTERM to and reaps openbox, then Xvfb.
 */
#include "launcher/XServer.hpp"

#include <X11/Xatom.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace launcher_test {

namespace {

// Each wait here is bounded by this: Xvfb's report, openbox's announcement, probe framing and a
// window becoming viewable.
constexpr auto StartTimeout = std::chrono::seconds(15);

// Looks only in these three directories; Spawn then resolves the name through PATH.
bool Installed(const char* program)
{
    for (const char* directory : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        if (access((std::string(directory) + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// Takes the arguments by value so argv can point into their writable data for the call,
// null-terminated as posix_spawnp needs. A nonzero result is thrown with its strerror text.
pid_t Spawn(std::vector<std::string> arguments, posix_spawn_file_actions_t* actions)
{
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (const int error = posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ)) {
        throw std::runtime_error("spawn " + arguments[0] + ": " + std::strerror(error));
    }
    return pid;
}

// A pid of -1 means never started and is skipped; waitpid reaps the child after SIGTERM.
void Stop(pid_t pid)
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

} // namespace

std::unique_ptr<XServer> XServer::Start(WindowManager manager, std::string& whyNot)
{
    if (!Installed("Xvfb")) {
        whyNot = "Xvfb is not installed";
        return nullptr;
    }
    if (manager == WindowManager::Openbox && !Installed("openbox")) {
        whyNot = "openbox is not installed";
        return nullptr;
    }

    // Xvfb picks a free display itself and writes its number once it accepts clients.
    int ready[2];
    // The write end stays open in Xvfb, and its number is passed as -displayfd; the read end is
    // closed in the child.
    if (pipe(ready) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::unique_ptr<XServer> server(new XServer);
    try {
        server->xvfb = Spawn({"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", "1024x768x24",
                              "-nolisten", "tcp"},
                             &actions);
    } catch (...) {
        // On spawn failure the actions and both pipe ends are released before rethrowing; the
        // server's xvfb is still -1, so its destructor stops nothing.
        posix_spawn_file_actions_destroy(&actions);
        close(ready[0]);
        close(ready[1]);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so that read returns 0 if Xvfb exits without reporting.
    close(ready[1]);

    std::string number;
    pollfd wait{ready[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + StartTimeout;
    // Polls in 100 ms slices so the deadline is checked even while nothing arrives, and stops at
    // the first newline.
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (poll(&wait, 1, 100) > 0) {
            char buffer[16];
            const ssize_t got = read(ready[0], buffer, sizeof buffer);
            // EOF or a read error ends the loop, and the check below then throws; unwinding
            // destroys server, which stops Xvfb.
            if (got <= 0) {
                break;
            }
            number.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(ready[0]);
    if (number.find('\n') == std::string::npos) {
        throw std::runtime_error("Xvfb did not report its display");
    }
    // For example, a report of "99\n" gives the name ":99".
    server->name = ":" + number.substr(0, number.find('\n'));

    if (manager == WindowManager::Openbox) {
        server->StartOpenbox();
    }
    return server;
}

void XServer::StartOpenbox()
{
    // The connection lives for the whole function and is closed by DisplayPtr on every exit,
    // including throws.
    DisplayPtr display(XOpenDisplay(name.c_str()));
    if (!display) {
        throw std::runtime_error("open display " + name);
    }
    const std::string displayVariable = "DISPLAY=" + name;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> arguments{"openbox", "--sm-disable"};
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // Copies the environment without any DISPLAY entry, so the one for this server is the only
    // one. The pointers must stay valid until posix_spawnp returns.
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "DISPLAY=", 8) != 0) {
            envp.push_back(*entry);
        }
    }
    envp.push_back(const_cast<char*>(displayVariable.c_str()));
    envp.push_back(nullptr);
    // The pid lands in the openbox field, so a later throw still leaves it for the destructor to
    // stop.
    const int error = posix_spawnp(&openbox, "openbox", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error(std::string("spawn openbox: ") + std::strerror(error));
    }

    // Openbox announces itself on the root window once it manages the screen.
    const Atom check = XInternAtom(display.get(), "_NET_SUPPORTING_WM_CHECK", False);
    // Asks for one window-typed item of the check property on the root; it holds once openbox has
    // set it. The returned data is freed on every poll.
    const bool managed = WaitUntil(
        [&] {
            Atom type = None;
            int format = 0;
            unsigned long items = 0;
            unsigned long after = 0;
            unsigned char* data = nullptr;
            XGetWindowProperty(display.get(), DefaultRootWindow(display.get()), check, 0, 1, False, XA_WINDOW,
                               &type, &format, &items, &after, &data);
            if (data) {
                XFree(data);
            }
            return items == 1;
        },
        StartTimeout);
    if (!managed) {
        throw std::runtime_error("openbox did not take over " + name);
    }

    // A window mapped while openbox is still starting can go unmanaged: map a
    // probe, again if need be, until openbox frames it.
    Display* x = display.get();
    const Window probe = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 10, 10, 0, 0, 0);
    const auto deadline = std::chrono::steady_clock::now() + StartTimeout;
    bool framed = false;
    // Each round unmaps and maps again, so a map that openbox missed is repeated. Each round waits
    // 500 ms for WM_STATE, within the overall 15 s.
    while (!framed && std::chrono::steady_clock::now() < deadline) {
        XUnmapWindow(x, probe);
        XMapWindow(x, probe);
        XSync(x, False);
        framed = WaitUntil([&] { return WmState(x, probe).has_value(); }, std::chrono::milliseconds(500));
    }
    // The probe is destroyed whether or not it was framed, before any throw.
    XDestroyWindow(x, probe);
    XSync(x, False);
    if (!framed) {
        throw std::runtime_error("openbox manages no window on " + name);
    }
}

XServer::~XServer()
{
    // Openbox goes first, while the display it is a client of still exists.
    Stop(openbox);
    Stop(xvfb);
}

void SetNetWmName(Display* display, Window window, const std::string& title)
{
    // Replaces the property with title.size() bytes of format 8, with no terminating null.
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
}

// WmName sets only WM_NAME, NetWmName only _NET_WM_NAME, and Both sets each.
Window CreateTitledWindow(Display* display, const std::string& title, TitleProperty property, Mapping mapping)
{
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 200, 100, 0, 0,
                                              WhitePixel(display, DefaultScreen(display)));
    if (property != TitleProperty::NetWmName) {
        XStoreName(display, window, title.c_str());
    }
    if (property != TitleProperty::WmName) {
        SetNetWmName(display, window, title);
    }
    // The result of the wait is ignored: after up to 15 s the window is returned either way.
    if (mapping == Mapping::Mapped) {
        XMapWindow(display, window);
        XSync(display, False);
        // Managed and shown, or at least mapped where no manager runs.
        WaitUntil(
            [&] {
                XWindowAttributes attributes;
                XGetWindowAttributes(display, window, &attributes);
                return attributes.map_state == IsViewable;
            },
            StartTimeout);
    }
    // The unmapped path also syncs, so the window and its properties exist on the server before
    // the caller uses them.
    XSync(display, False);
    return window;
}

std::optional<long> WmState(Display* display, Window window)
{
    // The property's own atom is the requested type; at most two 32-bit items are read.
    const Atom wmState = XInternAtom(display, "WM_STATE", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, wmState, 0, 2, False, wmState, &type, &format, &items, &after,
                           &data) != Success ||
        !data) {
        // A failed request or an absent property reads as unmanaged.
        return std::nullopt;
    }
    std::optional<long> state;
    // With a wrong type or no items, state stays empty, but the data is still freed.
    if (type == wmState && items >= 1) {
        // Xlib returns format-32 items as longs, so element 0 is the state value.
        state = reinterpret_cast<long*>(data)[0];
    }
    XFree(data);
    return state;
}

} // namespace launcher_test
