/*
 * Streams a FileList through packets: only its entries go on the wire, in the format shared by
 * filelist::ReadEntries and WriteEntries.
 */
#include "update/FileList.hpp"

#include "update/ListPacket.hpp"

network::protocol::IPacket& operator>>(network::protocol::IPacket& packet, FileList& list)
{
    filelist::ReadEntries(packet, list.entries);
    return packet;
}

network::protocol::OPacket& operator<<(network::protocol::OPacket& packet, const FileList& list)
{
    filelist::WriteEntries(packet, list.entries);
    return packet;
}
