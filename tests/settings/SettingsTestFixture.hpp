#pragma once

#include "base/Log.hpp"
#include "support/Files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace settings_test {

struct LogLine
{
    base::LogCategory category;
    base::LogLevel level;
    std::string message;
};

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
            previousSink = base::SetLogSink({&TemporaryWorkingDirectory::Record, &lines});
        }
    }

    void TearDown() override
    {
        if (logging == Logging::Captured) {
            base::SetLogSink(previousSink);
        }
        inFolder.reset();
    }

    static void Write(const std::string& name, const std::string& text)
    {
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out << text;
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
        std::vector<std::string> found;
        for (const auto& line : lines) {
            if (line.level == level && line.category == category) {
                found.push_back(line.message);
            }
        }
        return found;
    }

private:
    testsupport::TempFolder folder{"settings-test"};

protected:
    const boost::filesystem::path directory = folder.Path();
    std::vector<LogLine> lines;

private:
    static void Record(void* userData, base::LogCategory category, base::LogLevel level, const char* message)
    {
        static_cast<std::vector<LogLine>*>(userData)->push_back({category, level, message});
    }

    Logging logging;
    std::unique_ptr<testsupport::WorkingDirectory> inFolder;
    base::LogSink previousSink;
};

} // namespace settings_test
