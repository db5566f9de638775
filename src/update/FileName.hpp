#pragma once

#include <boost/filesystem/path.hpp>

#include <stdexcept>

#include <string>
#include <string_view>

// List names use a backslash between levels on every platform.

// The path of a list name below the root; every join of a root and a name goes here.
boost::filesystem::path PathOfName(const boost::filesystem::path& root, std::string_view name);

// Whether a name from outside may be used below the root: relative, no empty,
// "." or ".." component, no colon, no forward slash, no byte below 0x20.
bool IsSafeName(std::string_view name);

// A name from outside that IsSafeName refuses.
class UnsafeNameError : public std::runtime_error
{
public:
    explicit UnsafeNameError(std::string_view name);
};
