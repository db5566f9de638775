#pragma once

#include "update/FileEntry.hpp"

#include <vector>

namespace network::protocol {
class IPacket;
class OPacket;
} // namespace network::protocol

namespace filelist {

// Replaces `entries` with the records of a file-list reply body: a uint32
// count, then per record index, name, size, digest and required. `writeTime`
// and `content` stay empty. A short body throws IO_Error, and a list that
// breaks the naming rule (CheckList) UnsafeNameError; the records read until
// then stay.
void ReadEntries(network::protocol::IPacket& packet, std::vector<FileEntry>& entries);

// Appends the same body for `entries`.
void WriteEntries(network::protocol::OPacket& packet, const std::vector<FileEntry>& entries);

} // namespace filelist
