// Arbitrary Settings.ini and SettingsUpdate.ini texts (the input split at its
// first NUL byte; the first byte says which files exist). Must end in a built
// record or one of the documented errors, never worse; a failed merge must
// leave Settings.ini as it was, and a merge repeated on its own result finds
// nothing to restart for. The restart is only recorded, never carried out.
#include "settings/Settings.hpp"

#include "base/Log.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/property_tree/exceptions.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

namespace fs = boost::filesystem;

// Log sink that drops every message, so that what Settings logs while the fuzzer runs goes
// nowhere.
void Discard(void*, base::LogCategory, base::LogLevel, const char*) {}

// The path is kept in a function-local static so that RemoveScratchDirectory, which runs from
// atexit with no arguments, can still find it.
fs::path& ScratchDirectory()
{
    static fs::path directory;
    return directory;
}

void RemoveScratchDirectory()
{
    // Errors are ignored because this runs at process exit, where nothing could act on them.
    boost::system::error_code ignored;
    fs::remove_all(ScratchDirectory(), ignored);
}

bool EnterScratchDirectory()
{
    // unique_path replaces each '%' with a random hex digit. The process then moves into the new
    // directory, so the relative names "Settings.ini" and "SettingsUpdate.ini" used below resolve
    // there.
    ScratchDirectory() = fs::temp_directory_path() / fs::unique_path("settings-fuzz-%%%%-%%%%-%%%%");
    fs::create_directories(ScratchDirectory());
    fs::current_path(ScratchDirectory());
    std::atexit(RemoveScratchDirectory);
    base::SetLogSink({Discard, nullptr});
    return true;
}

void Write(const char* name, const std::string& text)
{
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << text;
}

std::optional<std::string> Read(const char* name)
{
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

[[noreturn]] void Broken(const char* what)
{
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A function-local static is initialised once per process, so the scratch directory and log
    // sink are set up only on the first input.
    static const bool ready = EnterScratchDirectory();
    (void)ready;
    if (size == 0) {
        return 0;
    }
    // A clear bit means the file exists. For example, input bytes 0x01 'a' 0x00 'b' give presence
    // 1, so Settings.ini is absent while SettingsUpdate.ini holds "b". With no NUL byte, the
    // update text is empty.
    const std::uint8_t presence = data[0];
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto split = rest.find('\0');
    const std::string settingsText = rest.substr(0, split);
    const std::string updateText = split == std::string::npos ? std::string() : rest.substr(split + 1);
    const bool hasSettings = (presence & 1) == 0;
    const bool hasUpdate = (presence & 2) == 0;

    boost::system::error_code ignored;
    // Files left by the previous input are removed first, so an absent file really is absent.
    fs::remove("Settings.ini", ignored);
    fs::remove("SettingsUpdate.ini", ignored);
    if (hasSettings) {
        Write("Settings.ini", settingsText);
    }
    if (hasUpdate) {
        Write("SettingsUpdate.ini", updateText);
    }
    // nullopt and an empty string differ here, so the comparisons below also catch a Settings.ini
    // that a failed merge created.
    const auto before = Read("Settings.ini");

    bool restartRequested = false;
    try {
        // The callback only records the request, so no restart is ever carried out.
        Settings::ApplyPendingUpdate([&restartRequested] { restartRequested = true; });
    } catch (const boost::property_tree::ptree_error&) {
        if (Read("Settings.ini") != before) {
            Broken("failed merge changed Settings.ini");
        }
        return 0;
    } catch (const std::system_error&) {
        if (Read("Settings.ini") != before) {
            Broken("failed write changed Settings.ini");
        }
        return 0;
    }
    // A leftover temporary means a successful merge did not finish its write-and-rename.
    if (fs::exists("Settings.ini.$$$")) {
        Broken("temporary file left behind");
    }
    // With no update file there is nothing to merge, so neither the content nor a restart request
    // may change.
    if (!hasUpdate && (Read("Settings.ini") != before || restartRequested)) {
        Broken("no update file, yet Settings.ini changed");
    }

    if (hasUpdate) {
        const auto merged = Read("Settings.ini");
        bool again = false;
        // The second merge runs on the first one's output; it must neither ask for a restart nor
        // change the text.
        Settings::ApplyPendingUpdate([&again] { again = true; });
        if (again || Read("Settings.ini") != merged) {
            Broken("merging the same update twice is not idempotent");
        }
    }

    try {
        // The callback aborts because, once the update was merged, Load must not ask for a
        // restart. program_options and invalid_argument errors are accepted outcomes of bad
        // settings.
        const auto settings = Settings::Load([] { Broken("restart after the update was merged"); });
        (void)settings->AusHost();
    } catch (const boost::program_options::error&) {
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
