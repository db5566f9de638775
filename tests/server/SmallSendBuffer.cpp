// Preloaded into aus-server: every accepted socket gets a send buffer of
// AUS_TEST_SEND_BUFFER bytes, as a slow link keeps it, so that a client that
// reads slowly holds the server's writes instead of loopback's large buffers
// taking whole replies at once.
#include <sys/socket.h>

#include <dlfcn.h>

#include <cstdlib>

namespace {

int Shrunk(int socket)
{
    const char* size = std::getenv("AUS_TEST_SEND_BUFFER");
    if (socket >= 0 && size != nullptr) {
        const int bytes = std::atoi(size);
        ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    return socket;
}

} // namespace

extern "C" int accept(int listener, sockaddr* address, socklen_t* length)
{
    using Accept = int (*)(int, sockaddr*, socklen_t*);
    static const auto real = reinterpret_cast<Accept>(::dlsym(RTLD_NEXT, "accept"));
    return Shrunk(real(listener, address, length));
}

extern "C" int accept4(int listener, sockaddr* address, socklen_t* length, int flags)
{
    using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);
    static const auto real = reinterpret_cast<Accept4>(::dlsym(RTLD_NEXT, "accept4"));
    return Shrunk(real(listener, address, length, flags));
}
