#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>

namespace aus::tools {

// A command that cannot be carried out; the text says why.
struct CommandError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Makes a new key in `keyFile` (never over an existing file) and writes its
// public key text to `out`.
void Keygen(const std::string& keyFile, std::ostream& out, std::ostream& notes);

struct SignRequest
{
    std::string keyFile;
    std::string deploymentDir;
    std::uint64_t validDays = 30;
    // None: one above the deployment's current statement, or 1 without one.
    std::optional<std::uint64_t> number;
    // Seconds since 1970 UTC.
    std::uint64_t now = 0;
    // As aus-server's --name-encoding: empty for names as stored.
    std::string nameEncoding;
};

// Hashes the deployment with the launcher's own file-list code, takes the files
// aus-server would serve under the same name encoding (a line to `out` for each
// one it leaves out), and writes the signed statement into the deployment.
// Returns the number it signed.
std::uint64_t Sign(const SignRequest& request, std::ostream& out);

// Prints the deployment's statement and whether it matches the deployment as
// aus-server with `nameEncoding` would serve it; returns whether it is valid,
// current and matches.
bool Show(const std::string& deploymentDir, const std::string& nameEncoding, std::uint64_t now,
          std::ostream& out);

} // namespace aus::tools
