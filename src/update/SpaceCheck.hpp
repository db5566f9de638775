#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>

// Whether the installation's volume has room for an update's downloads, asked
// before the first byte is written, so that a full disk stops the update
// instead of leaving truncated downloads behind.
class SpaceCheck
{
public:
    // Bytes free to this process on the volume that holds the path.
    using Query = std::function<std::uintmax_t(const boost::filesystem::path&, boost::system::error_code&)>;

    // Beyond the downloads themselves: the list cache and the install journal
    // written beside the old ones, new directories, and each file's last block
    // rounded up to a whole cluster.
    static constexpr std::uint64_t FixedMargin = 8 * 1024 * 1024;
    static constexpr std::uint64_t MarginPerFile = 4096;

    static std::uintmax_t VolumeAvailable(const boost::filesystem::path& path,
                                          boost::system::error_code& error);

    SpaceCheck() : SpaceCheck(VolumeAvailable) {}
    explicit SpaceCheck(Query query);

    static std::uint64_t BytesNeeded(std::uint64_t downloadBytes, std::size_t downloadCount);

    // False, with a log line that gives both figures, when the volume has less
    // room than the downloads need. A volume that cannot be asked counts as
    // roomy: the writes then report a full disk themselves.
    bool HasRoom(const boost::filesystem::path& root, std::uint64_t downloadBytes,
                 std::size_t downloadCount) const;

private:
    Query query;
};
