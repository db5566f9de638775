// Windows command-line quoting: splitting as the Microsoft C runtime does,
// and joining so that any argument list survives the trip back.
#include "platform/CommandLine.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Arguments = std::vector<std::string>;

struct SplitCase
{
    const char* tail;
    Arguments arguments;
};

// Backslashes are literal unless a quote follows them. Before a quote, 2n backslashes give n
// backslashes and the quote toggles quoting, while 2n+1 give n backslashes and a literal quote. So
// a\\\"b (three backslashes) becomes a\"b. Inside quotes, a doubled quote yields one literal quote
// and quoting continues, which is how a"b"" c d stays one argument.
const SplitCase splitCases[] = {
    {"", {}},
    {" \t ", {}},
    {"a", {"a"}},
    {"  a \t b  ", {"a", "b"}},
    {R"("abc" d e)", {"abc", "d", "e"}},
    {R"(a\\\b d"e f"g h)", {R"(a\\\b)", "de fg", "h"}},
    {R"(a\\\"b c d)", {R"(a\"b)", "c", "d"}},
    {R"(a\\\\"b c" d e)", {R"(a\\b c)", "d", "e"}},
    {R"(a"b"" c d)", {R"(ab" c d)"}},
    {R"("")", {""}},
    {R"(a "" b)", {"a", "", "b"}},
    {R"("unterminated arg)", {"unterminated arg"}},
    {R"(trailing\)", {R"(trailing\)"}},
    {R"(C:\Program Files\x)", {R"(C:\Program)", R"(Files\x)"}},
    {"new\nline", {"new\nline"}},
};

TEST(SplitCommandLine, FollowsTheCRuntimeRules)
{
    for (const auto& c : splitCases) {
        EXPECT_EQ(platform::SplitCommandLine(c.tail), c.arguments) << "tail: " << c.tail;
    }
}

struct JoinCase
{
    Arguments arguments;
    const char* tail;
};

const JoinCase joinCases[] = {
    {{}, ""},
    {{"plain"}, "plain"},
    {{"-x", "--lg", "token"}, "-x --lg token"},
    {{R"(back\slash\)"}, R"(back\slash\)"},
    {{"two words"}, R"("two words")"},
    {{""}, R"("")"},
    {{"a", "", "b"}, R"(a "" b)"},
    {{R"(say "hi")"}, R"("say \"hi\"")"},
    {{R"(dir with\)"}, R"("dir with\\")"},
    {{"tab\there"}, "\"tab\there\""},
};

TEST(JoinCommandLine, QuotesOnlyWhatNeedsIt)
{
    for (const auto& c : joinCases) {
        EXPECT_EQ(platform::JoinCommandLine(c.arguments), c.tail);
    }
}

TEST(JoinCommandLine, RoundTripsThroughSplit)
{
    for (const auto& c : joinCases) {
        EXPECT_EQ(platform::SplitCommandLine(platform::JoinCommandLine(c.arguments)), c.arguments);
    }
    // Argument lists drawn from the characters that matter to the rules.
    std::mt19937 random(20240607);
    const std::string alphabet = "ab \t\"\\";
    for (int round = 0; round < 5000; ++round) {
        // From zero to three arguments, each zero to six characters long, so empty arguments and
        // empty lists both come up.
        Arguments arguments(random() % 4);
        for (auto& argument : arguments) {
            const auto length = random() % 7;
            for (unsigned i = 0; i < length; ++i) {
                argument += alphabet[random() % alphabet.size()];
            }
        }
        const auto tail = platform::JoinCommandLine(arguments);
        ASSERT_EQ(platform::SplitCommandLine(tail), arguments) << "tail: " << tail;
    }
}

} // namespace
