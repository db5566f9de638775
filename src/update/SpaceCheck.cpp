/*
 * Decides whether the volume holding an installation has room for an update. HasRoom asks the
 * injected query for the free bytes and compares them with BytesNeeded. It logs a warning when the
 * query fails and an error when it refuses. The default query is VolumeAvailable, which takes the
 * available figure from boost::filesystem::space.
 */
#include "update/SpaceCheck.hpp"

#include "base/Log.hpp"

#include <boost/filesystem/operations.hpp>

#include <utility>

std::uintmax_t SpaceCheck::VolumeAvailable(const boost::filesystem::path& path,
                                           boost::system::error_code& error)
{
    return boost::filesystem::space(path, error).available;
}

SpaceCheck::SpaceCheck(Query query) : query(std::move(query)) {}

std::uint64_t SpaceCheck::BytesNeeded(std::uint64_t downloadBytes, std::size_t downloadCount)
{
    // Example: 3 downloads of 1,000,000 bytes in all need 1,000,000 + 8,388,608 + 3 × 4096 =
    // 9,400,896 bytes.
    return downloadBytes + FixedMargin + MarginPerFile * downloadCount;
}

bool SpaceCheck::HasRoom(const boost::filesystem::path& root, std::uint64_t downloadBytes,
                         std::size_t downloadCount) const
{
    boost::system::error_code error;
    const std::uintmax_t available = query(root, error);
    if (error) {
        base::LogWarn("Could not learn the free space of %s: %s", root.string().c_str(),
                      error.message().c_str());
        return true;
    }
    const std::uint64_t needed = BytesNeeded(downloadBytes, downloadCount);
    // Exactly as many bytes free as needed counts as enough.
    if (available >= needed) {
        return true;
    }
    base::LogError("Not enough free space for the update in %s: %llu bytes needed, %llu bytes free",
                   root.string().c_str(), static_cast<unsigned long long>(needed),
                   static_cast<unsigned long long>(available));
    return false;
}
