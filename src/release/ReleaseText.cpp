/*
 * Formats release data for logs and operators. It turns UTC seconds into a date text, summarizes a
 * statement on one line, and turns bytes into lowercase hex.
 */
#include "release/ReleaseText.hpp"

#include "release/Ed25519.hpp"

#include <ctime>

namespace release {

std::string UtcText(std::uint64_t seconds)
{
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
#ifdef _WIN32
    // The Windows runtime keeps gmtime's result per thread.
    const std::tm* converted = std::gmtime(&time);
    // Any failure to convert or format falls back to the raw count, for example "1700000000 s", so
    // the caller always gets text.
    if (converted == nullptr) {
        return std::to_string(seconds) + " s";
    }
    parts = *converted;
#else
    if (gmtime_r(&time, &parts) == nullptr) {
        return std::to_string(seconds) + " s";
    }
#endif
    char text[40];
    // A zero return means the text did not fit in 40 bytes. The normal output, such as "2026-12-13
    // 08:39:16 UTC", is 23 characters plus the terminator.
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
        return std::to_string(seconds) + " s";
    }
    return text;
}

std::string Describe(const ReleaseStatement& statement)
{
    // The key uses KeyText, so it always appears as 64 hex digits.
    return "release " + std::to_string(statement.number) + ", " + std::to_string(statement.files.size()) +
           " files, key " + KeyText(statement.key) + ", signed " + UtcText(statement.signedAt) +
           ", valid until " + UtcText(statement.validUntil);
}

std::string HexText(const std::vector<std::uint8_t>& bytes)
{
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    // Same digit table as KeyText, but for any length. An empty vector gives an empty string.
    for (const std::uint8_t byte : bytes) {
        text.push_back(Digits[byte >> 4]);
        text.push_back(Digits[byte & 0x0F]);
    }
    return text;
}

} // namespace release
