// Arbitrary bytes fed to the packet assembler in arbitrary pieces must give
// the same packets, and the same refusal, as the same bytes fed at once.
#include "Network/Common/PacketAssembler.hpp"
#include "Network/Protocol/LittleEndian.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using network::common::PacketAssembler;
using network::protocol::Buffer;
using network::protocol::IO_Error;

namespace {

struct Outcome
{
    std::vector<Buffer> packets;
    bool refused = false;
};

// Feeds the stream in pieces of the given sizes, cycling through them.
Outcome Assemble(std::uint32_t limit, const std::uint8_t* data, std::size_t size,
                 const std::vector<std::size_t>& pieces)
{
    PacketAssembler assembler(limit);
    Outcome outcome;
    std::size_t at = 0;
    std::size_t next = 0;
    try {
        while (at < size) {
            const std::size_t piece = pieces.empty() ? size : pieces[next++ % pieces.size()];
            const std::size_t count = piece < size - at ? piece : size - at;
            assembler.Feed(data + at, count);
            at += count;
            while (auto packet = assembler.Pop()) {
                outcome.packets.push_back(packet->Bytes());
            }
        }
    } catch (const IO_Error&) {
        outcome.refused = true;
        while (auto packet = assembler.Pop()) {
            outcome.packets.push_back(packet->Bytes());
        }
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Byte 0: the length limit; byte 1: how many piece sizes follow; then the stream.
    if (size < 2) {
        return 0;
    }
    const std::uint32_t limit = 2u + (1u << (data[0] % 20)) + data[0];
    const std::size_t pieceCount = data[1] % 8;
    if (size < 2 + pieceCount) {
        return 0;
    }
    std::vector<std::size_t> pieces;
    for (std::size_t i = 0; i < pieceCount; ++i) {
        pieces.push_back(1 + data[2 + i]);
    }
    const std::uint8_t* stream = data + 2 + pieceCount;
    const std::size_t streamSize = size - 2 - pieceCount;

    const Outcome whole = Assemble(limit, stream, streamSize, {});
    const Outcome split = Assemble(limit, stream, streamSize, pieces);
    const Outcome bytewise = Assemble(limit, stream, streamSize, {1});
    if (whole.refused != split.refused || whole.packets != split.packets ||
        whole.refused != bytewise.refused || whole.packets != bytewise.packets) {
        std::abort();
    }
    for (const auto& packet : whole.packets) {
        if (packet.size() < 6) {
            std::abort();
        }
        const std::size_t declared = network::protocol::ReadLength(packet);
        if (declared + 4 != packet.size() || declared > limit) {
            std::abort();
        }
    }
    return 0;
}
