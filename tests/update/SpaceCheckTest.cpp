/*
 * Tests `SpaceCheck::HasRoom` with a stubbed volume query. Each case sets the free space relative
 * to `SpaceCheck::BytesNeeded` for its downloads, then checks the answer, the path that was asked
 * and the single error line logged on refusal. A query that reports an error counts as room. A
 * final case asks the real temporary directory's volume.
 */
#include "update/SpaceCheck.hpp"

#include "base/Log.hpp"
#include "support/LogCapture.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Room
{
    const char* name;
    std::uint64_t downloadBytes;
    std::size_t downloadCount;
    std::int64_t freeOverNeeded; // free bytes minus the bytes needed
    bool queryFails;
    bool hasRoom;
};

void PrintTo(const Room& r, std::ostream* out)
{
    *out << r.name;
}

class FreeSpace : public ::testing::TestWithParam<Room>
{
protected:
    std::vector<std::string> Errors() const { return log.Messages(base::LogLevel::Error); }

    testsupport::LogCapture log;
};

TEST_P(FreeSpace, TheDownloadsAndTheMarginMustFit)
{
    const Room& room = GetParam();
    const std::uint64_t needed = SpaceCheck::BytesNeeded(room.downloadBytes, room.downloadCount);
    // `available = needed + freeOverNeeded`: 0 gives exactly `needed`, -1 gives one byte short.
    const auto available =
        static_cast<std::uintmax_t>(static_cast<std::int64_t>(needed) + room.freeOverNeeded);
    boost::filesystem::path asked;
    const SpaceCheck check([&](const boost::filesystem::path& path, boost::system::error_code& error) {
        asked = path;
        if (room.queryFails) {
            // The stub still returns a too-small `available`, yet the case expects room, so a
            // failed query must not block the update.
            error = boost::system::errc::make_error_code(boost::system::errc::function_not_supported);
        }
        return available;
    });

    EXPECT_EQ(check.HasRoom("/games/root", room.downloadBytes, room.downloadCount), room.hasRoom);
    EXPECT_EQ(asked, boost::filesystem::path("/games/root"));
    if (room.hasRoom) {
        EXPECT_TRUE(Errors().empty());
    } else {
        const auto lines = Errors();
        ASSERT_EQ(lines.size(), 1u);
        // The line states both numbers in full bytes, `needed` first.
        EXPECT_EQ(lines[0], "Not enough free space for the update in /games/root: " + std::to_string(needed) +
                                " bytes needed, " + std::to_string(available) + " bytes free");
    }
}

// "FarBeyondFourGiB" uses values above 32 bits, so any narrowing of the byte counts would change
// the answer.
const Room Rooms[] = {
    {"ExactlyEnough", 3'000'000, 7, 0, false, true},
    {"OneByteShort", 3'000'000, 7, -1, false, false},
    {"NothingFreeForOneSmallFile", 10, 1, -static_cast<std::int64_t>(SpaceCheck::BytesNeeded(10, 1)), false,
     false},
    {"FarBeyondFourGiB", 6'000'000'000, 2, -5'000'000'000, false, false},
    {"PlentyFree", 3'000'000, 7, 1'000'000'000, false, true},
    {"VolumeThatCannotBeAsked", 3'000'000, 7, -1, true, true},
};

INSTANTIATE_TEST_SUITE_P(SpaceCheck, FreeSpace, ::testing::ValuesIn(Rooms),
                         [](const ::testing::TestParamInfo<Room>& info) { return info.param.name; });

TEST(SpaceCheck, TheRealVolumeOfADirectoryIsAsked)
{
    boost::system::error_code error;
    const auto available = SpaceCheck::VolumeAvailable(boost::filesystem::temp_directory_path(), error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_GT(available, 0u);
    // Nothing to download must fit on any real volume.
    EXPECT_TRUE(SpaceCheck().HasRoom(boost::filesystem::temp_directory_path(), 0, 0));
}

} // namespace
