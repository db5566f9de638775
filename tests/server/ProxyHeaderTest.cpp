/*
 * Tests the PROXY protocol header parser and the parser for lists of proxy sources. Version 1
 * headers are built as text and version 2 headers by V2, and one table of cases from Cases feeds
 * three checks. Those are: the whole header at once, a read that grows by exactly what the parser
 * reports missing, and every proper prefix of a good header. ProxySources is checked on its own
 * for address and network matching and for the lists it refuses.
 */
#include "ProxyHeader.hpp"
#include "ProxySources.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace servertest {
namespace {

using aus::server::ParseProxyHeader;
using aus::server::ProxyCommand;
using aus::server::ProxyParseState;
using Bytes = std::vector<std::uint8_t>;

// Copies the string's characters byte for byte, with no terminator.
Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// A version 2 header: signature, version and command, family and transport,
// the length of `body`, then `body`.
Bytes V2(std::uint8_t versionAndCommand, std::uint8_t familyAndTransport, const Bytes& body)
{
    Bytes bytes{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
    bytes.push_back(versionAndCommand);
    bytes.push_back(familyAndTransport);
    // The body length goes high byte first; a 12-byte body gives 0x00 then 0x0C.
    bytes.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    bytes.push_back(static_cast<std::uint8_t>(body.size()));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// 192.0.2.7:51000 -> 198.51.100.1:3003, then `extra` bytes of records.
Bytes Inet4Block(std::size_t extra = 0)
{
    Bytes block{192, 0, 2, 7, 198, 51, 100, 1, 0xC7, 0x38, 0x0B, 0xBB};
    // The `extra` 0x04 bytes follow the addresses and ports, so they count toward the length field
    // but not toward the address block.
    block.resize(block.size() + extra, 0x04);
    return block;
}

// 2001:db8::7 port 443 -> 2001:db8::1 port 3003.
Bytes Inet6Block()
{
    // Two 16-byte addresses, then two 2-byte ports high byte first: 36 bytes in all.
    Bytes block(36, 0);
    const Bytes source{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    const Bytes destination{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::copy(source.begin(), source.end(), block.begin());
    std::copy(destination.begin(), destination.end(), block.begin() + 16);
    block[32] = 0x01;
    block[33] = 0xBB;
    block[34] = 0x0B;
    block[35] = 0xBB;
    return block;
}

// One row of the table shared by the three header tests. source and command are only checked when
// state is Complete, and they default to no address and PROXY.
struct Case
{
    const char* what;
    Bytes header;
    ProxyParseState state;
    // Complete: "" for no address, else the source endpoint as "ADDR PORT".
    const char* source = "";
    ProxyCommand command = ProxyCommand::Proxy;
};

// Gives the empty string when the header carried no address, matching Case::source's default.
std::string SourceText(const aus::server::ProxyParse& parse)
{
    return parse.source ? parse.source->address().to_string() + " " + std::to_string(parse.source->port())
                        : "";
}

std::vector<Case> Cases()
{
    // widest is two full IPv6 addresses and two five-digit ports plus CRLF, 93 bytes, so longest
    // is 14 + 93 = 107 bytes. The 'f' inserted at offset 50 lands inside the first ignored
    // address, so only the 108-byte length can make that case malformed.
    const std::string widest =
        "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
        "65535 65535\r\n";
    const std::string longest = "PROXY UNKNOWN " + widest;
    return {
        {"v1 TCP4", Text("PROXY TCP4 192.0.2.7 198.51.100.1 51000 3003\r\n"), ProxyParseState::Complete,
         "192.0.2.7 51000"},
        {"v1 TCP6", Text("PROXY TCP6 2001:db8::7 2001:db8::1 443 3003\r\n"), ProxyParseState::Complete,
         "2001:db8::7 443"},
        {"v1 UNKNOWN, the shortest header", Text("PROXY UNKNOWN\r\n"), ProxyParseState::Complete},
        {"v1 UNKNOWN with addresses to ignore", Text("PROXY UNKNOWN 1.2.3.4 5.6.7.8 1 2\r\n"),
         ProxyParseState::Complete},
        {"v1 TCP6 with the widest fields", Text("PROXY TCP6 " + widest), ProxyParseState::Complete,
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535"},
        {"v1 of 107 bytes, the most", Text(longest), ProxyParseState::Complete},
        {"v1 of 108 bytes", Text(longest.substr(0, 50) + "f" + longest.substr(50)),
         ProxyParseState::Malformed},
        {"v1 without carriage return", Text("PROXY TCP4 192.0.2.7 198.51.100.1 51000 3003\n"),
         ProxyParseState::Malformed},
        {"v1 lone carriage return", Text("PROXY TCP4 192.0.2.7\r198.51.100.1 51000 3003\r\n"),
         ProxyParseState::Malformed},
        {"v1 IPv6 address as TCP4", Text("PROXY TCP4 2001:db8::7 2001:db8::1 443 3003\r\n"),
         ProxyParseState::Malformed},
        {"v1 IPv4 address as TCP6", Text("PROXY TCP6 192.0.2.7 198.51.100.1 443 3003\r\n"),
         ProxyParseState::Malformed},
        {"v1 port above 65535", Text("PROXY TCP4 192.0.2.7 198.51.100.1 65536 3003\r\n"),
         ProxyParseState::Malformed},
        {"v1 port with a leading zero", Text("PROXY TCP4 192.0.2.7 198.51.100.1 0443 3003\r\n"),
         ProxyParseState::Malformed},
        {"v1 signed port", Text("PROXY TCP4 192.0.2.7 198.51.100.1 +443 3003\r\n"),
         ProxyParseState::Malformed},
        {"v1 two spaces", Text("PROXY TCP4  192.0.2.7 198.51.100.1 443 3003\r\n"),
         ProxyParseState::Malformed},
        {"v1 missing port", Text("PROXY TCP4 192.0.2.7 198.51.100.1 443\r\n"), ProxyParseState::Malformed},
        {"v1 unknown protocol", Text("PROXY UDP4 192.0.2.7 198.51.100.1 443 3003\r\n"),
         ProxyParseState::Malformed},
        {"v1 IPv6 scope", Text("PROXY TCP6 fe80::1%eth0 fe80::2 443 3003\r\n"), ProxyParseState::Malformed},
        {"v1 control byte", Text(std::string("PROXY TCP4 192.0.2.7 198.51.100.1 443 30\x01") + "3\r\n"),
         ProxyParseState::Malformed},
        {"v1 lower case", Text("proxy TCP4 192.0.2.7 198.51.100.1 443 3003\r\n"), ProxyParseState::Malformed},
        {"v2 PROXY IPv4", V2(0x21, 0x11, Inet4Block()), ProxyParseState::Complete, "192.0.2.7 51000"},
        {"v2 PROXY IPv4 with records", V2(0x21, 0x11, Inet4Block(40)), ProxyParseState::Complete,
         "192.0.2.7 51000"},
        {"v2 PROXY IPv6", V2(0x21, 0x21, Inet6Block()), ProxyParseState::Complete, "2001:db8::7 443"},
        {"v2 LOCAL, a health check", V2(0x20, 0x00, {}), ProxyParseState::Complete, "", ProxyCommand::Local},
        {"v2 LOCAL with an address block to ignore", V2(0x20, 0x11, Inet4Block()), ProxyParseState::Complete,
         "", ProxyCommand::Local},
        {"v2 PROXY AF_UNSPEC", V2(0x21, 0x00, {}), ProxyParseState::Complete},
        {"v2 at the largest length", V2(0x21, 0x11, Inet4Block(520 - 12)), ProxyParseState::Complete,
         "192.0.2.7 51000"},
        {"v2 one byte over the largest length", V2(0x21, 0x11, Inet4Block(521 - 12)),
         ProxyParseState::Malformed},
        {"v2 version 1", V2(0x11, 0x11, Inet4Block()), ProxyParseState::Malformed},
        {"v2 command 2", V2(0x22, 0x11, Inet4Block()), ProxyParseState::Malformed},
        {"v2 IPv4 block too short", V2(0x21, 0x11, Bytes(11, 1)), ProxyParseState::Malformed},
        {"v2 IPv6 block too short", V2(0x21, 0x21, Bytes(35, 1)), ProxyParseState::Malformed},
        {"v2 datagram", V2(0x21, 0x12, Inet4Block()), ProxyParseState::Malformed},
        {"v2 UNIX socket", V2(0x21, 0x31, Bytes(216, 0x2F)), ProxyParseState::Malformed},
        {"v2 family 4", V2(0x21, 0x41, Inet4Block()), ProxyParseState::Malformed},
        {"no header: a launcher's hello", Bytes{14, 0, 0, 0, 0, 0, 2, 0, 1, 0, 1, 0, 0x58, 0x6D, 0x0D, 0x60},
         ProxyParseState::Malformed},
        {"no header: HTTP", Text("GET / HTTP/1.1\r\n\r\n"), ProxyParseState::Malformed},
        {"v2 signature with one wrong byte",
         [] {
             // A good header with byte 11, the last of the 12-byte signature, changed, so only the
             // signature check can reject it.
             auto bytes = V2(0x21, 0x11, Inet4Block());
             bytes[11] = 0x0B;
             return bytes;
         }(),
         ProxyParseState::Malformed},
    };
}

// A Complete parse must consume exactly the header and report its source and command; a Malformed
// one must give a reason.
TEST(ProxyHeaderTest, ParsesWholeHeaders)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        const auto parse = ParseProxyHeader(c.header);
        ASSERT_EQ(parse.state, c.state) << parse.error;
        if (c.state == ProxyParseState::Complete) {
            EXPECT_EQ(parse.length, c.header.size());
            EXPECT_EQ(SourceText(parse), c.source);
            EXPECT_EQ(parse.command, c.command);
        } else {
            EXPECT_FALSE(parse.error.empty());
        }
    }
}

// The session reads exactly what the parser asks for: that must reach the
// header's end, never a byte past it (the request behind it), and find a
// fault no later than the whole header would.
TEST(ProxyHeaderTest, ReadingWhatItAsksForStopsAtTheHeadersEnd)
{
    // A request follows each header in the stream, so any read past the header's end would pull in
    // these bytes.
    const Bytes request{14, 0, 0, 0, 0, 0, 2, 0, 1, 0, 1, 0, 0x58, 0x6D, 0x0D, 0x60};
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        Bytes stream = c.header;
        stream.insert(stream.end(), request.begin(), request.end());
        std::size_t read = 0;
        // An empty input must ask for more, which starts the loop. Each pass then reads exactly
        // `missing` more bytes, as the session does.
        auto parse = ParseProxyHeader({});
        while (parse.state == ProxyParseState::NeedMore) {
            // A NeedMore with nothing missing would loop forever.
            ASSERT_GE(parse.missing, 1u);
            read += parse.missing;
            if (c.state == ProxyParseState::Complete) {
                // For a good header the running total may never pass the header, so no byte of the
                // request behind it is read.
                ASSERT_LE(read, c.header.size());
            }
            // For a bad header the parser may ask past where the header ends, but never past the
            // end of the stream.
            ASSERT_LE(read, stream.size());
            parse = ParseProxyHeader(std::span(stream.data(), read));
        }
        EXPECT_EQ(parse.state, c.state) << parse.error;
        // A Complete parse must land exactly on the header's end. For Malformed the comparison is
        // trivial, since the fault may be found before the whole header is read.
        EXPECT_EQ(read, parse.state == ProxyParseState::Complete ? c.header.size() : read);
        if (parse.state == ProxyParseState::Complete) {
            EXPECT_EQ(SourceText(parse), c.source);
        }
    }
}

// Every prefix of each good header, from empty to one byte short, must be NeedMore, never
// Malformed, and adding `missing` must not overshoot the header. For the 15-byte "PROXY
// UNKNOWN\r\n", sizes 0 to 14 are tried.
TEST(ProxyHeaderTest, EveryProperPrefixNeedsMore)
{
    for (const Case& c : Cases()) {
        if (c.state != ProxyParseState::Complete) {
            continue;
        }
        SCOPED_TRACE(c.what);
        for (std::size_t size = 0; size < c.header.size(); ++size) {
            const auto parse = ParseProxyHeader(std::span(c.header.data(), size));
            ASSERT_EQ(parse.state, ProxyParseState::NeedMore) << size << ": " << parse.error;
            ASSERT_LE(size + parse.missing, c.header.size()) << size;
        }
    }
}

// Fewer than four bytes answer false, as "PRO" shows, even when they match the start of a header.
TEST(ProxyHeaderTest, TellsAHeaderFromARequestByItsFirstFourBytes)
{
    EXPECT_TRUE(aus::server::StartsLikeProxyHeader(Text("PROXY TCP4")));
    EXPECT_TRUE(aus::server::StartsLikeProxyHeader(V2(0x21, 0x11, Inet4Block())));
    EXPECT_FALSE(aus::server::StartsLikeProxyHeader(Bytes{14, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(aus::server::StartsLikeProxyHeader(Text("PRO")));
}

TEST(ProxySourcesTest, MatchesAddressesAndNetworks)
{
    struct Match
    {
        const char* list;
        const char* address;
        bool contained;
    };
    const Match cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1", "::ffff:127.0.0.1", true},
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.0.2.128/25", "192.0.2.127", false},
        {"192.0.2.128/25", "192.0.2.200", true},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"::ffff:10.1.2.3", "10.1.2.3", true},
        {"10.0.0.1,10.0.0.9", "10.0.0.9", true},
        {"10.0.0.1,10.0.0.9", "10.0.0.5", false},
    };
    for (const Match& c : cases) {
        const auto sources = aus::server::ProxySources::Parse(c.list);
        EXPECT_EQ(sources.Contains(boost::asio::ip::make_address(c.address)), c.contained)
            << c.list << " " << c.address;
    }
    // Bare addresses are written with their full prefix length, /32 for IPv4 and /128 for IPv6.
    EXPECT_EQ(aus::server::ProxySources::Parse("127.0.0.1,10.0.0.0/8,::1").Describe(),
              "127.0.0.1/32,10.0.0.0/8,::1/128");
}

TEST(ProxySourcesTest, RefusesWhatIsNoAddress)
{
    // Empty lists, trailing commas, host names and prefixes wider than the family all throw
    // invalid_argument. So do empty, negative, doubled, hex and zero-padded prefix lengths.
    for (const char* list : {"", "127.0.0.1,", "localhost", "10.0.0.0/33", "::/129", "10.0.0.0/",
                             "10.0.0.0/-1", "10.0.0.0/8/8", "10.0.0.0/0x8", "10.0.0.0/0008"}) {
        EXPECT_THROW(aus::server::ProxySources::Parse(list), std::invalid_argument) << list;
    }
}

} // namespace
} // namespace servertest
