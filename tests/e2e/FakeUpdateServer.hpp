#pragma once

#include "update/FileEntry.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// A deliberately misbehaving update server on 127.0.0.1: it sends the file list
// it is given (with the flags byte it is told) and answers downloads with the
// bytes it is given or with an error code, without checking anything itself.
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

    std::uint16_t Port() const { return port; }
    int DownloadRequests() const { return downloads; }

private:
    void Serve(int connection);
    // Sends a download reply the way the file asks for; false when the
    // connection is over.
    bool Deliver(int connection, const File& file, const std::string& part);
    // Sends all bytes, waiting at most 50 ms at a time so that a stop is seen.
    bool SendAll(int connection, const std::uint8_t* data, std::size_t size);
    // Waits until the peer closes or the server stops.
    void AwaitClose(int connection);
    // Sleeps in short steps; false when the server stops first.
    bool Pause(std::chrono::milliseconds duration) const;

    std::vector<File> files;
    std::uint8_t fileListFlags;
    std::chrono::milliseconds listDelay;
    int listener = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> downloads{0};
    std::thread acceptor;
    std::vector<std::thread> sessions;
};

// A file entry as a server lists it: its size and SHA-256 from the bytes.
FileEntry EntryFor(std::uint16_t index, const std::string& name, const std::string& bytes,
                   bool required = true);

} // namespace e2e
