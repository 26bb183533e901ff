#include "ui/shell/RegistryUiBackend.h"

#include <stdexcept>

namespace orvane::ui {
namespace {
[[noreturn]] void notWired(const char* what)
{
    throw std::logic_error(std::string("not wired yet: ") + what);
}
} // namespace

Task<> RegistryUiBackend::startMonitoring()
{
    notWired("startMonitoring");
    co_return;
}

Task<std::vector<std::string>> RegistryUiBackend::listReaders()
{
    notWired("listReaders");
    co_return {};
}

Task<> RegistryUiBackend::selectReader(std::string name)
{
    notWired("selectReader");
    co_return;
}

Task<std::optional<int>> RegistryUiBackend::getPinAttemptsRemaining()
{
    notWired("getPinAttemptsRemaining");
    co_return {};
}

Task<ResponseCode> RegistryUiBackend::verifyPin(std::string pin)
{
    notWired("verifyPin");
    co_return {};
}

Task<ResponseCode> RegistryUiBackend::initializeWithPin(std::string pin)
{
    notWired("initializeWithPin");
    co_return {};
}

Task<UiBackend::Amount> RegistryUiBackend::getAmountStatus()
{
    notWired("getAmountStatus");
    co_return {};
}

std::optional<QString> RegistryUiBackend::lastLimitResetText()
{
    notWired("lastLimitResetText");
}

Task<StatusInfo> RegistryUiBackend::getStatus()
{
    notWired("getStatus");
    co_return {};
}

std::optional<std::string> RegistryUiBackend::environmentParametersText()
{
    notWired("environmentParametersText");
}

std::optional<RatesInForce> RegistryUiBackend::ratesInForce()
{
    notWired("ratesInForce");
}

Task<> RegistryUiBackend::loadTaxRateGroups()
{
    notWired("loadTaxRateGroups");
    co_return;
}

bool RegistryUiBackend::hasVerifiedPin()
{
    notWired("hasVerifiedPin");
}

bool RegistryUiBackend::isConfigured()
{
    notWired("isConfigured");
}

std::optional<QString> RegistryUiBackend::environmentRootFolder()
{
    notWired("environmentRootFolder");
}

Task<InvoiceResult> RegistryUiBackend::createTestInvoice()
{
    notWired("createTestInvoice");
    co_return {};
}

Task<std::optional<InvoiceResult>> RegistryUiBackend::getLastSignedInvoice()
{
    notWired("getLastSignedInvoice");
    co_return {};
}

Task<InvoiceResult> RegistryUiBackend::loadLastCardInvoice()
{
    notWired("loadLastCardInvoice");
    co_return {};
}

Task<> RegistryUiBackend::restartServices(std::function<void(const std::string&)> onProgress,
                                          std::function<void(const std::string&)> onError)
{
    notWired("restartServices");
    co_return;
}

Task<> RegistryUiBackend::notifyOnline()
{
    notWired("notifyOnline");
    co_return;
}

Task<std::optional<QString>> RegistryUiBackend::pickCommandFile()
{
    notWired("pickCommandFile");
    co_return {};
}

Task<std::optional<QString>> RegistryUiBackend::pickExportFolder()
{
    notWired("pickExportFolder");
    co_return {};
}

Task<UiBackend::PendingStats> RegistryUiBackend::getPendingStats()
{
    notWired("getPendingStats");
    co_return {};
}

Task<std::optional<UiBackend::ImportedCommands>> RegistryUiBackend::importCommands(QString path)
{
    notWired("importCommands");
    co_return {};
}

Task<> RegistryUiBackend::processCommands(std::vector<TaxCoreCommand> commands, bool localAudit)
{
    notWired("processCommands");
    co_return;
}

Task<std::optional<QString>> RegistryUiBackend::exportCommandResults(std::optional<QString> importedPath)
{
    notWired("exportCommandResults");
    co_return {};
}

Task<UiBackend::AuditExport> RegistryUiBackend::exportAuditPackages(QString chosenFolder,
                                                                    std::function<void(int, int)> onProgress,
                                                                    std::function<void(const std::string&)> onStatus)
{
    notWired("exportAuditPackages");
    co_return {};
}

bool RegistryUiBackend::isErrorLogRegistered()
{
    notWired("isErrorLogRegistered");
}

Task<bool> RegistryUiBackend::hasErrorLogEntries(DateRange range)
{
    notWired("hasErrorLogEntries");
    co_return {};
}

Task<QString> RegistryUiBackend::exportErrorLogs(DateRange range, QString folder)
{
    notWired("exportErrorLogs");
    co_return {};
}

Task<QString> RegistryUiBackend::getExportDirectory()
{
    notWired("getExportDirectory");
    co_return {};
}

Task<std::optional<PendingUpdate>> RegistryUiBackend::checkMandatoryUpdate()
{
    notWired("checkMandatoryUpdate");
    co_return {};
}

Task<std::optional<PendingUpdate>> RegistryUiBackend::checkForUpdates()
{
    notWired("checkForUpdates");
    co_return {};
}

Task<> RegistryUiBackend::installUpdate()
{
    notWired("installUpdate");
    co_return;
}

Task<std::string> RegistryUiBackend::getServerUrl()
{
    notWired("getServerUrl");
    co_return {};
}

std::shared_ptr<NotificationService> RegistryUiBackend::notifications()
{
    notWired("notifications");
}

} // namespace orvane::ui
