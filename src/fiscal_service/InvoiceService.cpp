#include "fiscal_service/InvoiceService.h"

#include "base/Errors.h"
#include "base/Json.h"
#include "card/SecureElementService.h"
#include "fiscal_service/SigningIntent.h"
#include "secure_element/SignInvoice.h"
#include "services/env/EnvService.h"
#include "services/errors/ErrorLogService.h"
#include "services/state/AppStateManager.h"
#include "services/time/TimeService.h"

#include "async/Async.h"
#include "async/Files.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace orvane {

InvoiceService::InvoiceService(Collaborators collaborators) : m_deps(std::move(collaborators))
{
    SignedInvoiceFiles::Collaborators files;
    files.env = m_deps.env;
    files.errorLog = m_deps.errorLog;
    files.auditPackageStored = m_deps.auditPackageStored;
    files.scheduler = m_deps.scheduler;
    files.storageReserve = m_deps.storageReserve;
    files.signatureStored = &SigningRecovery::signatureStored;
    m_files = std::make_shared<SignedInvoiceFiles>(std::move(files));
    m_recovery = std::make_shared<SigningRecovery>(SigningRecovery::Collaborators{m_deps.env, m_deps.secureElement},
                                                   m_files);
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
        m_files->refuseWhileUnstored();
        if (QFile::exists(signingIntentPath(context->uidDirectory))) {
            auto recovering = recoverInterruptedSigning();
            co_await recovering;
            refuseUnlessCurrent(*snapshot);
        }
        m_files->refuseWithoutRoom(*context);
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
    auto logging = logFailure(std::string(invoice_text::kFiscalizationFailed) + failureWithCause(failure),
                              std::string(), request, requestId);
    co_await logging;
    std::rethrow_exception(failure);
}

Task<InvoiceResult> InvoiceService::signWithIntent(const InvoiceRequest& request, const std::string& requestId,
                                                   const SignInvoiceRequest& signRequest,
                                                   const ContextSnapshot& snapshot, const ClientGone& clientGone)
{
    const std::shared_ptr<const EnvironmentContext>& context = snapshot.context;
    // The files are written while the card is held, but what they left is settled (its
    // failures logged, the package handed over or the invoice kept) once the card is free,
    // since the error log may keep it waiting: the Stored comes out of the card operation
    // here and goes back to the files in finishSigned.
    std::optional<Stored> stored;
    std::optional<SignedInvoice> signedOutcome;
    std::exception_ptr failure;
    {
        // The steps run while the card is held: at most one intent is open per card, and the
        // files of a signature are written before the next signing can begin.
        SigningRecovery::IntentGuard intent(m_recovery, SigningIntent::of(request, requestId, signRequest, *context),
                                            context->uidDirectory);
        SigningSteps steps;
        steps.beforeSign = [this, &snapshot, &intent, &clientGone]() -> Task<> {
            // The card removed or replaced while this waited: it must not sign what would be
            // stored under the first card's folders.
            refuseUnlessCurrent(snapshot);
            // A POS that gave up while this waited for the card would sign the sale again.
            refuseIfClientGone(clientGone);
            // Checked again under the card lock: a signing that queued meanwhile must neither
            // sign past invoices still in memory nor replace an intent not yet resolved.
            m_files->refuseWhileUnstored();
            auto writing = intent.write();
            co_await writing;
        };
        steps.notSigned = [&intent] { intent.notSigned(); };
        steps.isThisInvoice = [&intent](const SignResult& last) { return intent.isSignedAs(last); };
        steps.afterSign = [&, this](const SignResult& signResult) -> Task<> {
            auto storing = m_files->storeSignedAside(request, requestId, signResult, context);
            stored = co_await storing;
        };
        auto secureElement = m_deps.secureElement();
        auto signing = secureElement->signInvoice(signRequest, std::move(steps));
        try {
            signedOutcome = co_await signing;
        } catch (...) {
            failure = std::current_exception();
        }
    } // The guard goes: from here an intent still on disk was interrupted (a lost answer not read back).
    if (failure)
        std::rethrow_exception(failure);
    if (!stored)
        throw std::logic_error("signed without storing");
    if (signedOutcome->amountStatus)
        publishAmountStatus(*signedOutcome->amountStatus);
    else
        qWarning().noquote() << QString::fromStdString(std::string(invoice_text::kAmountStatusFailed)
                                                       + signedOutcome->amountStatusFailure);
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

Task<InvoiceResult> InvoiceService::finishSigned(Stored stored, const std::string& requestId,
                                                 const std::shared_ptr<const EnvironmentContext>& context)
{
    auto self = shared_from_this();
    const std::exception_ptr buildFailure = stored.buildFailure;
    InvoiceResult result = stored.posRecord.result;
    // The invoice is real whatever was not written: the POS gets it, the files are retried.
    // The submission to TaxCore runs on its own: the POS is answered without waiting for it.
    auto settling = m_files->settle(std::move(stored), requestId, context);
    co_await settling;
    if (buildFailure)
        throw std::runtime_error(std::string(invoice_text::kSignedButIncomplete) + errorText(buildFailure));
    co_return result;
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
    if (const auto state = m_deps.appState ? m_deps.appState() : nullptr)
        state->publishAmountStatus(status);
}

Task<std::shared_ptr<ErrorLogService>> InvoiceService::errorLog() const
{
    if (!m_deps.errorLog)
        co_return std::shared_ptr<ErrorLogService>();
    auto lookup = m_deps.errorLog();
    co_return co_await lookup;
}

Task<> InvoiceService::logFailure(std::string message, std::string errorCode, const InvoiceRequest& request,
                                  const std::string& requestId)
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

} // namespace orvane
