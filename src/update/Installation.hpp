#pragma once

#include "update/FileEntry.hpp"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The installed files as an update moves them. A download is written beside
// its file, under the file's name followed by ".upd"; a file that is to
// disappear is moved to its name followed by ".$$$", and the next start's sweep
// removes it.
class Installation
{
public:
    static constexpr std::string_view DownloadExtension = ".upd";
    static constexpr std::string_view LeftoverExtension = ".$$$";

    explicit Installation(boost::filesystem::path root);

    const boost::filesystem::path& Root() const { return root; }
    // Where the file of an entry lies, and where its download is written.
    boost::filesystem::path PathOf(const FileEntry& entry) const;
    std::string DownloadPathOf(const FileEntry& entry) const;

    // Removes everything below the root whose name ends in ".$$$" (a directory
    // as a whole, never entered) and notes the other files whose names end in
    // ".upd". Throws a file-system error when a directory cannot be listed or a
    // leftover removed.
    void Sweep();
    // With the server's whole list, before it is reduced: the ".upd" files it
    // names are files of the game, never leftovers.
    void KeepListed(const std::vector<FileEntry>& listed);
    // Removes the ".upd" files the sweep noted that are neither kept nor the
    // download of a required entry of `work`. One that cannot be removed stays
    // until a later start.
    void RemoveUnusedDownloads(const std::vector<FileEntry>& work);

    // Moves the file of an entry aside to its ".$$$" name, replacing one there.
    void MoveAside(const FileEntry& entry) const;
    // Moves a download that is not to be installed aside for the next sweep,
    // as far as it goes.
    void MoveDownloadAside(const std::string& downloadPath) const;
    // Puts the download of an entry in the place of its file. The file there,
    // whatever its type, moves aside first; the download takes its mode. Throws
    // a file-system error when the file's status cannot be read or a rename
    // fails.
    void Install(const FileEntry& entry) const;
    // The write time of an entry's file in seconds since 1970; throws when
    // there is none.
    std::int64_t WriteTimeOf(const FileEntry& entry) const;

private:
    boost::filesystem::path root;
    // List names of the ".upd" files the sweep met that are not kept yet.
    std::vector<std::string> downloadsFound;
};
