#pragma once

// A loopback update server that lies on purpose: it sends the file list it is
// given (with the flags byte it is told) and answers downloads with the bytes
// it is given, an error code, or a broken delivery, without checking anything
// itself. It waits on the launcher without a time-out of its own; stopping the
// server ends every wait.

#include "support/LoopbackServer.hpp"
#include "support/WireBytes.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class LyingServer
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
        ListedFile entry;
        std::string bytes;          // what a download of it returns
        std::uint8_t errorCode = 0; // non-zero: every download of it fails with this code
        Delivery delivery = Delivery::Whole;
        // Waited before answering each download of it.
        Milliseconds delay{0};
    };

    // `listDelay`: waited before answering each file-list request.
    explicit LyingServer(std::vector<File> files, std::uint8_t fileListFlags = ReplyFlags,
                         Milliseconds listDelay = Milliseconds{0});
    ~LyingServer();
    LyingServer(const LyingServer&) = delete;
    LyingServer& operator=(const LyingServer&) = delete;

    std::uint16_t Port() const { return loop.Port(); }
    int DownloadRequests() const { return downloads; }

private:
    void Serve(LoopbackConnection& connection);
    void Answer(LoopbackConnection& connection, const Bytes& request);
    void AnswerDownload(LoopbackConnection& connection, const Bytes& request);
    void Deliver(LoopbackConnection& connection, const File& file, const std::string& part);

    std::vector<File> files;
    std::uint8_t fileListFlags;
    Milliseconds listDelay;
    std::atomic<int> downloads{0};

    // Last, so that its threads stop before the state they use goes.
    LoopbackServer loop;
};

// A list entry for `bytes` as an honest server lists it: their size and SHA-256.
ListedFile ListingOf(std::uint16_t index, const std::string& name, const std::string& bytes,
                     bool required = true);

} // namespace testsupport
