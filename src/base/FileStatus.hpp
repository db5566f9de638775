#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>

namespace base {

// What one status query (symbolic links followed) tells about a path.
struct FileStatus
{
    bool regular = false;
    std::uint64_t size = 0;
    // Seconds since 1970-01-01 UTC.
    std::int64_t writeTime = 0;
};

// One status query. `error` is set when the query fails, "not found" included.
FileStatus StatusOf(const boost::filesystem::path& path, boost::system::error_code& error);

#ifndef _WIN32
// The same query for `name` relative to the open directory `directory`
// (AT_FDCWD: the working directory), which resolves no full path.
FileStatus StatusAt(int directory, const char* name, boost::system::error_code& error);
#endif

// Whether a failed query only means that nothing is there.
bool IsNotFound(const boost::system::error_code& error);

} // namespace base
