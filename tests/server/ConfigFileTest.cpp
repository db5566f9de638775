/*
 * Tests how ParseCommandLine reads options from a file named with --config: key = value lines with
 * free spacing, # comments and blank lines, defaults for keys left out, the command line's
 * precedence, the values of the no-block-digests switch, and the errors for files it cannot accept
 * or cannot read. Each test writes its text into a fresh TempFolder through ConfigFile, then
 * checks the parsed options or the text of the thrown OptionsError.
 */
#include "Options.hpp"
#include "support/Files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using aus::server::ParseCommandLine;

// Writes `text` as the configuration file of a fresh folder and returns its path.
class ConfigFile
{
public:
    // The initializer of `file` reads folder.Path(), which works only because `folder` is declared
    // before `file` and so is constructed first.
    explicit ConfigFile(const std::string& text) : file((folder.Path() / "aus-server.conf").string())
    {
        // The temporary stream is flushed and closed at the end of this statement, so the whole
        // text is on disk before the constructor returns; binary mode keeps each "\n" exactly as
        // written.
        std::ofstream(file, std::ios::binary) << text;
    }

    const std::string& Path() const { return file; }

private:
    // Must stay declared above `file`; swapping the two would have the constructor read the path
    // of a folder not yet built.
    testsupport::TempFolder folder;
    std::string file;
};

TEST(ConfigFileTest, ReadsOptionsAndTheDeploymentFromTheFile)
{
    // Mixes spacing around '=' ("threads=3"), a blank line, a whole-line comment and a comment
    // after a value; the trailing "# ..." and the spaces before it are dropped, so the encoding
    // reads as plain "cp1252".
    const ConfigFile config("# the service's settings\n"
                            "deployment = /srv/game/current\n"
                            "bind = 127.0.0.1\n"
                            "port = 4004\n"
                            "\n"
                            "threads=3\n"
                            "idle-timeout = 0.5\n"
                            "name-encoding = cp1252   # the terminals' code page\n");
    const auto line = ParseCommandLine({"--config", config.Path()});
    ASSERT_EQ(line.action, aus::server::CommandLineAction::Serve);
    EXPECT_EQ(line.options.deploymentDir, "/srv/game/current");
    EXPECT_EQ(line.options.bind, "127.0.0.1");
    EXPECT_EQ(line.options.port, 4004);
    EXPECT_EQ(line.options.threads, 3u);
    // The file's 0.5 seconds comes out with a count of 500, so a fractional value is kept at
    // millisecond resolution instead of being cut to 0.
    EXPECT_EQ(line.options.idleTimeout.count(), 500);
    EXPECT_EQ(line.options.nameEncoding, "cp1252");
    // What the file leaves out keeps its default.
    EXPECT_EQ(line.options.chunkSize, 32768u);

    // --check placed before --config changes only the action; the same file still supplies the
    // options.
    EXPECT_EQ(ParseCommandLine({"--check", "--config", config.Path()}).action,
              aus::server::CommandLineAction::Check);
}

TEST(ConfigFileTest, TheCommandLineWinsOverTheFile)
{
    const ConfigFile config("deployment = /srv/from-file\nport = 4004\nthreads = 3\n");
    // Order on the line does not matter: --port 0 comes before --config yet still beats port =
    // 4004, and the positional directory beats the file's deployment, while threads, absent from
    // the line, comes from the file.
    const auto options =
        ParseCommandLine({"--port", "0", "--config", config.Path(), "/srv/from-line"}).options;
    EXPECT_EQ(options.deploymentDir, "/srv/from-line");
    EXPECT_EQ(options.port, 0);
    EXPECT_EQ(options.threads, 3u);

    // A list too: the line's balancers replace the file's, lines in the file add up.
    const ConfigFile balancers("deployment = /srv/game\nproxy-from = 10.0.0.5\nproxy-from = 10.0.0.6\n"
                               "metrics = 127.0.0.1:9300\n");
    const auto fromFile = ParseCommandLine({"--config", balancers.Path()}).options;
    // The two proxy-from lines add up, and each single address is described as a /32 network.
    EXPECT_EQ(fromFile.proxyFrom.Describe(), "10.0.0.5/32,10.0.0.6/32");
    EXPECT_EQ(fromFile.metrics->port(), 9300);
    // One --proxy-from on the line replaces both of the file's entries instead of adding to them.
    EXPECT_EQ(ParseCommandLine({"--proxy-from", "127.0.0.1", "--config", balancers.Path()})
                  .options.proxyFrom.Describe(),
              "127.0.0.1/32");
}

// A switch: its value in a file says whether it is on, and a file cannot turn
// off what the command line turned on.
TEST(ConfigFileTest, NoBlockDigestsTakesItsValueFromTheFile)
{
    struct Case
    {
        std::vector<std::string> line;
        const char* file;
        bool offered;
    };
    // An empty value turns the switch on just as "true" or "1" do, "false" and "0" leave digests
    // offered, and once --no-block-digests is on the line the file's "false" cannot bring them
    // back.
    const Case cases[] = {
        {{}, "", true},
        {{}, "no-block-digests = true\n", false},
        {{}, "no-block-digests = 1\n", false},
        // As the packaged file's commented line reads, uncommented.
        {{}, "no-block-digests =\n", false},
        {{}, "no-block-digests = false\n", true},
        {{}, "no-block-digests = 0\n", true},
        {{"--no-block-digests"}, "", false},
        {{"--no-block-digests"}, "no-block-digests = false\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line) + " " + c.file);
        // The prepended deployment line gives every case the required directory, so only the
        // switch differs between cases.
        const ConfigFile config(std::string("deployment = d\n") + c.file);
        std::vector<std::string> line = c.line;
        line.insert(line.end(), {"--config", config.Path()});
        EXPECT_EQ(ParseCommandLine(line).options.blockDigests, c.offered);
    }
}

TEST(ConfigFileTest, APercentSignIsPlainText)
{
    // The %value% stays as written: the parser expands no %name% references.
    const ConfigFile config("deployment = /srv/100%value%\n");
    EXPECT_EQ(ParseCommandLine({"--config", config.Path()}).options.deploymentDir, "/srv/100%value%");
}

TEST(ConfigFileTest, RefusesAFileThatCannotBeServed)
{
    struct Case
    {
        const char* text;
        const char* mentions;
    };
    // Each case must throw OptionsError with `mentions` in its text: range errors name the flag,
    // unknown or unparsable keys and a repeated key name the key, a file without deployment names
    // DEPLOYMENT_DIR, and a line with no '=' is quoted whole.
    const Case cases[] = {
        {"port = 70000\ndeployment = d\n", "--port"},
        {"threads = 0\ndeployment = d\n", "--threads"},
        {"no-such-option = 1\ndeployment = d\n", "no-such-option"},
        {"write-timeout = soon\ndeployment = d\n", "write-timeout"},
        {"port = 1\nport = 2\ndeployment = d\n", "port"},
        {"port = 1\n", "DEPLOYMENT_DIR"},
        // Only a command line asks for help, a check (with what it requires) or another file.
        {"check = 1\ndeployment = d\n", "check"},
        {"require-signed = 1\ndeployment = d\n", "require-signed"},
        {"release-key = "
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\ndeployment = d\n",
         "release-key"},
        {"help = 1\ndeployment = d\n", "help"},
        {"config = /etc/other.conf\ndeployment = d\n", "config"},
        {"just a line\n", "just a line"},
        {"no-block-digests = maybe\ndeployment = d\n", "no-block-digests"},
        {"port = %value%x\ndeployment = d\n", "%value%x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ConfigFile config(c.text);
        try {
            ParseCommandLine({"--config", config.Path()});
            // Reached only when parsing did not throw, which fails the case.
            ADD_FAILURE() << "accepted";
        } catch (const aus::server::OptionsError& error) {
            EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
        }
    }
}

TEST(ConfigFileTest, AFileThatCannotBeReadIsNamed)
{
    const testsupport::TempFolder folder;
    const std::string missing = (folder.Path() / "absent.conf").string();
    const std::string directory = folder.Path().string();
    // Each message starts with "--config <path>: " followed by the system's error text, which
    // tells a missing file from a directory.
    const std::pair<std::string, std::string> cases[] = {
        {missing, "--config " + missing + ": No such file"},
        {directory, "--config " + directory + ": Is a directory"},
    };
    for (const auto& [path, message] : cases) {
        try {
            // The positional "d" supplies the deployment, so reading the file is the only thing
            // that can fail.
            ParseCommandLine({"--config", path, "d"});
            ADD_FAILURE() << path << " accepted";
        } catch (const aus::server::OptionsError& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
    }
}

} // namespace
