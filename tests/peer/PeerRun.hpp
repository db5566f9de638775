#pragma once

// One run of the real launcher.exe against the plain server, and the checks
// every run of the peer suite makes: the exit code, the status lines, the
// message wait, the game's start and the installed tree byte for byte.

#include "e2e/Sandbox.hpp"
#include "support/PlainServer.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace peer {

using testsupport::PlainServer;
using Tree = std::map<std::string, std::string>;
using Deployment = std::vector<PlainServer::File>;

inline const std::string Checking = "Checking for updates...";
inline const std::string Downloading = "Downloading updates...";
inline const std::string Installing = "Installing updates...";
inline const std::string Error = "An error has occurred";
inline const std::string NoConnection = "Couldn't connect to the auto-update server";

// What the installation holds after the run.
enum class Installs
{
    // The deployment's required files, the versions they replaced and the
    // optional files that differed moved aside under ".$$$".
    Everything,
    // Nothing changed; downloads left beside the files do not count.
    Nothing,
};

// Whether a message stays up for the 20 s wait before the game starts.
enum class Message
{
    None,
    ThenWait,
};

struct Expected
{
    std::vector<std::string> statuses;
    Installs installs = Installs::Everything;
    Message message = Message::None;
    // Longest the run may take; without a message, the launcher's own share.
    std::chrono::seconds within{15};
};

// The path of a listed name below the root, with '/'.
std::string PathOf(const std::string& name);
// What an update from `deployment` makes of the installed tree `before`.
Tree UpdatedTree(const Tree& before, const Deployment& deployment);
// The texts of the log's "Status: " lines, in order.
std::vector<std::string> StatusLines(const std::string& log);

// A sandbox with the game stand-in and `installed` below the root, its
// settings pointing at `port`.
void Prepare(e2e::Sandbox& sandbox, const Tree& installed, std::uint16_t port);

// Runs launcher.exe in the prepared sandbox and checks the run against
// `expected` and `deployment`. A run that is to end without a message is
// stopped as soon as it shows the error one.
void RunAndExpect(e2e::Sandbox& sandbox, const Deployment& deployment, const Expected& expected);

// Every connection the launcher made carried only the three messages, and
// the server met no error.
void ExpectOnlyTheThreeMessages(const PlainServer& server);

// A fresh install over a slow but honest link: `silence` before the file
// list, then every reply at 2000 bytes a second, the list about `listBytes`
// long. The launcher must wait it out, install everything and start the game.
void ExpectASlowLinkToEndWithTheGame(std::size_t listBytes, std::chrono::seconds silence);

} // namespace peer
