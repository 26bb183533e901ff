#pragma once

#include "async/Async.h"
#include "fiscal_service/SigningIntent.h"
#include "secure_element/SignResult.h"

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
class SignedInvoiceFiles;

namespace invoice_text {
inline constexpr const char* kEarlierSigningOpen
    = "An earlier signing is not resolved yet: the card's last invoice could not be read";
inline constexpr const char* kIntentNotWritten = "The signing record could not be written before signing: ";
inline constexpr const char* kRecovered = "Signed invoice recovered from the card after an interrupted signing: ";
inline constexpr const char* kIntentKept
    = "Interrupted signing kept: the card's last invoice could not be read for request ";
inline constexpr const char* kNotSignedDropped = "Interrupted signing was not signed by the card; dropped: ";
inline constexpr const char* kIntentQuarantined = "Signing record could not be resolved and was moved to ";
inline constexpr const char* kRecoveryContext = "InvoiceService.recoverInterruptedSigning";
} // namespace invoice_text

// The signing intents of a card folder, from the write before the sign command to their end:
// the intent of the signing that holds the card (IntentGuard), its removal once the
// signature's files are stored (signatureStored), and an intent a signing left behind (a
// crash, a lost card answer) resolved against the card's last invoice: what the card signed
// is stored as the normal road would have stored it, what it did not sign is dropped, an
// intent that cannot be read or decoded is quarantined. Main event loop only; hold it in a
// shared_ptr.
class SigningRecovery final : public std::enable_shared_from_this<SigningRecovery> {
public:
    struct Collaborators {
        std::function<std::shared_ptr<EnvService>()> env;
        std::function<std::shared_ptr<SecureElementService>()> secureElement;
    };

    SigningRecovery(Collaborators collaborators, std::shared_ptr<SignedInvoiceFiles> files);
    SigningRecovery(const SigningRecovery&) = delete;
    SigningRecovery& operator=(const SigningRecovery&) = delete;

    // The intent of one signing, for the card operation that signs it. Written right before
    // the sign command and marked as this signing's own, so no recovery resolves it while
    // the card is held; removed when the card refuses (notSigned), or once the signature's
    // record and package are both written (signatureStored). When the guard goes, the
    // signing is over, signed or not: an intent still on disk from then on was interrupted.
    // Must outlive the card operation that runs its steps.
    class IntentGuard {
    public:
        IntentGuard(std::shared_ptr<SigningRecovery> recovery, SigningIntent intent, QString uidDirectory);
        ~IntentGuard();
        IntentGuard(const IntentGuard&) = delete;
        IntentGuard& operator=(const IntentGuard&) = delete;

        // Under the card lock, right before the sign command. Refused (kEarlierSigningOpen)
        // while the folder holds another signing's intent; else marked, then written and
        // synced on a worker: the event loop serves others meanwhile, and a request arriving
        // then finds the intent marked as this signing's own. A failed write refuses the
        // signing (notEnoughSpaceForAudit, kIntentNotWritten) before the card signs.
        Task<> write();
        // The card refused: it has not signed, and the intent goes (a failed removal is a
        // warning: the next look finds the card's last invoice another and drops it).
        void notSigned() const;
        // Whether the card's last invoice, read after a lost answer, is this signing's.
        bool isSignedAs(const SignResult& lastInvoice) const { return m_intent.isSignedAs(lastInvoice); }

    private:
        std::shared_ptr<SigningRecovery> m_recovery;
        SigningIntent m_intent;
        QString m_folder;
    };

    // Record and package of a signature are both written (a new signing's while the card is
    // still held, a kept invoice's at its retry, a recovered one's): its intent (request id,
    // the signature's moment) goes. A failed removal is a warning: the next look finds the
    // card's last invoice this one, and its files already there.
    static void signatureStored(const QString& uidDirectory, const std::string& requestId, const DateTime& signedAt);

    // The intent left in the current card's folder compared with the card's last invoice.
    // Needs the verified PIN. A card whose last invoice cannot be read (any other refusal, a
    // transport failure) keeps the intent for the next look, logs why and fails with the
    // refusal that holds signing meanwhile. The intent of the signing that holds the card
    // is left to it.
    Task<> recoverInterruptedSigning();

private:
    Task<> resolveIntent(const SigningIntent& intent, const QString& uidDirectory);
    static void quarantineIntent(const QString& uidDirectory, const std::string& cause);

    Collaborators m_deps;
    std::shared_ptr<SignedInvoiceFiles> m_files;
    // The intent of the signing that holds the card (request id, payload moment in
    // microseconds): on disk, but not interrupted.
    std::optional<std::pair<std::string, std::int64_t>> m_intentInFlight;
};

} // namespace orvane
