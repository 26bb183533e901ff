#include "fiscal_service/InvoiceService.h"

#include "base/Errors.h"
#include "base/Json.h"
#include "card/SecureElementService.h"
#include "fiscal/Journal.h"
#include "fiscal/QrCode.h"
#include "fiscal_service/SigningIntent.h"
#include "secure_element/SignInvoice.h"
#include "secure_element/VerificationUrl.h"
#include "services/env/CardFolder.h"
#include "services/env/EnvService.h"
#include "services/env/PackageStore.h"
#include "services/env/RecordStore.h"
#include "services/errors/ErrorHandler.h"
#include "services/errors/ErrorLogService.h"
#include "services/state/AppStateManager.h"
#include "services/storage/MrcService.h"
#include "services/storage/StorageSpace.h"
#include "services/time/TimeService.h"
#include "taxcore_format/AuditPackage.h"

#include "async/Async.h"
#include "async/Files.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace orvane {

namespace {

std::string certificateField(const std::shared_ptr<const CertificateInfo>& info,
                             std::optional<std::string> CertificateInfo::*field, const char* absent)
{
    if (info && info.get()->*field)
        return *(info.get()->*field);
    return absent;
}

// After a failure past the signature, the slots still empty get neutral values so the
// signed invoice can be stored whole with everything the card answered.
void completeAfterFailure(InvoiceResultBuilder& builder)
{
    if (!builder.verificationUrl)
        builder.verificationUrl = std::string();
}

} // namespace

std::string invoiceResultMrc(const std::string& storedMrc)
{
    // The device part: everything after the prefix's two parts, or the whole text.
    std::string device = storedMrc;
    if (mrc::hasThreeMrcParts(storedMrc))
        device = storedMrc.substr(storedMrc.find('-', storedMrc.find('-') + 1) + 1);
    return std::string(mrc::kInvoiceResultMrcPrefix) + "-" + device;
}

InvoiceService::InvoiceService(Collaborators collaborators) : m_deps(std::move(collaborators))
{
}

std::shared_ptr<EnvironmentContext> InvoiceService::currentEnvironmentContext() const
{
    auto env = m_deps.env ? m_deps.env() : nullptr;
    if (!env)
        throw SdcException(ResponseCode::seIsNotPresent);
    return env->requireEnvironmentContext();
}

namespace {

// Should the probe ever be wrong, the POS still reads a failure that names the cause, never a 200.
void refuseIfClientGone(const InvoiceService::ClientGone& clientGone)
{
    if (clientGone && clientGone())
        throw SdcRefusal(ResponseCode::seCommunicationFailed, invoice_text::kClientGone);
}

// The code, and the cause a refusal names, for the error log.
std::string failureText(std::exception_ptr failure)
{
    std::string text = errorText(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const SdcRefusal& e) {
        text += ": " + e.message();
    } catch (...) {
    }
    return text;
}

} // namespace

SigningReadiness InvoiceService::readyToSign() const
{
    auto env = m_deps.env ? m_deps.env() : nullptr;
    if (!env)
        throw ErrorResponse::deviceNotConfigured();
    return SigningReadiness::of(*env);
}

Task<InvoiceResult> InvoiceService::signPosInvoice(SigningReadiness ready, PosInvoice invoice)
{
    auto self = shared_from_this();
    invoice.request.journalLanguage = ready.journalLanguageFor(invoice.acceptLanguage);
    if (invoice.validate)
        invoice.validate(invoice.request, ready.taxRates());
    else
        invoice.request.validate(ready.taxRates());
    auto fiscalizing = fiscalizeUnder(ready.snapshot(), invoice.request, invoice.requestId, invoice.clientGone);
    co_return co_await fiscalizing;
}

void InvoiceService::requireAudit()
{
    if (const auto env = m_deps.env ? m_deps.env() : nullptr)
        env->setAuditRequired(true);
    try {
        if (const auto state = m_deps.appState ? m_deps.appState() : nullptr) {
            StateChanges changes;
            changes.isAuditRequired = true;
            state->updateState(changes);
        }
    } catch (...) {
    }
}

ContextSnapshot InvoiceService::snapshotNow() const
{
    const auto env = m_deps.env ? m_deps.env() : nullptr;
    if (!env)
        throw SdcException(ResponseCode::seIsNotPresent);
    return ContextSnapshot::of(*env);
}

void InvoiceService::refuseUnlessCurrent(const ContextSnapshot& snapshot) const
{
    const auto env = m_deps.env ? m_deps.env() : nullptr;
    if (!env || !snapshot.isCurrentIn(*env))
        throw SdcException(ResponseCode::seIsNotPresent);
}

Task<InvoiceResult> InvoiceService::fiscalize(const InvoiceRequest& request, const std::string& requestId,
                                              ClientGone clientGone)
{
    return fiscalizeUnder(std::nullopt, request, requestId, std::move(clientGone));
}

Task<InvoiceResult> InvoiceService::fiscalizeUnder(std::optional<ContextSnapshot> snapshot,
                                                   const InvoiceRequest& request, const std::string& requestId,
                                                   ClientGone clientGone)
{
    auto self = shared_from_this();
    ++m_inFlight;
    struct InFlight {
        int& count;
        ~InFlight() { --count; }
    } inFlight{m_inFlight};
    std::exception_ptr failure;
    try {
        if (m_closing)
            throw SdcRefusal(ResponseCode::seCommunicationFailed, invoice_text::kClosing);
        auto timeCheck = checkTime(request, requestId);
        co_await timeCheck;
        // One copy of the card's context serves the whole call: a removal or a new context
        // after the signature cannot change what this invoice is stored under. A copy taken
        // before a wait must still be the card's after it, here and under the card lock.
        if (snapshot)
            refuseUnlessCurrent(*snapshot);
        else
            snapshot = snapshotNow();
        const auto& context = snapshot->context;
        if (!context->secureElementInfo || !context->secureElementInfo->certificateInfo)
            throw SdcException(ResponseCode::seIsNotPresent);
        refuseWhileUnstored();
        if (QFile::exists(signingIntentPath(context->uidDirectory))) {
            auto recovering = recoverInterruptedSigning();
            co_await recovering;
            refuseUnlessCurrent(*snapshot);
        }
        refuseWithoutRoom(*context);
        refuseIfClientGone(clientGone);
        SignInvoiceRequestBuilder signBuilder;
        signBuilder.fromInvoice(request, context->taxRates, *context->secureElementInfo->certificateInfo,
                                *m_deps.clock);
        signBuilder.setUid(context->uid);
        const SignInvoiceRequest signRequest = signBuilder.build();

        auto signing = signWithIntent(request, requestId, signRequest, *snapshot, clientGone);
        InvoiceResult result = co_await signing;
        co_return result;
    } catch (...) {
        failure = std::current_exception();
    }
    auto logging = logFailure(std::string(invoice_text::kFiscalizationFailed) + failureText(failure), std::string(),
                              request, requestId);
    co_await logging;
    std::rethrow_exception(failure);
}

Task<InvoiceResult> InvoiceService::signWithIntent(const InvoiceRequest& request, const std::string& requestId,
                                                   const SignInvoiceRequest& signRequest,
                                                   const ContextSnapshot& snapshot, const ClientGone& clientGone)
{
    const std::shared_ptr<const EnvironmentContext>& context = snapshot.context;
    const SigningIntent intent = SigningIntent::of(request, requestId, signRequest, *context);
    const QString& folder = context->uidDirectory;
    std::optional<Stored> stored;
    // Run while the card is held: at most one intent is open per card, and the files of a
    // signature are written before the next signing can begin.
    SigningSteps steps;
    steps.beforeSign = [this, &snapshot, &intent, &folder, &clientGone]() -> Task<> {
        // The card removed or replaced while this waited: it must not sign what would be
        // stored under the first card's folders.
        refuseUnlessCurrent(snapshot);
        // A POS that gave up while this waited for the card would sign the sale again.
        refuseIfClientGone(clientGone);
        // Checked again under the card lock: a signing that queued meanwhile must neither
        // sign past invoices still in memory nor replace an intent not yet resolved.
        refuseWhileUnstored();
        if (holdsOtherSigningIntent(folder, intent))
            throw SdcRefusal(ResponseCode::seCommunicationFailed, invoice_text::kEarlierSigningOpen);
        // Written and synced on a worker: the event loop serves others meanwhile, and a
        // request arriving then finds the intent marked as this signing's own.
        m_intentInFlight = std::pair(intent.requestId, intent.signRequest.dateTime.epochMicros());
        auto write = [folder, intent] { writeSigningIntent(folder, intent); };
        auto writing = runOnWorker(std::move(write));
        std::string failure;
        try {
            co_await writing;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure.empty())
            throw SdcRefusal(ResponseCode::notEnoughSpaceForAudit, invoice_text::kIntentNotWritten + failure);
    };
    steps.notSigned = [&intent, &folder] {
        try {
            removeSigningIntentFor(folder, intent.requestId, intent.signRequest.dateTime);
        } catch (const std::exception& e) {
            qWarning().noquote() << QString::fromStdString(e.what());
        }
    };
    steps.isThisInvoice = [&intent](const SignResult& last) { return intent.isSignedAs(last); };
    steps.afterSign = [&, this](const SignResult& signResult) -> Task<> {
        auto storing = storeSignedAside(request, requestId, signResult, context);
        stored = co_await storing;
    };
    auto secureElement = m_deps.secureElement();
    auto signing = secureElement->signInvoice(signRequest, steps);
    std::optional<SignedInvoice> signedOutcome;
    std::exception_ptr failure;
    try {
        signedOutcome = co_await signing;
    } catch (...) {
        failure = std::current_exception();
    }
    // From here an intent still on disk was interrupted (a lost answer not read back).
    m_intentInFlight.reset();
    if (failure)
        std::rethrow_exception(failure);
    const SignedInvoice& signedInvoice = *signedOutcome;
    if (!stored)
        throw std::logic_error("signed without storing");
    if (signedInvoice.amountStatus)
        publishAmountStatus(*signedInvoice.amountStatus);
    else
        qWarning().noquote() << QString::fromStdString(std::string(invoice_text::kAmountStatusFailed)
                                                       + signedInvoice.amountStatusFailure);
    auto finishing = finishSigned(std::move(*stored), requestId, context);
    co_return co_await finishing;
}

Task<> InvoiceService::checkTime(const InvoiceRequest& request, const std::string& requestId)
{
    auto time = m_deps.time();
    if (!time)
        throw std::runtime_error(std::string(invoice_text::kTimeSyncError) + "no time service");
    auto validity = time->isTimeValid();
    if (co_await validity)
        co_return;
    const std::string status = time->statusText();
    auto logging = logFailure(std::string(invoice_text::kTimeValidationFailed) + status,
                              invoice_text::kTimeSyncFailedCode, request, requestId);
    co_await logging;
    throw std::runtime_error(std::string(invoice_text::kTimeSyncError) + status);
}

InvoiceService::Stored InvoiceService::buildStored(const InvoiceRequest& request, const SignResult& signResult,
                                                   const EnvironmentContext& context) const
{
    // The card's counters have moved: from here on the invoice is stored whatever fails,
    // and only then does a failure reach the POS.
    InvoiceResultBuilder builder;
    std::exception_ptr buildFailure;
    try {
        buildInvoiceResult(builder, request, signResult, context);
    } catch (...) {
        buildFailure = std::current_exception();
        completeAfterFailure(builder);
    }
    return Stored{
        {request, builder.buildForPos()}, {request, builder.buildForAudit()}, signResult, buildFailure, {}, {}, {}};
}

InvoiceService::Stored InvoiceService::storeSigned(const InvoiceRequest& request, const std::string& requestId,
                                                   const SignResult& signResult,
                                                   const std::shared_ptr<const EnvironmentContext>& context) const
{
    Stored stored = buildStored(request, signResult, *context);
    storeFiles(stored, requestId, *context);
    return stored;
}

Task<InvoiceService::Stored> InvoiceService::storeSignedAside(
    const InvoiceRequest& request, const std::string& requestId, const SignResult& signResult,
    const std::shared_ptr<const EnvironmentContext>& context) const
{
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
    auto build = [self, job] { job->stored = self->buildStored(job->request, job->signResult, *job->context); };
    auto building = runOnWorker(std::move(build));
    co_await building;
    job->name = recordNameFor(*context, requestId, job->stored.posRecord.result.totalCounter);
    auto record = [job] { return writeRecord(*job->context, job->requestId, job->name, job->stored.posRecord); };
    auto package = [job] { return writePackage(*job->context, job->stored.auditRecord); };
    auto writingRecord = runOnWorker(std::move(record));
    auto writingPackage = runOnWorker(std::move(package));
    const RecordWrite recordWritten = co_await writingRecord;
    PackageWrite packageWritten = co_await writingPackage;
    finishStoring(job->stored, requestId, job->name, recordWritten, std::move(packageWritten), *context);
    co_return std::move(job->stored);
}

Task<InvoiceResult> InvoiceService::finishSigned(Stored stored, const std::string& requestId,
                                                 const std::shared_ptr<const EnvironmentContext>& context)
{
    auto self = shared_from_this();
    auto reporting = reportStoreFailures(stored, requestId);
    co_await reporting;
    const std::exception_ptr buildFailure = stored.buildFailure;
    InvoiceResult result = stored.posRecord.result;
    // The invoice is real whatever was not written: the POS gets it, the files are retried.
    // The submission to TaxCore runs on its own: the POS is answered without waiting for it.
    if (stored.complete())
        handOverPackage(stored, requestId, *context);
    else
        keepUnstored(std::move(stored), requestId, context);
    if (buildFailure)
        throw std::runtime_error(std::string(invoice_text::kSignedButIncomplete) + errorText(buildFailure));
    co_return result;
}

void InvoiceService::buildInvoiceResult(InvoiceResultBuilder& builder, const InvoiceRequest& request,
                                        const SignResult& signResult, const EnvironmentContext& context) const
{
    // What the card answered and the context hold first: these cannot fail, so even a
    // failure in the URL or receipt below leaves a storable result.
    builder.language = request.journalLanguage.value_or(result_builder_text::kDefaultLanguage);
    builder.taxItems = signResult.taxItems;
    builder.taxGroupRevision = signResult.taxGroupRevision;
    builder.requestedBy = context.uid;
    builder.signedBy = context.uid;
    builder.mrc = invoiceResultMrc(context.mrc);
    const auto certificate = context.secureElementInfo ? context.secureElementInfo->certificateInfo : nullptr;
    builder.address = certificateField(certificate, &CertificateInfo::street, "");
    builder.businessName = certificateField(certificate, &CertificateInfo::organizationalUnit, "");
    builder.locationName = certificateField(certificate, &CertificateInfo::organization, "");
    builder.district = certificateField(certificate, &CertificateInfo::state, invoice_text::kDefaultDistrict);
    builder.sdcDateTime = signResult.sdcDateTime;
    builder.totalCounter = signResult.totalCounter;
    builder.transactionTypeCounter = signResult.transactionTypeCounter;
    builder.invoiceNumber = context.uid + "-" + context.uid + "-" + std::to_string(signResult.totalCounter);
    builder.tin = signResult.tin;
    builder.totalAmount = signResult.totalAmount;
    builder.encryptedInternalData = signResult.encryptedInternalData;
    builder.signature = signResult.signature;
    builder.messages = result_builder_text::kSuccess;
    const std::string extension = counterExtension(signResult.invoiceType, signResult.transactionType,
                                                   builder.language);
    builder.invoiceCounterExtension = extension;
    builder.invoiceCounter = std::to_string(signResult.transactionTypeCounter) + "/"
        + std::to_string(signResult.totalCounter) + extension;

    builder.verificationUrl = buildVerificationUrl(context.verificationUrl, context.uid,
                                                   request.protocol == PosProtocol::v4, signResult);
    const bool omitQr = request.options && request.options->omitsQRCode();
    if (!omitQr)
        builder.verificationQRCode = renderQrCodeGif(*builder.verificationUrl);
    builder.fullJournal = builder.renderJournal(request);
    const bool omitText = request.options && request.options->omitsTextualRepresentation();
    builder.posJournal = omitText ? std::string() : builder.fullJournal;
}

Task<> InvoiceService::submitAuditPackage(const SignedInvoiceRecord& posRecord, const SignedInvoiceRecord& auditRecord,
                                          const std::string& requestId,
                                          const std::shared_ptr<const EnvironmentContext>& context)
{
    auto self = shared_from_this();
    Stored stored{posRecord, auditRecord, {}, {}, {}, {}, {}};
    storeFiles(stored, requestId, *context);
    auto reporting = reportStoreFailures(stored, requestId);
    co_await reporting;
    if (stored.complete())
        handOverPackage(stored, requestId, *context);
    else
        keepUnstored(std::move(stored), requestId, context);
    auto refreshing = refreshAmountStatus();
    co_await refreshing;
}

void InvoiceService::storeFiles(Stored& stored, const std::string& requestId, const EnvironmentContext& context) const
{
    // The record and the package are written independently: one failing never skips the
    // other. What is already there (a retry, a recovery) is not written twice.
    const std::string name = recordNameFor(context, requestId, stored.posRecord.result.totalCounter);
    const RecordWrite record = writeRecord(context, requestId, name, stored.posRecord);
    finishStoring(stored, requestId, name, record, writePackage(context, stored.auditRecord), context);
}

InvoiceService::RecordWrite InvoiceService::writeRecord(const EnvironmentContext& context, const std::string& requestId,
                                                        const std::string& name, const SignedInvoiceRecord& record)
{
    try {
        const RecordStore records = RecordStore::at(context.uidDirectory);
        if (records.hasStoredRecordOf(requestId, record.result.totalCounter))
            return {};
        records.save(name, record.toJson());
        return {true, {}};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

InvoiceService::PackageWrite InvoiceService::writePackage(const EnvironmentContext& context,
                                                          const SignedInvoiceRecord& auditRecord)
{
    try {
        const PackageStore packages = PackageStore::at(context.uidDirectory);
        if (packages.hasPackageOf(auditRecord.result.invoiceNumber))
            return {};
        AuditPackage package = generateAuditPackage(auditRecord, context.taxCorePublicKey);
        packages.save(DataType::outbox, package.invoiceNumber, package.toJson());
        return {std::move(package), {}};
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    }
}

std::string InvoiceService::recordNameFor(const EnvironmentContext& context, const std::string& requestId,
                                          long long totalCounter) const
{
    // A repeated request id never replaces the record signed first: the repeat is kept
    // under the id and its invoice's total counter, unique on the card.
    const auto env = m_deps.env ? m_deps.env() : nullptr;
    const bool taken
        = (env ? env->records(context.uidDirectory) : RecordStore::at(context.uidDirectory)).hasRecordNamed(requestId);
    return taken ? requestId + "-" + std::to_string(totalCounter) : requestId;
}

void InvoiceService::finishStoring(Stored& stored, const std::string& requestId, const std::string& name,
                                   const RecordWrite& record, PackageWrite package,
                                   const EnvironmentContext& context) const
{
    stored.recordFailure = record.failure;
    if (record.written)
        if (const auto env = m_deps.env ? m_deps.env() : nullptr)
            env->records(context.uidDirectory).recordStored(name);
    stored.packageFailure = std::move(package.failure);
    if (package.package)
        stored.package = std::move(package.package);
    if (!stored.complete())
        return;
    try {
        removeSigningIntentFor(context.uidDirectory, requestId, stored.signResult.sdcDateTime);
    } catch (const std::exception& e) {
        qWarning().noquote() << QString::fromStdString(e.what());
    }
}

Task<> InvoiceService::reportStoreFailures(const Stored& stored, const std::string& requestId)
{
    const std::string& invoiceNumber = stored.posRecord.result.invoiceNumber;
    if (!stored.recordFailure.empty()) {
        auto logging = logAuditFailure(stored.recordFailure, invoiceNumber, requestId);
        co_await logging;
    }
    if (!stored.packageFailure.empty()) {
        auto logging = logAuditFailure(stored.packageFailure, invoiceNumber, requestId);
        co_await logging;
    }
}

void InvoiceService::handOverPackage(Stored& stored, const std::string& requestId,
                                     const EnvironmentContext& context) const
{
    if (!stored.complete() || !stored.package)
        return;
    StoredAuditPackage handed{std::move(*stored.package), requestId, context.uidDirectory};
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

std::optional<SignedInvoiceRecord> InvoiceService::getLastSignedInvoice() const
{
    const auto path = m_deps.env()->records().newestRecordPath();
    if (!path)
        return std::nullopt;
    const auto parsed = json::tryParse(readFileWhole(*path).toStdString());
    if (!parsed)
        throw FormatError("Stored invoice is not valid JSON: " + QFileInfo(*path).fileName().toStdString());
    return SignedInvoiceRecord::fromJson(*parsed);
}

std::optional<SignedInvoiceRecord> InvoiceService::findSignedInvoice(const std::string& id) const
{
    const auto env = m_deps.env();
    return env->uidDirectory() ? env->records().findSignedInvoice(id) : std::nullopt;
}

Task<> InvoiceService::refreshAmountStatus()
{
    auto self = shared_from_this();
    try {
        auto secureElement = m_deps.secureElement ? m_deps.secureElement() : nullptr;
        if (!secureElement)
            throw std::runtime_error("no secure element service");
        auto reading = secureElement->getAmountStatus();
        const AmountStatus status = co_await reading;
        publishAmountStatus(status);
    } catch (const std::exception& e) {
        qWarning().noquote() << QString::fromStdString(std::string(invoice_text::kAmountStatusFailed) + e.what());
    }
}

void InvoiceService::publishAmountStatus(const AmountStatus& status) const
{
    auto state = m_deps.appState ? m_deps.appState() : nullptr;
    if (!state)
        return;
    StateChanges changes;
    changes.amount = status.format();
    changes.isAuditRequired = status.sum > 0;
    state->updateState(changes);
}

// ---- nothing signed that cannot be stored ------------------------------------------------

void InvoiceService::refuseWithoutRoom(const EnvironmentContext& context) const
{
    const auto refusal = storageRefusalFor(CardFolder(context.uidDirectory).invoiceFolders(), m_deps.storageReserve);
    if (refusal)
        throw SdcRefusal(refusal->code, refusal->message);
}

void InvoiceService::refuseWhileUnstored()
{
    if (m_unstored.empty() || retryUnstored())
        return;
    std::string numbers;
    for (const Unstored& entry : m_unstored)
        numbers += (numbers.empty() ? "" : ", ") + entry.stored.posRecord.result.invoiceNumber;
    const Stored& first = m_unstored.front().stored;
    const std::string cause = first.recordFailure.empty() ? first.packageFailure : first.recordFailure;
    throw SdcRefusal(ResponseCode::notEnoughSpaceForAudit,
                     invoice_text::kUnstoredRefusal + numbers + " (" + cause + ")");
}

void InvoiceService::keepUnstored(Stored stored, const std::string& requestId,
                                  const std::shared_ptr<const EnvironmentContext>& context)
{
    m_unstored.push_back({std::move(stored), requestId, context});
    updateStorageFault();
    if (m_deps.scheduler && !m_retryRunning)
        spawn(retryUnstoredLater(), invoice_text::kAuditCategory, "InvoiceService.retryUnstored");
}

bool InvoiceService::retryUnstored()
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

Task<> InvoiceService::retryUnstoredLater()
{
    auto self = shared_from_this();
    m_retryRunning = true;
    std::chrono::milliseconds delay = std::chrono::seconds(1);
    while (!m_unstored.empty()) {
        co_await m_deps.scheduler->sleep(delay);
        if (retryUnstored())
            break;
        delay = std::min<std::chrono::milliseconds>(delay * 2, std::chrono::minutes(1));
    }
    m_retryRunning = false;
}

void InvoiceService::updateStorageFault()
{
    if (m_unstored.empty()) {
        m_storageFault.reset();
        return;
    }
    // A folder that refuses writes and a full disk read differently to the operator.
    const auto refusal = storageRefusalFor(CardFolder(m_unstored.front().context->uidDirectory).invoiceFolders(),
                                           m_deps.storageReserve);
    m_storageFault = refusal ? refusal->code : ResponseCode::notEnoughSpaceForAudit;
}

// ---- recovery of an interrupted signing --------------------------------------------------

Task<> InvoiceService::recoverInterruptedSigning()
{
    auto self = shared_from_this();
    auto env = m_deps.env();
    const std::optional<QString> folder = env ? env->uidDirectory() : std::nullopt;
    if (!folder)
        co_return;
    std::optional<SigningIntent> intent;
    std::string unreadable;
    try {
        intent = readSigningIntent(*folder);
    } catch (const std::exception& e) {
        unreadable = e.what();
    }
    if (!unreadable.empty()) {
        quarantineIntent(*folder, unreadable);
        co_return;
    }
    if (!intent)
        co_return;
    // The signing holding the card now writes its own files: its intent is not interrupted.
    if (m_intentInFlight && m_intentInFlight->first == intent->requestId
        && m_intentInFlight->second == intent->signRequest.dateTime.epochMicros())
        co_return;
    auto resolving = resolveIntent(*intent, *folder);
    co_await resolving;
}

Task<> InvoiceService::resolveIntent(const SigningIntent& intent, const QString& uidDirectory)
{
    std::optional<SignResult> last;
    std::string undecodable;
    std::exception_ptr unread;
    try {
        auto reading = m_deps.secureElement()->readLastInvoiceIfAny();
        last = co_await reading;
    } catch (const SignResultDecodeError& e) {
        undecodable = e.what();
    } catch (...) {
        unread = std::current_exception();
    }
    if (!undecodable.empty()) {
        quarantineIntent(uidDirectory, undecodable);
        co_return;
    }
    if (unread) {
        // The card may have signed it: the intent stays, and signing waits until the card's
        // last invoice can be read (at the next signing or PIN entry).
        const std::string message = invoice_text::kIntentKept + intent.requestId + ": " + failureText(unread);
        ErrorHandler::handle(std::string_view(message), invoice_text::kFiscalizationCategory,
                             invoice_text::kRecoveryContext);
        throw SdcRefusal(ResponseCode::seCommunicationFailed, invoice_text::kEarlierSigningOpen);
    }
    if (!last || !intent.isSignedAs(*last)) {
        qInfo().noquote() << QString::fromStdString(invoice_text::kNotSignedDropped + intent.requestId);
        removeSigningIntentFor(uidDirectory, intent.requestId, intent.signRequest.dateTime);
        co_return;
    }
    const auto context = intent.context(uidDirectory);
    Stored stored = storeSigned(intent.request, intent.requestId, intent.signResultFrom(*last), context);
    const std::string message = invoice_text::kRecovered + stored.posRecord.result.invoiceNumber + " (request "
        + intent.requestId + ")";
    ErrorHandler::handle(std::string_view(message), invoice_text::kFiscalizationCategory,
                         invoice_text::kRecoveryContext);
    auto reporting = reportStoreFailures(stored, intent.requestId);
    co_await reporting;
    if (stored.complete())
        handOverPackage(stored, intent.requestId, *context);
    else
        keepUnstored(std::move(stored), intent.requestId, context);
}

void InvoiceService::quarantineIntent(const QString& uidDirectory, const std::string& cause)
{
    // Kept for the auditor, out of the way of the next signing.
    const QString target = PackageStore::at(uidDirectory)
                               .quarantine(signingIntentPath(uidDirectory),
                                           "signing-intent-" + std::to_string(QDateTime::currentMSecsSinceEpoch()));
    const std::string message = invoice_text::kIntentQuarantined + target.toStdString() + ": " + cause;
    ErrorHandler::handle(std::string_view(message), invoice_text::kFiscalizationCategory,
                         invoice_text::kRecoveryContext);
}

Task<std::shared_ptr<ErrorLogService>> InvoiceService::errorLog() const
{
    if (!m_deps.errorLog)
        co_return std::shared_ptr<ErrorLogService>();
    auto lookup = m_deps.errorLog();
    co_return co_await lookup;
}

Task<> InvoiceService::logFailure(const std::string& message, const std::string& errorCode,
                                  const InvoiceRequest& request, const std::string& requestId)
{
    auto lookup = errorLog();
    const std::shared_ptr<ErrorLogService> log = co_await lookup;
    if (!log)
        co_return;
    Json metadata = Json::object();
    metadata[invoice_text::kRequestIdKey] = requestId;
    ErrorLogDetails details
        = ErrorLogDetails().withRequestPayload(json::write(request.toJson())).withMetadata(metadata);
    if (!errorCode.empty())
        details = std::move(details).withErrorCode(errorCode);
    auto logging = log->logError(invoice_text::kFiscalizationCategory, message, std::move(details));
    co_await logging;
}

Task<> InvoiceService::logAuditFailure(const std::string& cause, const std::string& invoiceNumber,
                                       const std::string& requestId)
{
    qWarning().noquote() << QString::fromStdString(std::string(invoice_text::kAuditFailed) + cause);
    auto lookup = errorLog();
    const std::shared_ptr<ErrorLogService> log = co_await lookup;
    if (!log)
        co_return;
    Json metadata = Json::object();
    metadata[invoice_text::kInvoiceNumberKey] = invoiceNumber;
    metadata[invoice_text::kRequestIdKey] = requestId;
    auto logging = log->logError(invoice_text::kAuditCategory, std::string(invoice_text::kAuditFailed) + cause,
                                 ErrorLogDetails().withMetadata(metadata));
    co_await logging;
}

} // namespace orvane
