#pragma once

#include "Network/Common/DownloadFile.hpp"

#include <cstdint>
#include <sstream>

namespace network::common {

// One range of a large file: collected in memory, then written at its offset
// with one seek and one write. Fails once the server has sent more than one
// chunk past the range, so a server that does not stop cannot exhaust memory.
class DownloadFilePart : public DownloadFile
{
public:
    DownloadFilePart(FilePtr file, std::uint64_t offset, std::uint64_t length);

    // The in-memory buffer of the range.
    std::ostream& Output() override;

protected:
    std::uint64_t Store(protocol::IPacket& reply) override;
    void Complete() override;

private:
    std::ostringstream buffer;
    std::uint64_t offset;
    // What the range asks for; 0 in the request means up to the end of the file.
    std::uint64_t expected;
    std::uint64_t received = 0;
};

} // namespace network::common
