/*
 * Reads a whole small file below a root into a string. A missing name gives none; otherwise the
 * file is opened without following links, its size is checked against the cap, and it is read in
 * one call.
 */
#include "base/ConfinedRead.hpp"

#include "base/ConfinedFile.hpp"

#include <boost/filesystem/operations.hpp>

#include <system_error>

namespace base {

std::optional<std::string> ReadConfinedFile(const std::string& root, const std::string& relative,
                                            std::uint64_t maxBytes)
{
    boost::system::error_code error;
    // symlink_status does not follow a link, so a dangling link counts as present and OpenExisting
    // decides about it.
    const auto status = boost::filesystem::symlink_status(boost::filesystem::path(root) / relative, error);
    if (status.type() == boost::filesystem::file_not_found) {
        return std::nullopt;
    }
    const ConfinedFile file = ConfinedFile::OpenExisting(root, relative);
    const std::uint64_t size = file.Size();
    if (size > maxBytes) {
        throw ConfinedFileError(std::make_error_code(std::errc::file_too_large),
                                "larger than " + std::to_string(maxBytes) + " bytes");
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!file.ReadAt(0, bytes)) {
        throw ConfinedFileError(std::make_error_code(std::errc::io_error), "shorter than its size");
    }
    return bytes;
}

} // namespace base
