/*
 * Carries out a local audit over a folder the operator picks: it exports the pending packages
 * together with the card's audit request, and later installs the commands that come back.
 * exportAuditPackages proves the folder writable, reads a fresh audit request, copies the packages
 * and the ARP file, and only after all that saves the record of what was exported. installCommands
 * imports a command file, has the TaxCore service process it and writes the results beside that
 * file. Progress goes to the application state under one operation id, which finish closes.
 */
#include "taxcore/LocalAuditService.h"

#include "async/Files.h"
#include "base/Base64.h"
#include "base/Errors.h"
#include "base/NumberText.h"
#include "card/SecureElementService.h"
#include "services/env/EnvService.h"
#include "services/errors/ErrorHandler.h"
#include "services/errors/ErrorLogService.h"
#include "services/registry/ServiceRegistry.h"
#include "services/state/AppStateManager.h"
#include "taxcore/AuditCycleService.h"
#include "taxcore/CommandImportService.h"
#include "taxcore/TaxCoreLog.h"
#include "taxcore/TaxCoreService.h"
#include "taxcore_format/TaxCoreRecords.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>
#include <vector>

namespace orvane {

namespace {

using namespace taxcore_log;
namespace text = local_audit_text;

QString inFolder(const QString& folder, const QString& name)
{
    return folder + QLatin1Char('/') + name;
}

// A per-file copy failure: a developer line and an error-log entry; the export goes on.
void logCopyFailure(const std::string& failure)
{
    qCCritical(lcTaxCore).noquote() << line(failure);
    // Without a registered error log the developer line above is all that remains of the failure.
    if (!ServiceRegistry::instance().isRegistered<ErrorLogService>())
        return;
    // Detached, so the copy loop does not wait for the log. The message is a parameter and not a
    // capture: parameters are copied into the coroutine's frame, while captures would die with the
    // temporary lambda at the first suspension.
    spawn(
        [](std::string message) -> Task<> {
            auto finding = ServiceRegistry::instance().getAsync<ErrorLogService>();
            const auto log = co_await finding;
            auto logging = log->logError(category::kAudit, message);
            co_await logging;
        }("[" + std::string(text::kCopyContext) + "] " + failure),
        category::kAudit, text::kCopyContext);
}

// Copies the package to the media whole; false when a file of that name is already there.
bool copyPackage(const QString& source, const QString& target)
{
    // An existing file is kept as it is, so a repeated export to the same folder copies only what
    // is new. The caller counts such a file as exported.
    if (QFileInfo(target).isFile())
        return false;
    writeFileWhole(target, readFileWhole(source));
    return true;
}

} // namespace

LocalAuditService::LocalAuditService(Collaborators collaborators) : m_deps(std::move(collaborators))
{
}

std::shared_ptr<EnvService> LocalAuditService::env() const
{
    return m_deps.env ? m_deps.env() : nullptr;
}

std::string LocalAuditService::formatBytes(std::int64_t bytes)
{
    // The units are powers of 1024: 512 gives "512 B", 1536 gives "1.5 KB", 1,048,576 is the first
    // value shown in MB and 1,073,741,824 the first in GB.
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    if (bytes < 1'048'576)
        return fixedText(static_cast<double>(bytes) / 1024.0, 1) + " KB";
    if (bytes > 1'073'741'823)
        return fixedText(static_cast<double>(bytes) / 1'073'741'824.0, 1) + " GB";
    return fixedText(static_cast<double>(bytes) / 1'048'576.0, 1) + " MB";
}

Json LocalAuditService::getPendingStats() const
{
    // Without an environment the statistics are zeros and not an error.
    const auto environment = env();
    const int count = environment ? environment->countOutboxPackages() : 0;
    const std::int64_t size = environment ? environment->getOutboxSize() : 0;
    Json stats = Json::object();
    stats["pendingCount"] = count;
    stats["totalSize"] = size;
    stats["formattedSize"] = formatBytes(size);
    return stats;
}

void LocalAuditService::progress(double fraction, const std::string& message) const
{
    // The state is looked up at each call and may be missing; the export then runs without showing
    // progress.
    if (const auto state = m_deps.appState ? m_deps.appState() : nullptr)
        state->updateOperation(text::kOperationId, message, fraction);
}

// Each return of exportAuditPackages goes through here, so the operation it started does not stay
// open. The result is taken by value, keeping the folder and counts collected so far even when the
// export fails.
LocalAuditExport LocalAuditService::finish(LocalAuditExport result, bool succeeded, std::string message) const
{
    result.succeeded = succeeded;
    result.message = std::move(message);
    if (const auto state = m_deps.appState ? m_deps.appState() : nullptr)
        state->completeOperation(text::kOperationId, succeeded, result.message);
    return result;
}

Task<LocalAuditExport> LocalAuditService::exportAuditPackages(QString chosenFolder, Progress onProgress,
                                                              Status onStatus)
{
    auto self = shared_from_this();
    const auto status = [&onStatus](const std::string& message) {
        if (onStatus)
            onStatus(message);
    };
    LocalAuditExport result;
    if (const auto state = m_deps.appState ? m_deps.appState() : nullptr)
        state->startOperation(text::kOperationId, LoadingOperation::auditExport, text::kPreparing, true);
    std::string failure;
    try {
        const auto environment = env();
        if (!environment || !environment->isConfigured()) {
            ErrorHandler::handle(std::string_view(text::kNotInitialized), category::kAudit, text::kExportContext);
            co_return finish(std::move(result), false, text::kNotConfigured);
        }
        // Copied before the first suspension. The folder and the ARP file on the media both get
        // this name, so they match even if the environment changes during the export.
        const std::string uid = environment->requireEnvironmentContext()->uid;
        const auto secureElement = m_deps.secureElement ? m_deps.secureElement() : nullptr;

        status(text::kLocating);
        // A snapshot: a package that reaches the outbox after this is neither copied nor recorded
        // by this export.
        const QFileInfoList listing = environment->packages().outboxEntries();
        // An empty outbox counts as success and returns before the card is asked to start an
        // audit.
        if (listing.isEmpty())
            co_return finish(std::move(result), true, text::kNothingToExport);
        qCInfo(lcTaxCore).noquote() << line(text::kFoundFiles + std::to_string(listing.size()) + text::kFoundFilesEnd);

        status(text::kSelectLocation);
        // An empty path means the operator picked no folder.
        if (chosenFolder.isEmpty())
            co_return finish(std::move(result), false, text::kCancelled);

        status(text::kCreatingFolder);
        progress(0.3, text::kCreatingFolder);
        // Done before the audit request is read, because reading it starts an audit on the card
        // and drops the earlier boundary record. A folder that cannot be written must not cost
        // that.
        const std::optional<QString> folder = exportFolder(chosenFolder, uid);
        if (!folder)
            co_return finish(std::move(result), false, text::kCannotWrite);
        result.folder = *folder;

        status(text::kGeneratingArp);
        progress(0.4, text::kGeneratingArpShort);
        auto reading = readAuditRequest(environment, secureElement);
        AuditRequestRead request = co_await reading;
        // Packages without an audit request are no complete export, so nothing is copied in that
        // case.
        if (!request.arpOnDisk)
            co_return finish(std::move(result), false, text::kNoArp);

        status(text::kCopying);
        progress(0.5, text::kCopying);
        // The result and the record are passed by reference and filled during the copying; both
        // live in this coroutine's frame, which waits for the task below.
        auto copying = copyPackages(listing, *folder, result, request.record, std::move(onProgress));
        co_await copying;

        status(text::kCopyingArp);
        progress(0.8, text::kCopyingArp);
        auto copyingArp = copyArp(environment, *folder, uid);
        if (!co_await copyingArp)
            co_return finish(std::move(result), false, text::kArpMissing);

        // One failed copy makes the whole export incomplete. With three packages and one failure,
        // exported is 2 and failed is 1, and the return here comes before the record is saved, so
        // no boundary stands for a package missing from the media.
        if (result.failed > 0) {
            qCWarning(lcTaxCore).noquote()
                << line(text::kFailedCopies + std::to_string(result.failed) + text::kFilesEnd);
            co_return finish(std::move(result), false,
                             text::kIncomplete + std::to_string(result.failed) + text::kIncompleteEnd);
        }
        // Empty when no fresh request was read or the card named no last invoice; the export still
        // succeeds, but leaves no boundary.
        if (request.record) {
            environment->localAudit().save(*request.record);
            qCInfo(lcTaxCore).noquote() << line(text::kRecordedBoundary, request.record->boundary);
        }
        qCInfo(lcTaxCore).noquote() << line(text::kExported + std::to_string(result.exported) + text::kExportedTo
                                            + folder->toStdString());
        const std::string done = text::kExported + std::to_string(result.exported) + text::kFilesEnd;
        co_return finish(std::move(result), true, done);
    } catch (...) {
        // The handler gets the exception itself, while the operator's message is built from its
        // text below.
        ErrorHandler::handle(std::current_exception(), category::kAudit, text::kExportContext);
        failure = errorText(std::current_exception());
    }
    co_return finish(std::move(result), false, text::kExportFailed + failure);
}

std::optional<QString> LocalAuditService::exportFolder(const QString& chosenFolder, const std::string& uid) const
{
    const QString folder = inFolder(chosenFolder, QString::fromStdString(uid));
    try {
        if (QFileInfo(folder).isDir())
            qCInfo(lcTaxCore).noquote() << line(text::kReusingFolder, folder.toStdString());
        else if (!QDir().mkpath(folder))
            throw std::runtime_error("cannot create " + folder.toStdString());
        // An existing folder may still lie on read-only or full media, so a small file is written
        // and removed as proof. Failing to delete it counts as failure too.
        const QString probe = inFolder(folder, QString::fromLatin1(text::kWriteTestFile));
        writeFileWhole(probe, QByteArrayLiteral("test"));
        if (!QFile::remove(probe))
            throw std::runtime_error("cannot delete " + probe.toStdString());
    } catch (const std::exception& e) {
        ErrorHandler::handle(e, category::kAudit, text::kFolderContext);
        // The cause has been reported already; the caller only needs to know that there is no
        // usable folder.
        return std::nullopt;
    }
    return folder;
}

Task<LocalAuditService::AuditRequestRead> LocalAuditService::readAuditRequest(
    std::shared_ptr<EnvService> environment, std::shared_ptr<SecureElementService> secureElement)
{
    AuditRequestRead read;
    // The boundary is known only when this export read a fresh audit request.
    try {
        // Thrown into the handler of this same function, so a missing card falls back to the ARP
        // file on disk like any other card failure.
        if (!secureElement)
            throw SdcException(ResponseCode::seIsNotPresent);
        // The amounts are read before the audit starts and are stored later with the request, as
        // its limit and sum.
        auto reading = secureElement->getAmountStatus();
        const AmountStatus amount = co_await reading;
        if (const auto state = m_deps.appState ? m_deps.appState() : nullptr)
            state->publishAmountStatus(amount);
        // Read before startAudit, so the boundary names the last invoice the card knew when the
        // audit began.
        auto lastReading = secureElement->getLastInvoiceNumber(environment->uid());
        const std::optional<std::string> lastInvoice = co_await lastReading;
        // If this throws, the steps below are not reached: the earlier boundary record and the
        // stored proof request stay untouched.
        auto starting = secureElement->startAudit();
        const Bytes arp = co_await starting;
        const DateTime startedAt = m_deps.clock->nowLocal();
        // The card's earlier audit request is superseded: an earlier export can no
        // longer end an audit, so its record goes.
        environment->deleteAuditBoundary();
        ProofOfAuditRequest request;
        request.auditRequestPayload = base64Encode(arp);
        request.limit = static_cast<std::int64_t>(amount.limit);
        request.sum = static_cast<std::int64_t>(amount.sum);
        environment->saveProofOfAuditRequest(request.toJson());
        // The exported list starts empty and is filled by copyPackages. Without a last invoice
        // there is no boundary to record, so the record stays empty.
        if (lastInvoice)
            read.record = LocalAuditRecord{*lastInvoice, startedAt, {}};
        else
            qCWarning(lcTaxCore).noquote() << line(text::kNoLastInvoice);
        // The audit cycle is told of the start even when the last invoice is unknown.
        if (const auto cycle = m_deps.auditCycle ? m_deps.auditCycle() : nullptr)
            cycle->recordExternalAuditStart(lastInvoice);
    } catch (...) {
        ErrorHandler::handle(std::current_exception(), category::kAudit, text::kArpContext);
        const auto arpFile = environment->dataFile(ConfigFileType::arp);
        // QFileInfo gives size 0 for a file that does not exist, so this covers a missing file as
        // well as an empty one. With content on disk the export goes on with that request.
        if (!arpFile || QFileInfo(*arpFile).size() == 0)
            read.arpOnDisk = false;
        else
            qCWarning(lcTaxCore).noquote() << line(text::kArpOnDisk);
    }
    co_return read;
}

Task<> LocalAuditService::copyPackages(QFileInfoList listing, QString folder, LocalAuditExport& result,
                                       std::optional<LocalAuditRecord>& record, Progress onProgress)
{
    for (int i = 0; i < listing.size(); ++i) {
        const QFileInfo& entry = listing[i];
        const std::string name = entry.fileName().toStdString();
        // The name on the media gets the JSON suffix, while the record below keeps the name used
        // in the outbox.
        const QString target = inFolder(folder, QString::fromStdString(EnvService::withJsonSuffix(name)));
        const QString source = entry.filePath();
        // The package may have been filed since the listing was taken. It counts as neither
        // exported nor failed, so it does not make the export incomplete.
        if (!QFileInfo(source).isFile()) {
            qCInfo(lcTaxCore).noquote() << line(text::kAlreadyOnMedia + name + text::kNoLongerInOutbox);
        } else {
            // The file work runs on a worker so that slow media do not block the event loop. Both
            // paths are captured by value and belong to the worker's function.
            auto copying = runOnWorker([source, target] { return copyPackage(source, target); });
            std::string copyFailure;
            try {
                // False means a file of that name was there already; it is counted and recorded
                // like a fresh copy, since the media holds it.
                if (!co_await copying)
                    qCInfo(lcTaxCore).noquote() << line(text::kAlreadyOnMedia + name + text::kAlreadyOnMediaEnd);
                ++result.exported;
                if (record)
                    record->exported.push_back(name);
            } catch (const std::exception& e) {
                copyFailure = e.what();
            }
            // The failure is logged and counted, and the loop goes on, so one unreadable package
            // does not keep the others off the media.
            if (!copyFailure.empty()) {
                logCopyFailure(text::kFailedToCopy + name + text::kToMedia + copyFailure);
                ++result.failed;
            }
        }
        // Called for skipped and failed packages too, so the count reaches the total.
        if (onProgress)
            onProgress(i + 1, static_cast<int>(listing.size()));
    }
}

Task<bool> LocalAuditService::copyArp(std::shared_ptr<EnvService> environment, QString folder, std::string uid)
{
    const auto arpFile = environment->dataFile(ConfigFileType::arp);
    // readAuditRequest looks at the file only after a failure, so this check also covers a fresh
    // request that left no usable file on disk.
    if (!arpFile || !QFileInfo(*arpFile).isFile() || QFileInfo(*arpFile).size() == 0) {
        ErrorHandler::handle(std::string_view(text::kArpMissing), category::kAudit, text::kCopyArpContext);
        co_return false;
    }
    const QString arpSource = *arpFile;
    // Unlike copyPackage there is no test for an existing file, so a second export to the same
    // folder writes the current request.
    const QString arpTarget = inFolder(folder, QString::fromStdString(uid + ".arp"));
    std::string arpFailure;
    try {
        auto copying = runOnWorker([arpSource, arpTarget] { writeFileWhole(arpTarget, readFileWhole(arpSource)); });
        co_await copying;
    } catch (const std::exception& e) {
        arpFailure = e.what();
    }
    if (!arpFailure.empty()) {
        // Reported here with its cause; the caller sees only false and ends the export with its
        // own message.
        ErrorHandler::handle(std::string_view(arpFailure), category::kAudit, text::kCopyArpContext);
        co_return false;
    }
    co_return true;
}

std::optional<QString> LocalAuditService::exportCommandResults(const std::optional<QString>& importedPath) const
{
    const auto environment = env();
    const auto results = environment ? environment->dataFile(ConfigFileType::results) : std::nullopt;
    if (!results || !QFileInfo(*results).isFile()) {
        qCWarning(lcTaxCore).noquote() << line(text::kNoResults);
        return std::nullopt;
    }
    // The results belong beside the imported file, so without its path there is no place to put
    // them.
    if (!importedPath) {
        qCInfo(lcTaxCore).noquote() << line(text::kNoImportedFile);
        return std::nullopt;
    }
    const QString target = inFolder(QFileInfo(*importedPath).absolutePath(),
                                    QString::fromStdString(environment->uid().value_or("") + ".results"));
    try {
        writeFileWhole(target, readFileWhole(*results));
    } catch (const std::exception& e) {
        // Reported and then thrown on, so the caller can tell a failed write from having nothing
        // to export.
        ErrorHandler::handle(e, category::kAudit, text::kResultsContext);
        throw;
    }
    qCInfo(lcTaxCore).noquote() << line(text::kExportedResults, target.toStdString());
    return target;
}

Task<std::optional<CommandInstall>> LocalAuditService::installCommands(QString commandFile)
{
    auto self = shared_from_this();
    // A file that is unusable as a whole throws here, before any command is processed.
    std::optional<CommandImportResult> imported = CommandImportService::importCommands(commandFile);
    if (!imported)
        co_return std::nullopt;
    CommandInstall install;
    // Counted now, because the vector is moved into the batch below.
    install.imported = imported->commands.size();
    const auto taxCore = m_deps.taxCore ? m_deps.taxCore() : nullptr;
    if (!taxCore)
        throw std::runtime_error("TaxCore client not available");
    auto processing = taxCore->processCommandBatch(std::move(imported->commands), true);
    const TaxCoreService::CommandBatchOutcome outcome = co_await processing;
    // Each result raises exactly one of the two counters: four successes and one failure give
    // applied 4 and failed 1.
    for (const CommandResult& result : outcome.results)
        ++(result.success ? install.applied : install.failed);
    // The batch has been processed by now and a failed write does not undo it, so the error is
    // returned with the counts instead of thrown.
    try {
        // Only the commands were moved out of the import; its path is still intact.
        install.resultsPath = exportCommandResults(imported->filePath);
    } catch (const std::exception& e) {
        install.resultsError = e.what();
    }
    co_return install;
}

} // namespace orvane
