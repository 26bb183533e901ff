// The operator actions' calls: each looks its service up in the registry at the call.
#include "ui/shell/RegistryUiBackend.h"

#include "async/Stream.h"
#include "fiscal_service/InvoiceService.h"
#include "server/SdcServer.h"
#include "services/env/EnvService.h"
#include "services/registry/ServiceRegistry.h"
#include "services/storage/FileService.h"
#include "taxcore/CommandImportService.h"
#include "taxcore/LocalAuditService.h"
#include "taxcore/TaxCoreService.h"
#include "ui/dialogs/AppDialogs.h"

#include <QFileDialog>

#include <stdexcept>

namespace orvane::ui {
namespace {

// Shortens the registry lookup. Callers that await keep the returned pointer in a local, which
// holds the service for as long as the wait lasts.
template <typename T>
std::shared_ptr<T> service()
{
    return ServiceRegistry::instance().get<T>();
}

// One restart function for the whole process, shared by all backend objects. As a local static it
// is created on first use, so it does not depend on the order in which other statics are
// initialised.
RegistryUiBackend::ProgramRestart& programRestart()
{
    static RegistryUiBackend::ProgramRestart restart;
    return restart;
}

// A file or folder chosen in the system's dialog, without a nested event loop: the dialog
// is opened window-modal and its end resumes the caller. None when cancelled.
Task<std::optional<QString>> choosePath(QFileDialog::FileMode mode, QString title, QString filter)
{
    // A missing navigator does not stop the choice: the dialog then opens without a parent window.
    Navigator* navigator = AppDialogs::navigator();
    auto* dialog = new QFileDialog(navigator ? navigator->window() : nullptr, title);
    // The dialog deletes itself when closed, so the raw pointer must not be used after the
    // co_await; what is needed later is kept in the shared state.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(mode);
    if (mode == QFileDialog::Directory)
        dialog->setOption(QFileDialog::ShowDirsOnly);
    if (!filter.isEmpty())
        dialog->setNameFilter(filter);
    // Shared between this coroutine and the dialog's connections, so it lasts until the last of
    // them has let go of it.
    auto state = std::make_shared<RouteState>();
    // Runs only when a path was chosen. After a cancel the result stays an invalid QVariant, which
    // the check after the wait turns into nullopt.
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                     [state](const QString& path) { state->result = path; });
    const auto finish = [state] {
        // Both finished and destroyed lead here for a dialog that closes normally. The exchange
        // lets the first through and stops the second, so no one is resumed twice.
        if (std::exchange(state->closed, true))
            return;
        // The list is emptied as it is taken, and each waiter is resumed from the event loop, not
        // from inside the dialog's signal, where the dialog is still at work or already being
        // destroyed.
        for (auto handle : std::exchange(state->waiters, {}))
            detail::postToLoop([handle] { handle.resume(); });
    };
    QObject::connect(dialog, &QDialog::finished, dialog, [finish](int) { finish(); });
    // A dialog that goes with its window without an answer is a cancelled choice.
    QObject::connect(dialog, &QObject::destroyed, dialog, [finish] { finish(); });
    // open returns at once, unlike exec; the coroutine then suspends below and the normal event
    // loop goes on.
    dialog->open();
    auto waiting = RouteAwaiter{state};
    const QVariant chosen = co_await waiting;
    // An accepted dialog with an empty path counts as no choice, the same as a cancel.
    if (!chosen.isValid() || chosen.toString().isEmpty())
        co_return std::nullopt;
    co_return chosen.toString();
}

} // namespace

void RegistryUiBackend::setProgramRestart(ProgramRestart restart)
{
    // Replaces the earlier function, if there was one. An empty function takes the restart away
    // again.
    programRestart() = std::move(restart);
}

Task<> RegistryUiBackend::loadTaxRateGroups()
{
    // Done by a plain call with nothing to await; the co_return only makes this a coroutine.
    service<EnvService>()->loadTaxRateGroups();
    co_return;
}

bool RegistryUiBackend::hasVerifiedPin()
{
    return service<EnvService>()->hasVerifiedPin();
}

bool RegistryUiBackend::isConfigured()
{
    return service<EnvService>()->isConfigured();
}

Task<InvoiceResult> RegistryUiBackend::createTestInvoice()
{
    auto invoices = service<InvoiceService>();
    auto creating = invoices->createTestInvoice();
    co_return co_await creating;
}

Task<std::optional<InvoiceResult>> RegistryUiBackend::getLastSignedInvoice()
{
    // A plain call, not awaited. Without a record the caller gets nullopt instead of an empty
    // invoice result.
    const auto record = service<InvoiceService>()->getLastSignedInvoice();
    if (!record)
        co_return std::nullopt;
    co_return InvoiceResult(record->result);
}

Task<InvoiceResult> RegistryUiBackend::loadLastCardInvoice()
{
    auto invoices = service<InvoiceService>();
    auto reading = invoices->loadLastCardInvoice();
    co_return co_await reading;
}

Task<> RegistryUiBackend::restartServices(std::function<void(const std::string&)> onProgress,
                                          std::function<void(const std::string&)> onError)
{
    // A copy, not a reference: it lives in this coroutine's frame, so the function being run, with
    // whatever it captured, survives a setProgramRestart call made during the restart.
    const ProgramRestart restart = programRestart();
    if (!restart)
        throw std::logic_error("No service restart is set up in this program");
    // The callbacks are handed over in the order of this method's parameters, progress first. They
    // are moved, so they are not available here afterwards.
    auto restarting = restart(std::move(onProgress), std::move(onError));
    co_await restarting;
}

Task<> RegistryUiBackend::notifyOnline()
{
    auto taxCore = service<TaxCoreService>();
    auto notifying = taxCore->notifyOnline();
    co_await notifying;
}

Task<std::optional<QString>> RegistryUiBackend::pickCommandFile()
{
    // The filter has a single entry, so the dialog offers just these three kinds of file.
    auto choosing = choosePath(QFileDialog::ExistingFile, QStringLiteral("Command file"),
                               QStringLiteral("TaxCore commands (*.commands *.json *.txt)"));
    co_return co_await choosing;
}

Task<std::optional<QString>> RegistryUiBackend::pickExportFolder()
{
    // An empty filter is skipped by choosePath, and the directory mode limits the dialog to
    // folders.
    auto choosing = choosePath(QFileDialog::Directory, QStringLiteral("Export folder"), QString());
    co_return co_await choosing;
}

Task<UiBackend::PendingStats> RegistryUiBackend::getPendingStats()
{
    // Taken into a local first, so both values come from one snapshot of the statistics.
    const Json stats = service<LocalAuditService>()->getPendingStats();
    PendingStats pending;
    // The second argument is the fallback: a missing key reads as 0 and, for the size, as an empty
    // text.
    pending.pendingCount = stats.value("pendingCount", 0);
    pending.formattedSize = stats.value("formattedSize", std::string());
    co_return pending;
}

Task<std::optional<UiBackend::ImportedCommands>> RegistryUiBackend::importCommands(QString path)
{
    // A call on the class, so the registry is not involved; an import without a result becomes
    // nullopt.
    std::optional<CommandImportResult> imported = CommandImportService::importCommands(path);
    if (!imported)
        co_return std::nullopt;
    co_return ImportedCommands{std::move(imported->commands), imported->filePath};
}

Task<UiBackend::CommandsOutcome> RegistryUiBackend::processCommands(std::vector<TaxCoreCommand> commands,
                                                                    bool localAudit)
{
    auto taxCore = service<TaxCoreService>();
    // The commands are moved into the batch and are gone from here; the counts below rest on the
    // returned results alone.
    auto processing = taxCore->processCommandBatch(std::move(commands), localAudit);
    const TaxCoreService::CommandBatchOutcome batch = co_await processing;
    CommandsOutcome outcome;
    for (const CommandResult& result : batch.results)
        ++(result.success ? outcome.applied : outcome.failed);
    co_return outcome;
}

Task<std::optional<QString>> RegistryUiBackend::exportCommandResults(std::optional<QString> importedPath)
{
    co_return service<LocalAuditService>()->exportCommandResults(importedPath);
}

Task<UiBackend::AuditExport> RegistryUiBackend::exportAuditPackages(QString chosenFolder,
                                                                    std::function<void(int, int)> onProgress,
                                                                    std::function<void(const std::string&)> onStatus)
{
    auto audit = service<LocalAuditService>();
    // The export reports through the moved callbacks while it runs; its final answer comes from
    // the awaited result.
    auto exporting = audit->exportAuditPackages(chosenFolder, std::move(onProgress), std::move(onStatus));
    const LocalAuditExport result = co_await exporting;
    // An export that did not succeed left no audit behind: no folder to report.
    co_return AuditExport{result.succeeded ? result.folder : std::nullopt, result.message};
}

bool RegistryUiBackend::isErrorLogRegistered()
{
    return ServiceRegistry::instance().isRegistered<ErrorLogService>();
}

Task<bool> RegistryUiBackend::hasErrorLogEntries(DateRange range)
{
    auto lookingUp = ServiceRegistry::instance().getAsync<ErrorLogService>();
    // The service has to be there before it can be asked, so this wait comes first; the pointer
    // then holds it through the second one.
    const std::shared_ptr<ErrorLogService> log = co_await lookingUp;
    auto checking = log->hasEntries(range);
    co_return co_await checking;
}

Task<QString> RegistryUiBackend::exportErrorLogs(DateRange range, QString folder)
{
    auto lookingUp = ServiceRegistry::instance().getAsync<ErrorLogService>();
    const std::shared_ptr<ErrorLogService> log = co_await lookingUp;
    // Range and folder were taken by value, so they stay valid in the frame while the export is
    // suspended.
    auto exporting = log->exportLogs(range, folder);
    co_return co_await exporting;
}

Task<QString> RegistryUiBackend::getExportDirectory()
{
    co_return service<FileService>()->getExportDirectory();
}

Task<std::string> RegistryUiBackend::getServerUrl()
{
    co_return service<SdcServer>()->getServerUrl();
}

} // namespace orvane::ui
