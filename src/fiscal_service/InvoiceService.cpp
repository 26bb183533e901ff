#include "fiscal_service/InvoiceService.h"

#include "base/Errors.h"
#include "base/Json.h"
#include "card/SecureElementService.h"
#include "fiscal/Journal.h"
#include "fiscal/QrCode.h"
#include "secure_element/SignInvoice.h"
#include "secure_element/VerificationUrl.h"
#include "services/env/EnvService.h"
#include "services/errors/ErrorLogService.h"
#include "services/state/AppStateManager.h"
#include "services/storage/MrcService.h"
#include "services/time/TimeService.h"
#include "taxcore_format/AuditPackage.h"

#include "async/Files.h"

#include <QDebug>
#include <QDir>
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

Task<InvoiceResult> InvoiceService::fiscalize(const InvoiceRequest& request, const std::string& requestId)
{
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        auto timeCheck = checkTime(request, requestId);
        co_await timeCheck;
        // One snapshot of the card's context serves the whole call: a removal or a new
        // context after the signature cannot change what this invoice is stored under.
        const auto context = std::make_shared<const EnvironmentContext>(*currentEnvironmentContext());
        if (!context->secureElementInfo || !context->secureElementInfo->certificateInfo)
            throw SdcException(ResponseCode::seIsNotPresent);
        SignInvoiceRequestBuilder signBuilder;
        signBuilder.fromInvoice(request, context->taxRates, *context->secureElementInfo->certificateInfo,
                                *m_deps.clock);
        signBuilder.setUid(context->uid);
        const SignInvoiceRequest signRequest = signBuilder.build();

        auto secureElement = m_deps.secureElement();
        auto signing = secureElement->signInvoice(signRequest);
        const SignResult signResult = co_await signing;

        auto finishing = finishSigned(request, requestId, signResult, context);
        InvoiceResult result = co_await finishing;
        co_return result;
    } catch (...) {
        failure = std::current_exception();
    }
    auto logging = logFailure(std::string(invoice_text::kFiscalizationFailed) + errorText(failure), std::string(),
                              request, requestId);
    co_await logging;
    std::rethrow_exception(failure);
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

Task<InvoiceResult> InvoiceService::finishSigned(const InvoiceRequest& request, const std::string& requestId,
                                                 const SignResult& signResult,
                                                 const std::shared_ptr<const EnvironmentContext>& context)
{
    // The card's counters have moved: from here on the invoice is stored whatever fails,
    // and only then does a failure reach the POS.
    InvoiceResultBuilder builder;
    std::exception_ptr buildFailure;
    try {
        buildInvoiceResult(builder, request, signResult, *context);
    } catch (...) {
        buildFailure = std::current_exception();
        completeAfterFailure(builder);
    }
    const SignedInvoiceRecord posRecord{request, builder.buildForPos()};
    const SignedInvoiceRecord auditRecord{request, builder.buildForAudit()};
    auto submitting = submitAuditPackage(posRecord, auditRecord, requestId, context);
    co_await submitting;
    if (buildFailure)
        throw std::runtime_error(std::string(invoice_text::kSignedButIncomplete) + errorText(buildFailure));
    co_return InvoiceResult(posRecord.result);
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
    const std::string& invoiceNumber = posRecord.result.invoiceNumber;
    // The record and the package are written independently: one failing never skips the other.
    std::string recordFailure;
    try {
        saveRecord(*context, requestId, posRecord);
    } catch (const std::exception& e) {
        recordFailure = e.what();
    }
    std::string packageFailure;
    try {
        saveAuditPackage(*context, auditRecord);
    } catch (const std::exception& e) {
        packageFailure = e.what();
    }
    if (!recordFailure.empty()) {
        auto logging = logAuditFailure(recordFailure, invoiceNumber, requestId);
        co_await logging;
    }
    if (!packageFailure.empty()) {
        auto logging = logAuditFailure(packageFailure, invoiceNumber, requestId);
        co_await logging;
    } else if (!m_deps.taxCoreConfigured || !m_deps.taxCoreConfigured()) {
        qWarning().noquote() << QString::fromStdString(std::string(invoice_text::kAuditWaitsInOutbox) + invoiceNumber);
    }
    auto refreshing = refreshAmountStatus();
    co_await refreshing;
}

static std::string storedRecordName(const QString& uidDirectory, const std::string& requestId, long long totalCounter)
{
    // A repeated request id never replaces the record signed first: the repeat is kept
    // under the id and its invoice's total counter, unique on the card.
    if (!EnvService::hasDataFileOf(uidDirectory, DataType::response, requestId))
        return requestId;
    return requestId + "-" + std::to_string(totalCounter);
}

void InvoiceService::saveRecord(const EnvironmentContext& context, const std::string& requestId,
                                const SignedInvoiceRecord& record)
{
    const std::string name = storedRecordName(context.uidDirectory, requestId, record.result.totalCounter);
    EnvService::saveToDataFolderOf(context.uidDirectory, DataType::response, name, record.toJson());
}

std::optional<SignedInvoiceRecord> InvoiceService::getLastSignedInvoice() const
{
    const auto env = m_deps.env();
    QDir folder(env->dataFolder(DataType::response));
    const QFileInfoList files = folder.entryInfoList(QDir::Files, QDir::Time);
    if (files.isEmpty())
        return std::nullopt;
    const auto parsed = json::tryParse(readFileWhole(files.front().filePath()).toStdString());
    if (!parsed)
        throw FormatError("Stored invoice is not valid JSON: " + files.front().fileName().toStdString());
    return SignedInvoiceRecord::fromJson(*parsed);
}

std::optional<SignedInvoiceRecord> InvoiceService::findSignedInvoice(const std::string& id) const
{
    return m_deps.env()->findSignedInvoice(id);
}

void InvoiceService::saveAuditPackage(const EnvironmentContext& context, const SignedInvoiceRecord& auditRecord)
{
    const AuditPackage package = generateAuditPackage(auditRecord, context.taxCorePublicKey);
    EnvService::saveToDataFolderOf(context.uidDirectory, DataType::outbox, package.invoiceNumber, package.toJson());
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
        auto state = m_deps.appState ? m_deps.appState() : nullptr;
        if (state) {
            StateChanges changes;
            changes.amount = status.format();
            changes.isAuditRequired = status.sum > 0;
            state->updateState(changes);
        }
    } catch (const std::exception& e) {
        qWarning().noquote() << QString::fromStdString(std::string(invoice_text::kAmountStatusFailed) + e.what());
    }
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
