#pragma once

#include "update/RootFiles.hpp"

#include <boost/filesystem/path.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// One file that an install puts in place.
struct JournalEntry
{
    std::string name; // the list name
    // Whether something of that name was there before and is moved aside.
    bool replaces = false;

    bool operator==(const JournalEntry&) const = default;
};

// A journal file that is not one whole journal.
class DamagedJournalError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The install step's record of the files it is about to change, in the
// installation root beside Update.db. It is written in one piece before the
// first rename and removed after the last, so a start that finds it knows
// that an install was cut off, and which files it may have touched.
//
// A text file: a heading line, one line per file ("replace NAME" or
// "add NAME"), and a closing "end" line. List names hold no byte below 0x20,
// so a line end never occurs inside one.
class InstallJournal
{
public:
    static constexpr std::string_view FileName = InstallJournalFileName;

    static std::string Encode(const std::vector<JournalEntry>& entries);
    // Throws DamagedJournalError for text that is not one whole journal.
    static std::vector<JournalEntry> Decode(std::string_view text);

    explicit InstallJournal(boost::filesystem::path root);

    const boost::filesystem::path& Path() const { return path; }

    // Replaces the journal as a whole, synced to disk; throws on failure.
    void Write(const std::vector<JournalEntry>& entries) const;
    // The entries of the journal there is; none when there is no journal.
    // Throws DamagedJournalError for anything but a regular file of one whole
    // journal whose names all keep to the naming rule (read without following
    // a link, and bounded in size).
    std::optional<std::vector<JournalEntry>> Read() const;
    // Throws when the journal is there and cannot be removed.
    void Remove() const;
    // Removes a damaged journal, whatever it is: a link as itself, a folder
    // with what it holds. Throws when that fails.
    void RemoveDamaged() const;

private:
    boost::filesystem::path root;
    boost::filesystem::path path;
};
