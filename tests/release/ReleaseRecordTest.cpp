#include "release/ReleaseRecord.hpp"

#include "support/Files.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>

namespace {

namespace fs = boost::filesystem;

// What is planted under the record's name is read only as a regular file of
// a bounded size: a FIFO or a device neither hangs nor floods the start, and
// the record is taken as missing with the reason.
TEST(ReleaseRecord, AnythingButARegularFileIsNoRecord)
{
    struct Case
    {
        const char* what;
        std::function<void(const fs::path& record)> plant;
        const char* reason;
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& record) { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); },
         "not a regular file"},
        {"a link to /dev/zero", [](const fs::path& record) { fs::create_symlink("/dev/zero", record); },
         "a link in place of the file"},
        {"a folder", [](const fs::path& record) { fs::create_directory(record); }, ""},
        {"a file of 65 MiB",
         [](const fs::path& record) {
             testsupport::WriteFile(record, "AUSR");
             fs::resize_file(record, 65u * 1024u * 1024u);
         },
         "larger than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempFolder root;
        c.plant(root.Path() / "Release.db");
        const auto read = release::ReadRecord(root.Path(), {});
        EXPECT_FALSE(read.installed);
        EXPECT_NE(read.problem.find("Release.db"), std::string::npos) << read.problem;
        EXPECT_NE(read.problem.find(c.reason), std::string::npos) << read.problem;
    }
}

} // namespace
