/*
 * Runs a loopback server that answers file-list requests with the entries it was given and
 * download requests with ranges of the given bytes, refusals or deliberately broken deliveries.
 * Each accepted connection runs Serve, which reads packets until the connection closes and hands
 * each one to Answer. Answer dispatches on the kind byte; AnswerDownload reads index, offset and
 * length, and Deliver then picks how the reply goes out. The download counter is atomic because
 * every connection's thread adds to it.
 */
#include "support/LyingServer.hpp"

#include <openssl/sha.h>

namespace testsupport {

namespace {

// The launcher sets the pace: only the server's stop ends a wait on it.
constexpr Milliseconds UntilStopped{3600000};
constexpr std::uint32_t LargestRequest = 1 << 20;
constexpr std::uint8_t UnknownFile = 1;

Bytes DataReplyOf(const std::string& text)
{
    return DataReply(Bytes(text.begin(), text.end()));
}

} // namespace

ListedFile ListingOf(std::uint16_t index, const std::string& name, const std::string& bytes, bool required)
{
    // The digest buffer is sized to SHA256_DIGEST_LENGTH first because SHA256 writes exactly that
    // many bytes into it; the size is the string's length, so "abc" lists as 3 bytes.
    ListedFile entry{index, name, bytes.size(), Bytes(SHA256_DIGEST_LENGTH), required};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), entry.digest.data());
    return entry;
}

LyingServer::LyingServer(std::vector<File> files, std::uint8_t fileListFlags, Milliseconds listDelay)
    : files(std::move(files)), fileListFlags(fileListFlags), listDelay(listDelay),
      loop([this](LoopbackConnection& connection) { Serve(connection); })
{
}

LyingServer::~LyingServer()
{
    loop.Stop();
}

void LyingServer::Serve(LoopbackConnection& connection)
{
    while (!connection.Closed()) {
        Answer(connection, connection.ReadPacket(UntilStopped, LargestRequest));
    }
}

void LyingServer::Answer(LoopbackConnection& connection, const Bytes& request)
{
    // Byte 4 is the flags and byte 5 the kind; a kind other than list or download gets no reply,
    // and the loop goes on to read the next packet.
    const std::uint8_t kind = request[5];
    if (kind == FileListKind) {
        connection.Pause(listDelay);
        std::vector<ListedFile> listed;
        for (const auto& file : files) {
            listed.push_back(file.entry);
        }
        // The flags byte is the one configured, which need not be ReplyFlags.
        connection.Send(FileListReply(listed, {}, fileListFlags), UntilStopped);
    } else if (kind == DownloadKind) {
        AnswerDownload(connection, request);
    }
}

void LyingServer::AnswerDownload(LoopbackConnection& connection, const Bytes& request)
{
    // Counted before the lookup, so refused downloads count too.
    ++downloads;
    // Little-endian fields: a two-byte index at 7, an eight-byte offset at 9 and an eight-byte
    // length at 17.
    const auto index = static_cast<std::uint16_t>(ReadLittleEndian(request, 7, 2));
    const auto offset = ReadLittleEndian(request, 9, 8);
    const auto length = ReadLittleEndian(request, 17, 8);
    const File* file = nullptr;
    // There is no break, so if two files share an index the later one answers.
    for (const auto& candidate : files) {
        if (candidate.entry.index == index) {
            file = &candidate;
        }
    }
    // An unknown index is refused with code 1, and a file with an error code is refused with that
    // code; neither waits the file's delay.
    if (file == nullptr || file->errorCode != 0) {
        connection.Send(RefusalReply(file == nullptr ? UnknownFile : file->errorCode), UntilStopped);
        return;
    }
    connection.Pause(file->delay);
    // Length 0 means to the end, and substr clips a length past it; for "hello", offset 1 and
    // length 3 give "ell", length 0 gives "ello", and offset 5 gives "".
    const std::string part = offset >= file->bytes.size()
                                 ? std::string()
                                 : file->bytes.substr(offset, length == 0 ? std::string::npos : length);
    Deliver(connection, *file, part);
}

void LyingServer::Deliver(LoopbackConnection& connection, const File& file, const std::string& part)
{
    const Bytes first = DataReplyOf(part);
    // The range's data reply followed by the empty data reply that ends the series.
    const Bytes whole = Joined({first, DataReply(Bytes{})});
    switch (file.delivery) {
    case Delivery::Whole:
        connection.Send(whole, UntilStopped);
        return;
    case Delivery::StallMidReply:
        // Half of the first packet, rounded down (5 of an 11-byte packet); the end marker never
        // goes out.
        connection.Send(first.data(), first.size() / 2, UntilStopped);
        connection.Drain();
        connection.Close();
        return;
    case Delivery::OneBytePerSecond:
        // The whole reply, end marker included, goes out with a second's pause after each byte, so
        // an N-byte reply takes about N seconds.
        for (const std::uint8_t byte : whole) {
            connection.Send(&byte, 1, UntilStopped);
            connection.Pause(Milliseconds{1000});
        }
        return;
    case Delivery::Endless: {
        // The whole file is resent as one data reply over and over, whatever range was asked for;
        // an empty file becomes the single byte 'x' so that no reply is ever empty.
        const Bytes endless = DataReplyOf(file.bytes.empty() ? std::string(1, 'x') : file.bytes);
        for (;;) {
            connection.Send(endless, UntilStopped);
        }
    }
    }
}

} // namespace testsupport
