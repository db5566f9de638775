// aus-test-relay: the tests' man in the middle as a program of its own, for
// runs driven by a script (the Wine end-to-end run). It joins every connection
// to 127.0.0.1:SERVER_PORT and, in every packet from the server, replaces the
// first FROM byte string with TO, which must be as long, so that every length
// field still holds. Only the first: in a file-list reply the entries come
// before the release statement, so a changed digest leaves the signed one as
// it is.
//
//   aus-test-relay SERVER_PORT FROM_HEX TO_HEX
//
// Prints "listening on 127.0.0.1:PORT" at once and runs until SIGTERM or
// SIGINT, at most ten minutes.
#include "support/Relay.hpp"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace {

using Bytes = testsupport::Relay::Packet;

constexpr std::time_t LongestRun = 600;

std::optional<Bytes> FromHex(std::string_view text)
{
    if (text.empty() || text.size() % 2 != 0) {
        return std::nullopt;
    }
    Bytes bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        std::uint8_t byte = 0;
        const auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
        if (error != std::errc() || end != text.data() + i + 2) {
            return std::nullopt;
        }
        bytes.push_back(byte);
    }
    return bytes;
}

Bytes ReplaceFirst(Bytes packet, const Bytes& from, const Bytes& to)
{
    const auto at = std::search(packet.begin(), packet.end(), from.begin(), from.end());
    if (at != packet.end()) {
        std::copy(to.begin(), to.end(), at);
    }
    return packet;
}

} // namespace

int main(int argc, char* argv[])
{
    std::uint16_t serverPort = 0;
    const std::string_view portText = argc == 4 ? argv[1] : "";
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), serverPort);
    const auto from = argc == 4 ? FromHex(argv[2]) : std::nullopt;
    const auto to = argc == 4 ? FromHex(argv[3]) : std::nullopt;
    if (error != std::errc() || end != portText.data() + portText.size() || serverPort == 0 || !from || !to ||
        from->size() != to->size()) {
        std::fprintf(stderr, "usage: aus-test-relay SERVER_PORT FROM_HEX TO_HEX (as long as FROM_HEX)\n");
        return 64;
    }
    // Blocked before the relay's threads start, so that only the wait below takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    testsupport::Relay relay(serverPort,
                             [&](Bytes packet) { return ReplaceFirst(std::move(packet), *from, *to); });
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(relay.Port()));
    std::fflush(stdout);
    const timespec limit{LongestRun, 0};
    sigtimedwait(&stop, nullptr, &limit);
    std::fprintf(stderr, "aus-test-relay: %zu packets relayed\n", relay.PacketsSeen());
    return 0;
}
