// Settings::ApplyPendingUpdate and the restart it may end in.
#include "base/Log.hpp"
#include "settings/Settings.hpp"
#include "settings/SettingsMerge.hpp"

#include "base/ReplaceFile.hpp"
#include "platform/Shell.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>

namespace {

constexpr const char* SettingsFile = "Settings.ini";
constexpr const char* UpdateFile = "SettingsUpdate.ini";

std::string ToIni(const boost::property_tree::ptree& tree)
{
    namespace ini = boost::property_tree::ini_parser;
    std::ostringstream text;
    try {
        ini::write_ini(text, tree);
    } catch (const ini::ini_parser_error& error) {
        // The writer knows no file name; the error should name ours.
        throw ini::ini_parser_error(error.message(), SettingsFile, 0);
    }
    return text.str();
}

// The writer gives bare line feeds; the file is written as bytes, so the line
// ends a text-mode write would give are put in here: the game client shares
// this file and expects its platform's.
std::string WithPlatformLineEnds(const std::string& text)
{
#if defined(_WIN32)
    std::string converted;
    converted.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        if (c == '\n') {
            converted += '\r';
        }
        converted += c;
    }
    return converted;
#else
    return text;
#endif
}

} // namespace

void Settings::ApplyPendingUpdate()
{
    ApplyPendingUpdate(RestartLauncher);
}

void Settings::ApplyPendingUpdate(const Restart& restart)
{
    auto addressChange = settings::AddressChange::None;
    try {
        if (!boost::filesystem::exists(boost::filesystem::status(UpdateFile))) {
            return;
        }
        boost::property_tree::ptree current;
        boost::property_tree::ptree update;
        boost::property_tree::read_ini(SettingsFile, current);
        boost::property_tree::read_ini(UpdateFile, update);
        addressChange = settings::MergeUpdate(current, settings::WithoutDottedNames(update));
        base::ReplaceFile(SettingsFile, WithPlatformLineEnds(ToIni(current)), base::Permissions::KeepOld);
    } catch (const std::exception& error) {
        base::LogError("Settings.ini update error: %s", error.what());
        throw;
    }
    if (addressChange == settings::AddressChange::Changed) {
        restart();
    }
}

void Settings::RestartLauncher()
{
    const auto result =
        platform::ShellExecuteA("open", "launcher.exe", nullptr, nullptr, platform::ShowCommand::Show);
    if (platform::ShellExecuteSucceeded(result)) {
        base::LogInfo("Settings.ini update: client will be closed for restart");
    } else {
        base::LogWarn("Settings.ini update: cannot run launcher.exe");
    }
    // Other threads may still be running SDL: no exit handlers or static
    // destructors may run under them, so leave at once after flushing.
    std::fflush(nullptr);
    std::_Exit(0);
}
