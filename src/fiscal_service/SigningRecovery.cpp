#include "fiscal_service/SigningRecovery.h"

#include "base/Errors.h"
#include "card/SecureElementService.h"
#include "fiscal_service/SigningIntent.h"
#include "services/env/EnvService.h"
#include "services/env/PackageStore.h"
#include "services/errors/ErrorHandler.h"

#include <QDateTime>
#include <QDebug>

namespace orvane {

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

SigningRecovery::SigningRecovery(Collaborators collaborators, std::shared_ptr<SignedInvoiceFiles> files)
    : m_deps(std::move(collaborators)), m_files(std::move(files))
{
}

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
    if (m_intentInFlight && m_intentInFlight->first == intent->requestId
        && m_intentInFlight->second == intent->signRequest.dateTime.epochMicros())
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
