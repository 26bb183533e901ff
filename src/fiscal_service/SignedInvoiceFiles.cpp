/*
 * Builds the record and the audit package of an invoice the card has signed, writes both to that
 * card's folder, and keeps in memory what could not be written. Storing comes first, either at
 * once or on workers, and puts failures into the Stored value instead of throwing them. That value
 * then goes to settle, which logs the failures and either hands the package on or queues the
 * invoice for retries. The queue is shared by a paced background loop and by the check that
 * refuses further work while invoices wait, and the storage fault follows it.
 */
#include "fiscal_service/SignedInvoiceFiles.h"

#include "base/Errors.h"
#include "base/Json.h"
#include "fiscal_service/InvoiceResultFilling.h"
#include "services/env/CardFolder.h"
#include "services/env/EnvService.h"
#include "services/env/PackageStore.h"
#include "services/env/RecordStore.h"
#include "services/errors/ErrorHandler.h"
#include "services/errors/ErrorLogService.h"
#include "services/storage/StorageSpace.h"

#include <QDebug>

#include <algorithm>
#include <chrono>

namespace orvane {

SignedInvoiceFiles::SignedInvoiceFiles(Collaborators collaborators) : m_deps(std::move(collaborators))
{
}

// Does all the work on the calling thread and returns without logging or queuing anything. A
// failed write shows only in the returned value, so the caller has to pass that on to settle.
Stored SignedInvoiceFiles::storeSigned(const InvoiceRequest& request, const std::string& requestId,
                                       const SignResult& signResult,
                                       const std::shared_ptr<const EnvironmentContext>& context) const
{
    Stored stored = storedOfSignature(request, signResult, *context);
    storeFiles(stored, requestId, *context);
    return stored;
}

// Gives the same outcome as storeSigned with the building and writing moved to workers. The
// reference arguments are read again after the first wait, so they must live until the task ends.
Task<Stored> SignedInvoiceFiles::storeSignedAside(const InvoiceRequest& request, const std::string& requestId,
                                                  const SignResult& signResult,
                                                  const std::shared_ptr<const EnvironmentContext>& context) const
{
    // Keeps this object alive across the waits, since m_deps is used after them.
    auto self = shared_from_this();
    // The workers hold what they read, whatever becomes of the caller meanwhile.
    struct Job {
        InvoiceRequest request;
        SignResult signResult;
        std::shared_ptr<const EnvironmentContext> context;
        std::string requestId;
        std::string name;
        Stored stored;
    };
    auto job = std::make_shared<Job>(Job{request, signResult, context, requestId, {}, {}});
    auto build = [job] { job->stored = storedOfSignature(job->request, job->signResult, *job->context); };
    auto building = runOnWorker(std::move(build));
    co_await building;
    // The name is chosen between the two worker steps: it needs the total counter that the build
    // produced, and it must be set before the record's worker reads it.
    job->name = recordNameFor(*context, requestId, job->stored.posRecord.result.totalCounter);
    // The two writes may overlap because neither changes the job: one reads posRecord, the other
    // auditRecord. Each returns its failure as text, so a failed record does not keep the package
    // from being awaited.
    auto record = [job] { return writeRecord(*job->context, job->requestId, job->name, job->stored.posRecord); };
    auto package = [job] { return writePackage(*job->context, job->stored.auditRecord); };
    auto writingRecord = runOnWorker(std::move(record));
    auto writingPackage = runOnWorker(std::move(package));
    const RecordWrite recordWritten = co_await writingRecord;
    PackageWrite packageWritten = co_await writingPackage;
    finishStoring(job->stored, requestId, job->name, recordWritten, std::move(packageWritten), *context);
    co_return std::move(job->stored);
}

// Takes over the Stored value after either way of storing. Failures are logged before the value is
// moved into the queue, because the logging reads it by reference.
Task<> SignedInvoiceFiles::settle(Stored stored, const std::string& requestId,
                                  const std::shared_ptr<const EnvironmentContext>& context)
{
    auto self = shared_from_this();
    auto reporting = reportStoreFailures(stored, requestId);
    co_await reporting;
    // The invoice is real whatever was not written: the files are retried. The submission
    // to TaxCore runs on its own: nobody waits for it.
    if (stored.complete())
        handOverPackage(stored, requestId, *context);
    else
        keepUnstored(std::move(stored), requestId, context);
}

void SignedInvoiceFiles::storeFiles(Stored& stored, const std::string& requestId,
                                    const EnvironmentContext& context) const
{
    // The record and the package are written independently: one failing never skips the
    // other. What is already there (a retry, a recovery) is not written twice.
    const std::string name = recordNameFor(context, requestId, stored.posRecord.result.totalCounter);
    const RecordWrite record = writeRecord(context, requestId, name, stored.posRecord);
    finishStoring(stored, requestId, name, record, writePackage(context, stored.auditRecord), context);
}

SignedInvoiceFiles::RecordWrite SignedInvoiceFiles::writeRecord(const EnvironmentContext& context,
                                                                const std::string& requestId, const std::string& name,
                                                                const SignedInvoiceRecord& record)
{
    // Gives three outcomes: written, already there (not written, no failure text), or failed with
    // the exception's text. The second counts as success but adds no new name to the store.
    try {
        const RecordStore records = RecordStore::at(context.uidDirectory);
        // Matches on the id together with the counter. A repeated request id signed again has a
        // new counter, so its record is still written.
        if (records.hasStoredRecordOf(requestId, record.result.totalCounter))
            return {};
        records.save(name, record.toJson());
        return {true, {}};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

SignedInvoiceFiles::PackageWrite SignedInvoiceFiles::writePackage(const EnvironmentContext& context,
                                                                  const SignedInvoiceRecord& auditRecord)
{
    try {
        const PackageStore packages = PackageStore::at(context.uidDirectory);
        // The invoice number decides whether a package exists. When it does, neither a package nor
        // a failure is returned.
        if (packages.hasPackageOf(auditRecord.result.invoiceNumber))
            return {};
        // Generating the package sits inside the try as well, so a package that cannot be built is
        // reported and retried like one that cannot be saved.
        AuditPackage package = generateAuditPackage(auditRecord, context.taxCorePublicKey);
        packages.save(DataType::outbox, package.invoiceNumber, package.toJson());
        return {std::move(package), {}};
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    }
}

std::string SignedInvoiceFiles::recordNameFor(const EnvironmentContext& context, const std::string& requestId,
                                              long long totalCounter) const
{
    // A repeated request id never replaces the record signed first: the repeat is kept
    // under the id and its invoice's total counter, unique on the card.
    const auto env = m_deps.env ? m_deps.env() : nullptr;
    const bool taken
        = (env ? env->records(context.uidDirectory) : RecordStore::at(context.uidDirectory)).hasRecordNamed(requestId);
    // With id "abc" already taken and total counter 57, the record is named "abc-57"; otherwise it
    // is plain "abc".
    return taken ? requestId + "-" + std::to_string(totalCounter) : requestId;
}

// Merges both outcomes into the Stored value. The failure texts are overwritten on each attempt,
// so a successful retry clears the earlier ones.
void SignedInvoiceFiles::finishStoring(Stored& stored, const std::string& requestId, const std::string& name,
                                       const RecordWrite& record, PackageWrite package,
                                       const EnvironmentContext& context) const
{
    stored.recordFailure = record.failure;
    // The record was written through a separate RecordStore, so the store that EnvService gives
    // out is told of the new name here.
    if (record.written)
        if (const auto env = m_deps.env ? m_deps.env() : nullptr)
            env->records(context.uidDirectory).recordStored(name);
    stored.packageFailure = std::move(package.failure);
    // A retry that finds the package on disk brings none back, and the one kept from the earlier
    // attempt must survive. If the package was saved first and only the record failed, the retry
    // writes the record and the kept package can still be handed over.
    if (package.package)
        stored.package = std::move(package.package);
    // Runs only when nothing is left to write, which for a queued invoice means after the retry
    // that completes it.
    if (stored.complete() && m_deps.signatureStored)
        m_deps.signatureStored(context.uidDirectory, requestId, stored.signResult.sdcDateTime);
}

Task<> SignedInvoiceFiles::reportStoreFailures(const Stored& stored, const std::string& requestId)
{
    const std::string& invoiceNumber = stored.posRecord.result.invoiceNumber;
    // Both failures can be present, and each gets its own log entry, the record's first. The
    // pointers refer into stored, which must outlive the waits below.
    const std::string* const failures[] = {&stored.recordFailure, &stored.packageFailure};
    for (const std::string* failure : failures) {
        if (failure->empty())
            continue;
        qWarning().noquote() << QString::fromStdString(audit_log_text::kAuditFailed + *failure);
        auto logging = logAuditFailure(m_deps.errorLog, *failure, invoiceNumber, requestId);
        co_await logging;
    }
}

void SignedInvoiceFiles::handOverPackage(Stored& stored, const std::string& requestId,
                                         const EnvironmentContext& context) const
{
    // A complete invoice may still carry no package, namely when it was found on disk instead of
    // being generated; there is then nothing to hand over.
    if (!stored.complete() || !stored.package)
        return;
    StoredAuditPackage handed{std::move(*stored.package), requestId, context.uidDirectory};
    // Moving from the optional's value leaves it engaged, so it is reset to keep a second call
    // from handing over an emptied package.
    stored.package.reset();
    if (!m_deps.auditPackageStored)
        return;
    // The package is on disk: whatever happens here, the synchronisation still finds it.
    try {
        m_deps.auditPackageStored(std::move(handed));
    } catch (const std::exception& e) {
        qWarning().noquote() << QString::fromStdString(std::string(invoice_text::kHandOverFailed) + e.what());
    }
}

// Gives the waiting invoices one immediate attempt and returns if that empties the queue.
// Otherwise it throws, naming the invoices still waiting.
void SignedInvoiceFiles::refuseWhileUnstored()
{
    if (m_unstored.empty() || retryUnstored())
        return;
    std::string numbers;
    for (const Unstored& entry : m_unstored)
        numbers += (numbers.empty() ? "" : ", ") + entry.stored.posRecord.result.invoiceNumber;
    const Stored& first = m_unstored.front().stored;
    // The cause comes from the oldest waiting invoice alone, its record failure before its package
    // failure. Two waiting invoices A and B give "A, B (cause of A)" after the refusal text.
    const std::string cause = first.recordFailure.empty() ? first.packageFailure : first.recordFailure;
    throw SdcRefusal(ResponseCode::notEnoughSpaceForAudit,
                     invoice_text::kUnstoredRefusal + numbers + " (" + cause + ")");
}

void SignedInvoiceFiles::refuseWithoutRoom(const EnvironmentContext& context) const
{
    if (const auto refusal = roomRefusal(context.uidDirectory))
        throw SdcRefusal(refusal->code, refusal->message);
}

std::optional<StorageRefusal> SignedInvoiceFiles::roomRefusal(const QString& uidDirectory) const
{
    return storageRefusalFor(CardFolder(uidDirectory).invoiceFolders(), m_deps.storageReserve);
}

void SignedInvoiceFiles::keepUnstored(Stored stored, const std::string& requestId,
                                      const std::shared_ptr<const EnvironmentContext>& context)
{
    // The context is kept with the entry, so a retry writes to the folder of the card that signed,
    // even if another card is in use by then.
    m_unstored.push_back({std::move(stored), requestId, context});
    updateStorageFault();
    // One loop serves the whole queue, so a later entry joins the running one. Without a
    // scheduler, entries wait for the next refuseWhileUnstored.
    if (m_deps.scheduler && !m_retryRunning)
        spawn(retryUnstoredLater(), category::kAudit, invoice_text::kRetryContext);
}

// Tries each entry once and returns whether the queue is now empty. An invoice that fails again
// stays in place and does not stop those behind it.
bool SignedInvoiceFiles::retryUnstored()
{
    for (auto it = m_unstored.begin(); it != m_unstored.end();) {
        storeFiles(it->stored, it->requestId, *it->context);
        if (!it->stored.complete()) {
            ++it;
            continue;
        }
        qInfo().noquote() << QString::fromStdString(std::string(invoice_text::kStoredAfterRetry)
                                                    + it->stored.posRecord.result.invoiceNumber);
        handOverPackage(it->stored, it->requestId, *it->context);
        it = m_unstored.erase(it);
    }
    updateStorageFault();
    return m_unstored.empty();
}

Task<> SignedInvoiceFiles::retryUnstoredLater()
{
    auto self = shared_from_this();
    m_retryRunning = true;
    std::chrono::milliseconds delay = std::chrono::seconds(1);
    // The queue can be emptied by refuseWhileUnstored during the sleep; the retry then finds
    // nothing, returns true and ends the loop.
    while (!m_unstored.empty()) {
        co_await m_deps.scheduler->sleep(delay);
        if (retryUnstored())
            break;
        // The pauses double up to a minute: 1, 2, 4, 8, 16, 32, then 60 seconds, as 64 is capped.
        delay = std::min<std::chrono::milliseconds>(delay * 2, std::chrono::minutes(1));
    }
    m_retryRunning = false;
}

void SignedInvoiceFiles::updateStorageFault()
{
    if (m_unstored.empty()) {
        m_storageFault.reset();
        return;
    }
    // A folder that refuses writes and a full disk read differently to the operator.
    const auto refusal = roomRefusal(m_unstored.front().context->uidDirectory);
    m_storageFault = refusal ? refusal->code : ResponseCode::notEnoughSpaceForAudit;
}

} // namespace orvane
