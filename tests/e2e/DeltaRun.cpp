/*
 * Helpers for the end-to-end delta tests. Prepare lays out a deployment holding the new big.bin
 * beside an install that may hold an old one. BytesSent polls the server's log until its byte
 * total settles, and ExpectInstalled checks that a run ended cleanly with the install matching the
 * deployment.
 */
#include "e2e/DeltaRun.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace e2e {

std::uint64_t BytesSent(const ServerProcess& server)
{
    // The largest value, so the first reading can never count as settled.
    std::uint64_t last = ~std::uint64_t{0};
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::string log = server.Log();
        std::uint64_t total = 0;
        const std::string marker = " bytes sent";
        for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
            auto digits = at;
            // Walks back over the digits just before each marker and adds that number.
            while (digits > 0 && log[digits - 1] >= '0' && log[digits - 1] <= '9') {
                --digits;
            }
            if (digits < at) {
                total += std::stoull(log.substr(digits, at - digits));
            }
        }
        // Two readings 100 ms apart must agree and be nonzero: 700 then 700 returns 700, while 0
        // then 0 keeps polling.
        if (total == last && total != 0) {
            return total;
        }
        last = total;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the server logged no settled byte count: " << server.Log();
    return last;
}

std::string Edited(std::string bytes, std::size_t at, std::size_t remove, const std::string& insert)
{
    return bytes.replace(at, remove, insert);
}

void Prepare(Sandbox& sandbox, const std::string& old, const std::string& now)
{
    sandbox.InstallGameStandIn();
    WriteFile(sandbox.Deployment() / "bin" / "dEveve.exe", ReadFile((sandbox.Bin() / "dEveve.exe").string()));
    WriteFile(sandbox.Deployment() / "readme.txt", "version 2\n");
    WriteFile(sandbox.Root() / "readme.txt", "version 2\n");
    WriteFile(sandbox.Deployment() / "data" / "big.bin", now);
    // With an empty old, the install has no big.bin, as for a full install.
    if (!old.empty()) {
        WriteFile(sandbox.Root() / "data" / "big.bin", old);
    }
}

void ExpectInstalled(Sandbox& sandbox, const LauncherRun& run)
{
    ASSERT_EQ(run.exitCode, 0) << run.log;
    EXPECT_EQ(run.log.find("does not match"), std::string::npos) << run.log;
    auto installed = sandbox.InstalledFiles();
    // The .$$$ file is dropped first, so a leftover one is not reported as a difference.
    installed.erase("data/big.bin.$$$");
    EXPECT_EQ(Differences(installed, sandbox.DeploymentFiles()), std::vector<std::string>{});
    EXPECT_TRUE(sandbox.GameStarted());
}

} // namespace e2e
