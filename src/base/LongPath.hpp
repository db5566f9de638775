#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdio>
#include <string>

namespace base {

#if defined(_WIN32)

// The wide form of a path that Windows opens beyond the classic 260
// characters: the narrow path (ANSI code page) made absolute and normal
// (backslashes, no "." or ".." parts) and given the "\\?\" prefix, or
// "\\?\UNC\" for a network path. The launcher's own opens and renames go
// through it, so the length of the installation's path does not matter.
std::wstring LongPath(const std::string& path);
// Narrow text in the ANSI code page, as wide characters.
std::wstring Widen(const std::string& text);

// What a file stream or a system call is given to open `path`.
inline std::wstring PathToOpen(const std::string& path)
{
    return LongPath(path);
}
#else
inline const std::string& PathToOpen(const std::string& path)
{
    return path;
}
#endif

// `path` in the form that file-system calls take beyond 260 characters on
// Windows; the path itself elsewhere.
boost::filesystem::path PathToOpen(const boost::filesystem::path& path);

// std::fopen of `path`, in its long form on Windows.
std::FILE* OpenFile(const std::string& path, const char* mode);

} // namespace base
