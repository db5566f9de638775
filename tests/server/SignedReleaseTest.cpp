/*
 * Signs a temporary deployment with the release tool's own Sign command and checks, through the
 * real server, how the signed statement is handled. It must be published as an extension record
 * after the list entries, refused when the tree no longer matches, kept from the last good
 * snapshot across a SIGHUP reload, reported line by line by --check, and tied to the name encoding
 * used at signing. The fixture writes four files, one of them optional by the manifest, and
 * generates a key. Tests sign before they start a server, and cases that change the tree work on
 * copies.
 */
#include "server/LauncherSide.hpp"
#include "support/Files.hpp"
#include "support/Patterns.hpp"
#include "support/ServerProcess.hpp"

#include "Network/Common/Requests.hpp"
#include "Network/Protocol/Extensions.hpp"
#include "ReleaseCommands.hpp"
#include "release/Ed25519.hpp"
#include "update/RootFiles.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <functional>
#include <sstream>

namespace servertest {
namespace {

using testsupport::CheckRun;
using testsupport::PatternBytes;
using testsupport::ReadBytes;
using testsupport::RefusedStart;
using testsupport::RunServerCheck;
using testsupport::ServerProcess;
using testsupport::TempFolder;
using testsupport::WriteFile;

using namespace std::chrono_literals;
using network::protocol::ExtensionType;

// A deployment signed with aus-release's own code, served by the real aus-server.
class SignedReleaseTest : public ::testing::Test
{
protected:
    SignedReleaseTest()
    {
        // The 70000-byte level.dat is the file that cases edit or cut.
        WriteFile(deployment / "bin/dEveve.exe", PatternBytes(5000, 1));
        WriteFile(deployment / "data/level.dat", PatternBytes(70000, 2));
        WriteFile(deployment / "extras/opt.dat", PatternBytes(10, 3));
        // Marks extras\\opt.dat optional; the made-required case undoes this by rewriting the
        // manifest without the [deploy] section.
        const std::string manifest =
            "[version]\nmajor=1\nminor=0\nrevision=0\n[deploy]\noptional=extras\\opt.dat\n";
        WriteFile(deployment / "manifest", Bytes(manifest.begin(), manifest.end()));
        // A fresh key for each test, saved where SignAt and the --check cases load it.
        release::SigningKey::Generate().Save(keyFile.string());
    }

    // Signs the fixture's own deployment as of the current time.
    void Sign() { SignAt(deployment, Now()); }

    void SignAt(const boost::filesystem::path& directory, std::uint64_t now)
    {
        std::ostringstream ignored;
        // The report from Sign goes to a discarded stream. now sets the signing time that the
        // expired and not-yet-valid cases shift, and the last field is the name encoding: empty
        // here, cp1252 in the encoding test.
        aus::tools::Sign({keyFile.string(), directory.string(), 30, std::nullopt, now, ""}, ignored);
    }

    // Seconds since the epoch, as std::time gives them.
    static std::uint64_t Now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

    // A copy of the deployment that a case may change.
    void CopyDeployment(const boost::filesystem::path& copy) const
    {
        // Copies only regular files, recreating each under copy by its path relative to the
        // deployment; WriteFile creates the folders, as the constructor already relies on.
        for (const auto& entry : boost::filesystem::recursive_directory_iterator(deployment)) {
            if (boost::filesystem::is_regular_file(entry.path())) {
                const Bytes bytes = ReadBytes(entry.path());
                WriteFile(copy / boost::filesystem::relative(entry.path(), deployment).generic_string(),
                          bytes);
            }
        }
    }

    // Starts the server on the fixture deployment; a test resets it before starting another.
    void Serve() { server.emplace(deployment, temp.Path()); }

    // The reply read as every launcher reads it, then what follows the entries.
    std::pair<FileList, network::protocol::ExtensionBlock> FetchReply()
    {
        // Each call uses a new connection and sends the list request that every launcher sends.
        network::common::Client client("127.0.0.1", server->PortText());
        client.Send(network::common::MakeFileListRequest());
        const auto reply = client.Receive();
        FileList list(Scratch());
        *reply >> list;
        return {std::move(list), network::protocol::ReadExtensions(*reply)};
    }

    std::string Scratch()
    {
        // Numbered by scratchCount so every call gets a folder of its own.
        const auto path = temp.Path() / ("scratch" + std::to_string(scratchCount++));
        boost::filesystem::create_directories(path);
        return path.string();
    }

    std::string Log() const { return server->Log(); }

    TempFolder temp;
    boost::filesystem::path deployment = temp.Path() / "deploy";
    boost::filesystem::path keyFile = temp.Path() / "release.key";
    std::optional<ServerProcess> server;
    int scratchCount = 0;
};

// Sorting the names lets two lists be compared whatever their entry order.
std::vector<std::string> NamesOf(const FileList& list)
{
    std::vector<std::string> names;
    for (const FileEntry& entry : list.Entries()) {
        names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(SignedReleaseTest, TheStatementFollowsTheEntriesThatEveryLauncherReads)
{
    Serve();
    // The unsigned run comes first to give a baseline of names and records.
    const auto [unsignedList, noBlock] = FetchReply();
    // An unsigned deployment adds no statement; the offers are all there is.
    EXPECT_EQ(noBlock.Find(ExtensionType::ReleaseStatement), nullptr);
    // Exactly two records: the block digest offer first, plus a requests-ahead record.
    ASSERT_EQ(noBlock.Records().size(), 2u);
    EXPECT_EQ(noBlock.Records().front().type, static_cast<std::uint16_t>(ExtensionType::BlockDigestOffer));
    EXPECT_NE(noBlock.Find(ExtensionType::RequestsAhead), nullptr);
    // Stopped so that the next server starts on the deployment signed below.
    server.reset();

    Sign();
    Serve();
    const auto [list, block] = FetchReply();
    EXPECT_EQ(NamesOf(list), NamesOf(unsignedList)) << "the statement file is never listed";
    EXPECT_EQ(NamesOf(list), (std::vector<std::string>{"bin\\dEveve.exe", "data\\level.dat",
                                                       "extras\\opt.dat", "manifest"}));
    const Bytes* statement = block.Find(ExtensionType::ReleaseStatement);
    ASSERT_NE(statement, nullptr);
    // The record must carry the bytes of the statement file unchanged.
    EXPECT_EQ(*statement, ReadBytes(deployment / ReleaseStatementFileName));
    // Four files, because the statement file is not counted; this is release 1, the first signing.
    EXPECT_NE(Log().find("signed release 1, 4 files"), std::string::npos) << Log();
}

TEST_F(SignedReleaseTest, ADeploymentThatNoLongerMatchesIsNotPublished)
{
    // Each case signs a fresh copy and then changes it. The server must refuse to start, and its
    // log must give the reason.
    const struct
    {
        const char* what;
        std::function<void(const boost::filesystem::path&)> change;
        const char* logged;
    } cases[] = {
        {"a changed file", [](const auto& d) { WriteFile(d / "data/level.dat", PatternBytes(70000, 9)); },
         "data\\level.dat: SHA-256 differs"},
        {"a half-copied file", [](const auto& d) { WriteFile(d / "data/level.dat", PatternBytes(100, 2)); },
         "data\\level.dat: size 100, signed 70000"},
        {"an added file", [](const auto& d) { WriteFile(d / "bin/evil.dll", PatternBytes(1, 1)); },
         "bin\\evil.dll: listed but not signed"},
        {"a missing file", [](const auto& d) { boost::filesystem::remove(d / "bin" / "dEveve.exe"); },
         "bin\\dEveve.exe: signed but not listed"},
        {"an optional file made required",
         [](const auto& d) {
             // Without the [deploy] section every file, extras\\opt.dat included, is required,
             // unlike at signing.
             const std::string manifest = "[version]\nmajor=1\nminor=0\nrevision=0\n";
             WriteFile(d / "manifest", Bytes(manifest.begin(), manifest.end()));
         },
         "extras\\opt.dat: required flag differs"},
        {"a damaged signature",
         [](const auto& d) {
             Bytes bytes = ReadBytes(d / ReleaseStatementFileName);
             // Flipping one bit of the last byte keeps the statement's length, and the log must
             // blame the signature.
             bytes.back() ^= 1;
             WriteFile(d / ReleaseStatementFileName, bytes);
         },
         "the signature does not hold"},
        {"a cut statement",
         [](const auto& d) {
             Bytes bytes = ReadBytes(d / ReleaseStatementFileName);
             // Half the statement is kept; the expected text is only the prefix, because the
             // reason follows it.
             bytes.resize(bytes.size() / 2);
             WriteFile(d / ReleaseStatementFileName, bytes);
         },
         "release statement:"},
    };
    for (const auto& test : cases) {
        TempFolder scratch;
        const auto copy = scratch.Path() / "deploy";
        CopyDeployment(copy);
        SignAt(copy, Now());
        test.change(copy);
        // RefusedStart yields the log of a start that failed. If the server came up instead, the
        // placeholder text makes the find below fail with a readable message.
        const std::string text = RefusedStart(copy, scratch.Path()).value_or("the server came up");
        EXPECT_NE(text.find(test.logged), std::string::npos) << test.what << ": " << text;
    }
}

TEST_F(SignedReleaseTest, AMismatchAtSighupKeepsThePreviousSnapshot)
{
    Sign();
    Serve();
    const Bytes signedStatement = ReadBytes(deployment / ReleaseStatementFileName);
    // A 100-byte level.dat no longer matches what release 1 signed.
    WriteFile(deployment / "data/level.dat", PatternBytes(100, 7));
    // The reload must log the mismatch and report that the earlier snapshot stays in service.
    server->Signal(SIGHUP);
    ASSERT_TRUE(server->WaitForLog("still serving the previous one", 20s)) << server->Log();
    EXPECT_NE(server->Log().find("does not match the deployment: data\\level.dat"), std::string::npos)
        << server->Log();

    // The list must still show level.dat at its signed size of 70000, with the same statement
    // bytes.
    const auto [list, block] = FetchReply();
    const auto level = std::find_if(list.Entries().begin(), list.Entries().end(),
                                    [](const FileEntry& entry) { return entry.name == "data\\level.dat"; });
    ASSERT_NE(level, list.Entries().end());
    EXPECT_EQ(level->size, 70000u);
    ASSERT_NE(block.Find(ExtensionType::ReleaseStatement), nullptr);
    EXPECT_EQ(*block.Find(ExtensionType::ReleaseStatement), signedStatement);

    // Re-signing the changed tree and reloading again must publish release 2.
    Sign();
    server->Signal(SIGHUP);
    ASSERT_TRUE(server->WaitForLog("signed release 2", 20s)) << server->Log();
}

// What a release script learns from aus-server --check: everything a keyed
// launcher would refuse, each reason on its own line, and the exit status.
TEST_F(SignedReleaseTest, CheckReportsAMissingBadStaleOrExpiredStatement)
{
    // Seconds in a day, used to sign 31 days back or one day ahead.
    constexpr std::uint64_t Day = 24 * 60 * 60;
    // Key texts for --release-key: the fixture's own public key, and that of a fresh unrelated
    // key.
    const std::string ownKey = release::KeyText(release::SigningKey::Load(keyFile.string()).Public());
    const std::string otherKey = release::KeyText(release::SigningKey::Generate().Public());
    const auto unsignedTree = [](const auto&) {};
    // Returns a preparer that signs the copy at the given time.
    const auto signedAt = [this](std::uint64_t when) {
        return [this, when](const boost::filesystem::path& d) { SignAt(d, when); };
    };
    const auto flipLastByte = [this](const boost::filesystem::path& d) {
        SignAt(d, Now());
        Bytes bytes = ReadBytes(d / ReleaseStatementFileName);
        bytes.back() ^= 1;
        WriteFile(d / ReleaseStatementFileName, bytes);
    };
    const auto cut = [this](const boost::filesystem::path& d) {
        SignAt(d, Now());
        Bytes bytes = ReadBytes(d / ReleaseStatementFileName);
        // Kept to 40 bytes; the reason printed follows the statement's path, which is why that
        // case's line holds {dir}.
        bytes.resize(40);
        WriteFile(d / ReleaseStatementFileName, bytes);
    };
    // Changed after signing: a file edited, one added, and one that no
    // terminal could use, which is left out rather than stale.
    const auto changed = [this](const boost::filesystem::path& d) {
        SignAt(d, Now());
        WriteFile(d / "data/level.dat", PatternBytes(70000, 9));
        WriteFile(d / "bin/evil.dll", PatternBytes(1, 1));
        // COM1.log is left out of the list, so it shows up as a line of its own and not as listed
        // but not signed.
        WriteFile(d / "data/COM1.log", PatternBytes(1, 1));
    };
    // Each case gives how to prepare a fresh copy, extra --check arguments (';' joins several
    // keys), the expected exit status, and lines that must each appear in the output.
    const struct
    {
        const char* what;
        std::function<void(const boost::filesystem::path&)> prepare;
        std::vector<std::string> arguments;
        int exitCode;
        std::vector<std::string> lines;
    } cases[] = {
        {"unsigned",
         unsignedTree,
         {},
         0,
         {"release statement missing: Release.sig is not there; launchers with release keys refuse"}},
        {"unsigned, a statement required",
         unsignedTree,
         {"--require-signed"},
         1,
         {"release statement missing: Release.sig is not there"}},
        {"unsigned, a key given", unsignedTree, {"--release-key", ownKey}, 1, {"release statement missing:"}},
        {"signed", signedAt(Now()), {}, 0, {"release statement: release 1, 4 files, key " + ownKey}},
        {"signed, its key among those given",
         signedAt(Now()),
         {"--release-key", otherKey + ";" + ownKey},
         0,
         {"release statement: release 1, 4 files"}},
        {"signed by another key than the one given",
         signedAt(Now()),
         {"--release-key", otherKey},
         1,
         {"release statement from another key: signed by key " + ownKey +
          ", not one given with --release-key"}},
        {"changed after signing",
         changed,
         {},
         1,
         {"left out \"data\\COM1.log\": a Windows device name",
          "release statement stale: bin\\evil.dll: listed but not signed",
          "release statement stale: data\\level.dat: SHA-256 differs from the signed one"}},
        {"a damaged signature",
         flipLastByte,
         {},
         1,
         {"release statement bad: the signature of release 1 does not hold"}},
        {"a cut statement", cut, {}, 1, {"release statement bad: {dir}/Release.sig: "}},
        {"expired", signedAt(Now() - 31 * Day), {}, 1, {"release statement expired: release 1 expired"}},
        {"signed in the future",
         signedAt(Now() + Day),
         {},
         1,
         {"release statement not yet valid: release 1"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        TempFolder scratch;
        const auto copy = scratch.Path() / "deploy";
        CopyDeployment(copy);
        test.prepare(copy);
        // Runs the server's --check on the copy with the case's arguments, collecting its exit
        // status and output.
        const CheckRun run = RunServerCheck(copy, test.arguments, scratch.Path() / "check.txt");
        EXPECT_EQ(run.exitCode, test.exitCode) << run.output;
        for (std::string line : test.lines) {
            // {dir} is replaced by the canonical path of the copy, since the report names the
            // statement by its full path.
            if (const auto dir = line.find("{dir}"); dir != std::string::npos) {
                line.replace(dir, 5, boost::filesystem::canonical(copy).string());
            }
            EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
        }
        // Every output line but the closing summary must be a finding. For "changed after
        // signing", four newlines less one give the three expected lines.
        const auto statementLines = std::count(run.output.begin(), run.output.end(), '\n') - 1;
        EXPECT_EQ(statementLines, static_cast<long>(test.lines.size())) << "one line per finding\n"
                                                                        << run.output;
        EXPECT_NE(run.output.find(" bytes served, "), std::string::npos) << "the summary still ends it\n"
                                                                         << run.output;
    }
}

// A server that sends names in a code page publishes a release signed with
// the same option, and names the option when the release was signed without.
TEST_F(SignedReleaseTest, ANameEncodingIsSignedAsTheServerSendsIt)
{
    // A name with non-ASCII bytes makes the name encoding matter, and brings the deployment to
    // five files.
    WriteFile(deployment / "caf\xC3\xA9.txt", PatternBytes(4, 4));
    const std::vector<std::string> encoded{"--name-encoding", "cp1252"};
    std::ostringstream ignored;
    // Signed with the same encoding that the server is started with below.
    aus::tools::Sign({keyFile.string(), deployment.string(), 30, std::nullopt, Now(), "cp1252"}, ignored);
    {
        // Scoped so that this server stops before --check runs and before the refused start.
        ServerProcess served(deployment, temp.Path(), encoded);
        EXPECT_NE(served.Log().find("signed release 1, 5 files"), std::string::npos);
    }
    EXPECT_EQ(RunServerCheck(deployment, encoded, temp.Path() / "check.txt").exitCode, 0);

    // Re-signed without an encoding, the statement no longer matches the names an encoded server
    // sends, so the start is refused and the log names the option to sign with.
    Sign();
    const auto log = RefusedStart(deployment, temp.Path(), encoded);
    ASSERT_TRUE(log) << "the server came up";
    EXPECT_NE(log->find("sign with aus-release sign --name-encoding cp1252"), std::string::npos) << *log;
}

} // namespace
} // namespace servertest
