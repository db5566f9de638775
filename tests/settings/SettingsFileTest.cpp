// Reading Settings.ini into the option record: defaults, syntax, types, the
// derived fields and the exact error texts.
#include "SettingsTestFixture.hpp"

#include "settings/Settings.hpp"

#include <boost/program_options/errors.hpp>

#include <functional>
#include <stdexcept>

namespace {

using settings_test::TemporaryWorkingDirectory;
using State = Settings::ForcedState;

// One read case: the test name, the exact Settings.ini text written before Load, and the
// expectations run on the resulting record.
struct ReadCase
{
    const char* name;
    const char* ini;
    std::function<void(const Settings&)> check;
};

// Each entry becomes its own test named by name, so names must be unique and made only of letters,
// digits and underscores, as the generator at instantiation requires.
const ReadCase readCases[] = {
    {"EmptyFileGivesEveryDefault", "",
     [](const Settings& s) {
         // With an empty file every option takes its default; hosts and ports are kept as text, so
         // the ports compare as strings.
         EXPECT_EQ(s.AusHost(), "localhost");
         EXPECT_EQ(s.AusPort(), "3003");
         EXPECT_EQ(s.ServerHost(), "localhost");
         EXPECT_EQ(s.ServerPort(), "3004");
         EXPECT_TRUE(s.Fullscreen());
         EXPECT_FALSE(s.TwoDisplays());
         // Leaving quality out reads back as an empty string, not as some default level.
         EXPECT_EQ(s.Quality(), "");
         // The forced options have three states: NotGiven when the key is absent, which is
         // distinct from Off.
         EXPECT_EQ(s.ForcedSkillstop(), State::NotGiven);
         EXPECT_EQ(s.ForcedPrereveal(), State::NotGiven);
         EXPECT_TRUE(s.SkillHint());
         EXPECT_EQ(s.BuyTimeCaption(), "BUY TIME");
         EXPECT_EQ(s.BillValidatorAddress(), 40);
         EXPECT_EQ(s.Brand(), -1);
         EXPECT_TRUE(s.ShowInput());
         EXPECT_EQ(s.GameId(), -1);
         EXPECT_EQ(s.PartnerId(), 0);
         EXPECT_EQ(s.AccessCode(), -1);
         EXPECT_EQ(s.SessionCode(), -1);
         EXPECT_EQ(s.ConnectDelay(), 0u);
         EXPECT_FALSE(s.DebugRect());
         // The default colour, used whenever debug_rect_color is absent or is not made of numbers.
         EXPECT_EQ(s.DebugRectColour(), (Settings::Colour{0, 0, 255, 255}));
         EXPECT_FALSE(s.Mute());
         EXPECT_TRUE(s.ShowRegisterButton());
         EXPECT_EQ(s.LogFilePath(), "Log.txt");
         EXPECT_EQ(s.WindowWidth(), -1);
         EXPECT_EQ(s.WindowHeight(), -1);
         EXPECT_TRUE(s.VisibleCloseButton());
     }},
    {"OnlyAusSectionKeepsThePortAsWritten", "[AUS]\nhost=updates.example.org\nport=03003\n",
     [](const Settings& s) {
         EXPECT_EQ(s.AusHost(), "updates.example.org");
         // The port is never converted to a number, so the leading zero in 03003 survives, and the
         // sections not written keep their defaults.
         EXPECT_EQ(s.AusPort(), "03003");
         EXPECT_EQ(s.ServerPort(), "3004");
     }},
    {"LowerCaseSectionIsIgnored", "[aus]\nhost=elsewhere\nport=1\n",
     [](const Settings& s) {
         // Section names match case-sensitively: [aus] is an unknown section, so its keys are
         // ignored rather than rejected.
         EXPECT_EQ(s.AusHost(), "localhost");
         EXPECT_EQ(s.AusPort(), "3003");
     }},
    {"CommentAfterValueIsDropped",
     "[Client]\nfullscreen=1 # keep it big\nmute=1# quiet\ntwo_displays=yes\t#x\n",
     [](const Settings& s) {
         // A '#' ends the value whether or not a blank or tab comes before it, and the trimmed
         // remainder must still be a valid boolean.
         EXPECT_TRUE(s.Fullscreen());
         EXPECT_TRUE(s.Mute());
         EXPECT_TRUE(s.TwoDisplays());
     }},
    {"NumberSignInsideStringCutsIt", "[AUS]\nhost=update#server\n",
     [](const Settings& s) { EXPECT_EQ(s.AusHost(), "update"); }},
    {"DottedKeyBeforeFirstSection", "AUS.port=4000\n[Client]\nmute=on\n",
     [](const Settings& s) {
         // A key before any section header can name its section with a dot, and AUS.port counts
         // the same as port under [AUS].
         EXPECT_EQ(s.AusPort(), "4000");
         EXPECT_TRUE(s.Mute());
     }},
    {"BlanksTabsAndCarriageReturnsTrimmed", "[AUS]\r\n  host \t=\t big host  \r\nport=77\r\n",
     [](const Settings& s) {
         // Blanks, tabs and the carriage return of CRLF lines are trimmed around keys and values,
         // while the blank inside big host stays.
         EXPECT_EQ(s.AusHost(), "big host");
         EXPECT_EQ(s.AusPort(), "77");
     }},
    {"BooleansInAnyCase",
     "[Client]\nfullscreen=OFF\nmute=True\nbingo_mode=YES\nshow_input=No\nlottery_mode=1\n",
     [](const Settings& s) {
         // Boolean words match in any letter case, and fullscreen=OFF overrides the true default.
         EXPECT_FALSE(s.Fullscreen());
         EXPECT_TRUE(s.Mute());
         EXPECT_TRUE(s.BingoMode());
         EXPECT_FALSE(s.ShowInput());
         EXPECT_TRUE(s.LotteryMode());
     }},
    {"EmptyBooleanIsTrue", "[Client]\nmute=\n", [](const Settings& s) { EXPECT_TRUE(s.Mute()); }},
    {"ShowRegisterButtonGivenFalse", "[Client]\nshow_register_button=false\n",
     [](const Settings& s) { EXPECT_FALSE(s.ShowRegisterButton()); }},
    {"IntegerWidths",
     "[Client]\naccess_code=9000000000\nsession_code=-9000000000\nconnect_delay=4294967295\ngame_id=-"
     "2147483648\n"
     "[VLT]\nbill_validator_address=2147483647\n",
     [](const Settings& s) {
         // Access and session codes hold values beyond 32 bits; connect_delay reaches the unsigned
         // 32-bit maximum and game_id the signed 32-bit minimum.
         EXPECT_EQ(s.AccessCode(), 9000000000LL);
         EXPECT_EQ(s.SessionCode(), -9000000000LL);
         EXPECT_EQ(s.ConnectDelay(), 4294967295u);
         // Written as -2147483647 - 1 because the literal 2147483648 does not fit an int, so
         // -2147483648 would have a wider type.
         EXPECT_EQ(s.GameId(), -2147483647 - 1);
         // 2147483647 is the largest int, the edge just below the brand value that the error table
         // rejects as out of range.
         EXPECT_EQ(s.BillValidatorAddress(), 2147483647);
     }},
    {"UnknownKeysAndSectionsIgnored", "[Client]\nno_such_option=x\n[Elsewhere]\nanything=at all\n",
     [](const Settings& s) { EXPECT_EQ(s.AusPort(), "3003"); }},
    {"SectionNamedTwiceIsAccepted", "[AUS]\nhost=a\n[Client]\nmute=1\n[AUS]\nport=5\n",
     [](const Settings& s) {
         // A repeated [AUS] header continues the same section: host arrives from the first block
         // and port from the second.
         EXPECT_EQ(s.AusHost(), "a");
         EXPECT_EQ(s.AusPort(), "5");
     }},
    {"JackpotClientOverridesBrand", "[Client]\nbrand=7\njackpot_client=yes\n",
     [](const Settings& s) { EXPECT_EQ(s.Brand(), 65432); }},
    {"BrandWithoutJackpot", "[Client]\nbrand=7\n", [](const Settings& s) { EXPECT_EQ(s.Brand(), 7); }},
    {"ForcedSkillstopOnPrerevealOff", "[Client]\nforced_skillstop=true\nforced_prereveal=false\n",
     [](const Settings& s) {
         // Explicit true and false give On and Off, never NotGiven.
         EXPECT_EQ(s.ForcedSkillstop(), State::On);
         EXPECT_EQ(s.ForcedPrereveal(), State::Off);
     }},
    {"ForcedPrerevealOnSkillstopAbsent", "[Client]\nforced_prereveal=1\n",
     [](const Settings& s) {
         EXPECT_EQ(s.ForcedSkillstop(), State::NotGiven);
         EXPECT_EQ(s.ForcedPrereveal(), State::On);
     }},
    {"OldSkillstopNameWins", "[Client]\nskillstop=0\nforced_skillstop=1\nforced_prereveal=1\n",
     [](const Settings& s) {
         // When the old skillstop key is present it decides ForcedSkillstop over forced_skillstop;
         // here it is Off, so prereveal On raises no ambiguity.
         EXPECT_EQ(s.ForcedSkillstop(), State::Off);
         EXPECT_EQ(s.ForcedPrereveal(), State::On);
     }},
    {"OldSkillstopNameAlone", "[Client]\nskillstop=on\n",
     [](const Settings& s) { EXPECT_EQ(s.ForcedSkillstop(), State::On); }},
    {"DebugColourLowBytesReversed", "[Client]\ndebug_rect_color=10 20 300\n",
     [](const Settings& s) {
         // Any debug_rect_color value, even one that fails to parse, turns DebugRect on.
         EXPECT_TRUE(s.DebugRect());
         // Traced: the three numbers land in reverse order and each is cut to its low byte, so 300
         // becomes 300 - 256 = 44; alpha is always 255 here.
         EXPECT_EQ(s.DebugRectColour(), (Settings::Colour{44, 20, 10, 255}));
     }},
    {"DebugColourWithOneNumber", "[Client]\ndebug_rect_color=10\n",
     [](const Settings& s) {
         EXPECT_TRUE(s.DebugRect());
         // A single number counts as the first of three with the other two 0, so after the
         // reversal it lands in the third place.
         EXPECT_EQ(s.DebugRectColour(), (Settings::Colour{0, 0, 10, 255}));
     }},
    {"DebugColourNotNumbers", "[Client]\ndebug_rect_color=red 5\n",
     [](const Settings& s) {
         EXPECT_TRUE(s.DebugRect());
         // Text that is not numbers is still kept verbatim by DebugRectColor, while the colour
         // falls back to the default.
         EXPECT_EQ(s.DebugRectColor(), "red 5");
         EXPECT_EQ(s.DebugRectColour(), (Settings::Colour{0, 0, 255, 255}));
     }},
    {"PercentSignsAndControlBytesInTextsAreKept",
     "[Client]\nbuy_time_caption=50% OFF %value%\nreferral_id=a\x01\x03"
     "b\x01\n[AUS]\nhost=%host%\n",
     [](const Settings& s) {
         // Percent signs pass through unchanged and are not treated as placeholders.
         EXPECT_EQ(s.BuyTimeCaption(), "50% OFF %value%");
         // The literal is split after \x03 because \x03b would otherwise be read as one longer hex
         // escape.
         EXPECT_EQ(s.ReferralId(), "a\x01\x03"
                                   "b\x01");
         EXPECT_EQ(s.AusHost(), "%host%");
     }},
    {"DebugColourNegative", "[Client]\ndebug_rect_color=-1 0 1\n",
     [](const Settings& s) {
         // Traced in reverse: 1 goes first, 0 second, and -1 keeps its low byte 255 in third
         // place.
         EXPECT_EQ(s.DebugRectColour(), (Settings::Colour{1, 0, 255, 255}));
     }},
};

// Each parameterised case gets a fresh temporary working directory with its log lines captured.
class SettingsFileRead : public TemporaryWorkingDirectory, public ::testing::WithParamInterface<ReadCase>
{
};

TEST_P(SettingsFileRead, BuildsTheRecord)
{
    // Load finds Settings.ini by bare name, so the file is written into the case's working
    // directory.
    Write("Settings.ini", GetParam().ini);
    const auto settings = Settings::Load();
    // The result is checked before it is dereferenced, so a null result stops this case instead of
    // crashing the whole run.
    ASSERT_TRUE(settings);
    GetParam().check(*settings);
    // A successful read must log nothing at error level in the Error category.
    EXPECT_TRUE(Messages(base::LogLevel::Error, base::LogCategory::Error).empty());
}

// The case name becomes the test name, so a failure reports the case rather than an index.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsFileRead, ::testing::ValuesIn(readCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Which exception family a bad file must produce: the options library's error, or invalid_argument
// from the forced-state check made after parsing.
enum class Failure
{
    Options,
    Ambiguity,
};

struct ErrorCase
{
    const char* name;
    const char* ini; // nullptr: no Settings.ini at all
    Failure failure;
    const char* message;
};

// Messages are matched in full, so any change in wording breaks these cases. A ';' line is invalid
// because only '#' starts a comment here. A key repeated under a second [AUS] header is a
// duplicate, even though repeating the header alone is accepted.
const ErrorCase errorCases[] = {
    {"MissingFile", nullptr, Failure::Options, "can not read options configuration file 'Settings.ini'"},
    {"SemicolonLine", "; a comment elsewhere\n[AUS]\nport=1\n", Failure::Options,
     "the options configuration file contains an invalid line '; a comment elsewhere'"},
    {"LineWithoutEquals", "[AUS]\nport\n", Failure::Options,
     "the options configuration file contains an invalid line 'port'"},
    {"KeyGivenTwice", "[Client]\nmute=1\nmute=0\n", Failure::Options,
     "option 'Client.mute' cannot be specified more than once"},
    {"KeyGivenTwiceAcrossRepeatedSection", "[AUS]\nport=1\n[AUS]\nport=2\n", Failure::Options,
     "option 'AUS.port' cannot be specified more than once"},
    {"WordForInteger", "[Client]\nwindow_width=wide\n", Failure::Options,
     "the argument ('wide') for option 'Client.window_width' is invalid"},
    {"IntegerOutOfRange", "[Client]\nbrand=3000000000\n", Failure::Options,
     "the argument ('3000000000') for option 'Client.brand' is invalid"},
    {"BadBoolean", "[Client]\nmute=maybe\n", Failure::Options,
     "the argument ('maybe') for option 'Client.mute' is invalid. Valid choices are 'on|off', 'yes|no', "
     "'1|0' and "
     "'true|false'"},
    {"BadForcedBoolean", "[Client]\nforced_prereveal=2\n", Failure::Options,
     "the argument ('2') for option 'Client.forced_prereveal' is invalid. Valid choices are 'on|off', "
     "'yes|no', "
     "'1|0' and 'true|false'"},
    // The library's messages replace placeholders such as %value% with the
    // text read; a value holding one must neither hang nor change the message.
    {"PlaceholderInValue", "[Client]\nwindow_width=%value%x\n", Failure::Options,
     "the argument ('%value%x') for option 'Client.window_width' is invalid"},
    {"PlaceholderInLine", "[AUS]\n%invalid_line%\n", Failure::Options,
     "the options configuration file contains an invalid line '%invalid_line%'"},
    {"BothForcedOn", "[Client]\nforced_skillstop=1\nforced_prereveal=yes\n", Failure::Ambiguity,
     "Ambiguous forced skillstop and forced prereveal parameters [both are On]"},
    {"OldNameAndPrerevealOn", "[Client]\nskillstop=true\nforced_skillstop=false\nforced_prereveal=on\n",
     Failure::Ambiguity, "Ambiguous forced skillstop and forced prereveal parameters [both are On]"},
};

// Same per-case directory and log capture as SettingsFileRead, driven by the error table instead.
class SettingsFileError : public TemporaryWorkingDirectory, public ::testing::WithParamInterface<ErrorCase>
{
};

TEST_P(SettingsFileError, FailsWithTheLibraryTextAndLogsIt)
{
    const auto& param = GetParam();
    // For the missing-file case nothing is written, and the fresh directory holds no Settings.ini.
    if (param.ini != nullptr) {
        Write("Settings.ini", param.ini);
    }
    std::string message;
    try {
        (void)Settings::Load();
        // FAIL returns from the test, so reaching this line skips the message checks, which would
        // otherwise compare an empty text.
        FAIL() << "built a record";
    } catch (const boost::program_options::error& error) {
        // The two families are caught separately so each case is checked against the one it
        // expects; any other exception escapes, and gtest reports it as a failure.
        EXPECT_EQ(param.failure, Failure::Options);
        message = error.what();
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(param.failure, Failure::Ambiguity);
        message = error.what();
    }
    EXPECT_EQ(message, param.message);
    // Load must also log the same text exactly once in the Error category, prefixed with
    // Settings.ini error:.
    EXPECT_EQ(Messages(base::LogLevel::Error, base::LogCategory::Error),
              std::vector<std::string>{std::string("Settings.ini error: ") + param.message});
    // The file is only read.
    if (param.ini != nullptr) {
        // Read returns an optional of the bytes, so a deleted or rewritten file fails this
        // comparison.
        EXPECT_EQ(Read("Settings.ini"), param.ini);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsFileError, ::testing::ValuesIn(errorCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
