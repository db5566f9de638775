/*
 * Merges an update INI tree into the settings tree in two passes. First, existing keys take
 * differing values from the update. Then keys and sections that only the update has are appended
 * in its order. WithoutDottedNames filters the update beforehand, and the merge reports whether a
 * key named host or port in any section was changed or added.
 */
#include "settings/SettingsMerge.hpp"

#include "base/Log.hpp"

#include <string>
#include <utility>

namespace settings {

using boost::property_tree::ptree;

namespace {

bool HasPoint(const std::string& name)
{
    return name.find('.') != std::string::npos;
}

bool IsAddress(const std::string& key)
{
    return key == "host" || key == "port";
}

} // namespace

ptree WithoutDottedNames(const ptree& update)
{
    ptree kept;
    for (const auto& [sectionName, section] : update) {
        // A section with no keys is also empty here. Both kinds are kept, and MergeUpdate appends
        // neither.
        if (section.empty()) {
            // A key before the first section: not merged, and harmless as it is.
            kept.push_back({sectionName, section});
            continue;
        }
        if (HasPoint(sectionName)) {
            base::LogWarn("Settings.ini update: section [%s] skipped, a point in a name is ambiguous",
                          sectionName.c_str());
            continue;
        }
        // A section whose keys are all dropped stays, empty, and adds nothing to the merge.
        ptree& keptSection = kept.push_back({sectionName, ptree()})->second;
        for (const auto& [keyName, value] : section) {
            if (HasPoint(keyName)) {
                base::LogWarn("Settings.ini update: key %s in [%s] skipped, a point in a name is ambiguous",
                              keyName.c_str(), sectionName.c_str());
                continue;
            }
            keptSection.push_back({keyName, value});
        }
    }
    return kept;
}

AddressChange MergeUpdate(ptree& settings, const ptree& update)
{
    // Lookups go by direct child, never by dotted path, so names are taken literally.
    bool addressChanged = false;
    for (auto& [sectionName, section] : settings) {
        const auto updateSection = update.find(sectionName);
        if (updateSection == update.not_found()) {
            continue;
        }
        for (auto& [keyName, value] : section) {
            const auto updateKey = updateSection->second.find(keyName);
            // With duplicate names, find returns the first match, so the first occurrence in the
            // update supplies the value. An equal value is not a change.
            if (updateKey == updateSection->second.not_found() || updateKey->second.data() == value.data()) {
                continue;
            }
            value.data() = updateKey->second.data();
            addressChanged = addressChanged || IsAddress(keyName);
        }
    }

    for (const auto& [sectionName, updateSection] : update) {
        if (updateSection.empty()) {
            continue;
        }
        auto found = settings.find(sectionName);
        ptree& section = found == settings.not_found() ? settings.push_back({sectionName, ptree()})->second
                                                       : found->second;
        for (const auto& [keyName, value] : updateSection) {
            // Keys already present, including ones just appended from an earlier duplicate, are
            // left alone, so the first occurrence wins here too. Example: [Server] host=a merged
            // with host=b and port=1 gives host=b plus a new port=1, reported as Changed.
            if (section.find(keyName) != section.not_found()) {
                continue;
            }
            section.push_back({keyName, ptree(value.data())});
            addressChanged = addressChanged || IsAddress(keyName);
        }
    }
    return addressChanged ? AddressChange::Changed : AddressChange::None;
}

} // namespace settings
