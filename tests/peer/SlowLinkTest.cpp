// The slowest honest link the launcher must wait out: 70 s of silence, then a
// file list of about 130 kB at 2000 bytes a second, some two and a half
// minutes in all.
#include "peer/PeerRun.hpp"

#include <gtest/gtest.h>

namespace peer {
namespace {

TEST(PlainPeerSlowLink, WaitsForAListThatComesLateAndSlowly)
{
    ExpectASlowLinkToEndWithTheGame(130000, std::chrono::seconds(70));
}

} // namespace
} // namespace peer
