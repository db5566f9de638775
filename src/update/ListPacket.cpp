#include "update/ListPacket.hpp"

#include "Network/Protocol/IO_Error.hpp"
#include "Network/Protocol/IPacket.hpp"
#include "Network/Protocol/OPacket.hpp"
#include "update/FileName.hpp"

#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include <algorithm>
#include <stdexcept>

namespace filelist {

namespace {

// index, name count, size, digest count, required.
constexpr std::size_t MinRecordSize = 2 + 4 + 8 + 4 + 1;

// Every entry is asked for by its 16-bit index: a longer list cannot be meant.
constexpr std::uint32_t MaxEntries = 65536;

} // namespace

void ReadEntries(network::protocol::IPacket& packet, std::vector<FileEntry>& entries)
{
    entries.clear();
    std::uint32_t count = 0;
    packet >> count;
    if (count > MaxEntries) {
        BOOST_THROW_EXCEPTION(network::protocol::IO_Error()
                              << network::protocol::TagPacketCorrupted("file list: more than 65536 entries"));
    }
    // Records are read one by one, so a hostile count allocates no more than
    // the packet could hold and ends in IO_Error where the bytes run out.
    entries.reserve(std::min<std::size_t>(count, packet.Remaining() / MinRecordSize));
    for (std::uint32_t i = 0; i < count; ++i) {
        FileEntry& entry = entries.emplace_back();
        packet >> entry.index >> entry.name >> entry.size >> entry.digest >> entry.required;
    }
    // Names become paths below the installation root, one file each.
    const auto problems = CheckList(entries);
    if (!problems.empty()) {
        throw UnsafeNameError(DescribeProblem(entries, problems.front()));
    }
}

void WriteEntries(network::protocol::OPacket& packet, const std::vector<FileEntry>& entries)
{
    if (entries.size() > MaxEntries) {
        throw std::length_error("file list: more than 65536 entries, more than a 16-bit index can name");
    }
    packet << static_cast<std::uint32_t>(entries.size());
    for (const FileEntry& entry : entries) {
        packet << entry.index << entry.name << entry.size;
        packet.AppendBytes(entry.digest.data(), entry.digest.size());
        packet << entry.required;
    }
}

} // namespace filelist
