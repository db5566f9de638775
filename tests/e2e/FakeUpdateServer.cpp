/*
 * Answers the launcher's packets on loopback connections: each connection runs Serve, which reads
 * requests until the connection closes and hands each one to Answer. Answer tells a file-list
 * request from a download by one kind byte. Lists go through SendList; downloads are cut to the
 * asked range and sent by Deliver in the way the file names. The files, flags and delays are fixed
 * at construction and only read afterwards, and the download counter is the only state the
 * connection threads change.
 */
#include "e2e/FakeUpdateServer.hpp"

#include "Network/Protocol/OPacket.hpp"

#include <openssl/sha.h>

namespace e2e {

using network::protocol::OPacket;
using testsupport::Bytes;
using testsupport::Milliseconds;

namespace {

// The launcher sets the pace: only the server's stop ends a wait on it.
constexpr Milliseconds UntilStopped{3600000};
// Passed to ReadPacket as the most bytes one request may take; 1 << 20 is 1 MiB.
constexpr std::uint32_t LargestRequest = 1 << 20;

constexpr std::uint8_t FileListKind = 10;
constexpr std::uint8_t DownloadKind = 11;

// Reads `width` bytes from `at` as a little-endian number, walking from the last byte down so each
// shift moves the later bytes up: bytes 34 12 with width 2 give 0x1234. bytes.at throws when the
// request is too short.
std::uint64_t Little(const Bytes& bytes, std::size_t at, std::size_t width)
{
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) {
        value = (value << 8) | bytes.at(at + i);
    }
    return value;
}

Bytes Finished(OPacket& packet)
{
    return *packet.Finish();
}

// One download chunk: a true success flag, then the raw bytes. An empty part makes the empty chunk
// that Deliver uses to end a reply.
Bytes DataReply(const std::string& part)
{
    OPacket chunk(true, DownloadKind);
    chunk << true;
    chunk.AppendBytes(reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
    return Finished(chunk);
}

} // namespace

FileEntry EntryFor(std::uint16_t index, const std::string& name, const std::string& bytes, bool required)
{
    FileEntry entry;
    entry.index = index;
    entry.name = name;
    entry.size = bytes.size();
    entry.required = required;
    entry.digest.resize(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), entry.digest.data());
    return entry;
}

FakeUpdateServer::FakeUpdateServer(std::vector<File> files, std::uint8_t fileListFlags,
                                   std::chrono::milliseconds listDelay)
    : files(std::move(files)), fileListFlags(fileListFlags), listDelay(listDelay),
      loop([this](Connection& connection) { Serve(connection); })
{
}

FakeUpdateServer::~FakeUpdateServer()
{
    loop.Stop();
}

void FakeUpdateServer::Serve(Connection& connection)
{
    while (!connection.Closed()) {
        Answer(connection, connection.ReadPacket(UntilStopped, LargestRequest));
    }
}

void FakeUpdateServer::Answer(Connection& connection, const Bytes& request)
{
    // Byte 5 carries the packet kind; any kind other than the two known ones gets no reply at all.
    const std::uint8_t kind = request[5];
    if (kind == FileListKind) {
        connection.Pause(listDelay);
        SendList(connection);
        return;
    }
    if (kind != DownloadKind) {
        return;
    }
    // Counted before the lookup, so refused downloads and unknown indices count too.
    ++downloads;
    // Fixed little-endian fields: the index in bytes 7-8, the offset in 9-16 and the length in
    // 17-24.
    const auto index = static_cast<std::uint16_t>(Little(request, 7, 2));
    const auto offset = Little(request, 9, 8);
    const auto length = Little(request, 17, 8);
    const File* file = nullptr;
    // No break: when indices repeat, the last listed file answers.
    for (const auto& candidate : files) {
        if (candidate.entry.index == index) {
            file = &candidate;
        }
    }
    // An unknown index fails with code 1, and a file with a code fails with that code, before any
    // delay is waited.
    if (file == nullptr || file->errorCode != 0) {
        OPacket failure(true, DownloadKind);
        failure << false << static_cast<unsigned char>(file == nullptr ? 1 : file->errorCode);
        connection.Send(Finished(failure), UntilStopped);
        return;
    }
    connection.Pause(file->delay);
    // A length of 0 means up to the end, and an offset at or past the end gives an empty part.
    // With 10 bytes, offset 4 and length 100 give bytes 4 to 9, because substr clamps.
    const std::string part = offset >= file->bytes.size()
                                 ? std::string()
                                 : file->bytes.substr(offset, length == 0 ? std::string::npos : length);
    Deliver(connection, *file, part);
}

void FakeUpdateServer::SendList(Connection& connection)
{
    OPacket list(true, FileListKind);
    list << static_cast<std::uint32_t>(files.size());
    for (const auto& file : files) {
        list << file.entry.index << file.entry.name << file.entry.size;
        list.AppendBytes(file.entry.digest.data(), file.entry.digest.size());
        list << file.entry.required;
    }
    Bytes bytes = Finished(list);
    // Finish has already set byte 4; overwriting it afterwards sends the flags byte the test
    // chose, 0 included.
    bytes[4] = fileListFlags;
    connection.Send(bytes, UntilStopped);
}

void FakeUpdateServer::Deliver(Connection& connection, const File& file, const std::string& part)
{
    Bytes reply = DataReply(part);
    const Bytes last = DataReply(std::string());
    switch (file.delivery) {
    case Delivery::Whole:
        // Whole and OneBytePerSecond end with the empty chunk; StallMidReply and Endless never
        // send it.
        reply.insert(reply.end(), last.begin(), last.end());
        connection.Send(reply, UntilStopped);
        return;
    case Delivery::StallMidReply:
        connection.Send(reply.data(), reply.size() / 2, UntilStopped);
        connection.Drain();
        connection.Close();
        return;
    case Delivery::OneBytePerSecond:
        reply.insert(reply.end(), last.begin(), last.end());
        for (const std::uint8_t byte : reply) {
            connection.Send(&byte, 1, UntilStopped);
            connection.Pause(Milliseconds{1000});
        }
        return;
    case Delivery::Endless: {
        // Never returns on its own. An empty file sends "x", so that no chunk is the empty one
        // that would end the download.
        const Bytes endless = DataReply(file.bytes.empty() ? std::string(1, 'x') : file.bytes);
        for (;;) {
            connection.Send(endless, UntilStopped);
        }
    }
    }
}

} // namespace e2e
