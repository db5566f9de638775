/*
 * Converts between an argument vector and one Windows-style command-line string. JoinCommandLine
 * passes plain arguments through and quotes only those that are empty or hold blanks or quotes.
 * SplitCommandLine walks the string once, tracking whether it is inside quotes, and undoes that
 * escaping.
 */
#include "platform/CommandLine.hpp"

#include <cstddef>
#include <utility>

namespace platform {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool NeedsQuotes(const std::string& argument)
{
    // An empty argument must be quoted, or it would vanish between the blanks; "" splits back into
    // one empty argument.
    return argument.empty() || argument.find_first_of(" \t\"") != std::string::npos;
}

// Backslashes are literal unless a quote follows them, so only those runs get doubled.
void AppendQuoted(std::string& tail, const std::string& argument)
{
    tail += '"';
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // An odd count marks the quote as literal: the argument a\" becomes a\\\" (three
            // backslashes), which the splitter reads back as one backslash and a quote.
            tail.append(backslashes * 2 + 1, '\\');
        } else {
            tail.append(backslashes, '\\');
        }
        backslashes = 0;
        tail += c;
    }
    // The closing quote follows, so a trailing run counts as one before a quote.
    tail.append(backslashes * 2, '\\');
    tail += '"';
}

} // namespace

std::string JoinCommandLine(const std::vector<std::string>& arguments)
{
    std::string tail;
    for (std::size_t k = 0; k < arguments.size(); ++k) {
        const std::string& argument = arguments[k];
        if (k > 0) {
            tail += ' ';
        }
        if (NeedsQuotes(argument)) {
            AppendQuoted(tail, argument);
        } else {
            tail += argument;
        }
    }
    return tail;
}

std::vector<std::string> SplitCommandLine(std::string_view tail)
{
    std::vector<std::string> arguments;
    std::size_t i = 0;
    const std::size_t n = tail.size();
    while (true) {
        // Runs of blanks between arguments are skipped, so a tail that is empty or all blanks
        // gives no arguments.
        while (i < n && IsBlank(tail[i])) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        std::string argument;
        bool quoted = false;
        while (i < n && (quoted || !IsBlank(tail[i]))) {
            if (tail[i] == '\\') {
                std::size_t backslashes = 0;
                while (i < n && tail[i] == '\\') {
                    ++backslashes;
                    ++i;
                }
                // Before a quote each pair of backslashes is one backslash. Four then a quote give
                // two and toggle quoting; three give one plus a literal quote.
                if (i < n && tail[i] == '"') {
                    argument.append(backslashes / 2, '\\');
                    if (backslashes % 2 == 1) {
                        argument += '"';
                        ++i;
                    }
                } else {
                    argument.append(backslashes, '\\');
                }
                continue;
            }
            if (tail[i] == '"') {
                if (quoted && i + 1 < n && tail[i + 1] == '"') {
                    // A doubled quote inside quotes is one literal quote; quoting goes on.
                    argument += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            argument += tail[i];
            ++i;
        }
        // An unclosed quote takes everything up to the end of the tail into this argument, blanks
        // included.
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

} // namespace platform
