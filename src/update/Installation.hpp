#pragma once

#include "update/DownloadRecord.hpp"
#include "update/FileEntry.hpp"
#include "update/InstallJournal.hpp"
#include "update/Renamer.hpp"

#include <boost/filesystem/file_status.hpp>
#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// An install that failed and was undone: the installation is the previous
// version as a whole, with the new files back under their download names.
class InstallUndone : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The installed files as an update moves them. A download is written beside
// its file, under the file's name followed by ".upd", and recorded before it
// is made; a file that is to disappear is moved to its name followed by
// ".$$$", and the next start's sweep removes it. A ".upd" file that the record
// does not name is someone else's: it is never removed or built on.
class Installation
{
public:
    static constexpr std::string_view DownloadExtension = ".upd";
    static constexpr std::string_view LeftoverExtension = ".$$$";

    // Every rename goes through `renamer`, which waits a while for a file
    // that someone else holds. Reads the process's umask, for the mode of the
    // new files it installs.
    explicit Installation(boost::filesystem::path root, Renamer renamer = {});

    const boost::filesystem::path& Root() const { return root; }
    // Where the file of an entry lies, and where its download is written.
    boost::filesystem::path PathOf(const FileEntry& entry) const;
    std::string DownloadPathOf(const FileEntry& entry) const;
    // The download's path below the root, in native form.
    std::string DownloadNameOf(const FileEntry& entry) const;

    // Removes everything below the root whose name ends in ".$$$" (a directory
    // as a whole, never entered), reads the record of downloads and notes the
    // files it names that are still there. Throws a file-system error when a
    // directory cannot be listed or a leftover removed.
    void Sweep();
    // With the server's whole list, before it is reduced: the ".upd" files it
    // names are files of the game, never leftovers, and leave the record.
    void KeepListed(const std::vector<FileEntry>& listed);
    // Removes the downloads the sweep noted that are neither kept nor the
    // download of a required entry of `work`, and writes the record without
    // them. One that cannot be removed stays recorded until a later start.
    void RemoveUnusedDownloads(const std::vector<FileEntry>& work);
    // Records the download of every required entry of `work`, before any of
    // them is made. A record that cannot be written is logged; those
    // downloads are then left alone by later sweeps.
    void RecordDownloads(const std::vector<FileEntry>& work);
    // Whether the sweep found a ".upd" file that RemoveUnusedDownloads kept as
    // the download of `entry`: without one, none is looked for on disk.
    bool HasDownload(const FileEntry& entry) const;

    // Moves the file of an entry aside to its ".$$$" name, replacing one there.
    void MoveAside(const FileEntry& entry) const;
    // Moves a download that is not to be installed aside for the next sweep,
    // as far as it goes.
    void MoveDownloadAside(const std::string& downloadPath) const;
    // Puts the download of an entry in the place of its file. The file there,
    // whatever its type, moves aside first; the download takes its mode when
    // it is a regular file, else the mode the umask gives a new file. Throws
    // a file-system error when the file's status cannot be read or a rename
    // fails.
    void Install(const FileEntry& entry) const;
    // Installs the downloads of the entries as one whole: afterwards either
    // all of them are in place or, when a step failed, none (InstallUndone is
    // thrown). Leftovers in the way are removed first; then a journal records
    // the entries before the first rename and goes after the last one, so a
    // start after a cut-off install can undo it; then the record forgets the
    // downloads installed. When the undo fails too, its error is thrown and the
    // journal stays for the next start.
    void InstallAll(const std::vector<const FileEntry*>& entries);
    // Undoes the install that the journal says was cut off, if any; true when
    // there was one. Must come before the sweep, which would remove the files
    // to put back. Throws when the undo fails; the journal then stays.
    bool UndoInterruptedInstall() const;
    // The write time of an entry's file in seconds since 1970; throws when
    // there is none.
    std::int64_t WriteTimeOf(const FileEntry& entry) const;

private:
    std::vector<JournalEntry> PlanInstall(const std::vector<const FileEntry*>& entries,
                                          std::vector<boost::filesystem::file_status>& statuses) const;
    void Install(const FileEntry& entry, const boost::filesystem::path& target,
                 const boost::filesystem::file_status& status) const;

    boost::filesystem::path root;
    // The process's umask, read once.
    unsigned creationMask;
    // List names of the recorded downloads the sweep met that are not kept yet.
    std::vector<std::string> downloadsFound;
    // List names of the ".upd" files kept as downloads of required entries.
    std::unordered_set<std::string> downloadsKept;
    Renamer renamer;
    InstallJournal journal;
    DownloadRecord record;
};
