#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

// A record file that is not one whole record.
class DamagedRecordError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The launcher's record of the downloads it made and has not installed: the
// list names ("data\big.bin.upd") of the ".upd" files it created below the
// root. A ".upd" file is the launcher's to remove or to build on only while
// the record names it; any other one belongs to the player or the operator.
//
// Kept as "Downloads.db" in the installation root, beside Update.db. A text
// file: a heading line, one line per name, and a closing "end" line. List
// names hold no byte below 0x20, so a line end never occurs inside one. A
// record without names is no file at all.
class DownloadRecord
{
public:
    // Far above the downloads of a whole list (65536 names of 500 bytes): a
    // larger file is damaged, and is never read into memory.
    static constexpr std::uint64_t MaxFileSize = 32 * 1024 * 1024;

    // The names in byte order, so that one record is always one text.
    static std::string Encode(const std::unordered_set<std::string>& names);
    // Throws DamagedRecordError for text that is not one whole record, or that
    // names something that is no download's name below the root.
    static std::unordered_set<std::string> Decode(std::string_view text);

    explicit DownloadRecord(boost::filesystem::path root);

    const boost::filesystem::path& Path() const { return path; }

    // Replaces the names with those of the record on disk, read without
    // following a link. None there is an empty record. One that cannot be
    // read, is no regular file, is too large or is damaged is logged and taken
    // as empty: the update goes on, and leaves every ".upd" file alone.
    void Read();

    bool Contains(const std::string& name) const { return names.contains(name); }
    void Add(const std::string& name);
    void Remove(const std::string& name);
    // Forgets the names whose files are gone, so that a file someone puts
    // under such a name later is not taken for the launcher's.
    void KeepOnly(const std::unordered_set<std::string>& present);

    // Writes the record when it changed since it was read or written, as a
    // whole (written beside it, synced, renamed over it); a record without
    // names removes the file, when it is a regular one. A failure is logged
    // and the names stay changed for the next Save: an unwritten name only
    // leaves its download alone.
    void Save();

private:
    boost::filesystem::path root;
    boost::filesystem::path path;
    std::unordered_set<std::string> names;
    bool changed = false;
};
