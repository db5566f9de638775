#pragma once

#include <string>

namespace base {

// Boost.Program_options builds its error messages by replacing placeholders
// such as "%value%" until none is left, so a value that holds its own
// placeholder loops forever. Text handed to its parser therefore holds no '%':
// each '%' becomes "\x01\x03", and each \x01 already in the text becomes
// "\x01\x02". Values and messages are turned back afterwards.
inline std::string EscapeOptionsText(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '%') {
            escaped += "\x01\x03";
        } else if (c == '\x01') {
            escaped += "\x01\x02";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

inline std::string UnescapeOptionsText(const std::string& text)
{
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x01' && i + 1 < text.size() && (text[i + 1] == '\x03' || text[i + 1] == '\x02')) {
            plain += text[i + 1] == '\x03' ? '%' : '\x01';
            ++i;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

} // namespace base
