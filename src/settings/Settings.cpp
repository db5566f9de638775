/*
 * Builds the read-only Settings record from Settings.ini. Construction first merges a pending
 * update if asked. Parse then binds every option to a field through boost::program_options,
 * unescapes the string values, and hands the three forced options to DeriveFields. DeriveFields
 * resolves their states, rejects a conflict and computes the debug colour and the jackpot brand.
 * Instance keeps one record per process in a holder that is never freed, and Load builds
 * independent records with any restart callback.
 */
#include "settings/Settings.hpp"

#include "base/Log.hpp"
#include "base/OptionsText.hpp"

#include <boost/program_options/errors.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>

#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace po = boost::program_options;

namespace {

// Outlives every thread: a detached worker may still read the record while
// the process ends, so the holder is never destroyed.
struct InstanceSlot
{
    std::mutex mutex;
    std::unique_ptr<Settings> settings;
};

// The holder is allocated on first use and never deleted, so no static destructor runs for it. The
// function-local static makes that first allocation thread-safe.
InstanceSlot& Slot()
{
    static InstanceSlot& slot = *new InstanceSlot;
    return slot;
}

Settings::ForcedState StateOf(bool value)
{
    return value ? Settings::ForcedState::On : Settings::ForcedState::Off;
}

} // namespace

const Settings& Settings::Instance(PendingUpdate pending)
{
    InstanceSlot& slot = Slot();
    // The lock is held through Load, which is what makes other first callers wait. slot.settings
    // is assigned only after Load returns, so a throw leaves it empty. Records built here always
    // use RestartLauncher, so an address change ends the process inside this call.
    std::lock_guard lock(slot.mutex);
    if (!slot.settings) {
        slot.settings = Load(RestartLauncher, pending);
    }
    return *slot.settings;
}

std::unique_ptr<Settings> Settings::Load(const Restart& restart, PendingUpdate pending)
{
    // Uses new rather than std::make_unique because the constructor is private and make_unique
    // cannot reach it.
    return std::unique_ptr<Settings>(new Settings(restart, pending));
}

Settings::Settings(const Restart& restart, PendingUpdate pending)
{
    // The merge runs before Parse so the parse reads the merged file. A restart that returns lets
    // parsing go on with the merged values. Merge errors leave here unlogged by this constructor,
    // because ApplyPendingUpdate logs its own.
    if (pending == PendingUpdate::Merge) {
        ApplyPendingUpdate(restart);
    }
    try {
        Parse();
    } catch (const std::exception& error) {
        // Parse and DeriveFields errors are logged once here and rethrown, so a failed
        // construction yields no record.
        base::Log(base::LogCategory::Error, base::LogLevel::Error, "Settings.ini error: %s", error.what());
        throw;
    }
}

void Settings::Parse()
{
    // The three forced options feed derived states and have no field of their own.
    bool skillstop = false;
    // None of the three forced options has a default_value, so the variables map holds an entry
    // for one only when the file gives it. The given lambda below relies on this.
    bool forcedSkillstopValue = false;
    bool forcedPrerevealValue = false;

    // Each section and key form one dotted name: key fullscreen under [Client] is
    // Client.fullscreen. An absent option with a default_value gets that default written to its
    // field. Client.show_register_button has no default, so when absent its field keeps the
    // initializer true.
    po::options_description options("Settings.ini");
    // clang-format off
    options.add_options()
        ("Client.fullscreen", po::value<bool>(&fullscreen)->default_value(true), "fullscreen mode")
        ("Client.two_displays", po::value<bool>(&twoDisplays)->default_value(false), "enable two displays")
        ("Client.quality", po::value<std::string>(&quality)->default_value(""), "quality of resources (low or high")
        ("Client.skillstop", po::value<bool>(&skillstop), "Old name for 'forced skillstop'")
        ("Client.forced_skillstop", po::value<bool>(&forcedSkillstopValue), "forced skillstop")
        ("Client.forced_prereveal", po::value<bool>(&forcedPrerevealValue), "forced prereveal")
        ("Client.skill_hint", po::value<bool>(&skillHint)->default_value(true), "enable skill hints.")
        ("Client.buy_time_caption", po::value<std::string>(&buyTimeCaption)->default_value("BUY TIME"),
            "Replace a caption of the button BUY TIME with specified one.")
        ("Client.sweeps_agreement_text", po::value<std::string>(&sweepsAgreementText)->default_value(""),
            "Replace the sweepstakes user agreement with specified one.")
        ("VLT.bill_validator_port", po::value<std::string>(&billValidatorPort)->default_value(""),
            "port where bill validator is plugged in")
        ("VLT.bill_validator_address", po::value<std::int32_t>(&billValidatorAddress)->default_value(40),
            "bill validator address provided by cctalk")
        ("VLT.vlt_input_port", po::value<std::string>(&vltInputPort)->default_value(""),
            "port where vlt input is plugged in")
        ("Client.brand", po::value<std::int32_t>(&brand)->default_value(-1), "choose brand")
        ("Client.show_input", po::value<bool>(&showInput)->default_value(true), "show input flag")
        ("Client.lottery_mode", po::value<bool>(&lotteryMode)->default_value(false), "turn on lottery mode")
        ("Client.game_id", po::value<std::int32_t>(&gameId)->default_value(-1),
            "game id to automatic loading after authorization")
        ("Client.forced_fullscreen", po::value<bool>(&forcedFullscreen)->default_value(false),
            "if true then change mode button is hidden")
        ("Client.partner_id", po::value<std::int32_t>(&partnerId)->default_value(0), "partner id")
        ("Client.referral_id", po::value<std::string>(&referralId)->default_value(""), "referer id")
        ("Client.access_code", po::value<std::int64_t>(&accessCode)->default_value(-1), "terminal access code")
        ("Client.session_code", po::value<std::int64_t>(&sessionCode)->default_value(-1), "session access code")
        ("Client.emergency_code", po::value<std::int32_t>(&emergencyCode)->default_value(0), "emergency code")
        ("Client.connect_delay", po::value<std::uint32_t>(&connectDelay)->default_value(0),
            "delay before connection to the server")
        ("Client.debug_rect_color", po::value<std::string>(&debugRectColor)->default_value(""),
            "debug: draw limits with color")
        ("Client.debug_print_fps", po::value<bool>(&debugPrintFps)->default_value(false), "debug: draw fps on screen")
        ("Client.developer_mode", po::value<bool>(&developerMode)->default_value(false), "debug: is build developers?")
        ("Client.bingo_mode", po::value<bool>(&bingoMode)->default_value(false), "bingo visualization mode")
        ("Client.mute", po::value<bool>(&mute)->default_value(false), "silent mode")
        ("Client.jackpot_client", po::value<bool>(&jackpotClient)->default_value(false), "jackpot version of client")
        ("Client.abilities_test", po::value<bool>(&abilitiesTest)->default_value(false), "jackpot version of client")
        ("Client.mobile_mode", po::value<bool>(&mobileMode)->default_value(false), "use mobile layout")
        ("Client.show_register_button", po::value<bool>(&showRegisterButton), "show register button")
        ("Client.log_file_path", po::value<std::string>(&logFilePath)->default_value("Log.txt"), "a path to a log file")
        ("Client.window_width", po::value<std::int32_t>(&windowWidth)->default_value(-1), "window width")
        ("Client.window_height", po::value<std::int32_t>(&windowHeight)->default_value(-1), "window height")
        ("AUS.host", po::value<std::string>(&ausHost)->default_value("localhost"), "AUS host")
        ("AUS.port", po::value<std::string>(&ausPort)->default_value("3003"), "AUS port")
        ("Server.host", po::value<std::string>(&serverHost)->default_value("localhost"), "Server host")
        ("Server.port", po::value<std::string>(&serverPort)->default_value("3004"), "Server port")
        ("Client.disable_bonus_restore", po::value<bool>(&disableBonusRestore)->default_value(false),
            "disable restore bonus game")
        ("Client.visible_close_button", po::value<bool>(&visibleCloseButton)->default_value(true),
            "show or hide close button");
    // clang-format on

    po::variables_map values;
    try {
        // Opened as the library would open it by name, so its error text stays.
        std::ifstream file("Settings.ini");
        if (!file) {
            // po::reading_file is itself a po::error, so it passes through the catch below like a
            // parse error.
            throw po::reading_file("Settings.ini");
        }
        std::istringstream text(
            base::EscapeOptionsText(std::string(std::istreambuf_iterator<char>(file), {})));
        // The true allows unregistered options, so unknown keys are skipped rather than rejected.
        // notify is the step that copies stored values into the bound fields.
        po::store(po::parse_config_file(text, options, true), values);
        po::notify(values);
    } catch (const po::error& error) {
        // Rethrown as a plain po::error, so callers see only the base type, carrying the unescaped
        // message.
        throw po::error(base::UnescapeOptionsText(error.what()));
    }
    // These are all the string options. A new string option must be added here, or it keeps its
    // escaped form.
    for (std::string* text :
         {&quality, &buyTimeCaption, &sweepsAgreementText, &billValidatorPort, &vltInputPort, &referralId,
          &debugRectColor, &logFilePath, &ausHost, &ausPort, &serverHost, &serverPort}) {
        *text = base::UnescapeOptionsText(*text);
    }

    const auto given = [&values](const char* name, bool value) {
        // Gives the parsed value only when the file named the option. Otherwise it gives nullopt,
        // which leaves that state at NotGiven.
        return values.count(name) > 0 ? std::optional<bool>(value) : std::nullopt;
    };
    DeriveFields(given("Client.skillstop", skillstop), given("Client.forced_skillstop", forcedSkillstopValue),
                 given("Client.forced_prereveal", forcedPrerevealValue));
}

void Settings::DeriveFields(std::optional<bool> skillstop, std::optional<bool> forcedSkillstopValue,
                            std::optional<bool> forcedPrerevealValue)
{
    // The old name wins when both are given.
    if (skillstop) {
        // For example, skillstop=false together with forced_skillstop=true gives Off here.
        forcedSkillstop = StateOf(*skillstop);
    } else if (forcedSkillstopValue) {
        forcedSkillstop = StateOf(*forcedSkillstopValue);
    }
    if (forcedPrerevealValue) {
        forcedPrereveal = StateOf(*forcedPrerevealValue);
    }
    // Off with On, or either with NotGiven, is accepted. Only On for both throws, and the
    // constructor logs and rethrows that.
    if (forcedSkillstop == ForcedState::On && forcedPrereveal == ForcedState::On) {
        throw std::invalid_argument(
            "Ambiguous forced skillstop and forced prereveal parameters [both are On]");
    }

    if (!debugRectColor.empty()) {
        // Any non-empty string turns the rectangle on. If no component parses, the colour keeps
        // its starting bytes.
        debugRect = true;
        // Red, green, blue as written, stored blue first. A component that is
        // missing or not a number keeps its starting value, and so do the
        // ones after it.
        std::istringstream components(debugRectColor);
        // For "10 20 30" the loop stores 10 in c2, 20 in c1 and 30 in c0, and c3 stays 255. For
        // "10 x" only c2 changes.
        for (const std::size_t index : {std::size_t{2}, std::size_t{1}, std::size_t{0}}) {
            long long component = 0;
            if (!(components >> component)) {
                break;
            }
            // Only the low byte is kept, so 300 becomes 44 and -1 becomes 255.
            debugRectColour[index] = static_cast<std::uint8_t>(component & 0xFF);
        }
    }

    if (jackpotClient) {
        // Overrides any Client.brand from the file whenever jackpot_client is true.
        brand = 65432;
    }
}
