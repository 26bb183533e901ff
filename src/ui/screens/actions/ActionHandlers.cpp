// What each entry of the actions menu does, step by step, with its dialogs and messages.
#include "ui/dialogs/AppDialogs.h"
#include "ui/screens/actions/ActionDialogs.h"
#include "ui/screens/actions/ActionsMenu.h"
#include "ui/shell/AppLocalizations.h"
#include "ui/shell/UiBackend.h"
#include "ui/shell/UiContext.h"
#include "ui/texts/ActionsMenuTexts.h"

#include "services/errors/ErrorHandler.h"
#include "services/state/AppStateManager.h"
#include "taxcore/CommandImportService.h"

#include <QDebug>

namespace orvane::ui::main_app_bar {
namespace {

using namespace texts::actions;

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

QString currentErrorText()
{
    return qs(errorText(std::current_exception()));
}

// Does nothing when the context has no state manager, so callers need no check of their own.
void updateState(const StateChanges& changes)
{
    if (const auto& state = UiContext::current().stateManager)
        state->updateState(changes);
}

// The parameters are taken by value because the coroutine keeps them across the wait. The title is
// turned into words once, when the dialog is built.
Task<> showMessage(QString message, Text title)
{
    auto showing = AppDialogs::showMessageDialog(message, textOf(title));
    co_await showing;
}

struct Message {
    QString text;
    Text title;
};

// The closing message of "Install commands": success only when every command was applied
// and the results file reached the media.
Message installOutcome(int imported, UiBackend::CommandsOutcome outcome, const std::optional<QString>& resultsPath,
                       const std::optional<QString>& resultsError)
{
    // A results path and a results error do not occur together: the caller leaves the path empty
    // when the export throws. Both empty means that the export returned no path.
    if (outcome.failed == 0) {
        if (resultsError)
            return {textOf(kResultsNotSavedStart) + *resultsError + textOf(kResultsNotSavedEnd), kInformation};
        if (resultsPath)
            return {textOf(kImportedStart) + QString::number(imported) + textOf(kImportedEnd), kSuccess};
        return {textOf(kNoResultsFileApplied), kInformation};
    }
    QString text = textOf(kCommandsImported) + QString::number(imported) + textOf(kCommandsApplied)
        + QString::number(outcome.applied) + textOf(kCommandsFailed) + QString::number(outcome.failed)
        + QStringLiteral(". ");
    if (resultsError)
        text += textOf(kResultsNotSavedAfterFailures) + *resultsError + textOf(kResultsNotSavedEnd);
    else if (resultsPath)
        text += textOf(kResultsSaved);
    else
        text += textOf(kNoResultsFile);
    // Failures count as an error only when nothing was applied: 0 applied and 5 failed gives
    // kError, 3 applied and 2 failed gives kInformation.
    return {text, outcome.applied == 0 ? kError : kInformation};
}

QString importFailureText(const CommandImportException& failure)
{
    const QString message = QString::fromUtf8(failure.message());
    // The message is searched for a marker, and a match replaces the whole message with the menu's
    // own text; other messages are shown as they came.
    return message.contains(QLatin1String(kInvalidFileFormatMark)) ? textOf(kInvalidFileFormat) : message;
}

Task<> restartAfterConfirmation(QPointer<QWidget> appBar)
{
    auto asking = confirmRestart(appBar);
    const bool confirmed = co_await asking;
    if (!confirmed || !appBar)
        co_return;
    auto restarting = restartServicesWithProgress(appBar);
    co_await restarting;
}

Task<> createTestInvoice()
{
    auto creating = backend().createTestInvoice();
    co_await creating;
}

} // namespace

Task<bool> confirmRestart(QPointer<QWidget> appBar)
{
    Q_UNUSED(appBar);
    auto asking = askConfirmation([] { return textOf(kConfirmRestartTitle); },
                                  [] { return textOf(kConfirmRestartText); }, kCancel, kRestart,
                                  QStringLiteral("confirmRestart"));
    co_return co_await asking;
}

// Runs the restart under a progress dialog and ends with one message, for success or failure. The
// failure text is kept in an optional because co_await is not allowed inside a catch block, so the
// message has to wait until after it.
Task<> restartServicesWithProgress(QPointer<QWidget> appBar)
{
    ProgressDialog::Options options;
    options.text = textOf(kRestarting);
    options.name = QStringLiteral("restartProgress");
    const ProgressDialog progress = ProgressDialog::open(options);
    std::optional<QString> failure;
    try {
        // The copy of progress points at the same dialog, since it holds only guarded pointers. A
        // step that arrives after the dialog has gone is still logged.
        auto onProgress = [progress](const std::string& step) {
            qInfo().noquote() << qs(step);
            progress.setText(qs(step));
        };
        // Texts reported here are only logged. The closing message depends on whether
        // restartServices throws.
        auto onError = [](const std::string& text) { qCritical().noquote() << qs(text); };
        auto restarting = backend().restartServices(onProgress, onError);
        co_await restarting;
    } catch (...) {
        failure = currentErrorText();
        qCritical().noquote() << QLatin1String(kRestartFailedLog) + *failure;
    }
    // Closed before the app bar is checked, so the dialog does not stay behind when the screen has
    // gone.
    progress.closeIfOpen();
    if (!appBar)
        co_return;
    if (failure) {
        auto showing = showMessage(AppLocalizations::current().restartFailed(*failure), kError);
        co_await showing;
    } else {
        auto showing = showMessage(textOf(kRestarted), kSuccess);
        co_await showing;
    }
}

Task<> refreshAmount()
{
    // Whatever is thrown is caught, so callers can await this between two state updates without
    // risking the second one.
    try {
        auto reading = backend().getAmountStatus();
        const AmountStatus status = co_await reading;
        if (const auto& state = UiContext::current().stateManager)
            state->publishAmountStatus(status);
    } catch (...) {
        qWarning().noquote() << QLatin1String(kAmountRefreshFailedLog) + currentErrorText();
    }
}

// Marks the state busy, notifies, refreshes the amount only after success, then clears the mark.
// The result is a snack message, shown whether or not the app bar still exists.
Task<> notifyOnline(QPointer<QWidget> appBar)
{
    Q_UNUSED(appBar);
    StateChanges busy;
    busy.isInitializing = true;
    busy.progressMessage = textOf(kNotifyingOnline).toStdString();
    updateState(busy);
    bool notified = false;
    try {
        auto notifying = backend().notifyOnline();
        co_await notifying;
        notified = true;
    } catch (...) {
        qCritical().noquote() << QLatin1String(kNotifyOnlineFailedLog) + currentErrorText();
    }
    if (notified) {
        auto refreshing = refreshAmount();
        co_await refreshing;
    }
    // This is reached after a failure too: the notification's exceptions are caught above and
    // refreshAmount keeps its own. Without it isInitializing would stay true.
    StateChanges done;
    done.isInitializing = false;
    updateState(done);
    AppDialogs::showSnackMessage(textOf(notified ? kNotifiedOnline : kNotifyOnlineFailed));
}

// Picks a file, imports its commands, processes them, exports the results, then reloads the tax
// rate groups and updates the state before reporting. The progress dialog and the failure text are
// declared outside the try so that the code after the catch blocks can use them; an unopened
// ProgressDialog ignores closeIfOpen.
Task<> installCommands(QPointer<QWidget> appBar)
{
    ProgressDialog progress;
    std::optional<QString> failure;
    try {
        auto picking = backend().pickCommandFile();
        const std::optional<QString> path = co_await picking;
        if (!path)
            co_return;
        auto importing = backend().importCommands(*path);
        const std::optional<UiBackend::ImportedCommands> imported = co_await importing;
        if (!imported || !appBar)
            co_return;
        ProgressDialog::Options options;
        options.text = textOf(kProcessingCommands);
        options.name = QStringLiteral("commandsProgress");
        progress = ProgressDialog::open(options);

        auto processing = backend().processCommands(imported->commands, true);
        const UiBackend::CommandsOutcome outcome = co_await processing;
        std::optional<QString> resultsPath;
        std::optional<QString> resultsError;
        // An export failure gets its own catch because the commands have already been processed:
        // it becomes part of the closing message, and the reload below still runs.
        try {
            auto exporting = backend().exportCommandResults(imported->filePath);
            resultsPath = co_await exporting;
        } catch (...) {
            resultsError = currentErrorText();
            qCritical().noquote() << QLatin1String(kResultsExportFailedLog) + *resultsError;
        }
        if (appBar)
            progress.setText(textOf(kUpdatingConfiguration));
        auto loading = backend().loadTaxRateGroups();
        co_await loading;
        // Both flags are read after the commands and the reload have finished. The state is
        // updated even when the app bar has gone; only the closing message depends on it.
        StateChanges changes;
        changes.isInitialized = backend().hasVerifiedPin();
        changes.isConfigured = backend().isConfigured();
        updateState(changes);
        auto refreshing = refreshAmount();
        co_await refreshing;

        progress.closeIfOpen();
        if (!appBar)
            co_return;
        const Message message = installOutcome(static_cast<int>(imported->commands.size()), outcome, resultsPath,
                                               resultsError);
        auto showing = showMessage(message.text, message.title);
        co_await showing;
        co_return;
    } catch (const CommandImportException& e) {
        // A CommandImportException is shown without the kImportFailed prefix and is not logged
        // here, unlike the errors below.
        failure = importFailureText(e);
    } catch (...) {
        const QString error = currentErrorText();
        qCritical().noquote() << QLatin1String(kImportFailedLog) + error;
        failure = textOf(kImportFailed) + error;
    }
    progress.closeIfOpen();
    if (!appBar)
        co_return;
    auto showing = showMessage(*failure, kError);
    co_await showing;
}

// Counts the pending packages, asks, opens the progress dialog, lets the operator choose a folder,
// then exports. With nothing pending it stops at an information message, before any question.
Task<> startLocalAuditExport(QPointer<QWidget> appBar)
{
    ProgressDialog progress;
    std::optional<QString> failure;
    try {
        auto counting = backend().getPendingStats();
        const UiBackend::PendingStats stats = co_await counting;
        if (!appBar)
            co_return;
        if (stats.pendingCount == 0) {
            auto showing = showMessage(textOf(kNoAuditPackages), kInformation);
            co_await showing;
            co_return;
        }
        // Count and size are copied in, so the question can be built again in a new language from
        // the same figures.
        const auto question = [count = stats.pendingCount, size = qs(stats.formattedSize)] {
            return textOf(kConfirmAuditExportStart) + QString::number(count) + textOf(kConfirmAuditExportMiddle) + size
                + textOf(kConfirmAuditExportEnd);
        };
        auto asking = askConfirmation([] { return textOf(kConfirmAuditExportTitle); }, question, kCancel, kExport,
                                      QStringLiteral("confirmAuditExport"));
        const bool confirmed = co_await asking;
        if (!confirmed || !appBar)
            co_return;

        ProgressDialog::Options options;
        options.title = textOf(kExportingAuditTitle);
        options.text = textOf(kPreparingAuditExport);
        options.cancelText = textOf(kCancel);
        // The total creates the count line. The setCount call with 0 below leaves it hidden, and
        // the first progress call with a count above zero shows it.
        options.total = stats.pendingCount;
        options.name = QStringLiteral("auditExportProgress");
        progress = ProgressDialog::open(options);
        progress.setCount(0, stats.pendingCount);

        auto picking = backend().pickExportFolder();
        const std::optional<QString> chosen = co_await picking;
        auto onProgress = [progress](int current, int total) { progress.setCount(current, total); };
        auto onStatus = [progress](const std::string& text) { progress.setText(qs(text)); };
        // When no folder was chosen an empty string is passed on, and the export is still called.
        // A result without a folder is then reported as cancelled.
        auto exporting = backend().exportAuditPackages(chosen.value_or(QString()), onProgress, onStatus);
        const UiBackend::AuditExport result = co_await exporting;

        progress.closeIfOpen();
        if (!appBar)
            co_return;
        if (result.folder) {
            auto showing = showMessage(textOf(kAuditExported) + *result.folder, kSuccess);
            co_await showing;
        } else {
            auto showing = showMessage(textOf(kAuditExportCancelled), kInformation);
            co_await showing;
        }
        co_return;
    } catch (...) {
        const QString error = currentErrorText();
        qCritical().noquote() << QLatin1String(kAuditExportFailedLog) + error;
        failure = textOf(kAuditExportFailed) + error;
    }
    progress.closeIfOpen();
    if (!appBar)
        co_return;
    auto showing = showMessage(*failure, kError);
    co_await showing;
}

Task<> previewLastInvoice(QPointer<QWidget> appBar)
{
    // Not caught here: a response folder that cannot be read goes to the uncaught-error path.
    auto reading = backend().getLastSignedInvoice();
    const std::optional<InvoiceResult> invoice = co_await reading;
    if (!appBar)
        co_return;
    if (!invoice) {
        auto showing = showMessage(textOf(kNoSignedInvoice), kInformation);
        co_await showing;
        co_return;
    }
    auto showing = AppDialogs::showInvoicePreview(*invoice);
    co_await showing;
}

Task<> readLastCardInvoice(QPointer<QWidget> appBar)
{
    ProgressDialog::Options options;
    options.text = textOf(kReadingFromCard);
    // The tag sets this progress dialog apart from the others here, which keep kNoTag: it can be
    // closed when the card is removed, and closeIfOpen then has nothing to do.
    options.tags = kAboutCard;
    options.name = QStringLiteral("readingCard");
    const ProgressDialog progress = ProgressDialog::open(options);
    std::optional<QString> failure;
    try {
        auto reading = backend().loadLastCardInvoice();
        const InvoiceResult invoice = co_await reading;
        // Closed before the invoice dialog opens, so that the two are not stacked. If
        // showCardInvoice throws, the failure path calls closeIfOpen again, which does nothing on
        // a closed route.
        progress.closeIfOpen();
        if (!appBar)
            co_return;
        auto showing = AppDialogs::showCardInvoice(invoice);
        co_await showing;
        co_return;
    } catch (...) {
        failure = currentErrorText();
    }
    qCritical().noquote() << QLatin1String(kReadFromCardFailedLog) + *failure;
    progress.closeIfOpen();
    if (!appBar)
        co_return;
    auto showing = showMessage(textOf(kReadFromCardFailed) + *failure, kError);
    co_await showing;
}

// Nothing is caught here, so a failed status reading ends the task and is left to whatever runs
// it.
Task<> showStatus(QPointer<QWidget> appBar)
{
    auto reading = backend().getStatus();
    const StatusInfo status = co_await reading;
    if (!appBar)
        co_return;
    auto showing = AppDialogs::showSdcStatusSheet(status);
    co_await showing;
}

void onMenuAction(QWidget* appBar, MenuAction action)
{
    // A guarded pointer turns null when the widget is destroyed, which is what the handlers'
    // checks after each wait rely on.
    const QPointer<QWidget> bar(appBar);
    // For status this gives "MainAppBar.onMenuAction(MenuAction.status)", the context handed to
    // spawn with the task.
    const std::string context = "MainAppBar.onMenuAction(" + menuActionName(action).toStdString() + ")";
    const auto start = [&context](Task<> task) { spawn(std::move(task), category::kInternal, context); };
    switch (action) {
    case MenuAction::restartServices:
        return start(restartAfterConfirmation(bar));
    case MenuAction::createTestInvoice:
        return start(createTestInvoice());
    case MenuAction::previewLastInvoice:
        return start(previewLastInvoice(bar));
    case MenuAction::readLastInvoiceFromCard:
        return start(readLastCardInvoice(bar));
    case MenuAction::startLocalAudit:
        return start(startLocalAuditExport(bar));
    case MenuAction::installCommands:
        return start(installCommands(bar));
    case MenuAction::notifyOnline:
        return start(notifyOnline(bar));
    case MenuAction::exploreData:
        return start(AppDialogs::openDataExplorer());
    case MenuAction::status:
        return start(showStatus(bar));
    }
}

} // namespace orvane::ui::main_app_bar
