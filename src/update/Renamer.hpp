#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>

// Whether a failed rename may go through a moment later: the file is held
// open by someone else (a virus scanner, a search indexer, the game's own
// process on its way out). On Windows a sharing or lock violation, or access
// denied, which is what a file held without delete sharing gives; on POSIX
// EBUSY and ETXTBSY.
bool IsTransientRenameError(const boost::system::error_code& error);

// How long a rename is tried again, and how often.
struct RenamePatience
{
    std::chrono::milliseconds firstPause{10};
    std::chrono::milliseconds longestPause{400};
    // From the first failure until the last attempt.
    std::chrono::milliseconds allowed{5000};
};

// Renames a file or directory, replacing a file of the new name. A transient
// failure is tried again after a pause that doubles each time, until the time
// allowed runs out; only then does the rename count as failed.
class Renamer
{
public:
    // One rename attempt; the error is empty when it went through.
    using Attempt = std::function<boost::system::error_code(const boost::filesystem::path& from,
                                                            const boost::filesystem::path& to)>;

    using Patience = RenamePatience;

    // The file system's own rename.
    static boost::system::error_code SystemRename(const boost::filesystem::path& from,
                                                  const boost::filesystem::path& to);

    Renamer() : Renamer(SystemRename) {}
    explicit Renamer(Attempt attempt, Patience patience = {});

    // Throws a file-system error naming both paths once the rename has failed
    // for good: at once for an error that is not transient, after the time
    // allowed for one that is.
    void Rename(const boost::filesystem::path& from, const boost::filesystem::path& to) const;

private:
    Attempt attempt;
    Patience patience;
};
