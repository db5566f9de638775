/*
 * Maps each of the four known server result codes to a short log text; any other byte falls past
 * the switch to the default text.
 */
#include "aus/ErrorCode.hpp"

namespace aus {

std::string_view Describe(error_code code)
{
    switch (code) {
    case error_code::UnknownFile:
        return "unknown file index";
    case error_code::OffsetBeyondEnd:
        return "offset beyond the end of the file";
    case error_code::FileUnreadable:
        return "file unreadable";
    case error_code::FileChanged:
        return "file changed since the snapshot";
    }
    return "unknown code";
}

} // namespace aus
