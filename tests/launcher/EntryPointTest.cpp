// The POSIX process entry: argv[1..] become one command-line tail that splits
// back into the same arguments.
#include "platform/CommandLine.hpp"
#include "support/ChildProcess.hpp"
#include "support/Files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::ChildProcess;

// One run of the probe: the arguments handed to the child process and, optionally, the exact tail
// text the probe must receive.
struct EntryCase
{
    const char* name;
    std::vector<std::string> arguments;
    // Checked as it is when set; otherwise the tail must split back into the arguments.
    const char* tail = nullptr;
};

class EntryPoint : public testing::TestWithParam<EntryCase>
{
};

TEST_P(EntryPoint, HandsOverTwoEntriesWithTheWholeTail)
{
    const EntryCase& c = GetParam();
    const testsupport::TempFolder folder("entry-point");
    const std::string output = folder / "stdout.txt";
    ChildProcess::Options options;
    options.arguments = c.arguments;
    options.stdoutPath = output;
    ChildProcess probe(ENTRY_POINT_PROBE, options);
    ASSERT_EQ(probe.Wait(std::chrono::seconds(10)), 0);

    const std::string printed = testsupport::ReadFile(output);
    // The probe must see exactly two entries, a single blank as argv[0] and the whole tail as
    // argv[1]; the tail is what lies between the last pair of brackets. Example: Plain prints
    // "argc=2\n[ ]\n[--windowed -x]\n", which leaves "--windowed -x".
    const std::string prefix = "argc=2\n[ ]\n[";
    ASSERT_EQ(printed.substr(0, prefix.size()), prefix) << printed;
    ASSERT_EQ(printed.substr(printed.size() - 2), "]\n") << printed;
    const std::string tail = printed.substr(prefix.size(), printed.size() - prefix.size() - 2);

    // None and Plain pin the exact tail text; the cases with blanks, quotes and empty arguments
    // only need the tail to split back into the same list.
    if (c.tail) {
        EXPECT_EQ(tail, c.tail);
    } else {
        EXPECT_EQ(platform::SplitCommandLine(tail), c.arguments) << "tail: " << tail;
    }
}

// Each case's name field becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Arguments, EntryPoint,
    testing::Values(EntryCase{"None", {}, ""}, EntryCase{"Plain", {"--windowed", "-x"}, "--windowed -x"},
                    EntryCase{"Blanks", {"two words", "  leading and trailing  ", "a\tb"}},
                    EntryCase{"Quotes", {"say \"hi\"", "\"", "end\\\"", "back\\slash\\"}},
                    EntryCase{"Empty", {"", "after empty", ""}}),
    [](const testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

} // namespace
