#pragma once

#include <cstdint>
#include <string_view>

namespace aus {

// The server's one-byte result code of a download reply with ok false.
// The launcher only carries the byte; the values are the server's.
enum class error_code : std::uint8_t
{
    UnknownFile = 1,     // no file of that index in the deployment
    OffsetBeyondEnd = 2, // the range starts past the end of the file
    FileUnreadable = 3,  // the server cannot open or read the file
    FileChanged = 4,     // the file no longer matches the published list
};

// A short English name for logs; "unknown code" for values this build does not know.
std::string_view Describe(error_code code);

} // namespace aus
