/*
 * Serves the hello, the file list and downloads, reading one packet at a time per connection.
 * Serve requires a single hello first and then passes each packet to Answer. Answer checks the
 * packet's layout, counts it in the connection's record under the mutex and, unless in silent
 * mode, pauses and writes the reply built by FileListReplyBytes or DownloadReplyBytes through
 * Reply and SendPaced. A packet outside the known layouts is recorded as unknown and ends that
 * connection's loop. Records are indexed by connection and grown on demand.
 */
#include "support/PlainServer.hpp"

#include "support/LyingServer.hpp"
#include "support/WireBytes.hpp"

#include <algorithm>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Longest wait for the launcher's next request: a connection stays quiet
// while the others download, and the server's stop ends the wait sooner.
constexpr Milliseconds IdleLimit{600000};
// Longest wait for the launcher to take one piece of a reply.
constexpr Milliseconds SendLimit{60000};
// The largest request the server reads; every request it knows is far smaller.
constexpr std::uint32_t LargestRequest = 4096;
// Most data bytes one data reply carries.
constexpr std::size_t ChunkSize = 32768;

constexpr std::uint8_t UnknownFile = 1;
constexpr std::uint8_t OffsetBeyondEnd = 2;

// The hello packet is 18 bytes: the 4-byte length, flags, kind and this body.
constexpr std::size_t HelloBodySize = 12;
// A body byte of 1 at 6, a 2-byte index, an 8-byte offset and an 8-byte length make 19 bytes, so a
// download request is 25 bytes in all.
constexpr std::size_t DownloadBodySize = 19;

std::string Described(const Bytes& packet)
{
    return "flags " + std::to_string(packet[4]) + ", kind " + std::to_string(packet[5]) + ", body of " +
           std::to_string(packet.size() - 6) + " bytes";
}

} // namespace

PlainServer::PlainServer(std::vector<File> files) : PlainServer(std::move(files), Options{}) {}

PlainServer::PlainServer(std::vector<File> files, Options options)
    : files(std::move(files)), options(options),
      loop([this](LoopbackConnection& connection) { Serve(connection); })
{
}

PlainServer::~PlainServer()
{
    loop.Stop();
}

bool PlainServer::WaitUntilIdle(Milliseconds timeout) const
{
    // The count is taken once, so connections accepted after the call are not waited for.
    return loop.WaitForFinished(loop.ConnectionCount(), timeout);
}

std::vector<PlainServer::ConnectionRecord> PlainServer::Connections() const
{
    // Read before the lock; connections that have not recorded anything yet get empty records, so
    // 3 accepted with 1 record give 3 records.
    const std::size_t accepted = loop.ConnectionCount();
    std::lock_guard lock(mutex);
    auto all = records;
    all.resize(std::max(all.size(), accepted));
    return all;
}

std::size_t PlainServer::DownloadRequests() const
{
    std::size_t count = 0;
    for (const auto& record : Connections()) {
        count += record.downloadRequests;
    }
    return count;
}

std::uint64_t PlainServer::DataBytesSent() const
{
    std::lock_guard lock(mutex);
    return dataBytesSent;
}

PlainServer::ConnectionRecord& PlainServer::RecordOf(std::size_t connection)
{
    // The caller holds the mutex; the vector grows so that any connection index is valid.
    if (records.size() <= connection) {
        records.resize(connection + 1);
    }
    return records[connection];
}

void PlainServer::Serve(LoopbackConnection& connection)
{
    const std::size_t record = connection.Index();
    bool greeted = false;
    for (;;) {
        const Bytes packet = connection.ReadPacket(IdleLimit, LargestRequest);
        // A hello counts only while the connection is not yet greeted; a second hello falls
        // through to Answer, which rejects its kind, so it ends the connection as unknown.
        const bool hello = packet[4] == RequestFlags && packet[5] == HelloKind &&
                           packet.size() == 6 + HelloBodySize && !greeted;
        if (hello) {
            greeted = true;
            continue;
        }
        // A packet before the hello is unknown as well.
        if (!greeted || !Answer(connection, record, packet)) {
            std::lock_guard lock(mutex);
            RecordOf(record).unknown.push_back(Described(packet));
            return;
        }
    }
}

bool PlainServer::Answer(LoopbackConnection& connection, std::size_t record, const Bytes& packet)
{
    if (packet[4] != RequestFlags) {
        return false;
    }
    // A file-list request is exactly 7 bytes with body byte 1; a download is 25 bytes with body
    // byte 1.
    const bool fileList = packet[5] == FileListKind && packet.size() == 7 && packet[6] == 1;
    const bool download =
        packet[5] == DownloadKind && packet.size() == 6 + DownloadBodySize && packet[6] == 1;
    if (!fileList && !download) {
        return false;
    }
    {
        std::lock_guard lock(mutex);
        auto& counts = RecordOf(record);
        (fileList ? counts.fileListRequests : counts.downloadRequests) += 1;
    }
    // Silent mode counts the request, drains and keeps reading, and it never replies.
    if (options.mode == Mode::Silent) {
        connection.Drain();
        return true;
    }
    connection.Pause(fileList ? options.listDelay : options.downloadDelay);
    Reply(connection, record, fileList ? FileListReplyBytes() : DownloadReplyBytes(packet));
    return true;
}

Bytes PlainServer::FileListReplyBytes() const
{
    std::vector<ListedFile> listed;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Each file's index is its position, and its digest is recomputed on every request.
        listed.push_back(
            ListingOf(static_cast<std::uint16_t>(i), files[i].name, files[i].bytes, files[i].required));
    }
    // This mode puts the request flags in the list's header where the reply flags belong.
    const std::uint8_t flags = options.mode == Mode::ListWithoutReplyFlag ? RequestFlags : ReplyFlags;
    return FileListReply(listed, {}, flags);
}

Bytes PlainServer::DownloadReplyBytes(const Bytes& request)
{
    const auto index = static_cast<std::size_t>(ReadLittleEndian(request, 7, 2));
    const std::uint64_t offset = ReadLittleEndian(request, 9, 8);
    const std::uint64_t length = ReadLittleEndian(request, 17, 8);
    // A withdrawn file is refused exactly like an index past the list.
    if (index >= files.size() || files[index].withdrawn) {
        return RefusalReply(UnknownFile);
    }
    const std::string& bytes = files[index].bytes;
    // An offset equal to the size is accepted and yields only the end marker; any larger offset is
    // refused with code 2.
    if (offset > bytes.size()) {
        return RefusalReply(OffsetBeyondEnd);
    }
    const bool toTheEnd = length == 0 || options.mode == Mode::OverSend;
    const std::uint64_t end =
        toTheEnd ? bytes.size() : std::min<std::uint64_t>(bytes.size(), offset + length);
    Bytes reply;
    for (std::uint64_t at = offset; at < end; at += ChunkSize) {
        const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(at);
        const auto size = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(ChunkSize, end - at));
        const Bytes chunk = DataReply(Bytes(first, first + size));
        reply.insert(reply.end(), chunk.begin(), chunk.end());
    }
    const Bytes last = DataReply({});
    reply.insert(reply.end(), last.begin(), last.end());
    std::lock_guard lock(mutex);
    // Only file bytes count, not headers or the end marker; the total is shared by all
    // connections, hence the lock.
    dataBytesSent += end - offset;
    return reply;
}

void PlainServer::Reply(LoopbackConnection& connection, std::size_t record, const Bytes& reply)
{
    // Every byte but the last goes first, so the check below falls in the span where the launcher
    // still lacks part of the reply.
    SendPaced(connection, reply.data(), reply.size() - 1);
    // The launcher cannot have the whole reply yet: bytes of a next request
    // that are already here were sent without waiting for it.
    if (connection.BytesWaiting() > 0) {
        std::lock_guard lock(mutex);
        RecordOf(record).requestsAhead += 1;
    }
    SendPaced(connection, &reply.back(), 1);
}

void PlainServer::SendPaced(LoopbackConnection& connection, const std::uint8_t* data, std::size_t size)
{
    if (options.bytesPerSecond == 0) {
        connection.Send(data, size, SendLimit);
        return;
    }
    // A tenth of a second's worth at a time, each on its schedule from the start.
    const std::size_t piece = std::max<std::size_t>(1, options.bytesPerSecond / 10);
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < size;) {
        const std::size_t now = std::min(piece, size - sent);
        connection.Send(data + sent, now, SendLimit);
        sent += now;
        // Each due time counts from the start rather than from the last send, so delays do not add
        // up; at 1000 B/s, the first 300 bytes are due 300 ms in.
        const auto due = start + Milliseconds(sent * 1000 / options.bytesPerSecond);
        connection.Pause(std::chrono::duration_cast<Milliseconds>(due - Clock::now()));
    }
}

} // namespace testsupport
