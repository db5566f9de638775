#pragma once

// An update server that knows the three messages and nothing more: the hello,
// the file list (with nothing after its last entry: no extension block) and
// downloads by index and range. It is the older peer that every protocol
// extension is tested against: a launcher must update from it as it would
// from any server that never announced anything, and so never send it a new
// kind of request nor ask it for more before a reply has come.
//
// It reads and answers one request at a time, in order, and records per
// connection the requests that had arrived before the reply ahead of them was
// completely written. Knobs make it silent, slow, generous beyond the range
// asked for, or wrong in the list's header. Every wait is bounded and ends
// when the server stops; the destructor joins every thread.

#include "support/LoopbackServer.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class PlainServer
{
public:
    // One file of the deployment; its index is its position in the list.
    struct File
    {
        // Relative to the installation root, a backslash between levels.
        std::string name;
        std::string bytes;
        bool required = true;
        // Listed, but gone when asked for: downloads of it are refused as an
        // unknown file, as after a deployment changed under the launcher.
        bool withdrawn = false;
    };

    // How requests are answered.
    enum class Mode
    {
        Honest,
        // Reads requests and never answers one.
        Silent,
        // Sends from the offset to the end of the file, whatever length was asked for.
        OverSend,
        // Answers the file-list request with a packet of kind 10 whose reply flag is clear.
        ListWithoutReplyFlag,
    };

    struct Options
    {
        Mode mode = Mode::Honest;
        // Silence before the file-list reply, and before each download reply.
        Milliseconds listDelay{0};
        Milliseconds downloadDelay{0};
        // Pace of every reply, written in small pieces; 0: as fast as the socket takes.
        std::uint64_t bytesPerSecond = 0;
    };

    // What one connection carried.
    struct ConnectionRecord
    {
        std::size_t fileListRequests = 0;
        std::size_t downloadRequests = 0;
        // Requests whose first bytes had arrived before the reply to the one
        // ahead of them was completely written: asked without waiting.
        std::size_t requestsAhead = 0;
        // Packets a plain server does not know (a kind, flags or body of
        // another layout, a second hello); the first one ends the connection.
        std::vector<std::string> unknown;
    };

    explicit PlainServer(std::vector<File> files);
    PlainServer(std::vector<File> files, Options options);
    ~PlainServer();
    PlainServer(const PlainServer&) = delete;
    PlainServer& operator=(const PlainServer&) = delete;

    std::uint16_t Port() const { return loop.Port(); }

    // Waits until every connection accepted so far has ended, so that the
    // records are complete; false when one is still open after `timeout`.
    bool WaitUntilIdle(Milliseconds timeout) const;
    // One record per accepted connection, in the order they were accepted.
    std::vector<ConnectionRecord> Connections() const;
    std::size_t DownloadRequests() const;
    // Data bytes of the download replies, over all connections.
    std::uint64_t DataBytesSent() const;
    // Texts of connections that ended in an error other than the peer closing.
    std::vector<std::string> Failures() const { return loop.Failures(); }

private:
    void Serve(LoopbackConnection& connection);
    // False when the packet is not one of the three messages as the server knows them.
    bool Answer(LoopbackConnection& connection, std::size_t record, const Bytes& packet);
    Bytes FileListReplyBytes() const;
    Bytes DownloadReplyBytes(const Bytes& request);
    // Writes a whole reply at the set pace; notes whether the next request
    // had begun to arrive before the reply's last byte went out.
    void Reply(LoopbackConnection& connection, std::size_t record, const Bytes& reply);
    void SendPaced(LoopbackConnection& connection, const std::uint8_t* data, std::size_t size);
    ConnectionRecord& RecordOf(std::size_t connection);

    std::vector<File> files;
    Options options;

    mutable std::mutex mutex;
    std::vector<ConnectionRecord> records;
    std::uint64_t dataBytesSent = 0;

    // Last, so that its threads stop before the state they use goes.
    LoopbackServer loop;
};

} // namespace testsupport
