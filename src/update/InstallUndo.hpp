#pragma once

#include "update/InstallJournal.hpp"
#include "update/Renamer.hpp"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The first entry whose way from the root passes a link, a junction or a
// file where a folder should be: an undo by such names would rename files
// outside the installation. None when every folder on the way is a real one
// or missing.
std::optional<std::string> NameBehindALink(const boost::filesystem::path& root,
                                           const std::vector<JournalEntry>& entries);

// Puts back what an install of the journal's entries changed, whatever point
// it had reached: a download that is in place goes back to its ".upd" name and
// a file that was moved aside to its ".$$$" name goes back under its own.
// Entries the install never reached stay as they are, so doing it twice does
// no harm. Returns how many files went back; throws a file-system error when a
// status cannot be read or a rename fails for good.
std::size_t UndoInstall(const boost::filesystem::path& root, const std::vector<JournalEntry>& entries,
                        const Renamer& renamer);
