/*
 * Turns the server's arguments, and optionally a config file, into Options plus the action to
 * take. Described holds every option with its help text, built from a default Options so that help
 * shows the same defaults; FileOptions is the subset a config file may set. ParseCommandLine
 * escapes each argument, parses the command line, lets the config file fill in what is left, then
 * checks each value into Options. It throws OptionsError naming the option on the first bad value.
 * HelpText prints the usage followed by Described.
 */
#include "Options.hpp"

#include "NameEncoding.hpp"
#include "base/OptionsText.hpp"
#include "release/Ed25519.hpp"

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>

namespace po = boost::program_options;

namespace aus::server {

namespace {

// 16 MiB, or 16,777,216 bytes: the largest --chunk-size accepted.
constexpr std::uint32_t MaxChunkSize = 16u * 1024u * 1024u;

unsigned DefaultThreads()
{
    // hardware_concurrency may report 0 when it cannot tell; the clamp turns that into 1 and caps
    // larger machines at 4, so 8 cores give 4 threads. This default always replaces
    // Options::threads when the command line is parsed.
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

po::options_description Described()
{
    // Shown and applied defaults come from Options itself, so changing a member's initializer
    // changes --help too; the three durations and --threads are the exceptions, given here as
    // literals and DefaultThreads.
    const Options defaults;
    po::options_description options("Options");
    // clang-format off
    options.add_options()
        ("help,h", "Show this help and exit.")
        ("bind", po::value<std::string>()->value_name("ADDR"),
         "Address to listen on. Default: every interface (:: with IPv4 mapped, or 0.0.0.0 "
         "where IPv6 is off).")
        ("port", po::value<unsigned>()->default_value(defaults.port)->value_name("N"),
         "TCP port; 0 picks a free one. The chosen address and port are printed as "
         "\"listening on ADDR:PORT\" on stdout.")
        ("threads", po::value<unsigned>()->default_value(DefaultThreads())->value_name("N"),
         "Threads serving connections (1-256).")
        ("chunk-size", po::value<std::uint32_t>()->default_value(defaults.chunkSize)->value_name("BYTES"),
         "Data bytes per download reply packet (1 to 16 MiB).")
        ("max-connections", po::value<std::size_t>()->default_value(defaults.maxConnections)->value_name("N"),
         "Connections served at once; further ones are closed at once.")
        ("max-connections-per-peer",
         po::value<std::size_t>()->default_value(defaults.maxConnectionsPerPeer)->value_name("N"),
         "Connections served at once from one address (IPv6: one /64); further ones from it are "
         "closed at once. A launcher uses up to six.")
        ("idle-timeout", po::value<double>()->default_value(60)->value_name("SECONDS"),
         "Closes a connection that sends no complete request for this long.")
        ("write-timeout", po::value<double>()->default_value(30)->value_name("SECONDS"),
         "Closes a connection whose client takes no reply bytes for this long (a client that "
         "stopped reading). Each wait is timed by itself: a slow client gets replies of any size.")
        ("min-download-rate", po::value<std::uint32_t>()->default_value(defaults.minDownloadRate)->value_name("BYTES"),
         "Bytes per second a client must take a download reply at: the first N bytes of a reply must "
         "be taken within --write-timeout plus N divided by this rate, else the connection is closed. "
         "0 (the default): no floor, since the downloads of terminals on a slow shared line each get "
         "little of it.")
        ("name-encoding", po::value<std::string>()->value_name("CODEPAGE"),
         "Code page the terminals read file names in (an iconv name such as cp1252); names on "
         "disk are taken as UTF-8. A name the code page cannot hold is left out. Default: names "
         "as stored.")
        ("proxy-from", po::value<std::vector<std::string>>()->value_name("ADDR[/BITS],..."),
         "Balancers (HAProxy with send-proxy or send-proxy-v2) that relay launchers: a connection "
         "from one of these addresses or networks must start with a PROXY header (version 1 or 2), "
         "and the terminal it names is what the log and --max-connections-per-peer see; a header "
         "of the LOCAL command (a health check) keeps the balancer's own address and, when nothing "
         "follows it, is not logged. A connection from a listed address without a valid header "
         "within --idle-timeout, and a header from any other address, is closed. May be repeated. "
         "Default: no header is accepted.")
        ("metrics", po::value<std::string>()->value_name("ADDR:PORT"),
         "Serves counters in the Prometheus text format at http://ADDR:PORT/metrics (an IPv6 "
         "address in brackets; port 0 picks a free one, logged as \"metrics on ADDR:PORT\"). "
         "Keep it on a private address: it tells the release and the traffic. Default: off.")
        ("no-block-digests", po::bool_switch(),
         "Offer no block digests: launchers download every changed file whole, "
         "as from a server that knows no block digests. In a --config file: "
         "no-block-digests = true (or false).")
        ("check", "Check DEPLOYMENT_DIR instead of serving it: print every file a snapshot would "
         "leave out, every reason it would fail and what is wrong with its release statement "
         "(stale, bad or expired); exit 0 only when there is none. A deployment without a "
         "statement is noted and passes, unless --require-signed or --release-key is given.")
        ("require-signed", "With --check: a deployment without a release statement fails.")
        ("release-key", po::value<std::vector<std::string>>()->value_name("KEY"),
         "With --check: a public key that launchers pin (64 hexadecimal digits; several separated "
         "by ; or , as in AUS_RELEASE_KEYS, or the option repeated). The statement must be signed "
         "by one of them; a deployment without one fails.")
        ("shutdown-grace", po::value<double>()->default_value(5)->value_name("SECONDS"),
         "On SIGTERM or SIGINT, how long transfers in flight may go on before the "
         "remaining connections are closed.")
        ("config", po::value<std::string>()->value_name("FILE"),
         "Reads options from FILE, one \"name = value\" line each, named as here without the "
         "dashes (deployment = DIR for the directory); # starts a comment. The command line wins "
         "over the file.")
        ("deployment", po::value<std::string>()->value_name("DIR"),
         "The deployment directory (also the positional argument).");
    // clang-format on
    return options;
}

// Everything but what only makes sense on a command line: a file that asked for
// help, a check (and what it requires) or another file would make the service
// do something else.
po::options_description FileOptions()
{
    // The subset shares the same option description objects rather than copying their text and
    // defaults.
    const po::options_description all = Described();
    po::options_description options;
    for (const auto& option : all.options()) {
        const std::string& name = option->long_name();
        if (name != "help" && name != "check" && name != "require-signed" && name != "release-key" &&
            name != "config") {
            options.add(option);
        }
    }
    return options;
}

std::string ReadConfigFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw OptionsError("--config " + path + ": " + std::strerror(errno));
    }
    // A read error (a directory opens, then fails to read) throws from inside
    // the stream buffer instead of setting a flag.
    try {
        std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        if (!file.bad()) {
            return text;
        }
    } catch (const std::ios_base::failure&) {
    }
    throw OptionsError("--config " + path + ": " + std::strerror(errno));
}

void StoreConfigFile(const std::string& path, po::variables_map& values)
{
    // The whole file is escaped for the same reason as the arguments in ParseCommandLine, and
    // error messages are unescaped so that they quote the file's own text.
    std::istringstream escaped(base::EscapeOptionsText(ReadConfigFile(path)));
    try {
        // Options kept for the command line are missing from FileOptions, so a file that names
        // one, such as check, is rejected as an unknown option.
        po::store(po::parse_config_file(escaped, FileOptions()), values);
    } catch (const po::error& error) {
        throw OptionsError("--config " + path + ": " + base::UnescapeOptionsText(error.what()));
    }
}

void CheckNameEncoding(const std::string& codePage)
{
    try {
        // Opening the converters is the whole check, and the object is dropped at once. An empty
        // name opens none and so always passes, which means names as stored.
        const NameEncoding encoding(codePage);
    } catch (const std::invalid_argument& error) {
        throw OptionsError(std::string("--name-encoding: ") + error.what());
    }
}

// Keys as the launcher's build takes them, so that a release script can pass
// the same text.
void AddReleaseKeys(std::string_view text, std::vector<release::PublicKey>& keys)
{
    // An empty item is refused too: an empty variable in a release script must
    // not pass as "no key".
    for (std::size_t start = 0;;) {
        // Items run between ; or , separators: "A;B" gives A and B, while "A;" gives A and an
        // empty item, which fails to parse and rejects the option.
        const std::size_t end = text.find_first_of(";,", start);
        // For the last item end is npos, and substr with npos takes everything that is left.
        const std::string_view item = text.substr(start, end == std::string_view::npos ? end : end - start);
        const auto key = release::ParseKeyText(item);
        if (!key) {
            throw OptionsError("--release-key: \"" + std::string(item) +
                               "\" is not a public key of 64 hexadecimal digits");
        }
        keys.push_back(*key);
        if (end == std::string_view::npos) {
            return;
        }
        start = end + 1;
    }
}

boost::asio::ip::tcp::endpoint MetricsEndpointOf(const std::string& text)
{
    // The last colon splits off the port, so "[::1]:9100" gives the address "[::1]" and the port
    // "9100"; a text starting with a colon has no address and is refused.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        throw OptionsError("--metrics: \"" + text + "\" is not ADDR:PORT");
    }
    std::string address = text.substr(0, colon);
    // Brackets are stripped only as a pair; an unbracketed address that still holds a colon would
    // blur into the port, so "::1:9100" is refused.
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    } else if (address.find(':') != std::string::npos) {
        throw OptionsError("--metrics: an IPv6 address goes in brackets: [ADDR]:PORT");
    }
    const std::string port = text.substr(colon + 1);
    boost::system::error_code error;
    const auto parsed = boost::asio::ip::make_address(address, error);
    // The port must be one to five digits and at most 65535; checking the length first keeps stoul
    // in range, so "65536" fails on its value and "100000" on its length, while port 0 passes.
    if (error || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
        throw OptionsError("--metrics: \"" + text + "\" is not ADDR:PORT");
    }
    return {parsed, static_cast<std::uint16_t>(std::stoul(port))};
}

std::chrono::milliseconds Seconds(const po::variables_map& values, const char* name)
{
    const double seconds = values[name].as<double>();
    // The ceiling is one week, 604,800 seconds; NaN, infinity, zero and negative values are
    // refused.
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > 7 * 24 * 3600) {
        throw OptionsError(std::string("--") + name + ": must be a number of seconds above 0");
    }
    // A positive value that rounds to 0 ms, such as 0.0004 s, is raised to 1 ms, so every duration
    // stays above zero.
    return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

} // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments)
{
    po::positional_options_description positional;
    positional.add("deployment", 1);
    // Escaped as for every text this library parses: an argument holding one
    // of its message placeholders would otherwise never finish a message.
    std::vector<std::string> escaped;
    escaped.reserve(arguments.size());
    for (const auto& argument : arguments) {
        escaped.push_back(base::EscapeOptionsText(argument));
    }
    po::variables_map values;
    try {
        // The positional rule makes the first bare argument the deployment directory; a second
        // bare argument is a parse error.
        po::store(po::command_line_parser(escaped).options(Described()).positional(positional).run(), values);
    } catch (const po::error& error) {
        throw OptionsError(base::UnescapeOptionsText(error.what()));
    }
    // Stored after the command line, so that the file only fills in what the
    // command line left at its default.
    if (values.count("config") != 0 && values.count("help") == 0) {
        // With --help the file is not read, so help is shown even when the file is missing or bad.
        StoreConfigFile(base::UnescapeOptionsText(values["config"].as<std::string>()), values);
    }
    try {
        // Runs once both sources are stored, so it sees the file's values too.
        po::notify(values);
    } catch (const po::error& error) {
        throw OptionsError(base::UnescapeOptionsText(error.what()));
    }

    CommandLine result;
    // Help returns before any value is checked, so --help with, for example, a missing deployment
    // or a bad --port still succeeds.
    if (values.count("help") != 0) {
        result.action = CommandLineAction::ShowHelp;
        return result;
    }
    Options& options = result.options;
    // Set by the positional argument, by --deployment, or by deployment = in the file; an empty
    // value counts as missing.
    if (values.count("deployment") == 0 || values["deployment"].as<std::string>().empty()) {
        throw OptionsError("missing DEPLOYMENT_DIR (see --help)");
    }
    // Each string is unescaped on the way out, since everything stored went in escaped.
    options.deploymentDir = base::UnescapeOptionsText(values["deployment"].as<std::string>());
    if (values.count("bind") != 0) {
        options.bind = base::UnescapeOptionsText(values["bind"].as<std::string>());
    }
    const unsigned port = values["port"].as<unsigned>();
    // The option parses as unsigned, so a value such as 70000 parses and is refused here instead
    // of wrapping in the 16-bit field.
    if (port > 65535) {
        throw OptionsError("--port: " + std::to_string(port) + " is not a TCP port");
    }
    options.port = static_cast<std::uint16_t>(port);
    options.threads = values["threads"].as<unsigned>();
    if (options.threads < 1 || options.threads > 256) {
        throw OptionsError("--threads: must be between 1 and 256");
    }
    options.chunkSize = values["chunk-size"].as<std::uint32_t>();
    if (options.chunkSize < 1 || options.chunkSize > MaxChunkSize) {
        throw OptionsError("--chunk-size: must be between 1 and " + std::to_string(MaxChunkSize));
    }
    options.maxConnections = values["max-connections"].as<std::size_t>();
    if (options.maxConnections < 1) {
        throw OptionsError("--max-connections: must be at least 1");
    }
    options.maxConnectionsPerPeer = values["max-connections-per-peer"].as<std::size_t>();
    if (options.maxConnectionsPerPeer < 1) {
        throw OptionsError("--max-connections-per-peer: must be at least 1");
    }
    options.minDownloadRate = values["min-download-rate"].as<std::uint32_t>();
    if (values.count("name-encoding") != 0) {
        options.nameEncoding = base::UnescapeOptionsText(values["name-encoding"].as<std::string>());
        // Checked here, so an unknown code page is reported as an OptionsError naming the option.
        CheckNameEncoding(options.nameEncoding);
    }
    if (values.count("proxy-from") != 0) {
        for (const auto& list : values["proxy-from"].as<std::vector<std::string>>()) {
            try {
                // Each occurrence may itself list several sources; all of them are gathered into
                // proxyFrom.
                options.proxyFrom.Add(ProxySources::Parse(base::UnescapeOptionsText(list)));
            } catch (const std::invalid_argument& error) {
                throw OptionsError(std::string("--proxy-from: ") + error.what());
            }
        }
    }
    if (values.count("metrics") != 0) {
        options.metrics = MetricsEndpointOf(base::UnescapeOptionsText(values["metrics"].as<std::string>()));
    }
    options.idleTimeout = Seconds(values, "idle-timeout");
    options.writeTimeout = Seconds(values, "write-timeout");
    options.shutdownGrace = Seconds(values, "shutdown-grace");
    // A switch, so that "no-block-digests = false" in a file keeps them offered.
    options.blockDigests = !values["no-block-digests"].as<bool>();
    if (values.count("check") != 0) {
        result.action = CommandLineAction::Check;
    }
    if (values.count("release-key") != 0) {
        for (const std::string& text : values["release-key"].as<std::vector<std::string>>()) {
            AddReleaseKeys(base::UnescapeOptionsText(text), options.releaseKeys);
        }
    }
    // Any --release-key implies --require-signed, since a pinned key fails an unsigned deployment
    // just as it fails the launchers.
    options.requireSigned = values.count("require-signed") != 0 || !options.releaseKeys.empty();
    // A server never asks which key signed what it serves: trust is the
    // launchers' to decide, so these options would only suggest a check that
    // serving does not make.
    if (options.requireSigned && result.action != CommandLineAction::Check) {
        throw OptionsError("--require-signed and --release-key go with --check");
    }
    return result;
}

std::string HelpText()
{
    std::ostringstream text;
    // The option table is written after the usage, with each option's value name and default.
    text << "Usage: aus-server [options] DEPLOYMENT_DIR\n"
            "       aus-server --config FILE [options]\n\n"
            "Serves the files of DEPLOYMENT_DIR to game launchers over the update protocol.\n"
            "SIGHUP takes a new snapshot of DEPLOYMENT_DIR (which may be a symlink switched to\n"
            "a new directory); SIGTERM and SIGINT stop gracefully. Logs go to stderr.\n\n"
         << Described();
    return text.str();
}

} // namespace aus::server
