#pragma once

#include "Network/Common/WrittenDigest.hpp"
#include "base/ConfinedFile.hpp"

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>

namespace network::common {

class Client;

// One file to download: its number on the server, the target path and the
// listed size. Shared by all jobs of the file. The target is open only while a
// job writes it, so a run of any number of files holds a few open at a time;
// a file not yet written costs little more than its path.
class File
{
public:
    // Whether the target stays open after a write for the next one.
    enum class AfterWrite
    {
        KeepOpen,
        Close,
    };

    // Whether the file keeps a digest of what is written to it (see Digest).
    enum class Hashing : std::uint8_t
    {
        Off,
        WhileWriting,
    };

    // What the first write does to a target that is already there.
    enum class Existing : std::uint8_t
    {
        Truncate,
        // Its bytes stay: a download that stopped part-way is built on.
        Keep,
    };

    File(std::uint16_t index, std::string path, std::uint64_t size, Hashing hashing = Hashing::Off,
         Existing existing = Existing::Truncate);
    // A target the launcher owns below `root`: `relative` (native separators)
    // is created new, its folders and itself never through a link (see
    // base::ConfinedFile), and reopened only while it is still that file.
    // With Existing::Keep a regular file already under the name is opened as
    // it is, still through no link. Path() is root joined with relative.
    File(std::uint16_t index, const std::string& root, const std::string& relative, std::uint64_t size,
         Hashing hashing = Hashing::Off, Existing existing = Existing::Truncate);
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    std::uint16_t Index() const { return index; }
    // The listed size; the connection is not needed for it.
    std::uint64_t Size(Client& client) const;
    std::uint64_t Size() const { return size; }
    const std::string& Path() const { return path; }

    // The target, created with its missing parent directories and truncated on
    // the first call. Throws std::ios_base::failure "Could not create file: "
    // + path when it cannot be opened. What is written through it is not in
    // Digest(). A target below a root is written only through Write: a stream
    // would open it by name; this throws std::logic_error.
    std::ofstream& Stream();
    // Writes all of the data at the offset, under the file's lock, and flushes
    // it. A refused write throws std::ios_base::failure "write <path>: <reason>".
    // The first write creates the target; later ones, after a close, reopen it
    // as it is. Below a root, a failed creation throws "Could not create file: "
    // + path, with what was in the way (a link) when that was the reason, and
    // a reopen of a target that was replaced throws "reopen <path>, ...".
    void Write(std::uint64_t offset, std::streambuf& data, AfterWrite after = AfterWrite::KeepOpen);
    void Write(std::uint64_t offset, std::span<const char> data, AfterWrite after = AfterWrite::KeepOpen);
    // Flushes and closes the target; a refusal throws like a failed write.
    void Close();
    // Makes the target `bytes` long (creating it when nothing was written yet)
    // and closes it; below a root through its own handle, never a link.
    void CutTo(std::uint64_t bytes);
    bool IsOpen();
    // With Hashing::WhileWriting: the SHA-256 of the closed target, from the
    // bytes as Write stored them, when they cover exactly the listed size;
    // nothing otherwise. Below a root, the target is opened once more first:
    // when it is no longer the file created, or not of the listed size, the
    // digest is empty and matches no list entry.
    std::optional<std::vector<std::uint8_t>> Digest();
    // Throws "<step> <path>: <reason>" if the stream has failed, with the
    // system's reason for the first failure.
    void CheckStream(const char* step);

private:
    std::ofstream& OpenLocked();
    base::ConfinedFile& OpenConfinedLocked();
    // The target as the first write finds it: kept when it may be, else created new.
    base::ConfinedFile KeptOrCreated() const;
    void WriteConfinedLocked(std::uint64_t offset, std::span<const char> data);
    bool IsStillTheTargetLocked();
    bool IsBelowRoot() const { return belowRoot; }
    std::string RootText() const { return path.substr(0, rootLength); }
    std::string RelativeText() const { return path.substr(relativeStart); }
    bool FailedLocked() const { return failure && failure->code; }
    // With Hashing::WhileWriting, made by the first write: a file still
    // waiting for its turn holds no digest state.
    WrittenDigest& DigestLocked();
    // Remembers the first failure and throws it as "<text>: <reason>".
    [[noreturn]] void FailLocked(const std::string& text, std::error_code error);
    void CloseLocked();
    // Throws for an earlier failure, or for one of `target` (may be null).
    void CheckStreamLocked(const char* step, const std::ofstream* target);

    // The first system error the target reported; later calls repeat it,
    // with its text when it had one of its own (what was in the way).
    struct Failure
    {
        std::error_code code;
        std::string text;
    };

    // A run holds one of these for every file it downloads: what is seldom
    // needed is kept out of line, and the root and the name below it are
    // read from the path rather than held apart.

    // Null while the target is closed.
    std::unique_ptr<std::ofstream> stream;
    std::string path;
    std::uint64_t size;
    std::unique_ptr<WrittenDigest> digest;
    // Open while a job writes a target below a root.
    std::optional<base::ConfinedFile> confined;
    base::FileIdentity identity;
    std::unique_ptr<Failure> failure;
    std::mutex writeMutex;
    // For a target below a root: the root is the first `rootLength` bytes
    // of the path, the name below it starts at `relativeStart`.
    std::uint32_t rootLength = 0;
    std::uint32_t relativeStart = 0;
    std::uint16_t index;
    Existing existing;
    Hashing hashing;
    bool belowRoot = false;
    // Set once the target has been created (and truncated, unless kept).
    bool created = false;
};

using FilePtr = std::shared_ptr<File>;

} // namespace network::common
