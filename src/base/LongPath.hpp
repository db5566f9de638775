#pragma once

#if defined(_WIN32)

#include <string>

namespace base {

// The wide form of a path that Windows opens beyond the classic 260
// characters: the narrow path (ANSI code page) made absolute and normal
// (backslashes, no "." or ".." parts) and given the "\\?\" prefix, or
// "\\?\UNC\" for a network path. Every open of the launcher's own files goes
// through it, so the length of the installation's path never matters.
std::wstring LongPath(const std::string& path);
// Narrow text in the ANSI code page, as wide characters.
std::wstring Widen(const std::string& text);

} // namespace base

#endif
