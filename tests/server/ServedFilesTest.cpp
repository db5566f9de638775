// What aus-server serves of a deployment: every file any terminal can use as
// the launcher's own rules say, nothing through a link that leads out, and
// one warning for each file it leaves out.
#include "server/LauncherSide.hpp"
#include "support/Files.hpp"
#include "support/ServerProcess.hpp"

#include "aus/ErrorCode.hpp"
#include "update/FileName.hpp"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace servertest {
namespace {

using testsupport::CheckRun;
using testsupport::ReadBytes;
using testsupport::RunServerCheck;
using testsupport::ServerProcess;
using testsupport::TempFolder;
using testsupport::WriteFile;

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// This is the content of ok.txt, and it is also expected back through alias.txt.
const Bytes Ok{'o', 'k'};

// A deployment with four usable files and one of each kind no terminal can use.
class ServedFilesTest : public ::testing::Test
{
protected:
    // Only four files are listable: ok.txt, Data/x, readme.upd and alias.txt. The constructor also
    // creates the fourteen names from Unusable().
    ServedFilesTest()
    {
        WriteFile(deployment / "ok.txt", Ok);
        WriteFile(deployment / "Data/x", Bytes{'1'});
        // Named like a download, but of no file that is listed.
        WriteFile(deployment / "readme.upd", Bytes{'r'});
        // The relative target resolves next to the link inside the deployment, so this link stays
        // in and is served.
        fs::create_symlink("ok.txt", deployment / "alias.txt");
        // private.key sits outside the deployment and is reached only through the key.pem link.
        WriteFile(outside / "private.key", Bytes{'k', 'e', 'y'});
        for (const auto& [name, reason] : Unusable()) {
            if (name == "key.pem") {
                // key.pem is the only unusable entry made as a link; every other one is a plain
                // one-byte file.
                fs::create_symlink(outside / "private.key", deployment / name);
            } else {
                WriteFile(deployment / name, Bytes{'x'});
            }
        }
    }

    // Names on disk ('/' between parts) and the warning each gets.
    static std::vector<std::pair<std::string, std::string>> Unusable()
    {
        // Warnings put backslashes between parts, as list names do, and show control bytes as
        // \x0D. Several entries are unusable only because of a sibling: "data/x" and "dATA" clash
        // by letter case with Data/x and its folder, while "ok.txt.upd" and "Data/x.upd/y" clash
        // with the download names of listed files.
        return {
            {"12:00.log", "\"12:00.log\": holds a control byte"},
            {"Icon\r", "\"Icon\\x0D\": holds a control byte"},
            {"data/COM1.log", "\"data\\COM1.log\": a Windows device name"},
            {"level.dat.", "\"level.dat.\": a part ends in a dot or a blank"},
            {"data/x", "\"data\\x\": the same file on Windows as \"Data\\x\""},
            {"dATA", "\"dATA\": a folder in \"Data\\x\""},
            {"ok.txt.upd", "\"ok.txt.upd\": the launcher downloads \"ok.txt\" to this name"},
            {"Data/x.upd/y", "\"Data\\x.upd\\y\": its folder is where the launcher downloads \"Data\\x\""},
            {"left.$$$", "\"left.$$$\": a part ends in .$$$"},
            {"update.db", "\"update.db\": Update.db at the root is the list cache"},
            {"downloads.DB", "\"downloads.DB\": at the root, one of the launcher's own files"},
            {"install.JOURNAL", "\"install.JOURNAL\": at the root, one of the launcher's own files"},
            {"RELEASE.db", "\"RELEASE.db\": at the root, one of the launcher's own files"},
            {"key.pem", "\"key.pem\": a link that leads out of the deployment"},
        };
    }

    // Each call returns a new folder (scratch1, scratch2, ...), so no two fetches share scratch
    // state.
    std::string Scratch()
    {
        const auto path = temp.Path() / ("scratch" + std::to_string(++scratches));
        fs::create_directories(path);
        return path.string();
    }

    TempFolder temp;
    // These members are declared after temp, so temp is already built when they call temp.Path().
    fs::path deployment = temp.Path() / "deploy";
    fs::path outside = temp.Path() / "outside";
    int scratches = 0;
};

TEST_F(ServedFilesTest, TheLauncherTakesTheListAndEachFileLeftOutIsNamedOnce)
{
    ServerProcess server(deployment, temp.Path());
    network::common::Client client("127.0.0.1", server.PortText());
    // The launcher's own reader refuses the whole list if one name breaks its rules.
    const FileList list = FetchList(client, Scratch());
    std::vector<std::string> names;
    for (const auto& entry : list.Entries()) {
        names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    // readme.upd is listed because no listed file downloads to that name.
    EXPECT_EQ(names, (std::vector<std::string>{"Data\\x", "alias.txt", "ok.txt", "readme.upd"}));
    // The link inside the deployment is followed, so alias.txt returns ok.txt's bytes.
    EXPECT_EQ(FetchRange(client, IndexOf(list, "alias.txt"), 0, 0).data, Ok);

    const std::string log = server.Log();
    for (const auto& [name, warning] : Unusable()) {
        const std::string line = "left out " + warning;
        const auto at = log.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n" << log;
        // Searching again from at + 1 must fail, so a warning logged twice fails the test.
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << line;
    }
}

TEST_F(ServedFilesTest, CheckNamesEveryFileLeftOutAndFails)
{
    const CheckRun run = RunServerCheck(deployment, {}, temp.Path() / "check.txt");
    // Check mode exits with 1 when anything is left out.
    EXPECT_EQ(run.exitCode, 1) << run.output;
    for (const auto& [name, warning] : Unusable()) {
        EXPECT_NE(run.output.find("left out " + warning), std::string::npos) << warning << "\n" << run.output;
    }
    // The served bytes are ok.txt (2) + alias.txt (2) + Data/x (1) + readme.upd (1) = 6, across 4
    // files; the 14 left out are the Unusable() entries.
    EXPECT_NE(run.output.find(": 4 files, 6 bytes served, 14 left out"), std::string::npos) << run.output;
    // This test starts no server, so the absence of Update.db shows that --check did not write it.
    EXPECT_FALSE(fs::exists(deployment / "Update.db")) << "a check writes nothing";
}

TEST(CheckTest, ACleanDeploymentPassesAndOneThatCannotBeListedFails)
{
    TempFolder temp;
    WriteFile(temp.Path() / "clean" / "bin/dEveve.exe", Bytes{'g', 'a', 'm', 'e'});
    WriteFile(temp.Path() / "clean" / "data/level.dat", Bytes{1, 2, 3});
    const CheckRun clean = RunServerCheck(temp.Path() / "clean", {}, temp.Path() / "clean.txt");
    EXPECT_EQ(clean.exitCode, 0) << clean.output;
    // Here, a missing Release.sig is a warning that still exits 0. The path is printed in its
    // canonical form, and the byte count is 4 + 3 = 7.
    EXPECT_EQ(clean.output,
              "release statement missing: Release.sig is not there; launchers with release keys "
              "refuse this deployment\n" +
                  fs::canonical(temp.Path() / "clean").string() + ": 2 files, 7 bytes served, 0 left out\n");

    // The "missing" folder is never created, so the deployment cannot be listed at all.
    const CheckRun missing = RunServerCheck(temp.Path() / "missing", {}, temp.Path() / "missing.txt");
    EXPECT_EQ(missing.exitCode, 1) << missing.output;
    EXPECT_NE(missing.output.find("cannot be served: "), std::string::npos) << missing.output;
}

// Names in the terminals' code page; letter case folded as Windows folds it
// beyond ASCII too.
TEST(NameEncodingTest, NamesGoOutInTheCodePageAndThoseItCannotHoldAreLeftOut)
{
    TempFolder temp;
    const auto deployment = temp.Path() / "deploy";
    // These two names differ only in the letter case of a non-ASCII letter, so one of them must be
    // left out as the same file on Windows.
    WriteFile(deployment / "caf\xC3\xA9.txt", Bytes{'1'});
    WriteFile(deployment / "CAF\xC3\x89.TXT", Bytes{'2'});
    WriteFile(deployment / "Gr\xC3\xBC\xC3\x9F"
                           "e/stra\xC3\x9F"
                           "e.dat",
              Bytes{'3'});
    // This name is expected in the log as not writable in cp1252, so it is absent from the list.
    WriteFile(deployment / "\xC5\x82\xC3\xB3"
                           "d\xC5\xBA.txt",
              Bytes{'4'});
    ServerProcess server(deployment, temp.Path(), {"--name-encoding", "cp1252"});
    network::common::Client client("127.0.0.1", server.PortText());
    const auto scratch = temp.Path() / "scratch";
    fs::create_directories(scratch);
    const FileList list = FetchList(client, scratch.string());
    std::vector<std::string> names;
    for (const auto& entry : list.Entries()) {
        names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    // List names come out as single code-page bytes, with a backslash between parts, and not in
    // their on-disk bytes.
    EXPECT_EQ(names, (std::vector<std::string>{"CAF\xC9.TXT", "Gr\xFC\xDF"
                                                              "e\\stra\xDF"
                                                              "e.dat"}));
    EXPECT_EQ(FetchRange(client,
                         IndexOf(list, "Gr\xFC\xDF"
                                       "e\\stra\xDF"
                                       "e.dat"),
                         0, 0)
                  .data,
              Bytes{'3'});

    const std::string log = server.Log();
    EXPECT_NE(log.find("left out \"\xC5\x82\xC3\xB3"
                       "d\xC5\xBA.txt\": cannot be written in cp1252"),
              std::string::npos)
        << log;
    // The warning quotes the on-disk bytes, and the kept file is the upper-case one listed above.
    EXPECT_NE(log.find("left out \"caf\xC3\xA9.txt\": the same file on Windows as \"CAF\xC3\x89.TXT\""),
              std::string::npos)
        << log;
}

// A file or folder swapped for a link after the snapshot, pointing at a file of
// the same size and write time: the server must not follow it.
TEST(LinkSwapTest, ALinkPutInPlaceAfterTheSnapshotIsNotFollowed)
{
    struct Case
    {
        const char* what;
        const char* swapped; // replaced by a link to the same place under "outside"
        const char* file;    // the list name that is then requested
    };
    const Case cases[] = {
        {"the file itself", "secret.txt", "secret.txt"},
        {"a folder on the way", "sub", "sub\\secret.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder temp;
        const auto deployment = temp.Path() / "deploy";
        const auto outside = temp.Path() / "outside";
        for (const auto& root : {deployment, outside}) {
            // Both roots start with identical contents. Outside is then rewritten to "key", which
            // has the same three-byte size.
            WriteFile(root / "secret.txt", Bytes{'p', 'u', 'b'});
            WriteFile(root / "sub/secret.txt", Bytes{'p', 'u', 'b'});
        }
        WriteFile(outside / "secret.txt", Bytes{'k', 'e', 'y'});
        WriteFile(outside / "sub/secret.txt", Bytes{'k', 'e', 'y'});
        for (const char* name : {"secret.txt", "sub/secret.txt"}) {
            // Copying the write times means size and time both match the snapshot, so only the
            // link itself reveals the swap.
            fs::last_write_time(outside / name, fs::last_write_time(deployment / name));
        }
        ServerProcess server(deployment, temp.Path());
        network::common::Client client("127.0.0.1", server.PortText());
        const auto scratch = temp.Path() / "scratch";
        fs::create_directories(scratch);
        // The list is fetched before the swap, so the entry exists when it is requested.
        const FileList list = FetchList(client, scratch.string());

        // remove_all also handles the folder case, and the link then takes the same name.
        fs::remove_all(deployment / c.swapped);
        fs::create_symlink(outside / c.swapped, deployment / c.swapped);
        const RangeReply reply = FetchRange(client, IndexOf(list, c.file), 0, 0);
        EXPECT_TRUE(reply.data.empty());
        // The fetch must fail with FileUnreadable instead of returning the outside bytes.
        EXPECT_EQ(reply.errorCode, static_cast<std::uint8_t>(aus::error_code::FileUnreadable));
    }
}

TEST(CacheLinkTest, ALinkNamedLikeTheCacheTemporaryIsNotWrittenThrough)
{
    TempFolder temp;
    const auto deployment = temp.Path() / "deploy";
    WriteFile(deployment / "game.dat", Bytes{'g'});
    WriteFile(temp.Path() / "victim.txt", Bytes{'v'});
    // This link has the name of the cache's temporary file and points outside the deployment.
    fs::create_symlink(temp.Path() / "victim.txt", deployment / "Update.db.$$$");
    ServerProcess server(deployment, temp.Path());
    // Starting the server must not have written through the link into victim.txt.
    EXPECT_EQ(ReadBytes(temp.Path() / "victim.txt"), Bytes{'v'});
    // symlink_status does not follow links, so this requires Update.db to be a real regular file,
    // not a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(deployment / "Update.db"))) << server.Log();
}

} // namespace
} // namespace servertest
