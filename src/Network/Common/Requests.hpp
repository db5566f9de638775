#pragma once

#include "Network/Protocol/BlockDigests.hpp"
#include "Network/Protocol/OPacket.hpp"

#include <cstdint>

namespace network::common {

// The file-list request: kind FileList, the byte 1.
protocol::OPacket MakeFileListRequest();

// A download request naming the file by its index: kind Download, the byte 1,
// the index, the first byte wanted and the byte count (0: to the end of the file).
protocol::OPacket MakeDownloadRequest(std::uint16_t index, std::uint64_t offset, std::uint64_t length);

// The block-digest request; sent only to a server that offered it.
protocol::OPacket MakeBlockDigestRequest(const protocol::BlockDigestRequest& request);

} // namespace network::common
