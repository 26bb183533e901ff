/*
 * Answers the window's calls by passing them to services found in the registry. A typical call
 * fetches its service, starts the service's task in a named local and awaits it, so both the
 * service handle and the task stay in the coroutine frame until the answer is there. File choices
 * go through pickWith and FileDialogAwaiter, which turn a Qt dialog's signals into an awaited
 * result. restartServices has the widest effect: it awaits the restart and then publishes
 * servicesReplaced, upon which subscribers such as ActiveNotificationCount bind to the new
 * services.
 */
#include "ui/shell/RegistryUiBackend.h"

#include "card/CardReaderService.h"
#include "card/SecureElementService.h"
#include "fiscal_service/InvoiceService.h"
#include "lifecycle/Initializer.h"
#include "server/SdcServer.h"
#include "server/StatusCollector.h"
#include "services/env/EnvService.h"
#include "services/errors/ErrorLogService.h"
#include "services/registry/ServiceRegistry.h"
#include "services/state/NotificationService.h"
#include "services/storage/FileService.h"
#include "services/update/UpdateService.h"
#include "taxcore/CommandImportService.h"
#include "taxcore/LocalAuditService.h"
#include "taxcore/TaxCoreService.h"
#include "ui/dialogs/AppDialogs.h"
#include "ui/shell/UiContext.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QPointer>

#include <coroutine>
#include <stdexcept>

namespace orvane::ui {
namespace {

ServiceRegistry& services()
{
    return ServiceRegistry::instance();
}

// Local wall-clock time as the window shows moments: "dd.MM.yyyy. HH:mm".
QString localMinuteText(const DateTime& moment)
{
    const DateTime local = moment.toLocal();
    // Day, month, hour and minute are padded to two digits: hour 7 and minute 4 show as "07:04".
    return QString::asprintf("%02d.%02d.%04d. %02d:%02d", local.day(), local.month(), local.year(), local.hour(),
                             local.minute());
}

// One line per rate of the group: label, the rate at four decimals, the category.
QString ratesText(const TaxRateGroup& group)
{
    QString text;
    for (const TaxCategory& category : group.taxCategories) {
        for (const TaxRate& rate : category.taxRates)
            text += QStringLiteral("%1 (%2%) | %3\n")
                        .arg(QString::fromStdString(rate.label), QString::number(rate.rate, 'f', 4),
                             QString::fromStdString(category.name));
    }
    return text;
}

// What a file dialog answered: the chosen paths, empty when cancelled or gone. The state
// is shared with the dialog's connections, which may fire after the coroutine went on.
struct FileDialogAwaiter {
    struct State {
        // Set by the first signal that ends the wait; later ones are ignored, so the coroutine is
        // resumed once.
        bool done = false;
        QStringList chosen;
    };
    QPointer<QFileDialog> dialog;
    std::shared_ptr<State> state = std::make_shared<State>();

    // With no dialog there is nothing to wait for: the coroutine goes straight on and await_resume
    // returns the empty list.
    bool await_ready() const noexcept { return !dialog; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        // Captures the shared state and the handle, not the awaiter: the awaiter lives in the
        // coroutine frame, which may be gone when the dialog's destroyed signal arrives after
        // finished.
        const auto finish = [state = state, handle](QStringList files) {
            if (state->done)
                return;
            state->done = true;
            state->chosen = std::move(files);
            // On the loop's next turn, never inside the dialog's own signal.
            detail::postToLoop([handle] { handle.resume(); });
        };
        // A rejected dialog ends the wait with an empty list, which pickWith reads as nothing
        // chosen.
        QObject::connect(dialog, &QDialog::finished, dialog, [d = dialog, finish](int result) {
            finish(result == QDialog::Accepted && d ? d->selectedFiles() : QStringList());
        });
        // The application is the context object here, so the connection does not depend on the
        // dialog that is being destroyed. It covers a dialog deleted together with its window
        // before finished was emitted; after a normal close, done is already set and this does
        // nothing.
        QObject::connect(dialog, &QObject::destroyed, QCoreApplication::instance(), [finish] { finish({}); });
        dialog->open();
    }
    QStringList await_resume() const { return state->chosen; }
};

// A non-modal file dialog over the main window, awaited through its signals; none when
// there is no window or nothing was chosen.
Task<std::optional<QString>> pickWith(QFileDialog::FileMode mode, const QString& caption, const QString& filter)
{
    // The navigator supplies the parent window; without one no dialog is created and the answer is
    // the same as for a cancelled choice.
    Navigator* navigator = AppDialogs::navigator();
    if (!navigator)
        co_return std::nullopt;
    QPointer<QFileDialog> dialog = new QFileDialog(navigator->window(), caption);
    // The dialog deletes itself once closed, so the chosen paths are read from the awaiter's state
    // after the wait and not from the dialog.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(mode);
    if (mode == QFileDialog::Directory)
        dialog->setOption(QFileDialog::ShowDirsOnly);
    if (!filter.isEmpty())
        dialog->setNameFilter(filter);
    FileDialogAwaiter waiting{dialog};
    const QStringList chosen = co_await waiting;
    // Just the first path counts, and an empty one is treated like a cancelled dialog.
    if (chosen.isEmpty() || chosen.front().isEmpty())
        co_return std::nullopt;
    co_return chosen.front();
}

} // namespace

Task<> RegistryUiBackend::startMonitoring()
{
    // Hands over the registry itself rather than one service taken from it.
    auto starting = startCardMonitoring(services());
    co_await starting;
}

Task<std::vector<std::string>> RegistryUiBackend::listReaders()
{
    // The local handle keeps this reader service alive across the co_await, even if the registry
    // gets a new one meanwhile. The other awaited calls here hold their service the same way.
    auto reader = services().get<CardReaderService>();
    auto listing = reader->listReaders();
    co_return co_await listing;
}

Task<> RegistryUiBackend::selectReader(std::string name)
{
    auto reader = services().get<CardReaderService>();
    // The name was taken by value and so lives in the coroutine frame; it stays valid while the
    // selection is suspended.
    auto selecting = reader->selectReader(name);
    co_await selecting;
}

Task<std::optional<int>> RegistryUiBackend::getPinAttemptsRemaining()
{
    auto secureElement = services().get<SecureElementService>();
    auto asking = secureElement->getPinAttemptsRemaining();
    co_return co_await asking;
}

Task<ResponseCode> RegistryUiBackend::verifyPin(std::string pin)
{
    auto secureElement = services().get<SecureElementService>();
    auto verifying = secureElement->verifyPin(pin);
    co_return co_await verifying;
}

Task<ResponseCode> RegistryUiBackend::initializeWithPin(std::string pin)
{
    auto initializer = services().get<Initializer>();
    auto initializing = initializer->initializeWithPin(pin);
    co_return co_await initializing;
}

bool RegistryUiBackend::isPinVerified()
{
    // Reads the secure element's current record without awaiting anything. No record means not
    // verified, the same as a record without a PIN.
    const auto record = services().get<SecureElementService>()->secureElement();
    return record && record->pin.has_value();
}

Task<AmountStatus> RegistryUiBackend::getAmountStatus()
{
    auto secureElement = services().get<SecureElementService>();
    auto reading = secureElement->getAmountStatus();
    co_return co_await reading;
}

std::optional<QString> RegistryUiBackend::lastLimitResetText()
{
    const auto record = services().get<SecureElementService>()->secureElement();
    // Two things can be missing, the record and the reset time in it; either gives no text.
    if (!record || !record->amountStatus.lastLimitResetTime)
        return std::nullopt;
    return localMinuteText(*record->amountStatus.lastLimitResetTime);
}

Task<StatusInfo> RegistryUiBackend::getStatus()
{
    StatusCollector::Sources sources;
    // This lambda is itself a coroutine and captures nothing, so it does not depend on the closure
    // object outliving its suspension. It looks the service up when the collector calls it, not
    // when the sources are put together.
    sources.lastInvoiceNumber = [](std::optional<std::string> uid) -> Task<std::optional<std::string>> {
        auto secureElement = ServiceRegistry::instance().get<SecureElementService>();
        auto reading = secureElement->getLastInvoiceNumber(uid);
        co_return co_await reading;
    };
    // The status can be collected without an invoice service; storageFault then keeps its default
    // value.
    if (services().isRegistered<InvoiceService>())
        sources.storageFault = services().get<InvoiceService>()->storageFault();
    // The sources stay a named local until the collection has been awaited, so they outlive its
    // suspensions.
    auto collecting = StatusCollector::collect(services().get<EnvService>(), sources);
    co_return co_await collecting;
}

std::optional<std::string> RegistryUiBackend::environmentParametersText()
{
    // The lookup, the parameters and their formatting are all inside the try, so a failure in any
    // of them gives no text.
    try {
        return services().get<EnvService>()->getEnvironmentParameters().toDisplayText();
    } catch (...) {
        // No stored parameters (no card, nothing received yet): nothing to show.
        return std::nullopt;
    }
}

std::optional<RatesInForce> RegistryUiBackend::ratesInForce()
{
    const auto context = services().get<EnvService>()->environmentContext();
    // The group pointer is taken from the context, so the context is held in a local until both
    // texts have been built from it.
    const TaxRateGroup* group = context ? context->taxRates.groupInForce() : nullptr;
    if (!group)
        return std::nullopt;
    return RatesInForce{ratesText(*group), localMinuteText(group->validFrom)};
}

Task<> RegistryUiBackend::loadTaxRateGroups()
{
    // The service call returns without being awaited; the co_return below is what makes this
    // function a coroutine, as the Task interface requires.
    services().get<EnvService>()->loadTaxRateGroups();
    co_return;
}

bool RegistryUiBackend::hasVerifiedPin()
{
    // Asks the environment service, whereas isPinVerified looks at the secure element's record;
    // the two answers have different sources.
    return services().get<EnvService>()->hasVerifiedPin();
}

bool RegistryUiBackend::isConfigured()
{
    return services().get<EnvService>()->isConfigured();
}

std::optional<QString> RegistryUiBackend::environmentRootFolder()
{
    const auto context = services().get<EnvService>()->environmentContext();
    // A context whose root directory is an empty text counts as having no folder, so a caller that
    // gets a value gets a usable text.
    if (!context || context->rootDirectory.isEmpty())
        return std::nullopt;
    return context->rootDirectory;
}

Task<InvoiceResult> RegistryUiBackend::createTestInvoice()
{
    auto invoices = services().get<InvoiceService>();
    auto creating = invoices->createTestInvoice();
    co_return co_await creating;
}

Task<std::optional<InvoiceResult>> RegistryUiBackend::getLastSignedInvoice()
{
    // The lookup is a plain call; only the record's result is passed on, wrapped as an
    // InvoiceResult, and a missing record gives nullopt.
    const auto record = services().get<InvoiceService>()->getLastSignedInvoice();
    if (!record)
        co_return std::nullopt;
    co_return InvoiceResult(record->result);
}

Task<InvoiceResult> RegistryUiBackend::loadLastCardInvoice()
{
    auto invoices = services().get<InvoiceService>();
    auto loading = invoices->loadLastCardInvoice();
    co_return co_await loading;
}

Task<> RegistryUiBackend::restartServices(std::function<void(const std::string&)> onProgress,
                                          std::function<void(const std::string&)> onError)
{
    // Without a restart function the call fails, so the caller cannot mistake it for a finished
    // restart, and nothing is published.
    if (!m_restart)
        throw std::logic_error("the service restart is not available");
    // RestartCallbacks takes the error callback first, while this method takes progress first.
    // Both parameters have the same type, so a swap would be easy to miss.
    auto restarting = m_restart(RestartCallbacks{std::move(onError), std::move(onProgress)});
    // The publication below has to wait for this: subscribers look their services up again at once
    // and would find the old ones. If the restart throws, nothing is published.
    co_await restarting;
    // Every registered service is a new one now: screens that listen to one subscribe again.
    UiContext::servicesReplaced().publish(true);
}

Task<> RegistryUiBackend::notifyOnline()
{
    auto taxCore = services().get<TaxCoreService>();
    auto notifying = taxCore->notifyOnline();
    co_await notifying;
}

Task<std::optional<QString>> RegistryUiBackend::pickCommandFile()
{
    // The empty caption leaves the dialog its default title. ";;" separates two filter entries,
    // the command file types and all files.
    auto picking = pickWith(QFileDialog::ExistingFile, QString(),
                            QStringLiteral("Commands (*.commands *.json *.txt);;All files (*)"));
    co_return co_await picking;
}

Task<std::optional<QString>> RegistryUiBackend::pickExportFolder()
{
    auto picking = pickWith(QFileDialog::Directory, QString(), QString());
    co_return co_await picking;
}

Task<UiBackend::PendingStats> RegistryUiBackend::getPendingStats()
{
    const Json stats = services().get<LocalAuditService>()->getPendingStats();
    PendingStats answer;
    // A key missing from the statistics gives 0 here and an empty size text below, not an error.
    answer.pendingCount = stats.value("pendingCount", 0);
    answer.formattedSize = stats.value("formattedSize", std::string());
    co_return answer;
}

Task<std::optional<UiBackend::ImportedCommands>> RegistryUiBackend::importCommands(QString path)
{
    // Called on the class, so no service is looked up in the registry here. An import without a
    // result is passed on as nullopt.
    auto imported = CommandImportService::importCommands(path);
    if (!imported)
        co_return std::nullopt;
    ImportedCommands commands{std::move(imported->commands), std::move(imported->filePath)};
    co_return commands;
}

Task<UiBackend::CommandsOutcome> RegistryUiBackend::processCommands(std::vector<TaxCoreCommand> commands,
                                                                    bool localAudit)
{
    auto taxCore = services().get<TaxCoreService>();
    auto processing = taxCore->processCommandBatch(std::move(commands), localAudit);
    const TaxCoreService::CommandBatchOutcome batch = co_await processing;
    CommandsOutcome outcome;
    // The conditional picks the counter to raise: of three results with two successes, applied
    // goes up by 2 and failed by 1.
    for (const CommandResult& result : batch.results)
        ++(result.success ? outcome.applied : outcome.failed);
    co_return outcome;
}

Task<std::optional<QString>> RegistryUiBackend::exportCommandResults(std::optional<QString> importedPath)
{
    co_return services().get<LocalAuditService>()->exportCommandResults(importedPath);
}

Task<UiBackend::AuditExport> RegistryUiBackend::exportAuditPackages(QString chosenFolder,
                                                                    std::function<void(int, int)> onProgress,
                                                                    std::function<void(const std::string&)> onStatus)
{
    auto audit = services().get<LocalAuditService>();
    // The callbacks are moved into the export, so they must not be used here afterwards.
    auto exporting = audit->exportAuditPackages(chosenFolder, std::move(onProgress), std::move(onStatus));
    LocalAuditExport result = co_await exporting;
    // An export that did not succeed left no audit behind: no folder to report.
    AuditExport answer{result.succeeded ? std::move(result.folder) : std::nullopt, std::move(result.message)};
    co_return answer;
}

bool RegistryUiBackend::isErrorLogRegistered()
{
    return services().isRegistered<ErrorLogService>();
}

Task<bool> RegistryUiBackend::hasErrorLogEntries(DateRange range)
{
    // The error log comes from getAsync, so two waits follow each other: first for the service,
    // then for its answer. The log handle is held in the frame over the second.
    auto getting = services().getAsync<ErrorLogService>();
    auto log = co_await getting;
    auto asking = log->hasEntries(range);
    co_return co_await asking;
}

Task<QString> RegistryUiBackend::exportErrorLogs(DateRange range, QString folder)
{
    auto getting = services().getAsync<ErrorLogService>();
    auto log = co_await getting;
    auto exporting = log->exportLogs(range, folder);
    co_return co_await exporting;
}

Task<QString> RegistryUiBackend::getExportDirectory()
{
    co_return services().get<FileService>()->getExportDirectory();
}

Task<std::optional<PendingUpdate>> RegistryUiBackend::checkMandatoryUpdate(bool autoInstall)
{
    auto updates = services().get<UpdateService>();
    auto checking = updates->checkMandatoryUpdate(autoInstall);
    co_return co_await checking;
}

Task<std::optional<PendingUpdate>> RegistryUiBackend::checkForUpdates()
{
    auto updates = services().get<UpdateService>();
    auto checking = updates->checkForUpdates();
    co_return co_await checking;
}

Task<> RegistryUiBackend::installUpdate()
{
    auto updates = services().get<UpdateService>();
    auto installing = updates->installUpdate();
    co_await installing;
}

bool RegistryUiBackend::canInstallUpdates()
{
    return services().get<UpdateService>()->canInstall();
}

Task<std::string> RegistryUiBackend::getServerUrl()
{
    co_return services().get<SdcServer>()->getServerUrl();
}

std::shared_ptr<NotificationService> RegistryUiBackend::notifications()
{
    // The caller shares ownership: a service kept past a restart stays alive but is no longer the
    // registered one. ActiveNotificationCount therefore asks again after servicesReplaced.
    return services().get<NotificationService>();
}

} // namespace orvane::ui
