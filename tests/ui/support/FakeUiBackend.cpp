/*
 * Stands in for the UI's backend with answers that a test sets in plain members. Each coroutine
 * passes through enter(), which counts the call and can hold it at a gate; then an optional hook
 * may run, which can throw to play a failure, and the stored value is returned. Since values are
 * read after the gate, a test can change an answer while the call is held. Subscriptions and
 * loadLastSyncTime() are no coroutines: they count themselves and cannot be held. Some methods
 * also record their arguments for later checks.
 */
#include "ui/support/FakeUiBackend.h"

namespace orvane::test {

// The count goes up before the wait, so a test can see that a call has arrived while it is still
// held. A missing or null gate lets the call straight through. The name is taken by reference,
// which works because callers await this in the same expression that creates the string.
Task<> FakeUiBackend::enter(const std::string& name)
{
    ++calls[name];
    auto gate = gates.find(name);
    if (gate != gates.end() && gate->second) {
        // Copied out of the map first, so the wait does not go through an entry that a test may
        // replace or erase while this coroutine is suspended.
        auto held = gate->second;
        co_await held->wait();
    }
}

Task<> FakeUiBackend::startMonitoring()
{
    co_await enter("startMonitoring");
    if (startMonitoringHook)
        startMonitoringHook();
}

Task<std::vector<std::string>> FakeUiBackend::listReaders()
{
    co_await enter("listReaders");
    if (listReadersHook)
        listReadersHook();
    co_return std::vector<std::string>(readers);
}

// The name is recorded after the gate, so a held selection is counted in calls but not yet listed
// in selectedReaders.
Task<> FakeUiBackend::selectReader(std::string name)
{
    co_await enter("selectReader");
    selectedReaders.push_back(name);
}

// The hook runs before pinAttempts is read, so it can either throw or set the number that this
// very call returns.
Task<std::optional<int>> FakeUiBackend::getPinAttemptsRemaining()
{
    co_await enter("getPinAttemptsRemaining");
    if (attemptsHook)
        attemptsHook();
    co_return std::optional<int>(pinAttempts);
}

// The PIN is recorded before the hook decides, so refused attempts are listed too. The hook
// supplies the response code and is called without a check, so it has to hold a function.
Task<ResponseCode> FakeUiBackend::verifyPin(std::string pin)
{
    co_await enter("verifyPin");
    verifiedPins.push_back(pin);
    co_return verifyPinHook(pin);
}

Task<ResponseCode> FakeUiBackend::initializeWithPin(std::string pin)
{
    co_await enter("initializeWithPin");
    co_return initializeHook(pin);
}

Task<AmountStatus> FakeUiBackend::getAmountStatus()
{
    co_await enter("getAmountStatus");
    co_return AmountStatus(amount);
}

Task<StatusInfo> FakeUiBackend::getStatus()
{
    co_await enter("getStatus");
    if (statusHook)
        statusHook();
    co_return StatusInfo(status);
}

// Has no result and no hook; a test can only count it or hold it.
Task<> FakeUiBackend::loadTaxRateGroups()
{
    co_await enter("loadTaxRateGroups");
}

// The invoice is a default one, so the hook serves for side effects or a failure and cannot shape
// the result.
Task<InvoiceResult> FakeUiBackend::createTestInvoice()
{
    co_await enter("createTestInvoice");
    if (testInvoiceHook)
        testInvoiceHook();
    co_return InvoiceResult{};
}

Task<std::optional<InvoiceResult>> FakeUiBackend::getLastSignedInvoice()
{
    co_await enter("getLastSignedInvoice");
    co_return std::optional<InvoiceResult>(lastSignedInvoice);
}

Task<InvoiceResult> FakeUiBackend::loadLastCardInvoice()
{
    co_await enter("loadLastCardInvoice");
    if (cardInvoiceHook)
        cardInvoiceHook();
    co_return InvoiceResult(cardInvoice);
}

// Reports the steps in order and only then runs the hook, so a failing restart still shows its
// full progress. Both callbacks must be callable: onProgress whenever there are steps, onError
// when the hook throws.
Task<> FakeUiBackend::restartServices(std::function<void(const std::string&)> onProgress,
                                      std::function<void(const std::string&)> onError)
{
    co_await enter("restartServices");
    for (const auto& step : restartSteps)
        onProgress(step);
    if (restartHook) {
        try {
            restartHook();
        } catch (const std::exception& e) {
            // A failure reaches the caller twice: as text through onError, then as the same
            // exception from the awaited task. Exceptions not derived from std::exception skip
            // onError.
            onError(e.what());
            throw;
        }
    }
}

Task<> FakeUiBackend::notifyOnline()
{
    co_await enter("notifyOnline");
    if (notifyOnlineHook)
        notifyOnlineHook();
}

Task<std::optional<QString>> FakeUiBackend::pickCommandFile()
{
    co_await enter("pickCommandFile");
    co_return std::optional<QString>(pickedCommandFile);
}

Task<std::optional<QString>> FakeUiBackend::pickExportFolder()
{
    co_await enter("pickExportFolder");
    co_return std::optional<QString>(pickedExportFolder);
}

Task<ui::UiBackend::PendingStats> FakeUiBackend::getPendingStats()
{
    co_await enter("getPendingStats");
    co_return PendingStats(pendingStats);
}

Task<std::optional<ui::UiBackend::ImportedCommands>> FakeUiBackend::importCommands(QString path)
{
    co_await enter("importCommands");
    co_return importHook(path);
}

// Without a hook the outcome is the number of commands and a zero, so three commands give {3, 0}.
// The two record lists grow together, and the same index in both belongs to one call.
Task<ui::UiBackend::CommandsOutcome> FakeUiBackend::processCommands(std::vector<TaxCoreCommand> commands,
                                                                    bool localAudit)
{
    co_await enter("processCommands");
    CommandsOutcome outcome{static_cast<int>(commands.size()), 0};
    // The hook needs the commands, so it runs before they are moved into the record. If it throws,
    // nothing is recorded for this call.
    if (processHook)
        outcome = processHook(commands);
    processedCommands.push_back(std::move(commands));
    processedAsLocalAudit.push_back(localAudit);
    co_return outcome;
}

Task<std::optional<QString>> FakeUiBackend::exportCommandResults(std::optional<QString> importedPath)
{
    co_await enter("exportCommandResults");
    co_return exportResultsHook(importedPath);
}

// The hook receives both callbacks and so decides itself which progress and status reports the
// screen gets.
Task<ui::UiBackend::AuditExport> FakeUiBackend::exportAuditPackages(QString chosenFolder,
                                                                    std::function<void(int, int)> onProgress,
                                                                    std::function<void(const std::string&)> onStatus)
{
    co_await enter("exportAuditPackages");
    co_return exportAuditHook(chosenFolder, onProgress, onStatus);
}

// The range is ignored: the same flag answers for whatever dates are asked.
Task<bool> FakeUiBackend::hasErrorLogEntries(DateRange)
{
    co_await enter("hasErrorLogEntries");
    co_return bool(errorLogHasEntries);
}

// The range is noted before the hook runs, so an export that throws still leaves its range behind.
Task<QString> FakeUiBackend::exportErrorLogs(DateRange range, QString folder)
{
    co_await enter("exportErrorLogs");
    exportedRanges.push_back(range);
    co_return exportLogsHook(range, folder);
}

Task<QString> FakeUiBackend::getExportDirectory()
{
    co_await enter("getExportDirectory");
    co_return QString(exportDirectory);
}

Task<std::optional<std::string>> FakeUiBackend::loadLanguage()
{
    co_await enter("loadLanguage");
    if (languageHook)
        languageHook();
    co_return std::optional<std::string>(language);
}

Task<std::optional<PendingUpdate>> FakeUiBackend::checkMandatoryUpdate(bool autoInstall)
{
    // Noted ahead of the gate, unlike the arguments of the other methods, so the flag can be
    // checked while the call is still held.
    mandatoryChecks.push_back(autoInstall);
    co_await enter("checkMandatoryUpdate");
    co_return std::optional<PendingUpdate>(mandatoryUpdate);
}

Task<std::optional<PendingUpdate>> FakeUiBackend::checkForUpdates()
{
    co_await enter("checkForUpdates");
    if (checkUpdatesHook)
        checkUpdatesHook();
    co_return std::optional<PendingUpdate>(availableUpdate);
}

// Counted before the hook, so an install that fails is included in the number.
Task<> FakeUiBackend::installUpdate()
{
    co_await enter("installUpdate");
    ++installs;
    if (installHook)
        installHook();
}

// An unset URL plays a server that is not running: the exception comes out of the awaited task,
// after any gate.
Task<std::string> FakeUiBackend::getServerUrl()
{
    co_await enter("getServerUrl");
    if (!serverUrl)
        throw std::runtime_error("Server not started");
    co_return std::string(*serverUrl);
}

Task<ui::UiBackend::PackageVersion> FakeUiBackend::packageVersion()
{
    co_await enter("packageVersion");
    co_return PackageVersion(version);
}

Task<std::optional<std::string>> FakeUiBackend::installedBuildId()
{
    co_await enter("installedBuildId");
    co_return std::optional<std::string>(installedBuild);
}

Task<bool> FakeUiBackend::isStagingTrack()
{
    co_await enter("isStagingTrack");
    co_return bool(stagingTrack);
}

// Changes what isStagingTrack() answers next and also keeps the history, so writing the same value
// twice shows up as two writes.
Task<> FakeUiBackend::setStagingTrack(bool staging)
{
    co_await enter("setStagingTrack");
    stagingTrack = staging;
    stagingWrites.push_back(staging);
}

// Both flags must be set. Since downloadPatch() clears patchWaiting, a check after a download
// answers false until a test sets it again.
Task<bool> FakeUiBackend::checkForPatch()
{
    co_await enter("checkForPatch");
    co_return codePushAvailable&& patchWaiting;
}

Task<> FakeUiBackend::downloadPatch()
{
    co_await enter("downloadPatch");
    ++patchDownloads;
    patchWaiting = false;
}

Task<ui::UiBackend::DeviceInfo> FakeUiBackend::deviceInfo()
{
    co_await enter("deviceInfo");
    if (deviceInfoHook)
        deviceInfoHook();
    co_return DeviceInfo(device);
}

Task<bool> FakeUiBackend::hasInternetAccess()
{
    co_await enter("hasInternetAccess");
    co_return bool(internetAccess);
}

Task<bool> FakeUiBackend::hasLocalNetwork()
{
    co_await enter("hasLocalNetwork");
    co_return bool(localNetwork);
}

// The listener joins the stream held at this moment. After replaceTileStreams() it stays with the
// closed one and has to subscribe again to hear anything new.
Subscription FakeUiBackend::subscribeConnectivityChanges(std::function<void(const InterfaceKinds&)> listener)
{
    ++calls["subscribeConnectivityChanges"];
    return connectivityStream->subscribe(std::move(listener));
}

Subscription FakeUiBackend::subscribeOnlineChanges(std::function<void(bool)> listener)
{
    ++calls["subscribeOnlineChanges"];
    return onlineStream->subscribe(std::move(listener));
}

Task<std::string> FakeUiBackend::getLocalIpAddress()
{
    co_await enter("getLocalIpAddress");
    if (localIpHook)
        localIpHook();
    co_return std::string(localIpAddress);
}

// Runs the sync hook only until the service counts as started. The flag is set after the hook, so
// if the hook throws, the next call tries again.
Task<> FakeUiBackend::ensureTimeServiceStarted()
{
    co_await enter("ensureTimeServiceStarted");
    // Tested after the gate, so of two calls held together, the one that resumes later sees the
    // start made by the other and returns early.
    if (timeInfo.started)
        co_return;
    if (timeSyncHook)
        timeSyncHook(timeInfo);
    timeInfo.started = true;
}

// Runs the hook on each call and does not itself touch the started flag; the hook gets timeInfo
// and may change it.
Task<> FakeUiBackend::syncTimeNow()
{
    co_await enter("syncTimeNow");
    if (timeSyncHook)
        timeSyncHook(timeInfo);
}

Task<bool> FakeUiBackend::hasValidToken()
{
    co_await enter("hasValidToken");
    co_return bool(validToken);
}

// Answers at once, with no gate, so only the count and lastSync matter here. It is separate from
// lastSyncStream, so a test that needs both to agree must set both.
std::optional<DateTime> FakeUiBackend::loadLastSyncTime()
{
    ++calls["loadLastSyncTime"];
    return lastSync;
}

Subscription FakeUiBackend::subscribeOutboxRunning(std::function<void(bool)> listener)
{
    ++calls["subscribeOutboxRunning"];
    return outboxRunning->subscribe(std::move(listener));
}

Subscription FakeUiBackend::subscribeLastSync(std::function<void(const std::optional<DateTime>&)> listener)
{
    ++calls["subscribeLastSync"];
    return lastSyncStream->subscribe(std::move(listener));
}

Task<int> FakeUiBackend::countOutboxPackages()
{
    co_await enter("countOutboxPackages");
    co_return int(outboxPackages);
}

// Closes all four streams before putting new ones in place, so current listeners see their stream
// end. The two replaying streams start with the last value of the old ones, while the two
// broadcasts start with nothing.
void FakeUiBackend::replaceTileStreams()
{
    connectivityStream->close();
    onlineStream->close();
    outboxRunning->close();
    lastSyncStream->close();
    connectivityStream = std::make_shared<Broadcast<InterfaceKinds>>();
    onlineStream = std::make_shared<Broadcast<bool>>();
    // The old object's value is read before the assignment lets go of it, so the order within this
    // statement is sound.
    outboxRunning = std::make_shared<ReplayValue<bool>>(outboxRunning->value());
    lastSyncStream = std::make_shared<ReplayValue<std::optional<DateTime>>>(lastSyncStream->value());
}

} // namespace orvane::test
