#pragma once

#include "aus/ErrorCode.hpp"

#include <boost/exception/error_info.hpp>
#include <boost/exception/exception.hpp>

#include <exception>

namespace aus {

// The server refused a download; the reason travels under TagErrorCode.
struct UpdateError : virtual std::exception, virtual boost::exception
{
};

using TagErrorCode = boost::error_info<struct TagErrorCodeId, error_code>;

} // namespace aus
