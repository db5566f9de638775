/*
 * Test base for the settings suites: the constructor chooses whether log lines are captured or
 * left on stderr. SetUp makes the fixture's temporary folder the working directory and starts the
 * capture, and TearDown undoes both in reverse order. Write and Read work on raw bytes by bare
 * name in that folder, and Messages returns what the capture saw.
 */
#pragma once

#include "support/Files.hpp"
#include "support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace settings_test {

// Runs each test in a fresh temporary working directory, since Settings reads
// its files by bare name, and optionally records the log lines.
class TemporaryWorkingDirectory : public ::testing::Test
{
protected:
    enum class Logging
    {
        Captured,
        ToStderr,
    };

    explicit TemporaryWorkingDirectory(Logging logging = Logging::Captured) : logging(logging) {}

    void SetUp() override
    {
        inFolder = std::make_unique<testsupport::WorkingDirectory>(directory);
        if (logging == Logging::Captured) {
            log = std::make_unique<testsupport::LogCapture>();
        }
    }

    void TearDown() override
    {
        log.reset();
        inFolder.reset();
    }

    static void Write(const std::string& name, const std::string& text)
    {
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out << text;
        // ASSERT in a static helper only returns from the helper, but the failure is still
        // recorded against the running test.
        ASSERT_TRUE(out.good()) << "write " << name;
    }

    // The file's bytes, or nullopt when it does not exist.
    static std::optional<std::string> Read(const std::string& name)
    {
        std::ifstream in(name, std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::vector<std::string> Messages(base::LogLevel level, base::LogCategory category) const
    {
        // With ToStderr there is no capture, so an empty list comes back rather than a null
        // dereference.
        return log ? log->Messages(level, category) : std::vector<std::string>{};
    }

private:
    testsupport::TempFolder folder{"settings-test"};

protected:
    // Initialised from folder, which is declared above it and so is constructed first; declaring
    // folder after this member would read it before it exists.
    const boost::filesystem::path directory = folder.Path();

private:
    Logging logging;
    std::unique_ptr<testsupport::WorkingDirectory> inFolder;
    std::unique_ptr<testsupport::LogCapture> log;
};

} // namespace settings_test
