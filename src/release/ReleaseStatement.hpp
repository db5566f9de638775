#pragma once

// A release statement: what the operator signed, away from the server, as the
// one release that launchers may install. Its bytes are documented with the
// packet format, in Network/Protocol/Packet.hpp.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

struct FileEntry;

namespace release {

inline constexpr std::uint16_t StatementFormat = 1;
inline constexpr std::size_t DigestSize = 32;

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

struct ReleaseFile
{
    std::string name;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> digest;
    bool required = true;

    bool operator==(const ReleaseFile&) const = default;
};

struct ReleaseStatement
{
    std::uint64_t number = 0;
    std::uint64_t signedAt = 0;
    std::uint64_t validUntil = 0;
    PublicKey key{};
    // In canonical order (CanonicalFiles).
    std::vector<ReleaseFile> files;
};

// A decoded statement with the bytes its signature covers.
struct SignedStatement
{
    ReleaseStatement statement;
    std::vector<std::uint8_t> signedBytes;
    Signature signature{};
};

// Bytes that are not a statement of a format this build reads.
class StatementError : public std::runtime_error
{
public:
    explicit StatementError(const std::string& reason);
};

// The files of a list as a launcher installs them, in canonical order.
std::vector<ReleaseFile> CanonicalFiles(const std::vector<FileEntry>& entries);

// The bytes the signature covers. Throws StatementError for a file whose
// digest is not 32 bytes or whose name comes twice.
std::vector<std::uint8_t> EncodeSignedPart(const ReleaseStatement& statement);
// The signed part followed by its signature.
std::vector<std::uint8_t> EncodeStatement(std::span<const std::uint8_t> signedPart,
                                          const Signature& signature);
// Throws StatementError; does not check the signature.
SignedStatement DecodeStatement(std::span<const std::uint8_t> bytes);

// The differences between what was signed and a list, one short text per file
// ("bin\game.exe: size 100, signed 70000"), at most `limit` of them; none when
// they are equal. Both in canonical order.
std::vector<std::string> Differences(const std::vector<ReleaseFile>& signedFiles,
                                     const std::vector<ReleaseFile>& listed,
                                     std::size_t limit = static_cast<std::size_t>(-1));
// The first of them.
std::optional<std::string> FirstDifference(const std::vector<ReleaseFile>& signedFiles,
                                           const std::vector<ReleaseFile>& listed);

} // namespace release
