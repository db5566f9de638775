// Arbitrary bytes as what follows the last entry of a file-list reply. The
// read must end in a block or IO_Error; a block read in full writes out to
// the same bytes when they started with the magic.
#include "Network/Protocol/Extensions.hpp"
#include "Network/Protocol/IO_Error.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

using network::protocol::IO_Error;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> rest(data, size);
    network::protocol::ExtensionBlock block;
    try {
        block = network::protocol::DecodeExtensions(rest);
    } catch (const IO_Error&) {
        return 0;
    }
    if (block.Empty()) {
        return 0;
    }
    const auto again = network::protocol::EncodeExtensions(block);
    if (!std::equal(again.begin(), again.end(), rest.begin(), rest.end())) {
        __builtin_trap();
    }
    return 0;
}
