// Arbitrary bytes as one received packet, read by every typed reader in an
// order the input chooses. Must end in values or IO_Error, never worse.
#include "Network/Protocol/IPacket.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

using network::protocol::IO_Error;
using network::protocol::IPacket;

namespace {

void ReadOne(IPacket& packet, std::uint8_t selector, std::ostream& sink)
{
    switch (selector % 12) {
    case 0: {
        bool v;
        packet >> v;
        break;
    }
    case 1: {
        char v;
        packet >> v;
        break;
    }
    case 2: {
        unsigned char v;
        packet >> v;
        break;
    }
    case 3: {
        std::uint16_t v;
        packet >> v;
        break;
    }
    case 4: {
        std::uint32_t v;
        packet >> v;
        break;
    }
    case 5: {
        std::uint64_t v;
        packet >> v;
        break;
    }
    case 6: {
        aus::error_code v;
        packet >> v;
        break;
    }
    case 7: {
        std::string v;
        packet >> v;
        break;
    }
    case 8: {
        std::vector<std::uint8_t> v;
        packet >> v;
        break;
    }
    case 9: {
        aus::Version v;
        packet >> v;
        break;
    }
    case 10:
        packet.ReadChunk(sink);
        break;
    default:
        packet.ReadChunk();
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The first bytes choose the readers; the rest is the packet.
    const std::size_t selectors = size < 8 ? size : 8;
    try {
        IPacket packet(data + selectors, data + size);
        (void)packet.Kind();
        (void)packet.IsReply();
        std::ostringstream sink;
        for (int round = 0; round < 4; ++round) {
            for (std::size_t i = 0; i < selectors; ++i) {
                ReadOne(packet, data[i], sink);
            }
        }
    } catch (const IO_Error&) {
    }
    return 0;
}
