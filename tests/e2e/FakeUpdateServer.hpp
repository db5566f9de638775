#pragma once

#include "support/LoopbackServer.hpp"
#include "update/FileEntry.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

// A deliberately misbehaving update server on 127.0.0.1: it sends the file list
// it is given (with the flags byte it is told) and answers downloads with the
// bytes it is given or with an error code, without checking anything itself.
// It waits on the launcher without a time-out of its own; stopping the server
// ends every wait.
class FakeUpdateServer
{
public:
    // How the data of a download reaches the launcher.
    enum class Delivery
    {
        Whole,            // the range in one chunk, then the empty chunk
        StallMidReply,    // half of the first reply packet, then nothing
        OneBytePerSecond, // the whole reply, a byte at a time
        Endless,          // chunks of the file's bytes, over and over, never the empty one
    };

    struct File
    {
        FileEntry entry;
        std::string bytes;          // what a download of it returns
        std::uint8_t errorCode = 0; // non-zero: every download of it fails with this code
        Delivery delivery = Delivery::Whole;
        // Waited before answering each download of it.
        std::chrono::milliseconds delay{0};
    };

    // `listDelay`: waited before answering each file-list request.
    FakeUpdateServer(std::vector<File> files, std::uint8_t fileListFlags = 1,
                     std::chrono::milliseconds listDelay = std::chrono::milliseconds(0));
    ~FakeUpdateServer();
    FakeUpdateServer(const FakeUpdateServer&) = delete;
    FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

    std::uint16_t Port() const { return loop.Port(); }
    int DownloadRequests() const { return downloads; }

private:
    using Connection = testsupport::LoopbackConnection;

    void Serve(Connection& connection);
    void Answer(Connection& connection, const testsupport::Bytes& request);
    void SendList(Connection& connection);
    // Sends a download reply the way the file asks for.
    void Deliver(Connection& connection, const File& file, const std::string& part);

    std::vector<File> files;
    std::uint8_t fileListFlags;
    std::chrono::milliseconds listDelay;
    std::atomic<int> downloads{0};

    // Last, so that its threads stop before the state they use goes.
    testsupport::LoopbackServer loop;
};

// A file entry as a server lists it: its size and SHA-256 from the bytes.
FileEntry EntryFor(std::uint16_t index, const std::string& name, const std::string& bytes,
                   bool required = true);

} // namespace e2e
