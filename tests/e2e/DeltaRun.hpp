#pragma once

// What the delta suites share: a large file changed between an installation
// and a deployment, and the bytes the real server says it sent.
#include "e2e/Sandbox.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace e2e {

inline constexpr std::size_t BigSize = 4 * 1024 * 1024 + 1234;
inline constexpr std::size_t Middle = BigSize / 2 + 77;
inline constexpr std::size_t Change = 4096;
inline constexpr std::size_t DeltaBlockSize = 4096;

// The list, block digests (16 bytes per block), packet headers of a file of
// `size` bytes: well below a few changed blocks' worth on top of the changes.
constexpr std::uint64_t DeltaOverhead(std::uint64_t size)
{
    return size / DeltaBlockSize * 16 + 16 * 1024;
}
inline constexpr std::uint64_t Overhead = DeltaOverhead(BigSize);

// Every "N bytes sent" the server logged for the connections that have ended,
// once the count has settled (the server logs a connection after the launcher
// closed it).
std::uint64_t BytesSent(const ServerProcess& server);

std::string Edited(std::string bytes, std::size_t at, std::size_t remove, const std::string& insert);

// An installation of `old` data/big.bin beside a small file, and a deployment
// of `now`; no older copy when `old` is empty.
void Prepare(Sandbox& sandbox, const std::string& old, const std::string& now);

// The run handed over on the deployment's exact files.
void ExpectInstalled(Sandbox& sandbox, const LauncherRun& run);

} // namespace e2e
