#include "ProxySources.hpp"

#include <algorithm>

namespace aus::server {

namespace {

// Turns ::ffff:a.b.c.d into a.b.c.d and returns any other address unchanged.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

// An IPv4 address fills bytes 0 to 3 and leaves 4 to 15 zero, so Describe can copy the first four
// back out.
std::array<std::uint8_t, 16> BytesOf(const boost::asio::ip::address& address)
{
    std::array<std::uint8_t, 16> bytes{};
    if (address.is_v4()) {
        const auto v4 = address.to_v4().to_bytes();
        std::copy(v4.begin(), v4.end(), bytes.begin());
    } else {
        bytes = address.to_v6().to_bytes();
    }
    return bytes;
}

// Compares the first `bits` bits. For bits 12, byte 0 is compared whole, then byte 1 under the
// mask 0xF0 (0xFF << 4, truncated to 8 bits). For bits 128, whole is 16 and rest is 0, so it
// returns before reading a[16].
bool SamePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, unsigned bits)
{
    const unsigned whole = bits / 8;
    if (!std::equal(a.begin(), a.begin() + whole, b.begin())) {
        return false;
    }
    const unsigned rest = bits % 8;
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

unsigned ParseBits(const std::string& text, unsigned most, const std::string& entry)
{
    // Allowing at most three plain digits keeps stoul in range and refuses "", "+8" and "-1"
    // before conversion.
    if (text.empty() || text.size() > 3 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw std::invalid_argument("\"" + entry + "\" is not ADDR or ADDR/BITS");
    }
    const unsigned bits = static_cast<unsigned>(std::stoul(text));
    if (bits > most) {
        throw std::invalid_argument("\"" + entry + "\": at most " + std::to_string(most) + " bits");
    }
    return bits;
}

} // namespace

ProxySources ProxySources::Parse(const std::string& list)
{
    ProxySources sources;
    std::size_t start = 0;
    for (;;) {
        // With no comma left, comma is npos and substr takes the rest of the string. An empty
        // entry, as from "a,,b" or a trailing comma, is refused below.
        const auto comma = list.find(',', start);
        const std::string entry = list.substr(start, comma - start);
        const auto slash = entry.find('/');
        boost::system::error_code error;
        // The address ends at the first slash. With no slash, substr(0, npos) takes the whole
        // entry, and a mapped address is stored as IPv4.
        const auto address = Unmapped(boost::asio::ip::make_address(entry.substr(0, slash), error));
        if (error || entry.empty()) {
            throw std::invalid_argument("\"" + entry + "\" is not ADDR or ADDR/BITS");
        }
        Network network;
        network.v6 = address.is_v6();
        network.bytes = BytesOf(address);
        const unsigned most = network.v6 ? 128 : 32;
        // A bare address is a single host: /32 for IPv4 or /128 for IPv6.
        network.bits = slash == std::string::npos ? most : ParseBits(entry.substr(slash + 1), most, entry);
        sources.networks.push_back(network);
        if (comma == std::string::npos) {
            return sources;
        }
        start = comma + 1;
    }
}

void ProxySources::Add(const ProxySources& more)
{
    networks.insert(networks.end(), more.networks.begin(), more.networks.end());
}

bool ProxySources::Contains(const boost::asio::ip::address& address) const
{
    // The peer is unmapped the same way, so an IPv4 client that a dual-stack socket reports as
    // ::ffff:a.b.c.d matches an IPv4 entry.
    const auto peer = Unmapped(address);
    const auto bytes = BytesOf(peer);
    return std::any_of(networks.begin(), networks.end(), [&](const Network& network) {
        // The family must match first. An empty list matches no address.
        return network.v6 == peer.is_v6() && SamePrefix(network.bytes, bytes, network.bits);
    });
}

std::string ProxySources::Describe() const
{
    std::string text;
    for (const Network& network : networks) {
        if (!text.empty()) {
            text += ',';
        }
        std::array<std::uint8_t, 4> v4{};
        std::copy_n(network.bytes.begin(), 4, v4.begin());
        text += network.v6 ? boost::asio::ip::address_v6(network.bytes).to_string()
                           : boost::asio::ip::address_v4(v4).to_string();
        text += "/" + std::to_string(network.bits);
    }
    return text;
}

} // namespace aus::server
