/*
 * Answers the window's service calls in UI tests from plain fields and hooks that the test sets.
 * The getters with a body here return their field at once, without going through enter(), which
 * counts a call and holds it at its gate; the Task members give answers the window has to await.
 * Tiles that follow changes are fed through shared Broadcast and ReplayValue objects, and
 * replaceTileStreams() puts new ones in place. The inline getters copy the field at the moment of
 * the call, so a later change shows only when the window asks again.
 */
#pragma once

#include "services/state/NotificationService.h"
#include "support/Gate.h"
#include "ui/shell/UiBackend.h"

#include <coroutine>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::test {

// The window's services as a test sets them: plain values and hooks, every call counted
// by name. A hook that throws makes the call fail.
class FakeUiBackend : public ui::UiBackend {
public:
    // Keyed by the call's name. A name that was never counted has no entry, so read the map
    // through callCount().
    std::map<std::string, int> calls;
    // Looks the name up with find(), since operator[] would insert an entry and does not compile
    // in a const method. With calls holding only one name at 2, that name gives 2 and another
    // gives 0. A misspelt name gives 0 as well, so a test that expects no call passes on a typing
    // error.
    int callCount(const std::string& name) const
    {
        auto it = calls.find(name);
        return it == calls.end() ? 0 : it->second;
    }
    // Calls whose name is here wait at the gate before answering.
    std::map<std::string, std::shared_ptr<Gate>> gates;

    // --- Card reader and secure element
    std::function<void()> startMonitoringHook; // throws to make the start fail
    std::vector<std::string> readers;
    std::vector<std::string> selectedReaders;
    // The optional keeps "no count" apart from a count of 0. The default verifyPinHook does not
    // lower this number: a test that wants a wrong PIN to cost an attempt changes it itself.
    std::optional<int> pinAttempts = 3;
    // The default ignores its argument, so every PIN passes until a test replaces the hook. Assign
    // a callable, never an empty function: calling an empty std::function throws
    // std::bad_function_call.
    std::function<ResponseCode(const std::string&)> verifyPinHook = [](const std::string&) {
        return ResponseCode::pinOK;
    };
    // Accepts any PIN like verifyPinHook, but its success code is allOK, not pinOK. Keep the two
    // apart when replacing a hook.
    std::function<ResponseCode(const std::string&)> initializeHook = [](const std::string&) {
        return ResponseCode::allOK;
    };
    std::vector<std::string> verifiedPins;
    bool pinVerified = false; // the card's PIN already entered (by a POS, say)
    // The second value is above 2,147,483,647, so it does not fit a 32-bit int, and the braces
    // would refuse to narrow it. The third value starts out absent.
    AmountStatus amount{0, 10'000'000'000, std::nullopt};
    std::optional<QString> lastLimitReset;
    std::function<void()> attemptsHook; // throws to make the look-up fail

    // --- Environment
    StatusInfo status{};
    // Empty until a test sets it, unlike the PIN hooks, which have a default. Code that runs it
    // has to check it first.
    std::function<void()> statusHook;
    std::optional<std::string> environmentText;
    std::optional<ui::RatesInForce> rates;
    // Returned by hasVerifiedPin(), while pinVerified is returned by isPinVerified(). The two
    // flags are independent, so a test that needs both answers to be true sets both.
    bool verifiedPin = false;
    bool configured = false;
    std::optional<QString> environmentRoot;

    // --- Invoices
    std::optional<InvoiceResult> lastSignedInvoice;
    // Not optional, unlike lastSignedInvoice: there is a result here from the start, even if a
    // test never fills it in.
    InvoiceResult cardInvoice{};
    std::function<void()> cardInvoiceHook;
    std::function<void()> testInvoiceHook;

    // --- Lifecycle
    std::vector<std::string> restartSteps;
    std::function<void()> restartHook;

    // --- TaxCore and removable media
    std::function<void()> notifyOnlineHook;
    std::optional<QString> pickedCommandFile;
    std::optional<QString> pickedExportFolder;
    PendingStats pendingStats{};
    // The default gives nullopt for every path, so no commands are imported until a test returns
    // some.
    std::function<std::optional<ImportedCommands>(const QString&)> importHook = [](const QString&) {
        return std::optional<ImportedCommands>();
    };
    std::vector<std::vector<TaxCoreCommand>> processedCommands;
    std::vector<bool> processedAsLocalAudit;
    // What the run of the commands did; every command applied unless set.
    std::function<CommandsOutcome(const std::vector<TaxCoreCommand>&)> processHook;
    // The argument can be nullopt, when there is no imported path. The default answers nullopt in
    // either case, so a test that expects an exported path has to set the hook.
    std::function<std::optional<QString>(const std::optional<QString>&)> exportResultsHook =
        [](const std::optional<QString>&) { return std::optional<QString>(); };
    // Takes the folder, a progress callback with two numbers and a status callback with a text.
    // The default calls neither and returns an empty result, so a test that checks progress on the
    // screen calls them from its own hook.
    std::function<AuditExport(const QString&, const std::function<void(int, int)>&,
                              const std::function<void(const std::string&)>&)>
        exportAuditHook = [](const QString&, const auto&, const auto&) { return AuditExport{}; };

    // --- Error log
    bool errorLogRegistered = true;
    bool errorLogHasEntries = true;
    std::vector<DateRange> exportedRanges;
    QString exportDirectory = QStringLiteral("/tmp");
    // The default only builds a path and writes no file: the folder /tmp gives
    // /tmp/error-logs.zip. The date range has no effect on it.
    std::function<QString(const DateRange&, const QString&)> exportLogsHook =
        [](const DateRange&, const QString& folder) { return folder + QStringLiteral("/error-logs.zip"); };

    // --- Settings
    std::optional<std::string> language;
    std::function<void()> languageHook; // throws to make the read fail

    // --- Updates
    std::optional<PendingUpdate> mandatoryUpdate;
    std::vector<bool> mandatoryChecks; // the autoInstall flag of each mandatory-update check
    std::optional<PendingUpdate> availableUpdate;
    std::function<void()> installHook;
    bool installerAvailable = true;
    int installs = 0;

    // --- Local server
    std::optional<std::string> serverUrl;

    // --- Notifications
    std::shared_ptr<NotificationService> notificationService;

    // --- About page
    PackageVersion version{QStringLiteral("1.4.2"), QStringLiteral("17")};
    // Holds the same text as the first value of settings, so by default the installed build and
    // the build settings agree. Change one of them alone to test a difference.
    std::optional<std::string> installedBuild = std::string("20261029.06");
    BuildSettings settings{QStringLiteral("20261029.06"), QString(), false};
    bool codePushAvailable = false;
    bool stagingTrack = false;
    std::vector<bool> stagingWrites;
    bool patchWaiting = false;
    int patchDownloads = 0;
    std::optional<int> patchNumber;
    DeviceInfo device{QStringLiteral("Debian GNU/Linux 12 (bookworm)"), QStringLiteral("Linux 6.1.0 (x86_64)"),
                      QStringLiteral("a1b2c3d4")};
    std::function<void()> deviceInfoHook;   // throws to make the read fail
    std::function<void()> checkUpdatesHook; // throws to make the operator's check fail
    std::function<void()> listReadersHook;  // throws to make the listing fail
    // --- Dashboard tiles
    bool internetAccess = false;
    bool localNetwork = false;
    // Held by a shared pointer so that the whole stream can be exchanged. A pointer copied before
    // an exchange still names the old stream, so a test should publish through the field.
    std::shared_ptr<Broadcast<InterfaceKinds>> connectivityStream = std::make_shared<Broadcast<InterfaceKinds>>();
    std::shared_ptr<Broadcast<bool>> onlineStream = std::make_shared<Broadcast<bool>>();
    std::string localIpAddress = "192.168.1.20";
    std::function<void()> localIpHook; // throws to make the look-up fail
    TimeSyncInfo timeInfo{};
    std::string timeText;
    // What a synchronisation pass makes of the time state (ensureStarted runs one too).
    std::function<void(TimeSyncInfo&)> timeSyncHook;
    bool validToken = false;
    std::optional<DateTime> lastSync;
    // Built with a first value, false, whereas the Broadcast streams above are given none.
    std::shared_ptr<ReplayValue<bool>> outboxRunning = std::make_shared<ReplayValue<bool>>(false);
    // The nullopt is the first value of the stream, meaning no synchronisation time, and not a
    // stream without a value. Publishing here does not set lastSync, which is a separate field.
    std::shared_ptr<ReplayValue<std::optional<DateTime>>> lastSyncStream
        = std::make_shared<ReplayValue<std::optional<DateTime>>>(std::nullopt);
    int outboxPackages = 0;
    // As a service restart does: the old services' streams close, new ones take their place.
    void replaceTileStreams();

    // The overrides.
    Task<> startMonitoring() override;
    Task<std::vector<std::string>> listReaders() override;
    // Takes the name by value because the Task may still be waiting at a gate when the caller's
    // string is gone. The other Task members that take arguments do the same.
    Task<> selectReader(std::string name) override;
    Task<std::optional<int>> getPinAttemptsRemaining() override;
    Task<ResponseCode> verifyPin(std::string pin) override;
    Task<ResponseCode> initializeWithPin(std::string pin) override;
    bool isPinVerified() override { return pinVerified; }
    Task<AmountStatus> getAmountStatus() override;
    std::optional<QString> lastLimitResetText() override { return lastLimitReset; }
    Task<StatusInfo> getStatus() override;
    std::optional<std::string> environmentParametersText() override { return environmentText; }
    std::optional<ui::RatesInForce> ratesInForce() override { return rates; }
    Task<> loadTaxRateGroups() override;
    bool hasVerifiedPin() override { return verifiedPin; }
    bool isConfigured() override { return configured; }
    std::optional<QString> environmentRootFolder() override { return environmentRoot; }
    Task<InvoiceResult> createTestInvoice() override;
    Task<std::optional<InvoiceResult>> getLastSignedInvoice() override;
    Task<InvoiceResult> loadLastCardInvoice() override;
    Task<> restartServices(std::function<void(const std::string&)> onProgress,
                           std::function<void(const std::string&)> onError) override;
    Task<> notifyOnline() override;
    Task<std::optional<QString>> pickCommandFile() override;
    Task<std::optional<QString>> pickExportFolder() override;
    Task<PendingStats> getPendingStats() override;
    Task<std::optional<ImportedCommands>> importCommands(QString path) override;
    Task<CommandsOutcome> processCommands(std::vector<TaxCoreCommand> commands, bool localAudit) override;
    Task<std::optional<QString>> exportCommandResults(std::optional<QString> importedPath) override;
    Task<AuditExport> exportAuditPackages(QString chosenFolder, std::function<void(int, int)> onProgress,
                                          std::function<void(const std::string&)> onStatus) override;
    bool isErrorLogRegistered() override { return errorLogRegistered; }
    Task<bool> hasErrorLogEntries(DateRange range) override;
    Task<QString> exportErrorLogs(DateRange range, QString folder) override;
    Task<QString> getExportDirectory() override;
    Task<std::optional<std::string>> loadLanguage() override;
    Task<std::optional<PendingUpdate>> checkMandatoryUpdate(bool autoInstall) override;
    Task<std::optional<PendingUpdate>> checkForUpdates() override;
    Task<> installUpdate() override;
    bool canInstallUpdates() override { return installerAvailable; }
    Task<std::string> getServerUrl() override;
    // Null until a service is assigned. UiHarness assigns one before it installs the UI context,
    // so widgets built after that find it.
    std::shared_ptr<NotificationService> notifications() override { return notificationService; }
    Task<PackageVersion> packageVersion() override;
    Task<std::optional<std::string>> installedBuildId() override;
    BuildSettings buildSettings() override { return settings; }
    bool isCodePushAvailable() override { return codePushAvailable; }
    Task<bool> isStagingTrack() override;
    Task<> setStagingTrack(bool staging) override;
    Task<bool> checkForPatch() override;
    Task<> downloadPatch() override;
    std::optional<int> currentPatchNumber() override { return patchNumber; }
    Task<DeviceInfo> deviceInfo() override;
    Task<bool> hasInternetAccess() override;
    Task<bool> hasLocalNetwork() override;
    Subscription subscribeConnectivityChanges(std::function<void(const InterfaceKinds&)> listener) override;
    Subscription subscribeOnlineChanges(std::function<void(bool)> listener) override;
    Task<std::string> getLocalIpAddress() override;
    // Fixed, with no field behind it, unlike localIpAddress: a test that expects a server address
    // has to count on this port.
    std::string localServerPort() override { return "8080"; }
    TimeSyncInfo timeSyncInfo() override { return timeInfo; }
    // Not derived from timeInfo. A test that changes the time state sets timeText too if the
    // screen shows both.
    std::string timeStatusText() override { return timeText; }
    Task<> ensureTimeServiceStarted() override;
    Task<> syncTimeNow() override;
    Task<bool> hasValidToken() override;
    std::optional<DateTime> loadLastSyncTime() override;
    Subscription subscribeOutboxRunning(std::function<void(bool)> listener) override;
    Subscription subscribeLastSync(std::function<void(const std::optional<DateTime>&)> listener) override;
    Task<int> countOutboxPackages() override;

protected:
    // Counts the call and waits at its gate, if it has one.
    Task<> enter(const std::string& name);
};

} // namespace orvane::test
