#pragma once

#include "aus/Version.hpp"
#include "update/FileEntry.hpp"
#include "update/RecordTrust.hpp"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace network::protocol {
class IPacket;
class OPacket;
} // namespace network::protocol

// The files below one root directory, cached between runs in "Update.db" in
// the root. Each member is a few lines over the functions of namespace
// filelist: the cache codec, the manifest parse, the list operations and the
// packet body work on bytes and records alone and need no folder.
class FileList
{
public:
    // Throws a file-system error when the root is missing or not a directory.
    explicit FileList(const std::string& root);

    // Replaces the list with one built from disk, hashing every file.
    void Rebuild(bool loadContents, unsigned capacityHint);
    // Like Rebuild, but a file whose name, size and write time equal an entry of
    // `known` takes that entry's digest instead of being hashed again, unless
    // that entry is racy (RecordTrust). Returns how many files were hashed.
    std::size_t Rebuild(const FileList& known);
    // Reads "Update.db" and brings its records up to date with the disk: a
    // file whose write time or size differs from its record, or whose record
    // is racy, is hashed again.
    bool Load();
    // Reads "Update.db" as stored, without looking at the disk, and notes when
    // it was written.
    bool ReadCache();
    // Writes "Update.db" (through a temporary file renamed over it).
    bool Save();
    bool IsModified() const { return modified; }
    // On the server's list: removes the entries that need no work.
    void Compare(const FileList& local);
    // On the local list after installation: appends the names it lacks.
    void Apply(const FileList& remote);
    // After installing the required entries of `remote` in place: the first
    // entry of each name takes its digest and size and the installed file's
    // write time, so the cache is exact even when the old file had the same
    // write time to the second.
    void RecordInstalled(const FileList& remote,
                         const std::function<std::int64_t(const FileEntry&)>& writeTimeOf);
    // Reads the root's "manifest" into the optional names and the version.
    void ReadManifest();

    const std::vector<FileEntry>& Entries() const { return entries; }
    // Replaces the records; the list then differs from what the cache holds.
    void Assign(std::vector<FileEntry> records);
    // Hands the records over and leaves the list empty (modified when it held any).
    std::vector<FileEntry> TakeEntries();
    const boost::filesystem::path& Root() const { return root; }
    const std::set<std::string>& Optional() const { return optional; }
    const aus::Version& GetVersion() const { return version; }

    // The body of a file-list reply, read into the (empty) list ...
    friend network::protocol::IPacket& operator>>(network::protocol::IPacket& packet, FileList& list);
    // ... and written from it.
    friend network::protocol::OPacket& operator<<(network::protocol::OPacket& packet, const FileList& list);

private:
    // Empties the list, reads the manifest and lists the files on disk without
    // their digests; returns each entry's full path.
    std::vector<std::string> ListDisk(unsigned capacityHint);

    std::vector<FileEntry> entries;
    boost::filesystem::path root;
    std::set<std::string> optional;
    aus::Version version;
    // How far the records read by ReadCache may be trusted.
    filelist::RecordTrust trust;
    bool modified = false;
};
