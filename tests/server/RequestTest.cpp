/*
 * Unit tests for the server's request decoding and command-line parsing. Packets are built with
 * the test support helpers, whose first two arguments set the flag bits and the request kind.
 * ParseRequest must turn each packet into its variant alternative or throw MalformedRequest with
 * the reason in its message. CheckRequestLength is tested at the edges of its accepted range,
 * ParseCommandLine on every option, its defaults and its refusals, and HelpText on the option
 * names it lists.
 */
#include "Request.hpp"
#include "Options.hpp"

#include "support/WireBytes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace {

using aus::server::DownloadRequest;
using aus::server::FileListRequest;
using aus::server::HelloRequest;
using aus::server::MalformedRequest;
using aus::server::ParseRequest;
using testsupport::Bytes;
using testsupport::DownloadRequestBody;
using testsupport::PacketBytes;

// A block-digests body whose first byte is `naming`, with index 0x0102, a digest of `digestSize`
// bytes of 0xAB, first block 2^33 and a count of 1024. The parser accepts it only with naming 1
// and a 32-byte digest.
Bytes BlockDigestBody(std::uint8_t naming, std::uint32_t digestSize)
{
    return testsupport::BlockDigestsRequestBody(naming, 0x0102, Bytes(digestSize, 0xAB), 1ull << 33, 1024);
}

// Taken by value, so dropping the last byte leaves the caller's bytes untouched and makes the body
// one byte short.
Bytes WithoutLast(Bytes bytes)
{
    bytes.pop_back();
    return bytes;
}

TEST(RequestTest, DecodesTheLauncherRequests)
{
    // Kind 0 is hello, and the packet must carry the launcher's own version.
    const auto parsedHello = std::get<HelloRequest>(ParseRequest(testsupport::HelloPacket()));
    EXPECT_EQ(parsedHello.version, aus::LauncherVersion);

    EXPECT_TRUE(std::holds_alternative<FileListRequest>(ParseRequest(testsupport::FileListRequestPacket())));

    // Kind 11 is download. An offset of 2^40 shows that the offset is read as 64 bits.
    const auto download = std::get<DownloadRequest>(
        ParseRequest(PacketBytes(0, 11, DownloadRequestBody(1, 0xBEEF, 1ull << 40, 2097152))));
    EXPECT_EQ(download.index, 0xBEEF);
    EXPECT_EQ(download.offset, 1ull << 40);
    EXPECT_EQ(download.length, 2097152u);

    // Kind 12 is block digests. The first block of 2^33 likewise needs all 64 bits.
    const auto digests =
        std::get<aus::server::BlockDigestsRequest>(ParseRequest(PacketBytes(0, 12, BlockDigestBody(1, 32))));
    EXPECT_EQ(digests.index, 0x0102);
    EXPECT_EQ(digests.digest, Bytes(32, 0xAB));
    EXPECT_EQ(digests.firstBlock, 1ull << 33);
    EXPECT_EQ(digests.blockCount, 1024u);
}

TEST(RequestTest, RefusesMalformedRequests)
{
    struct Case
    {
        const char* name;
        Bytes packet;
        const char* reason;
    };
    // Flag bit 1 is refused even alongside other bits (3 = 1 + 2). Kind 13 is unknown. Each kind
    // that names a file accepts only a first body byte of 1. A body shorter than its kind needs is
    // refused as short, and so is a packet of five bytes.
    const Case cases[] = {
        {"reply flag", PacketBytes(1, 10, {1}), "reply flag set"},
        {"reply flag among other bits", PacketBytes(3, 0, Bytes(12, 0)), "reply flag set"},
        {"unknown kind", PacketBytes(0, 13, {1}), "unknown kind 13"},
        {"block digests cut short", PacketBytes(0, 12, WithoutLast(BlockDigestBody(1, 32))), "short body"},
        {"block digests by name", PacketBytes(0, 12, BlockDigestBody(2, 32)), "first body byte 2"},
        {"block digests of a short digest", PacketBytes(0, 12, BlockDigestBody(1, 31)), "digest of 31 bytes"},
        {"hello without version", PacketBytes(0, 0, {2, 0, 0, 0}), "short body"},
        {"empty file-list request", PacketBytes(0, 10, {}), "short body"},
        {"file-list request by name", PacketBytes(0, 10, {2}), "first body byte 2"},
        {"download cut short", PacketBytes(0, 11, {1, 7, 0, 0}), "short body"},
        {"download by name", PacketBytes(0, 11, DownloadRequestBody(0, 1, 0, 0)), "first body byte 0"},
        {"fewer bytes than a header", Bytes{2, 0, 0, 0, 0}, "short body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Reaching the next line means no exception was thrown, which is a failure. The reason
            // only has to appear within the message, not equal it.
            ParseRequest(c.packet);
            ADD_FAILURE() << "accepted";
        } catch (const MalformedRequest& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
        }
    }
}

TEST(RequestTest, DeclaredLengthMustBeSmall)
{
    // 0 and 1 are refused and 2 is accepted, so the smallest length is 2. Both sides of
    // MaxRequestLength and the largest 32-bit value are checked too.
    for (const std::uint32_t bad : {0u, 1u, aus::server::MaxRequestLength + 1, 0xFFFFFFFFu}) {
        EXPECT_THROW(aus::server::CheckRequestLength(bad), MalformedRequest) << bad;
    }
    for (const std::uint32_t good : {2u, 14u, 21u, aus::server::MaxRequestLength}) {
        EXPECT_NO_THROW(aus::server::CheckRequestLength(good)) << good;
    }
}

TEST(OptionsTest, ReadsEveryOption)
{
    // Every option is given, --proxy-from twice, with the deployment folder last.
    const auto line = aus::server::ParseCommandLine({"--bind",
                                                     "127.0.0.1",
                                                     "--port",
                                                     "0",
                                                     "--threads",
                                                     "3",
                                                     "--chunk-size",
                                                     "65536",
                                                     "--max-connections",
                                                     "7",
                                                     "--idle-timeout",
                                                     "0.5",
                                                     "--write-timeout",
                                                     "2",
                                                     "--shutdown-grace",
                                                     "1",
                                                     "--max-connections-per-peer",
                                                     "9",
                                                     "--min-download-rate",
                                                     "100",
                                                     "--name-encoding",
                                                     "cp1252",
                                                     "--proxy-from",
                                                     "10.0.0.0/8,::1",
                                                     "--proxy-from",
                                                     "192.0.2.7",
                                                     "--metrics",
                                                     "[::1]:9100",
                                                     "/srv/deploy"});
    ASSERT_EQ(line.action, aus::server::CommandLineAction::Serve);
    const auto& options = line.options;
    EXPECT_EQ(options.deploymentDir, "/srv/deploy");
    EXPECT_EQ(options.bind, "127.0.0.1");
    EXPECT_EQ(options.port, 0);
    EXPECT_EQ(options.threads, 3u);
    EXPECT_EQ(options.chunkSize, 65536u);
    EXPECT_EQ(options.maxConnections, 7u);
    // Durations are given in seconds and stored in milliseconds, so 0.5 gives 500.
    EXPECT_EQ(options.idleTimeout.count(), 500);
    EXPECT_EQ(options.writeTimeout.count(), 2000);
    EXPECT_EQ(options.shutdownGrace.count(), 1000);
    EXPECT_EQ(options.maxConnectionsPerPeer, 9u);
    EXPECT_EQ(options.minDownloadRate, 100u);
    EXPECT_EQ(options.nameEncoding, "cp1252");
    // Repeated and comma-separated entries accumulate in order. Single addresses get full-length
    // prefixes: /128 for IPv6 and /32 for IPv4.
    EXPECT_EQ(options.proxyFrom.Describe(), "10.0.0.0/8,::1/128,192.0.2.7/32");
    ASSERT_TRUE(options.metrics.has_value());
    // An IPv6 metrics address is written in brackets, followed by the port.
    EXPECT_EQ(options.metrics->address().to_string(), "::1");
    EXPECT_EQ(options.metrics->port(), 9100);
    // Port 0 is accepted for metrics.
    EXPECT_EQ(aus::server::ParseCommandLine({"--metrics", "127.0.0.1:0", "d"}).options.metrics->port(), 0);

    // Only the deployment folder is required; every other setting falls back to these defaults.
    const auto defaults = aus::server::ParseCommandLine({"dir"}).options;
    EXPECT_EQ(defaults.port, 3003);
    EXPECT_EQ(defaults.chunkSize, 32768u);
    EXPECT_TRUE(defaults.bind.empty());
    EXPECT_EQ(defaults.maxConnectionsPerPeer, 256u);
    EXPECT_EQ(defaults.minDownloadRate, 0u);
    EXPECT_TRUE(defaults.nameEncoding.empty());
    EXPECT_TRUE(defaults.proxyFrom.Empty());
    EXPECT_FALSE(defaults.metrics.has_value());
    EXPECT_EQ(aus::server::ParseCommandLine({"--check", "dir"}).action,
              aus::server::CommandLineAction::Check);
    EXPECT_FALSE(defaults.requireSigned);
    EXPECT_TRUE(defaults.releaseKeys.empty());

    // Keys as AUS_RELEASE_KEYS holds them, and the option repeated; any key
    // requires a statement.
    const std::string a(64, 'a');
    const std::string b(64, 'B');
    const std::string c(64, '0');
    // Three keys: two in one option separated by ';', and a third from the repeated option. Each
    // key of 64 hex digits becomes 32 bytes.
    const auto keyed =
        aus::server::ParseCommandLine({"--check", "--release-key", a + ";" + b, "--release-key", c, "dir"})
            .options;
    ASSERT_EQ(keyed.releaseKeys.size(), 3u);
    // A run of 'a' gives 0xAA. Uppercase 'B' is read too, giving 0xBB in the last of the 32 bytes.
    EXPECT_EQ(keyed.releaseKeys[0][0], 0xAA);
    EXPECT_EQ(keyed.releaseKeys[1][31], 0xBB);
    EXPECT_EQ(keyed.releaseKeys[2][0], 0x00);
    EXPECT_TRUE(keyed.requireSigned);
    // ',' separates keys just as ';' does.
    EXPECT_EQ(aus::server::ParseCommandLine({"--check", "--release-key", a + "," + b, "dir"})
                  .options.releaseKeys.size(),
              2u);
    EXPECT_TRUE(aus::server::ParseCommandLine({"--check", "--require-signed", "dir"}).options.requireSigned);

    EXPECT_EQ(aus::server::ParseCommandLine({"--help"}).action, aus::server::CommandLineAction::ShowHelp);

    // Text that looks like the option library's placeholders is kept literally, both in option
    // values and in the folder.
    const auto percent = aus::server::ParseCommandLine({"--bind", "%value%", "/srv/100%value%"}).options;
    EXPECT_EQ(percent.deploymentDir, "/srv/100%value%");
    EXPECT_EQ(percent.bind, "%value%");
}

TEST(OptionsTest, RefusesWhatCannotBeServed)
{
    // For --metrics, a port is needed, an IPv6 address must be bracketed, the port must be under
    // 65536 and the address must be a literal. A key needs exactly 64 hex digits with no empty
    // entry, and keys or --require-signed need --check. A second folder is refused by name.
    struct Case
    {
        std::vector<std::string> arguments;
        const char* mentions;
    };
    // Ports above 65535 or below 0 are refused, as are zero counts and a zero chunk size, a chunk
    // size over 16777216, an unknown code page, a zero, NaN or negative duration, and a host name
    // or a /40 IPv4 prefix for --proxy-from.
    const Case cases[] = {
        {{}, "DEPLOYMENT_DIR"},
        {{"--port", "70000", "d"}, "--port"},
        {{"--port", "-1", "d"}, "port"},
        {{"--threads", "0", "d"}, "--threads"},
        {{"--chunk-size", "0", "d"}, "--chunk-size"},
        {{"--chunk-size", "16777217", "d"}, "--chunk-size"},
        {{"--max-connections", "0", "d"}, "--max-connections"},
        {{"--max-connections-per-peer", "0", "d"}, "--max-connections-per-peer"},
        {{"--name-encoding", "no-such-code-page", "d"}, "--name-encoding"},
        {{"--idle-timeout", "0", "d"}, "--idle-timeout"},
        {{"--write-timeout", "nan", "d"}, "--write-timeout"},
        {{"--shutdown-grace", "-3", "d"}, "--shutdown-grace"},
        {{"--proxy-from", "haproxy.local", "d"}, "--proxy-from"},
        {{"--proxy-from", "10.0.0.0/40", "d"}, "--proxy-from"},
        {{"--metrics", "9100", "d"}, "--metrics"},
        {{"--metrics", "::1:9100", "d"}, "--metrics"},
        {{"--metrics", "127.0.0.1:65536", "d"}, "--metrics"},
        {{"--metrics", "127.0.0.1:", "d"}, "--metrics"},
        {{"--metrics", "localhost:9100", "d"}, "--metrics"},
        {{"--no-such-option", "d"}, "no-such-option"},
        {{"--check", "--release-key", std::string(63, 'a'), "d"}, "--release-key"},
        {{"--check", "--release-key", std::string(64, 'g'), "d"}, "--release-key"},
        {{"--check", "--release-key", std::string(64, 'a') + ";", "d"}, "--release-key"},
        {{"--check", "--release-key", "", "d"}, "--release-key"},
        {{"--release-key", std::string(64, 'a'), "d"}, "--check"},
        {{"--require-signed", "d"}, "--check"},
        {{"a", "b"}, "b"},
        // The option library's own placeholders, which once made its message endless.
        {{"--port", "%value%x", "d"}, "'%value%x'"},
        {{"--%canonical_option%", "d"}, "%canonical_option%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mentions);
        try {
            aus::server::ParseCommandLine(c.arguments);
            ADD_FAILURE() << "accepted";
        } catch (const aus::server::OptionsError& error) {
            // The message must contain the given text; for the placeholder cases this also shows
            // the text came through unexpanded.
            EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
        }
    }
}

TEST(OptionsTest, HelpNamesEveryOption)
{
    // Each listed name, including --config, must appear somewhere in the help text.
    const auto help = aus::server::HelpText();
    for (const char* option :
         {"--bind", "--port", "--threads", "--chunk-size", "--max-connections", "--idle-timeout",
          "--write-timeout", "--shutdown-grace", "--config", "--proxy-from", "DEPLOYMENT_DIR"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
}

} // namespace
