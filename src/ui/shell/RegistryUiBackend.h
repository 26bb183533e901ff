/*
 * Declares the backend through which the window reaches the program's services. Calls that may
 * have to wait return a Task, immediate answers come back as plain values, and the subscribe calls
 * return a Subscription to the caller. The object caches no service and no answer; its single
 * field is the restart function given at construction. Screens use it through the UiBackend
 * interface, so they need not know the registry.
 */
#pragma once

#include "lifecycle/ServiceLifecycle.h"
#include "ui/shell/UiBackend.h"

#include <functional>

namespace orvane::ui {

// The window's services as the program has them: each call looks its service up in the
// process registry at that moment (a restart replaces them all).
class RegistryUiBackend final : public UiBackend {
public:
    // The program's service restart: the composition root's, which knows how to register
    // the services again. Empty: a restart fails.
    using Restart = std::function<Task<>(RestartCallbacks)>;
    // An empty function is accepted here; it makes no difference until a restart is asked for.
    // Explicit, so a bare function does not turn into a backend by itself.
    explicit RegistryUiBackend(Restart restart = {}) : m_restart(std::move(restart)) {}

    Task<> startMonitoring() override;
    Task<std::vector<std::string>> listReaders() override;
    // Arguments of the Task calls are taken by value where they must outlive a suspension: a
    // reference could dangle once the caller has moved on.
    Task<> selectReader(std::string name) override;
    Task<std::optional<int>> getPinAttemptsRemaining() override;
    Task<ResponseCode> verifyPin(std::string pin) override;
    Task<ResponseCode> initializeWithPin(std::string pin) override;
    // Not a Task: it is answered from the record the secure element service holds, and false also
    // covers a missing record.
    bool isPinVerified() override;
    Task<AmountStatus> getAmountStatus() override;
    std::optional<QString> lastLimitResetText() override;
    Task<StatusInfo> getStatus() override;
    std::optional<std::string> environmentParametersText() override;
    // No value when there is no environment context or when no rate group is in force.
    std::optional<RatesInForce> ratesInForce() override;
    Task<> loadTaxRateGroups() override;
    // Answered by the environment service, not from the record isPinVerified reads.
    bool hasVerifiedPin() override;
    bool isConfigured() override;
    std::optional<QString> environmentRootFolder() override;
    Task<InvoiceResult> createTestInvoice() override;
    Task<std::optional<InvoiceResult>> getLastSignedInvoice() override;
    Task<InvoiceResult> loadLastCardInvoice() override;
    // Progress comes first and error second; with equal types the compiler does not notice swapped
    // arguments.
    Task<> restartServices(std::function<void(const std::string&)> onProgress,
                           std::function<void(const std::string&)> onError) override;
    Task<> notifyOnline() override;
    Task<std::optional<QString>> pickCommandFile() override;
    Task<std::optional<QString>> pickExportFolder() override;
    Task<PendingStats> getPendingStats() override;
    Task<std::optional<ImportedCommands>> importCommands(QString path) override;
    Task<CommandsOutcome> processCommands(std::vector<TaxCoreCommand> commands, bool localAudit) override;
    Task<std::optional<QString>> exportCommandResults(std::optional<QString> importedPath) override;
    // The folder in the answer is set only for an export that succeeded; the message is passed on
    // either way.
    Task<AuditExport> exportAuditPackages(QString chosenFolder, std::function<void(int, int)> onProgress,
                                          std::function<void(const std::string&)> onStatus) override;
    // Lets a caller find out whether the log service is registered before using the two calls
    // below, which fetch it.
    bool isErrorLogRegistered() override;
    Task<bool> hasErrorLogEntries(DateRange range) override;
    Task<QString> exportErrorLogs(DateRange range, QString folder) override;
    Task<QString> getExportDirectory() override;
    Task<std::optional<std::string>> loadLanguage() override;
    Task<std::optional<PendingUpdate>> checkMandatoryUpdate(bool autoInstall) override;
    Task<std::optional<PendingUpdate>> checkForUpdates() override;
    Task<> installUpdate() override;
    bool canInstallUpdates() override;
    Task<std::string> getServerUrl() override;
    // Shared ownership; look it up again after a restart instead of keeping it.
    std::shared_ptr<NotificationService> notifications() override;
    // Dashboard tiles
    Task<bool> hasInternetAccess() override;
    Task<bool> hasLocalNetwork() override;
    // The Subscription goes to the caller, since this class has no field to keep one in. The same
    // holds for the other subscribe calls.
    Subscription subscribeConnectivityChanges(std::function<void(const InterfaceKinds&)> listener) override;
    Subscription subscribeOnlineChanges(std::function<void(bool)> listener) override;
    Task<std::string> getLocalIpAddress() override;
    std::string localServerPort() override;
    TimeSyncInfo timeSyncInfo() override;
    std::string timeStatusText() override;
    Task<> ensureTimeServiceStarted() override;
    Task<> syncTimeNow() override;
    Task<bool> hasValidToken() override;
    std::optional<DateTime> loadLastSyncTime() override;
    Subscription subscribeOutboxRunning(std::function<void(bool)> listener) override;
    Subscription subscribeLastSync(std::function<void(const std::optional<DateTime>&)> listener) override;
    Task<int> countOutboxPackages() override;

    // --- About page (RegistryUiBackendAbout.cpp)
    Task<PackageVersion> packageVersion() override;
    Task<std::optional<std::string>> installedBuildId() override;
    BuildSettings buildSettings() override;
    bool isCodePushAvailable() override;
    Task<bool> isStagingTrack() override;
    Task<> setStagingTrack(bool staging) override;
    Task<bool> checkForPatch() override;
    Task<> downloadPatch() override;
    std::optional<int> currentPatchNumber() override;
    Task<DeviceInfo> deviceInfo() override;

private:
    // Set once by the constructor; the class offers no way to change it later.
    Restart m_restart;
};

} // namespace orvane::ui
