#pragma once

#include "Network/Common/DownloadFile.hpp"

#include <cstdint>
#include <sstream>

namespace network::common {

// One range of a large file: collected in memory, then written at its offset
// with one seek and one write, the target open only for that write. Takes no
// byte past the range or the listed size, so a server that does not stop
// cannot exhaust memory.
// What a lost connection cut off is asked for again and added to the buffer.
class DownloadFilePart : public DownloadFile
{
public:
    DownloadFilePart(FilePtr file, std::uint64_t offset, std::uint64_t length);

    // The in-memory buffer of the range.
    std::ostream& Output() override;

protected:
    void Store(std::span<const std::uint8_t> data) override;
    void Complete() override;
    std::uint64_t Room() const override;
    std::string TooMuch() const override;
    std::uint64_t Received() const override;

private:
    std::ostringstream buffer;
    std::uint64_t offset;
    // What the range asks for, cut at the listed size; 0 in the request means
    // up to the end of the file.
    std::uint64_t expected;
    std::uint64_t received = 0;
};

} // namespace network::common
