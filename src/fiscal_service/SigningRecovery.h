#pragma once

#include "async/Async.h"
#include "fiscal_service/SignedInvoiceFiles.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace orvane {

class EnvService;
class SecureElementService;
struct SigningIntent;

namespace invoice_text {
inline constexpr const char* kEarlierSigningOpen
    = "An earlier signing is not resolved yet: the card's last invoice could not be read";
inline constexpr const char* kFiscalizationCategory = "FISCALIZATION_ERROR";
inline constexpr const char* kRecovered = "Signed invoice recovered from the card after an interrupted signing: ";
inline constexpr const char* kIntentKept
    = "Interrupted signing kept: the card's last invoice could not be read for request ";
inline constexpr const char* kNotSignedDropped = "Interrupted signing was not signed by the card; dropped: ";
inline constexpr const char* kIntentQuarantined = "Signing record could not be resolved and was moved to ";
inline constexpr const char* kRecoveryContext = "InvoiceService.recoverInterruptedSigning";
} // namespace invoice_text

// The failure's text, with the cause a refusal names, for the error log.
std::string failureText(std::exception_ptr failure);

// A signing interrupted (a crash, a lost card answer) resolved against the card's last
// invoice: what the card signed is stored as the normal road would have stored it, what it
// did not sign is dropped, an intent that cannot be read or decoded is quarantined. Main
// event loop only; hold it in a shared_ptr.
class SigningRecovery final : public std::enable_shared_from_this<SigningRecovery> {
public:
    struct Collaborators {
        std::function<std::shared_ptr<EnvService>()> env;
        std::function<std::shared_ptr<SecureElementService>()> secureElement;
    };

    SigningRecovery(Collaborators collaborators, std::shared_ptr<SignedInvoiceFiles> files);
    SigningRecovery(const SigningRecovery&) = delete;
    SigningRecovery& operator=(const SigningRecovery&) = delete;

    // The intent left in the current card's folder compared with the card's last invoice.
    // Needs the verified PIN. A card whose last invoice cannot be read (any other refusal, a
    // transport failure) keeps the intent for the next look, logs why and fails with the
    // refusal that holds signing meanwhile.
    Task<> recoverInterruptedSigning();

    // The signing that holds the card now writes its own files: its intent (request id,
    // payload moment in microseconds) is on disk, but not interrupted, so nobody resolves
    // it meanwhile.
    void signingBegins(std::string requestId, std::int64_t momentMicros)
    {
        m_intentInFlight = std::pair(std::move(requestId), momentMicros);
    }
    void signingEnded() { m_intentInFlight.reset(); }

private:
    Task<> resolveIntent(const SigningIntent& intent, const QString& uidDirectory);
    static void quarantineIntent(const QString& uidDirectory, const std::string& cause);

    Collaborators m_deps;
    std::shared_ptr<SignedInvoiceFiles> m_files;
    std::optional<std::pair<std::string, std::int64_t>> m_intentInFlight;
};

} // namespace orvane
