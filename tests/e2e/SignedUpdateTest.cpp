// Signed releases end to end: the real aus-release signs, the real aus-server
// serves, launchers built with pinned keys install only what such a key signed.
// A relay on loopback plays the man in the middle and changes bytes.
#include "e2e/Sandbox.hpp"
#include "support/Relay.hpp"

#include "Network/Protocol/Extensions.hpp"
#include "Network/Protocol/IPacket.hpp"
#include "Network/Protocol/OPacket.hpp"
#include "release/Ed25519.hpp"
#include "release/ReleaseStatement.hpp"
#include "update/FileList.hpp"
#include "update/RootFiles.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace e2e {
namespace {

using network::protocol::ExtensionBlock;
using network::protocol::ExtensionType;
using Packet = testsupport::Relay::Packet;
using Entries = std::vector<FileEntry>;

// Each refused run below is closed as soon as this line shows in the log, and
// ExpectRefusedWithNothingInstalled looks for it.
const std::string StatusError = "Status: An error has occurred";
const std::string StatusInstalling = "Status: Installing updates...";
// The launcher built as AUS_LAUNCHER_KEYED_A accepts statements signed with KeyA only, and
// AUS_LAUNCHER_KEYED_AB accepts KeyA and KeyB; the tests below rely on that split.
const std::string KeyA = AUS_TEST_KEYS_DIR "/test-release-a.pem";
const std::string KeyB = AUS_TEST_KEYS_DIR "/test-release-b.pem";

// Runs the real aus-release; returns its exit code.
int RunRelease(const std::vector<std::string>& arguments, const fs::path& logDirectory)
{
    // Output goes to fixed names in logDirectory, so Sign can quote aus-release.err when signing
    // fails.
    const fs::path out = logDirectory / "aus-release.out";
    Process process(AUS_RELEASE_PROGRAM, {.arguments = arguments,
                                          .stdoutPath = out.string(),
                                          .stderrPath = (logDirectory / "aus-release.err").string()});
    // When Wait yields no exit code, as after the 60-second limit, -1 is returned; it never equals
    // the 0 that callers check for.
    return process.Wait(std::chrono::seconds(60)).value_or(-1);
}

// ASSERT_EQ returns from this helper only, so a failed signing is recorded and the calling test
// goes on.
void Sign(const fs::path& deployment, const std::string& key, const fs::path& logDirectory,
          std::vector<std::string> extra = {})
{
    std::vector<std::string> arguments{"sign", "--key", key};
    // Extra options go between the key and the deployment path. For example, {"--release", "9"}
    // gives "sign --key stranger.pem --release 9 <unknown>".
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(deployment.string());
    ASSERT_EQ(RunRelease(arguments, logDirectory), 0)
        << ReadFile((logDirectory / "aus-release.err").string());
}

// readme.txt is "version N\n", which is 10 bytes for versions 1 to 9. level.dat is always 70000
// bytes and is seeded by the version, so release after release only the bytes change and the sizes
// do not.
void WriteRelease(const fs::path& directory, int version)
{
    // The server's cache trusts size and write time to the second; these files
    // keep their sizes from release to release.
    fs::remove(directory / "Update.db");
    WriteFile(directory / "bin" / "dEveve.exe", ReadFile(AUS_STAND_IN_PROGRAM));
    WriteFile(directory / "readme.txt", "version " + std::to_string(version) + "\n");
    WriteFile(directory / "data" / "level.dat", PatternText(70000, static_cast<std::uint32_t>(version)));
}

// Release 3 of `deployment`, signed with `key` 40 days ago for 30 days.
void SignExpired(const fs::path& deployment, const std::string& key)
{
    // The statement lists the deployment's own files, so its digests are right and only its dates
    // make it invalid.
    FileList list(deployment.string());
    list.Rebuild(false, 0);
    const release::SigningKey signer = release::SigningKey::Load(key);
    release::ReleaseStatement statement;
    statement.number = 3;
    // signedAt is now minus 3,456,000 s and validUntil adds 2,592,000 s, so the statement ran out
    // 864,000 s (10 days) ago. Release number 3 is newer than the installed 2, so only the expiry
    // can cause a refusal.
    statement.signedAt = static_cast<std::uint64_t>(std::time(nullptr)) - 40 * 24 * 3600;
    statement.validUntil = statement.signedAt + 30 * 24 * 3600;
    statement.key = signer.Public();
    statement.files = release::CanonicalFiles(list.Entries());
    // Only the encoded signed part is signed; the file holds that part followed by its signature.
    const auto part = release::EncodeSignedPart(statement);
    const auto bytes = release::EncodeStatement(part, signer.Sign(part));
    WriteFile(deployment / ReleaseStatementFileName, std::string(bytes.begin(), bytes.end()));
    // Update.db is removed after every file, including the statement, is in place, so a server
    // started on this folder cannot reuse an earlier Update.db.
    fs::remove(deployment / "Update.db");
}

bool IsListReply(const Packet& packet)
{
    // The size check comes first, so index 5 is read only from packets of 6 bytes or more. Packets
    // that fail the test go through OnList unchanged.
    return packet.size() > 5 && packet[5] == 10 && (packet[4] & 1) != 0;
}

// A file-list reply read with the launcher's own codec, changed, and written again.
Packet RewriteList(const Packet& packet, const std::function<void(Entries&, ExtensionBlock&)>& change)
{
    // The list and then the extension block are read in this order, and they are written back in
    // the same order at the end.
    network::protocol::IPacket reply(packet.data(), packet.data() + packet.size());
    FileList list(fs::temp_directory_path().string());
    reply >> list;
    ExtensionBlock block = network::protocol::ReadExtensions(reply);
    // The entries are moved out, edited by `change`, and put back with Assign before the list is
    // encoded again.
    Entries entries = list.TakeEntries();
    change(entries, block);
    list.Assign(std::move(entries));
    network::protocol::OPacket rewritten(true, aus::PacketKind::FileList);
    rewritten << list << block;
    const auto bytes = rewritten.Finish();
    return Packet(bytes->begin(), bytes->end());
}

// `change` is copied into the returned rewrite. Anything it captures by reference, such as
// withSignedStatement, must outlive the relay that uses it.
testsupport::Relay::Rewrite OnList(std::function<void(Entries&, ExtensionBlock&)> change)
{
    return [change](Packet packet) { return IsListReply(packet) ? RewriteList(packet, change) : packet; };
}

// Names are compared as the list holds them, for example "bin\\evil.dll" with a backslash. A
// missing name throws instead of returning a reference to nothing.
FileEntry& EntryNamed(Entries& entries, const std::string& name)
{
    for (FileEntry& entry : entries) {
        if (entry.name == name) {
            return entry;
        }
    }
    throw std::runtime_error("no entry " + name);
}

// The files without the previous versions that the next start sweeps away.
std::map<std::string, std::string> Settled(std::map<std::string, std::string> files)
{
    // Removes every key ending in ".$$$", for example "data/level.dat.$$$" left by replacing
    // data/level.dat.
    std::erase_if(files, [](const auto& file) { return file.first.ends_with(".$$$"); });
    return files;
}

// An installation of release 1 signed by key A, installed by the launcher that pins A.
class SignedUpdate : public ::testing::Test
{
protected:
    // Every test starts from this state: release 1, signed with KeyA, is installed by the KeyA
    // launcher. installedBefore is the baseline that refusals are compared against.
    SignedUpdate()
    {
        WriteRelease(sandbox.Deployment(), 1);
        Sign(sandbox.Deployment(), KeyA, sandbox.Directory());
        // The server is held in an optional so that tests can emplace a server for another
        // release; emplace destroys the old server first.
        server.emplace(sandbox.Deployment(), sandbox.Directory());
        sandbox.WriteSettings(server->Port());
        const auto run = sandbox.RunLauncher({.program = AUS_LAUNCHER_KEYED_A});
        EXPECT_EQ(run.exitCode, 0) << run.log;
        EXPECT_NE(run.log.find(StatusInstalling), std::string::npos) << run.log;
        installedBefore = Settled(sandbox.InstalledFiles());
    }

    // The launcher pinning `program`'s keys, through `relay` when given, closed at the error message.
    LauncherRun RunRefused(const std::string& program, std::uint16_t port)
    {
        // The settings are rewritten with `port` on each call, so the port may belong to a relay
        // or to a server directly. Later RunLauncher calls keep this port.
        sandbox.WriteSettings(port);
        return sandbox.RunLauncher(
            {.timeout = std::chrono::seconds(60), .terminateOn = StatusError, .program = program});
    }

    // The files installed, without the launcher's record (only keyed launchers
    // write it) and the previous versions kept until the next start.
    std::map<std::string, std::string> Installed() const
    {
        // The fixture's launcher keeps its record, so this removes the record before comparing
        // with the deployment, which has none.
        auto files = Settled(sandbox.InstalledFiles());
        files.erase(ReleaseRecordFileName);
        return files;
    }

    // A refusal must show the error, never reach installing, log `reason`, and leave the settled
    // files equal to the baseline.
    void ExpectRefusedWithNothingInstalled(const LauncherRun& run, const std::string& reason)
    {
        EXPECT_NE(run.log.find(StatusError), std::string::npos) << run.log;
        EXPECT_EQ(run.log.find(StatusInstalling), std::string::npos) << run.log;
        EXPECT_NE(run.log.find(reason), std::string::npos) << run.log;
        // Differences yields one string per mismatch, such as "missing X", so an empty vector
        // means the two sets are equal.
        EXPECT_EQ(Differences(Settled(sandbox.InstalledFiles()), installedBefore), std::vector<std::string>{})
            << "nothing moved";
    }

    Sandbox sandbox;
    std::optional<ServerProcess> server;
    std::map<std::string, std::string> installedBefore;
};

TEST_F(SignedUpdate, ASignedReleaseInstallsAndIsRecorded)
{
    // The statement file itself is never installed as a game file. Its bytes go into the record
    // instead, as the next check shows.
    EXPECT_EQ(Differences(Installed(), sandbox.DeploymentFiles()),
              std::vector<std::string>{std::string("missing ") + ReleaseStatementFileName})
        << "everything but the statement itself";
    // The record at the root holds exactly the bytes of the statement the launcher accepted.
    EXPECT_EQ(ReadFile((sandbox.Root() / ReleaseRecordFileName).string()),
              ReadFile((sandbox.Deployment() / ReleaseStatementFileName).string()));
    EXPECT_TRUE(sandbox.GameStarted());
}

TEST_F(SignedUpdate, EveryForgeryOnThePathIsRefused)
{
    // Release 2 exists on the server; the relay forges its list on the way.
    WriteRelease(sandbox.Deployment(), 2);
    // Release 2 is properly signed and served by `honest`. Every case below tampers with it on the
    // way to the launcher.
    Sign(sandbox.Deployment(), KeyA, sandbox.Directory());
    ServerProcess honest(sandbox.Deployment(), sandbox.Directory());

    // The same release with one file changed and listed with its true digest.
    const fs::path forged = sandbox.Directory() / "forged";
    // The forged folder is never signed. Its list reaches the launcher with a statement only when
    // a case attaches the honest one.
    WriteRelease(forged, 2);
    WriteFile(forged / "bin" / "evil.dll", "evil");
    WriteFile(forged / "readme.txt", "VERSION 2\n"); // same size, other bytes
    ServerProcess forgedServer(forged, sandbox.Directory());
    const std::string signedStatement = ReadFile((sandbox.Deployment() / ReleaseStatementFileName).string());
    // Discards every extension and attaches only the honest release-2 statement, so the forged
    // list carries a valid signature.
    const auto withSignedStatement = [&](Entries&, ExtensionBlock& block) {
        block = ExtensionBlock();
        block.Add(ExtensionType::ReleaseStatement,
                  std::vector<std::uint8_t>(signedStatement.begin(), signedStatement.end()));
    };

    // The cases check the list against the statement in both directions: a digest that differs, an
    // entry listed but not signed, an entry signed but not listed, and no statement at all.
    const struct
    {
        const char* what;
        std::uint16_t serverPort;
        testsupport::Relay::Rewrite rewrite;
        const char* logged;
    } cases[] = {
        {"a changed digest", honest.Port(),
         OnList([](Entries& entries, ExtensionBlock&) { EntryNamed(entries, "readme.txt").digest[0] ^= 1; }),
         "readme.txt: SHA-256 differs"},
        {"a changed file with its digest", forgedServer.Port(),
         OnList([&](Entries& entries, ExtensionBlock& block) {
             // Removing evil.dll makes the forged list name exactly the signed files, so only the
             // readme.txt digest can tell the two lists apart.
             entries.erase(std::remove_if(entries.begin(), entries.end(),
                                          [](const FileEntry& e) { return e.name == "bin\\evil.dll"; }),
                           entries.end());
             withSignedStatement(entries, block);
         }),
         "readme.txt: SHA-256 differs"},
        {"an added entry", forgedServer.Port(), OnList(withSignedStatement),
         "bin\\evil.dll: listed but not signed"},
        {"a dropped entry", honest.Port(),
         OnList([](Entries& entries, ExtensionBlock&) { entries.pop_back(); }), "signed but not listed"},
        {"a stripped statement", honest.Port(),
         OnList([](Entries&, ExtensionBlock& block) { block = ExtensionBlock(); }),
         "the list came without a release statement"},
    };
    // Each case gets its own relay, which is destroyed at the end of its iteration.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        testsupport::Relay relay(test.serverPort, test.rewrite);
        const auto run = RunRefused(AUS_LAUNCHER_KEYED_A, relay.Port());
        // At least one packet must pass through the relay, which shows the launcher really went
        // through it and did not reach the server directly.
        EXPECT_GE(relay.PacketsSeen(), 1u);
        ExpectRefusedWithNothingInstalled(run, test.logged);
    }
}

TEST_F(SignedUpdate, OlderExpiredAndUnknownReleasesAreRefused)
{
    // Release 2 installs, then the server (or whoever answers) offers release 1 again.
    const fs::path release1 = sandbox.Directory() / "release-1";
    fs::create_directories(release1);
    // These are release 1's files and its statement, copied before release 2 overwrites the
    // deployment. The paths use forward slashes on disk.
    for (const char* name : {"bin/dEveve.exe", "readme.txt", "data/level.dat", "Release.sig"}) {
        WriteFile(release1 / name, ReadFile((sandbox.Deployment() / name).string()));
    }
    WriteRelease(sandbox.Deployment(), 2);
    Sign(sandbox.Deployment(), KeyA, sandbox.Directory());
    server.emplace(sandbox.Deployment(), sandbox.Directory());
    sandbox.WriteSettings(server->Port());
    const auto run2 = sandbox.RunLauncher({.program = AUS_LAUNCHER_KEYED_A});
    ASSERT_NE(run2.log.find(StatusInstalling), std::string::npos) << run2.log;
    // The baseline moves to release 2, so each refusal below must leave release 2 in place.
    installedBefore = Settled(sandbox.InstalledFiles());

    // aus-release signs from now on; a statement that ran out is made here.
    const fs::path expired = sandbox.Directory() / "expired";
    WriteRelease(expired, 3);
    SignExpired(expired, KeyA);
    const fs::path unknown = sandbox.Directory() / "unknown";
    WriteRelease(unknown, 3);
    const fs::path strangerKey = sandbox.Directory() / "stranger.pem";
    // The keygen subcommand makes a key that no launcher pins.
    ASSERT_EQ(RunRelease({"keygen", strangerKey.string()}, sandbox.Directory()), 0);
    // Release 9 is newer than the installed 2, so only the unpinned key can cause this refusal.
    Sign(unknown, strangerKey.string(), sandbox.Directory(), {"--release", "9"});

    const struct
    {
        const char* what;
        fs::path deployment;
        const char* logged;
    } cases[] = {
        {"a replayed older release", release1, "release 1 is older than release 2"},
        {"an unknown key", unknown, "which is not pinned"},
        {"an expired statement", expired, "release 3 expired"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // Each case gets its own server, which is destroyed when the iteration ends.
        ServerProcess replaying(test.deployment, sandbox.Directory());
        const auto run = RunRefused(AUS_LAUNCHER_KEYED_A, replaying.Port());
        ExpectRefusedWithNothingInstalled(run, test.logged);
    }
}

TEST_F(SignedUpdate, ARefusedListStartsTheInstalledGameAfterTheMessage)
{
    // The relay strips the statement from the fixture server's list, so the list is refused.
    testsupport::Relay stripping(server->Port(),
                                 OnList([](Entries&, ExtensionBlock& block) { block = ExtensionBlock(); }));
    // The fixture's run left dEveve.record, and removing it lets the final check reflect only this
    // run.
    fs::remove(sandbox.Bin() / "dEveve.record");
    sandbox.WriteSettings(stripping.Port());
    // No terminateOn is set, so the launcher runs until it exits by itself; it must still start
    // the installed game.
    const auto run =
        sandbox.RunLauncher({.timeout = std::chrono::seconds(60), .program = AUS_LAUNCHER_KEYED_A});
    EXPECT_EQ(run.exitCode, 0) << run.log;
    EXPECT_NE(run.log.find(StatusError), std::string::npos) << run.log;
    EXPECT_TRUE(sandbox.GameStarted()) << run.log;
}

TEST_F(SignedUpdate, AKeyRotatesThroughASignedLauncher)
{
    // Release 2 is signed with the next key: the launcher pinning only A refuses
    // it, the launcher that release 1 would ship, pinning A and B, installs it.
    WriteRelease(sandbox.Deployment(), 2);
    Sign(sandbox.Deployment(), KeyB, sandbox.Directory());
    server.emplace(sandbox.Deployment(), sandbox.Directory());
    // RunRefused points the settings at the server directly. The rotated run then reuses that
    // port.
    const auto refused = RunRefused(AUS_LAUNCHER_KEYED_A, server->Port());
    ExpectRefusedWithNothingInstalled(refused, "which is not pinned");

    // The launcher that pins both keys accepts the KeyB statement and installs it over release 1.
    const auto rotated = sandbox.RunLauncher({.program = AUS_LAUNCHER_KEYED_AB});
    EXPECT_EQ(rotated.exitCode, 0) << rotated.log;
    EXPECT_NE(rotated.log.find(StatusInstalling), std::string::npos) << rotated.log;
    EXPECT_EQ(Differences(Installed(), sandbox.DeploymentFiles()),
              std::vector<std::string>{std::string("missing ") + ReleaseStatementFileName});
}

TEST_F(SignedUpdate, OnlyASettingsUpdateThatTheInstalledReleaseSignedIsMerged)
{
    const std::string settingsUpdate = "[Client]\nmute=1\n";
    const std::string settingsPath = (sandbox.Bin() / "Settings.ini").string();
    WriteFile(sandbox.Bin() / "SettingsUpdate.ini", settingsUpdate);
    // The SettingsUpdate.ini placed locally is not in release 1's statement, so it must stay
    // unmerged.
    const auto planted = sandbox.RunLauncher({.program = AUS_LAUNCHER_KEYED_A});
    EXPECT_EQ(planted.exitCode, 0) << planted.log;
    EXPECT_NE(planted.log.find("SettingsUpdate.ini is not merged"), std::string::npos) << planted.log;
    EXPECT_EQ(ReadFile(settingsPath).find("mute"), std::string::npos) << ReadFile(settingsPath);

    // Release 2 ships the same file, signed: once it is installed, a start merges it.
    WriteRelease(sandbox.Deployment(), 2);
    WriteFile(sandbox.Deployment() / "bin" / "SettingsUpdate.ini", settingsUpdate);
    Sign(sandbox.Deployment(), KeyA, sandbox.Directory());
    server.emplace(sandbox.Deployment(), sandbox.Directory());
    sandbox.WriteSettings(server->Port());
    // This run only installs the signed file. The merge is checked on the start that follows it.
    const auto installing = sandbox.RunLauncher({.program = AUS_LAUNCHER_KEYED_A});
    EXPECT_NE(installing.log.find(StatusInstalling), std::string::npos) << installing.log;
    const auto merging = sandbox.RunLauncher({.program = AUS_LAUNCHER_KEYED_A});
    EXPECT_EQ(merging.exitCode, 0) << merging.log;
    EXPECT_EQ(merging.log.find("is not merged"), std::string::npos) << merging.log;
    EXPECT_NE(ReadFile(settingsPath).find("mute=1"), std::string::npos) << ReadFile(settingsPath);
}

TEST_F(SignedUpdate, ALostRecordIsLoggedAndWrittenAgain)
{
    // With the record gone, the launcher logs that it has no record, installs release 2 anyway,
    // and writes the record again.
    fs::remove(sandbox.Root() / ReleaseRecordFileName);
    WriteRelease(sandbox.Deployment(), 2);
    Sign(sandbox.Deployment(), KeyA, sandbox.Directory());
    server.emplace(sandbox.Deployment(), sandbox.Directory());
    sandbox.WriteSettings(server->Port());
    const auto run = sandbox.RunLauncher({.program = AUS_LAUNCHER_KEYED_A});
    EXPECT_NE(run.log.find("no record of the last installed release"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find(StatusInstalling), std::string::npos) << run.log;
    EXPECT_EQ(ReadFile((sandbox.Root() / ReleaseRecordFileName).string()),
              ReadFile((sandbox.Deployment() / ReleaseStatementFileName).string()));
}

TEST_F(SignedUpdate, LaunchersWithoutKeysIgnoreTheStatement)
{
    WriteRelease(sandbox.Deployment(), 2);
    Sign(sandbox.Deployment(), KeyB, sandbox.Directory());
    server.emplace(sandbox.Deployment(), sandbox.Directory());
    sandbox.WriteSettings(server->Port());
    // With no program given, the launcher with no pinned keys runs. It installs a KeyB release
    // that the KeyA launcher would refuse.
    const auto run = sandbox.RunLauncher();
    EXPECT_EQ(run.exitCode, 0) << run.log;
    EXPECT_NE(run.log.find(StatusInstalling), std::string::npos) << run.log;
    EXPECT_EQ(Differences(Installed(), sandbox.DeploymentFiles()),
              std::vector<std::string>{std::string("missing ") + ReleaseStatementFileName});
}

} // namespace
} // namespace e2e
