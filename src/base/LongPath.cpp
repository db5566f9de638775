/*
 * Turns the launcher's narrow paths into the form that file calls open. On Windows the ANSI text
 * is widened and made an absolute long path with the prefix before _wfopen or a Boost path gets
 * it. Elsewhere the path goes to fopen unchanged.
 */
#include "base/LongPath.hpp"

namespace base {

boost::filesystem::path PathToOpen(const boost::filesystem::path& path)
{
#if defined(_WIN32)
    return boost::filesystem::path(LongPath(path.string()));
#else
    return path;
#endif
}

std::FILE* OpenFile(const std::string& path, const char* mode)
{
#if defined(_WIN32)
    return ::_wfopen(LongPath(path).c_str(), Widen(mode).c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

} // namespace base

#if defined(_WIN32)

#include <algorithm>
#include <stdexcept>

#include <windows.h>

namespace base {

std::wstring Widen(const std::string& text)
{
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    // The first call only counts the wide characters; the second fills a string of exactly that
    // size.
    const int count = ::MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(count), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), count);
    return wide;
}

std::wstring LongPath(const std::string& path)
{
    std::wstring wide = Widen(path);
    const std::wstring prefix = L"\\\\?\\";
    if (wide.starts_with(prefix)) {
        return wide;
    }
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    // A "\\?\" path is taken as it is, so it must be whole: absolute, with no
    // "." or ".." parts, which the full-path call removes.
    const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    // When the full path cannot be had, the widened path is used without the prefix.
    if (needed == 0) {
        return wide;
    }
    std::wstring full(needed, L'\0');
    const DWORD written = ::GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    // The first call counts the terminating null and the second does not, so a result at or above
    // `needed` means the path no longer fits the buffer.
    if (written == 0 || written >= needed) {
        return wide;
    }
    full.resize(written);
    if (full.starts_with(L"\\\\")) {
        // A network path such as \\server\share\f becomes \\?\UNC\server\share\f, losing its own
        // two leading backslashes.
        return prefix + L"UNC\\" + full.substr(2);
    }
    return prefix + full;
}

} // namespace base

#endif
