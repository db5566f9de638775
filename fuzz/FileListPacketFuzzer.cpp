// Arbitrary bytes as the body of a file-list reply. The read must end in a
// list, IO_Error or a refused name; a list read in full writes out and reads
// back to the same records.
#include "Network/Protocol/IPacket.hpp"
#include "Network/Protocol/OPacket.hpp"
#include "update/FileList.hpp"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

using network::protocol::IO_Error;
using network::protocol::IPacket;
using network::protocol::OPacket;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string root = boost::filesystem::temp_directory_path().string();
    std::vector<std::uint8_t> bytes{0, 0, 0, 0, 1, 10};
    bytes.insert(bytes.end(), data, data + size);
    IPacket packet(bytes.data(), bytes.data() + bytes.size());
    FileList list(root);
    try {
        packet >> list;
    } catch (const IO_Error&) {
        return 0;
    } catch (const std::runtime_error&) {
        return 0;
    }
    OPacket written(true, aus::PacketKind::FileList);
    written << list;
    const auto again = written.Finish();
    IPacket reread(again->data(), again->data() + again->size());
    FileList copy(root);
    reread >> copy;
    const auto same = [](const FileEntry& a, const FileEntry& b) {
        return a.index == b.index && a.name == b.name && a.size == b.size && a.digest == b.digest &&
               a.required == b.required;
    };
    if (reread.Remaining() != 0 || !std::equal(list.Entries().begin(), list.Entries().end(),
                                               copy.Entries().begin(), copy.Entries().end(), same)) {
        __builtin_trap();
    }
    return 0;
}
