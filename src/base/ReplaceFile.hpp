#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace base {

// The step of a file replacement that failed.
enum class ReplaceStep
{
    Create,
    Write,
    Sync,
    Close,
    SetPermissions,
    Rename,
};

// A failed file replacement. The text names the step and the file, then the
// system's reason: "create Settings.ini.$$$: Permission denied".
class ReplaceError : public std::system_error
{
public:
    ReplaceError(ReplaceStep step, std::error_code error, const std::string& what)
        : std::system_error(error, what), step(step)
    {
    }
    ReplaceStep Step() const noexcept { return step; }

private:
    ReplaceStep step;
};

// What the new file's permissions are.
enum class Permissions
{
    // Those a newly created file gets.
    New,
    // Those of the file it replaces, when there is one.
    KeepOld,
};

// The name of the temporary file that replaces `path`.
std::string TemporaryFileFor(const std::string& path);

// Replaces `path` with `contents` as a whole: written to TemporaryFileFor(path),
// flushed to disk, then renamed over `path`. On failure `path` is untouched,
// the temporary file is removed and a ReplaceError is thrown.
void ReplaceFile(const std::string& path, std::string_view contents, Permissions permissions);

} // namespace base
