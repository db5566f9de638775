#pragma once

#include <boost/property_tree/ptree.hpp>

namespace settings {

// The two-level INI trees of Settings.ini and SettingsUpdate.ini: sections in
// file order, each with keys in file order. Keys before the first section
// take no part in a merge.

// The update without entries whose section or key name holds a point. In
// Settings.ini "[a] b.c=" and "[a.b] c=" name the same option, so such an
// entry addresses nothing unambiguously; each one dropped is logged.
boost::property_tree::ptree WithoutDottedNames(const boost::property_tree::ptree& update);

enum class AddressChange
{
    None,
    Changed,
};

// Takes changed values of existing keys from the update, then appends keys
// and sections that only the update has. Reports whether a key named "host"
// or "port" was changed or added. Values compare byte for byte.
AddressChange MergeUpdate(boost::property_tree::ptree& settings, const boost::property_tree::ptree& update);

} // namespace settings
