#pragma once

#include <boost/exception/error_info.hpp>
#include <boost/exception/exception.hpp>

#include <exception>
#include <string>

namespace network::protocol {

// A malformed incoming packet. Carries no text of its own; the details travel
// as error-info values with the throw location.
struct IO_Error : virtual std::exception, virtual boost::exception
{
};

// A typed read ran out of bytes: the width of the value being read ...
using TagBufferBytesExpected = boost::error_info<struct TagBufferBytesExpectedId, unsigned int>;
// ... and how many of its bytes were still there.
using TagBufferBytesAvailable = boost::error_info<struct TagBufferBytesAvailableId, unsigned int>;
// A packet was built from too few (or too many declared) bytes.
using TagPacketCorrupted = boost::error_info<struct TagPacketCorruptedId, std::string>;

inline constexpr const char* InvalidPacketSize = "Invalid packet size";

} // namespace network::protocol
