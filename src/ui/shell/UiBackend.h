#pragma once

#include "async/Async.h"
#include "async/Stream.h"
#include "base/DateTime.h"
#include "base/ResponseCode.h"
#include "fiscal/InvoiceResult.h"
#include "fiscal/StatusInfo.h"
#include "secure_element/Records.h"
#include "services/errors/ErrorLogService.h"
#include "services/net/ConnectivityService.h"
#include "services/time/TimeService.h"
#include "services/update/UpdateService.h"
#include "taxcore_format/TaxCoreRecords.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {
class NotificationService;
} // namespace orvane

namespace orvane::ui {

// The tax-rate group in force, as the tax-rates sheet shows it.
struct RatesInForce {
    QString ratesText;     // one line per rate: label, " (", rate, "%) | ", category
    QString validFromText; // local time, "dd.MM.yyyy. HH:mm"
};

// Everything the window asks of the services, one call per operation. The program's
// implementation looks each service up in the registry at the moment of the call, so a
// screen never keeps a service that a restart has disposed; tests put fakes here.
// Failures are thrown as the services throw them.
class UiBackend {
public:
    virtual ~UiBackend() = default;

    // --- Card reader and secure element
    virtual Task<> startMonitoring() = 0;
    virtual Task<std::vector<std::string>> listReaders() = 0;
    virtual Task<> selectReader(std::string name) = 0;
    virtual Task<std::optional<int>> getPinAttemptsRemaining() = 0;
    virtual Task<ResponseCode> verifyPin(std::string pin) = 0;
    virtual Task<ResponseCode> initializeWithPin(std::string pin) = 0;
    // Whether the inserted card's PIN is verified (from the window or a POS), as the secure
    // element service holds it: true before the state says so.
    virtual bool isPinVerified() = 0;
    // The card's amount status (sum and limit); the state takes it through
    // StateChanges::withAmountStatus.
    virtual Task<AmountStatus> getAmountStatus() = 0;
    // The last limit reset the secure element service knows, local "dd.MM.yyyy. HH:mm".
    virtual std::optional<QString> lastLimitResetText() = 0;

    // --- Environment
    virtual Task<StatusInfo> getStatus() = 0;
    virtual std::optional<std::string> environmentParametersText() = 0;
    virtual std::optional<RatesInForce> ratesInForce() = 0;
    virtual Task<> loadTaxRateGroups() = 0;
    virtual bool hasVerifiedPin() = 0;
    virtual bool isConfigured() = 0;
    // The environment folder of the inserted card (one folder per card uid), or none.
    virtual std::optional<QString> environmentRootFolder() = 0;

    // --- Invoices
    virtual Task<InvoiceResult> createTestInvoice() = 0;
    virtual Task<std::optional<InvoiceResult>> getLastSignedInvoice() = 0;
    virtual Task<InvoiceResult> loadLastCardInvoice() = 0;

    // --- Lifecycle
    virtual Task<> restartServices(std::function<void(const std::string&)> onProgress,
                                   std::function<void(const std::string&)> onError)
        = 0;

    // --- TaxCore and removable media
    virtual Task<> notifyOnline() = 0;
    virtual Task<std::optional<QString>> pickCommandFile() = 0;
    virtual Task<std::optional<QString>> pickExportFolder() = 0;
    struct PendingStats {
        int pendingCount = 0;
        std::string formattedSize;
    };
    virtual Task<PendingStats> getPendingStats() = 0;
    struct ImportedCommands {
        std::vector<TaxCoreCommand> commands;
        std::optional<QString> filePath;
    };
    // Throws the import's CommandImportException for a file it refuses.
    virtual Task<std::optional<ImportedCommands>> importCommands(QString path) = 0;
    // How many of the commands were applied and how many failed.
    struct CommandsOutcome {
        int applied = 0;
        int failed = 0;
    };
    virtual Task<CommandsOutcome> processCommands(std::vector<TaxCoreCommand> commands, bool localAudit) = 0;
    // The results file copied beside the imported one; none when there was nothing to copy.
    virtual Task<std::optional<QString>> exportCommandResults(std::optional<QString> importedPath) = 0;
    struct AuditExport {
        std::optional<QString> folder;
        std::string message;
    };
    virtual Task<AuditExport> exportAuditPackages(QString chosenFolder, std::function<void(int, int)> onProgress,
                                                  std::function<void(const std::string&)> onStatus)
        = 0;

    // --- Error log
    virtual bool isErrorLogRegistered() = 0;
    virtual Task<bool> hasErrorLogEntries(DateRange range) = 0;
    virtual Task<QString> exportErrorLogs(DateRange range, QString folder) = 0;
    virtual Task<QString> getExportDirectory() = 0;

    // --- Settings
    // The language saved under "app_language", none when absent; a failed read throws.
    virtual Task<std::optional<std::string>> loadLanguage() = 0;

    // --- Updates
    virtual Task<std::optional<PendingUpdate>> checkMandatoryUpdate(bool autoInstall) = 0;
    virtual Task<std::optional<PendingUpdate>> checkForUpdates() = 0;
    virtual Task<> installUpdate() = 0;
    // False where no installer exists (the system's package manager installs the program).
    virtual bool canInstallUpdates() = 0;

    // --- Local server
    virtual Task<std::string> getServerUrl() = 0;

    // --- Notifications (the real service; tests give one of their own)
    virtual std::shared_ptr<NotificationService> notifications() = 0;

    // --- Dashboard tiles, About page: added with their screens

    // --- About page
    // The running program's version and build number, as its package information says.
    struct PackageVersion {
        QString version;
        QString buildNumber;
    };
    virtual Task<PackageVersion> packageVersion() = 0;
    // The build id recorded for this installation; none when it cannot be resolved.
    virtual Task<std::optional<std::string>> installedBuildId() = 0;
    // Fixed when the program is built: its build id, its commit id (may be empty) and
    // whether it has an update feed.
    struct BuildSettings {
        QString buildId;
        QString commitId;
        bool hasUpdateFeed = false;
    };
    virtual BuildSettings buildSettings() = 0;
    virtual bool isCodePushAvailable() = 0;
    virtual Task<bool> isStagingTrack() = 0;
    virtual Task<> setStagingTrack(bool staging) = 0;
    // True when a newer patch waits on the chosen track; false otherwise or on a failure.
    virtual Task<bool> checkForPatch() = 0;
    // Logs its own failures and returns normally.
    virtual Task<> downloadPatch() = 0;
    virtual std::optional<int> currentPatchNumber() = 0;
    // What the system says of the computer; a value it does not tell is none.
    struct DeviceInfo {
        std::optional<QString> model;
        std::optional<QString> operatingSystem;
        std::optional<QString> serialNumber;
    };
    virtual Task<DeviceInfo> deviceInfo() = 0;
    // --- Dashboard tiles
    // Never fail: every failure answers false.
    virtual Task<bool> hasInternetAccess() = 0;
    virtual Task<bool> hasLocalNetwork() = 0;
    // The active connection kinds as the platform reports them, a repeated equal set
    // dropped. The program's port gives the current set first, during the call.
    virtual Subscription subscribeConnectivityChanges(std::function<void(const InterfaceKinds&)> listener) = 0;
    virtual Subscription subscribeOnlineChanges(std::function<void(bool)> listener) = 0;
    // The first IPv4 address, "Unknown" when none, "Error" on failure.
    virtual Task<std::string> getLocalIpAddress() = 0;
    // The local POS server's port as the build sets it.
    virtual std::string localServerPort() = 0;
    struct TimeSyncInfo {
        TimeSyncStatus status = TimeSyncStatus::notSynced;
        std::optional<std::int64_t> offsetMicros; // NTP time minus device time
        bool started = false;
    };
    virtual TimeSyncInfo timeSyncInfo() = 0;
    virtual std::string timeStatusText() = 0;
    virtual Task<> ensureTimeServiceStarted() = 0;
    virtual Task<> syncTimeNow() = 0;
    // A stored TaxCore access token that has not expired; false on any failure.
    virtual Task<bool> hasValidToken() = 0;
    // The sync times read again; the last successful sync, if any.
    virtual std::optional<DateTime> loadLastSyncTime() = 0;
    // The outbox sync service's running flag and each new last sync time; the latest value
    // first. Empty when the service is not registered.
    virtual Subscription subscribeOutboxRunning(std::function<void(bool)> listener) = 0;
    virtual Subscription subscribeLastSync(std::function<void(const std::optional<DateTime>&)> listener) = 0;
    // Audit packages waiting in the outbox; 0 on failure.
    virtual Task<int> countOutboxPackages() = 0;
};

} // namespace orvane::ui
