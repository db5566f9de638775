/*
 * Recognises a PROXY protocol header, either text version 1 or binary version 2, at the start of a
 * connection's bytes, and can be called again as more bytes arrive. Each call returns one of three
 * states: NeedMore with at least how many bytes are missing, Malformed with a message, or Complete
 * with the header's length, its command and, when the header names one, the terminal's endpoint.
 * ParseProxyHeader chooses the version from the leading bytes; StartsLikeProxyHeader judges from
 * four bytes whether data looks like either header.
 */
#include "ProxyHeader.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace aus::server {

namespace {

using boost::asio::ip::tcp;

constexpr std::array<std::uint8_t, 12> V2Signature{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                   0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view V1Prefix = "PROXY ";
constexpr std::size_t V2FixedLength = 16;
constexpr std::size_t V2MaxBody = MaxProxyV2Length - V2FixedLength;
// Address block sizes: two IPv4 addresses and two ports (4+4+2+2), or two IPv6 addresses and two
// ports (16+16+2+2).
constexpr std::size_t V2Inet4Block = 12;
constexpr std::size_t V2Inet6Block = 36;

ProxyParse NeedMore(std::size_t missing)
{
    ProxyParse parse;
    parse.state = ProxyParseState::NeedMore;
    // Never 0, so a caller waiting for more always reads at least one byte.
    parse.missing = std::max<std::size_t>(missing, 1);
    return parse;
}

ProxyParse Malformed(std::string error)
{
    ProxyParse parse;
    parse.state = ProxyParseState::Malformed;
    parse.error = std::move(error);
    return parse;
}

ProxyParse Complete(std::size_t length, ProxyCommand command, std::optional<tcp::endpoint> source)
{
    ProxyParse parse;
    parse.state = ProxyParseState::Complete;
    parse.length = length;
    parse.command = command;
    parse.source = source;
    return parse;
}

bool IsPrefix(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> of)
{
    const std::size_t n = std::min(bytes.size(), of.size());
    // Only the overlapping bytes are compared, so input shorter than the pattern matches as long
    // as it agrees so far; this lets a partial header ask for more instead of failing.
    return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), of.begin());
}

std::span<const std::uint8_t> AsBytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

ProxyParse ParseV2(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < V2FixedLength) {
        return NeedMore(V2FixedLength - bytes.size());
    }
    const std::uint8_t versionAndCommand = bytes[12];
    const std::uint8_t familyAndTransport = bytes[13];
    const std::size_t bodyLength = (std::size_t{bytes[14]} << 8) | bytes[15];
    // For example, 0x21 has version 2 in the high nibble and command 1, PROXY, in the low nibble;
    // command 0 is LOCAL.
    if ((versionAndCommand >> 4) != 2) {
        return Malformed("PROXY v2 header of version " + std::to_string(versionAndCommand >> 4));
    }
    const unsigned command = versionAndCommand & 0x0F;
    if (command > 1) {
        return Malformed("PROXY v2 header with command " + std::to_string(command));
    }
    if (bodyLength > V2MaxBody) {
        return Malformed("PROXY v2 header of " + std::to_string(V2FixedLength + bodyLength) +
                         " bytes, more than " + std::to_string(MaxProxyV2Length));
    }
    // The whole header, body included, must be present before the command or addresses are read,
    // so Complete's length also covers any bytes after the address block, and those are skipped.
    const std::size_t length = V2FixedLength + bodyLength;
    if (bytes.size() < length) {
        return NeedMore(length - bytes.size());
    }
    if (command == 0) {
        // The balancer's own connection: whatever the block says is not a terminal's.
        return Complete(length, ProxyCommand::Local, std::nullopt);
    }
    const unsigned family = familyAndTransport >> 4;
    const unsigned transport = familyAndTransport & 0x0F;
    // Family 0 carries no addresses: a PROXY header with no terminal.
    if (family == 0) {
        return Complete(length, ProxyCommand::Proxy, std::nullopt);
    }
    if (transport != 1 || family > 2) {
        return Malformed("PROXY v2 header for family " + std::to_string(family) + " transport " +
                         std::to_string(transport) + ", not TCP over IPv4 or IPv6");
    }
    const auto body = bytes.subspan(V2FixedLength);
    if (family == 1) {
        if (bodyLength < V2Inet4Block) {
            return Malformed("PROXY v2 IPv4 block of " + std::to_string(bodyLength) + " bytes");
        }
        boost::asio::ip::address_v4::bytes_type address;
        std::copy_n(body.begin(), address.size(), address.begin());
        // The source address is at bytes 0-3, the destination at 4-7 and the big-endian source
        // port at 8-9; the destination is not used.
        const auto port = static_cast<std::uint16_t>((body[8] << 8) | body[9]);
        return Complete(length, ProxyCommand::Proxy,
                        tcp::endpoint(boost::asio::ip::address_v4(address), port));
    }
    if (bodyLength < V2Inet6Block) {
        return Malformed("PROXY v2 IPv6 block of " + std::to_string(bodyLength) + " bytes");
    }
    boost::asio::ip::address_v6::bytes_type address;
    std::copy_n(body.begin(), address.size(), address.begin());
    // In the IPv6 block, the source port comes after both 16-byte addresses.
    const auto port = static_cast<std::uint16_t>((body[32] << 8) | body[33]);
    return Complete(length, ProxyCommand::Proxy, tcp::endpoint(boost::asio::ip::address_v6(address), port));
}

std::vector<std::string_view> SplitWords(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t start = 0;
    for (;;) {
        const auto space = line.find(' ', start);
        // Runs of spaces produce empty words, which then fail the word count or the address parse.
        words.push_back(line.substr(start, space - start));
        if (space == std::string_view::npos) {
            return words;
        }
        start = space + 1;
    }
}

std::optional<std::uint16_t> ParsePort(std::string_view text)
{
    // Leading zeros are refused ("080"), though "0" alone is accepted; at most five digits keeps
    // the sum well within unsigned.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<boost::asio::ip::address> ParseAddress(std::string_view text, bool v6)
{
    boost::system::error_code error;
    const std::string owned(text);
    if (v6) {
        const auto address = boost::asio::ip::make_address_v6(owned, error);
        // A scope ("%eth0") names an interface here, not a terminal's address.
        if (error || owned.find('%') != std::string::npos) {
            return std::nullopt;
        }
        return address;
    }
    const auto address = boost::asio::ip::make_address_v4(owned, error);
    if (error) {
        return std::nullopt;
    }
    return address;
}

ProxyParse ParseV1Line(std::string_view line, std::size_t length)
{
    const auto words = SplitWords(line);
    // words[0] is always "PROXY", since ParseProxyHeader only calls here after that prefix.
    if (words.size() >= 2 && words[1] == "UNKNOWN") {
        // The balancer could not tell; the rest of the line is to be ignored.
        return Complete(length, ProxyCommand::Proxy, std::nullopt);
    }
    if (words.size() != 6 || (words[1] != "TCP4" && words[1] != "TCP6")) {
        return Malformed("PROXY v1 line \"" + std::string(line) + "\"");
    }
    const bool v6 = words[1] == "TCP6";
    const auto source = ParseAddress(words[2], v6);
    // The destination is parsed only so that a line with a bad destination is refused; only the
    // source makes the endpoint. An address of the wrong family, such as IPv6 text under TCP4,
    // fails.
    const auto destination = ParseAddress(words[3], v6);
    const auto sourcePort = ParsePort(words[4]);
    const auto destinationPort = ParsePort(words[5]);
    if (!source || !destination || !sourcePort || !destinationPort) {
        return Malformed("PROXY v1 line \"" + std::string(line) + "\"");
    }
    return Complete(length, ProxyCommand::Proxy, tcp::endpoint(*source, *sourcePort));
}

ProxyParse ParseV1(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < V1Prefix.size()) {
        return NeedMore(MinProxyHeaderLength - bytes.size());
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The line end must fit within the limit: a carriage return at most at
    // its second to last byte.
    const std::size_t scanned = std::min(text.size(), MaxProxyV1Length - 1);
    for (std::size_t i = 0; i < scanned; ++i) {
        const char c = text[i];
        if (c == '\r') {
            // A carriage return that is the last byte so far could still be followed by its line
            // feed.
            if (i + 1 == text.size()) {
                return NeedMore(1);
            }
            if (text[i + 1] != '\n') {
                return Malformed("PROXY v1 line with a lone carriage return");
            }
            // The line passed on stops before the carriage return, while the length counts both
            // end bytes.
            return ParseV1Line(text.substr(0, i), i + 2);
        }
        if (c < ' ' || c > '~') {
            return Malformed("PROXY v1 line with byte " + std::to_string(static_cast<unsigned char>(c)));
        }
    }
    if (text.size() >= MaxProxyV1Length - 1) {
        return Malformed("PROXY v1 line longer than " + std::to_string(MaxProxyV1Length) + " bytes");
    }
    // Still short of the limit with no line end yet: at least a carriage return and a line feed
    // are still to come.
    return NeedMore(2);
}

} // namespace

ProxyParse ParseProxyHeader(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty()) {
        return NeedMore(MinProxyHeaderLength);
    }
    if (IsPrefix(bytes, V2Signature)) {
        // For fewer bytes than the signature, all matching: with 5 such bytes, 11 more are asked
        // for, which reaches the 16-byte fixed part.
        return bytes.size() < V2Signature.size() ? NeedMore(V2FixedLength - bytes.size()) : ParseV2(bytes);
    }
    if (IsPrefix(bytes, AsBytes(V1Prefix))) {
        return ParseV1(bytes);
    }
    return Malformed("no PROXY header");
}

bool StartsLikeProxyHeader(std::span<const std::uint8_t> bytes)
{
    // Fewer than four bytes are never taken as the start of a header.
    return bytes.size() >= 4 &&
           (IsPrefix(bytes.first(4), V2Signature) || IsPrefix(bytes.first(4), AsBytes(V1Prefix)));
}

} // namespace aus::server
