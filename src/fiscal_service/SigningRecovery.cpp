#include "fiscal_service/SigningRecovery.h"

#include "async/Async.h"
#include "base/Errors.h"
#include "card/SecureElementService.h"
#include "fiscal_service/InvoiceTexts.h"
#include "fiscal_service/SignedInvoiceFiles.h"
#include "services/env/EnvService.h"
#include "services/env/PackageStore.h"
#include "services/errors/ErrorHandler.h"

#include <QDateTime>
#include <QDebug>

namespace orvane {

namespace {

// An intent that ended removed; a failed removal is a warning, the next look resolving it.
void removeEndedIntent(const QString& uidDirectory, const std::string& requestId, const DateTime& signedAt)
{
    try {
        removeSigningIntentFor(uidDirectory, requestId, signedAt);
    } catch (const std::exception& e) {
        qWarning().noquote() << QString::fromStdString(e.what());
    }
}

// How the in-flight mark names an intent: its request id and payload moment.
std::pair<std::string, std::int64_t> inFlightKey(const SigningIntent& intent)
{
    return {intent.requestId, intent.signRequest.dateTime.epochMicros()};
}

} // namespace

SigningRecovery::SigningRecovery(Collaborators collaborators, std::shared_ptr<SignedInvoiceFiles> files)
    : m_deps(std::move(collaborators)), m_files(std::move(files))
{
}

// ---- the intent of the signing that holds the card --------------------------------------

SigningRecovery::IntentGuard::IntentGuard(std::shared_ptr<SigningRecovery> recovery, SigningIntent intent,
                                          QString uidDirectory)
    : m_recovery(std::move(recovery)), m_intent(std::move(intent)), m_folder(std::move(uidDirectory))
{
}

SigningRecovery::IntentGuard::~IntentGuard()
{
    // The card holds one signing at a time: once this one is over, none of its intents is in
    // flight. A guard that never wrote (its signing ended before it had the card) leaves the
    // mark of the signing that holds the card.
    if (m_recovery->m_intentInFlight == inFlightKey(m_intent))
        m_recovery->m_intentInFlight.reset();
}

Task<> SigningRecovery::IntentGuard::write()
{
    if (holdsOtherSigningIntent(m_folder, m_intent))
        throw SdcRefusal(ResponseCode::seCommunicationFailed, invoice_text::kEarlierSigningOpen);
    m_recovery->m_intentInFlight = inFlightKey(m_intent);
    auto write = [folder = m_folder, intent = m_intent] { writeSigningIntent(folder, intent); };
    auto writing = runOnWorker(std::move(write));
    std::string failure;
    try {
        co_await writing;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty())
        throw SdcRefusal(ResponseCode::notEnoughSpaceForAudit, invoice_text::kIntentNotWritten + failure);
}

void SigningRecovery::IntentGuard::notSigned() const
{
    removeEndedIntent(m_folder, m_intent.requestId, m_intent.signRequest.dateTime);
}

void SigningRecovery::signatureStored(const QString& uidDirectory, const std::string& requestId,
                                      const DateTime& signedAt)
{
    removeEndedIntent(uidDirectory, requestId, signedAt);
}

// ---- an intent left behind ----------------------------------------------------------------

Task<> SigningRecovery::recoverInterruptedSigning()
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
    if (m_intentInFlight == inFlightKey(*intent))
        co_return;
    auto resolving = resolveIntent(*intent, *folder);
    co_await resolving;
}

Task<> SigningRecovery::resolveIntent(const SigningIntent& intent, const QString& uidDirectory)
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
        const std::string message = invoice_text::kIntentKept + intent.requestId + ": " + failureWithCause(unread);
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
    Stored stored = m_files->storeSigned(intent.request, intent.requestId, intent.signResultFrom(*last), context);
    const std::string message = invoice_text::kRecovered + stored.posRecord.result.invoiceNumber + " (request "
        + intent.requestId + ")";
    ErrorHandler::handle(std::string_view(message), invoice_text::kFiscalizationCategory,
                         invoice_text::kRecoveryContext);
    auto settling = m_files->settle(std::move(stored), intent.requestId, context);
    co_await settling;
}

void SigningRecovery::quarantineIntent(const QString& uidDirectory, const std::string& cause)
{
    // Kept for the auditor, out of the way of the next signing.
    const QString target = PackageStore::at(uidDirectory)
                               .quarantine(signingIntentPath(uidDirectory),
                                           "signing-intent-" + std::to_string(QDateTime::currentMSecsSinceEpoch()));
    const std::string message = invoice_text::kIntentQuarantined + target.toStdString() + ": " + cause;
    ErrorHandler::handle(std::string_view(message), invoice_text::kFiscalizationCategory,
                         invoice_text::kRecoveryContext);
}

} // namespace orvane
