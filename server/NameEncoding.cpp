/*
 * Turns UTF-8 file names into the terminals' code page and builds the upper-case key a name is
 * matched by. With no code page, names pass through unchanged. Otherwise NameEncoding owns two
 * iconv converters, one for each direction, and they share one mutex because each keeps shift
 * state between calls. Encode converts UTF-8 to the code page. Fold converts a code-page name back
 * to UTF-8, upper-cases it with the C library's wide-character tables, and falls back to
 * ASCII-only folding when either step fails.
 */
#include "NameEncoding.hpp"

#include "update/FileName.hpp"

#include <cerrno>
#include <iconv.h>
#include <locale.h>
#include <mutex>
#include <stdexcept>
#include <wctype.h>

namespace aus::server {

namespace {

const iconv_t NoConverter = reinterpret_cast<iconv_t>(-1);

// One whole conversion; nothing when a byte sequence has no counterpart.
std::optional<std::string> Convert(iconv_t converter, std::string_view text)
{
    ::iconv(converter, nullptr, nullptr, nullptr, nullptr);
    // Allows four output bytes for each input byte, plus eight for a closing shift sequence; a
    // conversion that needs more fails like an unmappable byte and yields nothing.
    std::string out(text.size() * 4 + 8, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char* next = out.data();
    std::size_t outLeft = out.size();
    // The second call, with no input, writes any shift sequence needed to get back to the initial
    // state; if either call fails, the result is no name at all rather than a partial one.
    if (::iconv(converter, &in, &inLeft, &next, &outLeft) == static_cast<std::size_t>(-1) ||
        ::iconv(converter, nullptr, nullptr, &next, &outLeft) == static_cast<std::size_t>(-1)) {
        return std::nullopt;
    }
    out.resize(out.size() - outLeft);
    return out;
}

// Decodes one UTF-8 sequence at `at`; 0 when there is none.
std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& code)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above only
    // code points past U+10FFFF, so they count as no sequence; so does a continuation byte (0x80
    // to 0xBF) found in the lead position.
    std::size_t length = lead < 0x80                   ? 1
                         : lead >= 0xC2 && lead < 0xE0 ? 2
                         : lead >= 0xE0 && lead < 0xF0 ? 3
                         : lead >= 0xF0 && lead < 0xF5 ? 4
                                                       : 0;
    if (length == 0 || at + length > text.size()) {
        return 0;
    }
    // The lead keeps its low 7 - length bits: for C3 A9 the mask is 0x1F, giving 0x03, then (0x03
    // << 6) | 0x29 = 0xE9.
    code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[at + i]);
        if ((byte & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values past U+10FFFF and UTF-16
    // surrogates, so each code point has one accepted encoding.
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

void AppendUtf8(std::string& out, char32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The C library's Unicode upper case, whatever locale the program runs in.
locale_t UnicodeLocale()
{
    // Created once, thread-safely, on first use; if the system lacks the locale, the null result
    // makes every upper-casing fail, and Fold then uses its ASCII fallback.
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return locale;
}

// UTF-8 text in upper case, or nothing when it is no UTF-8.
std::optional<std::string> UpperUtf8(std::string_view text)
{
    const locale_t locale = UnicodeLocale();
    if (locale == nullptr) {
        return std::nullopt;
    }
    std::string upper;
    upper.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t code = 0;
        const std::size_t length = DecodeUtf8(text, at, code);
        if (length == 0) {
            return std::nullopt;
        }
        AppendUtf8(upper, static_cast<char32_t>(::towupper_l(static_cast<wint_t>(code), locale)));
        at += length;
    }
    return upper;
}

} // namespace

struct NameEncoding::Converters
{
    ~Converters()
    {
        // Closes only the converters that were opened; if the constructor throws after opening
        // one, its already built unique_ptr destroys this and closes it.
        for (const iconv_t converter : {toCodePage, fromCodePage}) {
            if (converter != NoConverter) {
                ::iconv_close(converter);
            }
        }
    }

    // A converter keeps state between calls: one name at a time.
    std::mutex mutex;
    iconv_t toCodePage = NoConverter;
    iconv_t fromCodePage = NoConverter;
};

NameEncoding::NameEncoding() = default;

NameEncoding::NameEncoding(const std::string& codePage) : codePage(codePage)
{
    if (codePage.empty()) {
        return;
    }
    converters = std::make_unique<Converters>();
    converters->toCodePage = ::iconv_open(codePage.c_str(), "UTF-8");
    converters->fromCodePage = ::iconv_open("UTF-8", codePage.c_str());
    if (converters->toCodePage == NoConverter || converters->fromCodePage == NoConverter) {
        throw std::invalid_argument("no conversion from UTF-8 to " + codePage + " on this system");
    }
}

NameEncoding::~NameEncoding() = default;

std::optional<std::string> NameEncoding::Encode(std::string_view name) const
{
    // As stored, the name is returned unchecked, even when it is not UTF-8.
    if (AsStored()) {
        return std::string(name);
    }
    const std::lock_guard lock(converters->mutex);
    return Convert(converters->toCodePage, name);
}

std::string NameEncoding::Fold(std::string_view name) const
{
    std::optional<std::string> text;
    if (AsStored()) {
        text = std::string(name);
    } else {
        const std::lock_guard lock(converters->mutex);
        text = Convert(converters->fromCodePage, name);
    }
    // A name that does not convert from the code page, or is not UTF-8, is folded by ASCII letters
    // only, starting from its original bytes.
    if (text) {
        if (auto upper = UpperUtf8(*text)) {
            return *upper;
        }
    }
    return FoldAsciiCase(name);
}

} // namespace aus::server
