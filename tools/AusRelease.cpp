// aus-release: keys and signed release statements for the update server's deployments.
#include "ReleaseCommands.hpp"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr const char* Usage = "usage:\n"
                              "  aus-release keygen KEYFILE\n"
                              "  aus-release sign --key KEYFILE [--valid-days N] [--release N] "
                              "[--name-encoding CODEPAGE] DEPLOYMENT_DIR\n"
                              "  aus-release show [--name-encoding CODEPAGE] DEPLOYMENT_DIR\n"
                              "--name-encoding: as aus-server serves the deployment with it\n";

// Thrown for a malformed command line; main reports it together with the usage text and exit code
// 2.
struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Seconds since 1970 from std::time, the unit that SignRequest::now and Show expect.
std::uint64_t Now()
{
    return static_cast<std::uint64_t>(std::time(nullptr));
}

// The whole text must be digits forming a value that fits in 64 bits: "30" passes, while "", "-1",
// "3x" or anything above 18446744073709551615 throws.
std::uint64_t NumberOf(const std::string& option, const std::string& text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        throw UsageError(option + " needs a whole number, not \"" + text + "\"");
    }
    return value;
}

aus::tools::SignRequest ParseSign(const std::vector<std::string>& arguments)
{
    aus::tools::SignRequest request;
    request.now = Now();
    // arguments[0] is the word sign, so parsing starts at 1. An option takes the next argument
    // whatever it is, so "--key --release" uses "--release" as the key file, and a repeated option
    // overwrites the earlier value.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if ((argument == "--key" || argument == "--valid-days" || argument == "--release" ||
             argument == "--name-encoding") &&
            !hasValue) {
            throw UsageError(argument + " needs a value");
        }
        if (argument == "--key") {
            request.keyFile = arguments[++i];
        } else if (argument == "--valid-days") {
            request.validDays = NumberOf(argument, arguments[++i]);
        } else if (argument == "--release") {
            request.number = NumberOf(argument, arguments[++i]);
        } else if (argument == "--name-encoding") {
            request.nameEncoding = arguments[++i];
        } else if (argument.starts_with("--") || !request.deploymentDir.empty()) {
            throw UsageError("unexpected argument " + argument);
        } else {
            request.deploymentDir = argument;
        }
    }
    if (request.keyFile.empty() || request.deploymentDir.empty()) {
        throw UsageError("sign needs --key KEYFILE and DEPLOYMENT_DIR");
    }
    return request;
}

// Dispatches on the first argument; keygen and show take fixed argument counts, so show accepts
// --name-encoding only before the directory.
int Run(const std::vector<std::string>& arguments)
{
    const std::string command = arguments.empty() ? "" : arguments[0];
    if (command == "keygen" && arguments.size() == 2) {
        aus::tools::Keygen(arguments[1], std::cout, std::cerr);
        return 0;
    }
    if (command == "sign") {
        aus::tools::Sign(ParseSign(arguments), std::cout);
        return 0;
    }
    if (command == "show" && arguments.size() == 2) {
        // Show's result becomes the exit code: 1 when there is no statement, or it fails
        // verification, has expired or differs from the deployment.
        return aus::tools::Show(arguments[1], "", Now(), std::cout) ? 0 : 1;
    }
    if (command == "show" && arguments.size() == 4 && arguments[1] == "--name-encoding") {
        return aus::tools::Show(arguments[3], arguments[2], Now(), std::cout) ? 0 : 1;
    }
    if (command == "--help" || command == "-h") {
        std::cout << Usage;
        return 0;
    }
    // Anything else, including keygen or show with the wrong number of arguments, is a usage
    // error.
    throw UsageError(command.empty() ? "no command" : "cannot read the command line");
}

} // namespace

// argv[0] is skipped. UsageError must be caught before std::exception, which it also derives from;
// every other exception, CommandError included, exits with 1.
int main(int argc, char* argv[])
{
    try {
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        std::cerr << "aus-release: " << error.what() << '\n' << Usage;
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "aus-release: " << error.what() << '\n';
        return 1;
    }
}
