#pragma once

// The PROXY protocol header that a load balancer such as HAProxy sends first
// on each connection it relays, naming the terminal it relays for.
//
// Version 1 is one text line: "PROXY TCP4|TCP6 SRC DST SPORT DPORT\r\n" or
// "PROXY UNKNOWN ...\r\n", at most 107 bytes with its line end. Version 2 is a
// 12-byte signature, a version and command byte (0x20 LOCAL, 0x21 PROXY), a
// family and transport byte, a big-endian 16-bit length and that many bytes:
// the addresses, then type-length-value records, which are skipped unread. We
// take at most MaxProxyV2Length bytes in all: the 16 fixed ones and 520 after
// them, room for the largest address block (216 bytes of two UNIX paths) and
// some 300 bytes of records.

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace aus::server {

inline constexpr std::size_t MaxProxyV1Length = 107;
inline constexpr std::size_t MaxProxyV2Length = 16 + 520;
// The fewest bytes any header has ("PROXY UNKNOWN\r\n"): a first read of this
// many never takes a byte of the request behind the header.
inline constexpr std::size_t MinProxyHeaderLength = 15;

enum class ProxyParseState
{
    NeedMore,
    Complete,
    Malformed,
};

enum class ProxyCommand
{
    // Relayed for a terminal; `source` is its address when the header names one.
    Proxy,
    // Opened by the balancer itself, a health check: the connection's own
    // address stands.
    Local,
};

struct ProxyParse
{
    ProxyParseState state = ProxyParseState::NeedMore;
    // NeedMore: bytes the header still certainly has (at least 1).
    std::size_t missing = 0;
    // Complete: the header's own length.
    std::size_t length = 0;
    ProxyCommand command = ProxyCommand::Proxy;
    // Empty for LOCAL, for v1 UNKNOWN and for a v2 AF_UNSPEC block.
    std::optional<boost::asio::ip::tcp::endpoint> source;
    // Malformed: what is wrong, for the log.
    std::string error;
};

// Parses the start of a connection. Knows no socket: given the bytes read so
// far, all of them header bytes, it says how many more to read, or the
// header, or what is wrong with it. Reading exactly `missing` more bytes each
// time never reads past the header's end.
ProxyParse ParseProxyHeader(std::span<const std::uint8_t> bytes);

// Whether a connection's first four bytes start a PROXY header of either
// version; used to tell a balancer that is not trusted from a garbled request.
bool StartsLikeProxyHeader(std::span<const std::uint8_t> bytes);

} // namespace aus::server
