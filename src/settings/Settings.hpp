#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The read-only record of Settings.ini, the option file shared with the game
// client. Built once per process by Instance, after a pending
// SettingsUpdate.ini has been merged into Settings.ini.
class Settings
{
public:
    // A forced option's state: given as false, given as true, or not given.
    enum class ForcedState : std::uint8_t
    {
        Off = 0,
        On = 1,
        NotGiven = 2,
    };

    // The debug rectangle's colour bytes c0..c3.
    using Colour = std::array<std::uint8_t, 4>;

    // Runs when a merge changed or added a server address ("host" or "port").
    // The launcher's own (RestartLauncher) never returns; tests and fuzzers
    // pass one that only records the request.
    using Restart = std::function<void()>;

    // Whether a SettingsUpdate.ini beside Settings.ini is merged before the parse.
    enum class PendingUpdate
    {
        Merge,
        // Left where it is, unread: its origin is not trusted.
        Leave,
    };

    // The process-wide record, built on the first call. Concurrent first
    // callers wait for one construction; a failed construction throws and the
    // next call starts over, merge included. Only the call that builds the
    // record decides about the pending update.
    static const Settings& Instance(PendingUpdate pending = PendingUpdate::Merge);

    // A fresh record from the working directory, outside the process-wide one.
    static std::unique_ptr<Settings> Load(const Restart& restart = RestartLauncher,
                                          PendingUpdate pending = PendingUpdate::Merge);

    // Merges SettingsUpdate.ini into Settings.ini when it exists, and restarts
    // the launcher when a server address changed. Throws when the merge fails;
    // Settings.ini is then untouched.
    static void ApplyPendingUpdate();
    static void ApplyPendingUpdate(const Restart& restart);

    // Starts "launcher.exe" afresh and ends the process with status 0.
    [[noreturn]] static void RestartLauncher();

    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    const std::string& AusHost() const { return ausHost; }
    const std::string& AusPort() const { return ausPort; }
    const std::string& ServerHost() const { return serverHost; }
    const std::string& ServerPort() const { return serverPort; }

    bool Fullscreen() const { return fullscreen; }
    bool TwoDisplays() const { return twoDisplays; }
    const std::string& Quality() const { return quality; }
    ForcedState ForcedSkillstop() const { return forcedSkillstop; }
    ForcedState ForcedPrereveal() const { return forcedPrereveal; }
    bool SkillHint() const { return skillHint; }
    const std::string& BuyTimeCaption() const { return buyTimeCaption; }
    const std::string& SweepsAgreementText() const { return sweepsAgreementText; }
    const std::string& BillValidatorPort() const { return billValidatorPort; }
    std::int32_t BillValidatorAddress() const { return billValidatorAddress; }
    const std::string& VltInputPort() const { return vltInputPort; }
    std::int32_t Brand() const { return brand; }
    bool ShowInput() const { return showInput; }
    bool LotteryMode() const { return lotteryMode; }
    std::int32_t GameId() const { return gameId; }
    bool ForcedFullscreen() const { return forcedFullscreen; }
    std::int32_t PartnerId() const { return partnerId; }
    const std::string& ReferralId() const { return referralId; }
    std::int64_t AccessCode() const { return accessCode; }
    std::int64_t SessionCode() const { return sessionCode; }
    std::int32_t EmergencyCode() const { return emergencyCode; }
    std::uint32_t ConnectDelay() const { return connectDelay; }
    const std::string& DebugRectColor() const { return debugRectColor; }
    bool DebugRect() const { return debugRect; }
    const Colour& DebugRectColour() const { return debugRectColour; }
    bool DebugPrintFps() const { return debugPrintFps; }
    bool DeveloperMode() const { return developerMode; }
    bool BingoMode() const { return bingoMode; }
    bool Mute() const { return mute; }
    bool JackpotClient() const { return jackpotClient; }
    bool AbilitiesTest() const { return abilitiesTest; }
    bool MobileMode() const { return mobileMode; }
    bool ShowRegisterButton() const { return showRegisterButton; }
    const std::string& LogFilePath() const { return logFilePath; }
    std::int32_t WindowWidth() const { return windowWidth; }
    std::int32_t WindowHeight() const { return windowHeight; }
    bool DisableBonusRestore() const { return disableBonusRestore; }
    bool VisibleCloseButton() const { return visibleCloseButton; }

private:
    Settings(const Restart& restart, PendingUpdate pending);

    void Parse();
    // Each forced option as given in the file, or nullopt when absent.
    void DeriveFields(std::optional<bool> skillstop, std::optional<bool> forcedSkillstopValue,
                      std::optional<bool> forcedPrerevealValue);

    bool fullscreen = true;
    bool twoDisplays = false;
    std::string quality;
    ForcedState forcedSkillstop = ForcedState::NotGiven;
    ForcedState forcedPrereveal = ForcedState::NotGiven;
    bool skillHint = true;
    std::string buyTimeCaption = "BUY TIME";
    std::string sweepsAgreementText;
    std::string billValidatorPort;
    std::int32_t billValidatorAddress = 40;
    std::string vltInputPort;
    std::int32_t brand = -1;
    bool showInput = true;
    bool lotteryMode = false;
    std::int32_t gameId = -1;
    bool forcedFullscreen = false;
    std::int32_t partnerId = 0;
    std::string referralId;
    std::int64_t accessCode = -1;
    std::int64_t sessionCode = -1;
    std::int32_t emergencyCode = 0;
    std::uint32_t connectDelay = 0;
    std::string debugRectColor;
    bool debugRect = false;
    Colour debugRectColour{0, 0, 255, 255};
    bool debugPrintFps = false;
    bool developerMode = false;
    bool bingoMode = false;
    bool mute = false;
    bool jackpotClient = false;
    bool abilitiesTest = false;
    bool mobileMode = false;
    bool showRegisterButton = true;
    std::string logFilePath = "Log.txt";
    std::int32_t windowWidth = -1;
    std::int32_t windowHeight = -1;
    std::string ausHost = "localhost";
    std::string ausPort = "3003";
    std::string serverHost = "localhost";
    std::string serverPort = "3004";
    bool disableBonusRestore = false;
    bool visibleCloseButton = true;
};
