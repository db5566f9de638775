// Arbitrary bytes as the body of a file-list reply. The read must end in a
// list, IO_Error or a refused name; a list read in full writes out and reads
// back to the same records.
#include "Network/Protocol/IPacket.hpp"
#include "Network/Protocol/OPacket.hpp"
#include "update/ListPacket.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

using network::protocol::IO_Error;
using network::protocol::IPacket;
using network::protocol::OPacket;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> bytes{0, 0, 0, 0, 1, 10};
    bytes.insert(bytes.end(), data, data + size);
    IPacket packet(bytes.data(), bytes.data() + bytes.size());
    std::vector<FileEntry> entries;
    try {
        filelist::ReadEntries(packet, entries);
    } catch (const IO_Error&) {
        return 0;
    } catch (const std::runtime_error&) {
        return 0;
    }
    OPacket written(true, aus::PacketKind::FileList);
    filelist::WriteEntries(written, entries);
    const auto again = written.Finish();
    IPacket reread(again->data(), again->data() + again->size());
    std::vector<FileEntry> copy;
    filelist::ReadEntries(reread, copy);
    const auto same = [](const FileEntry& a, const FileEntry& b) {
        return a.index == b.index && a.name == b.name && a.size == b.size && a.digest == b.digest &&
               a.required == b.required;
    };
    if (reread.Remaining() != 0 ||
        !std::equal(entries.begin(), entries.end(), copy.begin(), copy.end(), same)) {
        __builtin_trap();
    }
    return 0;
}
