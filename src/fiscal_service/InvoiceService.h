#pragma once

#include "async/Async.h"
#include "async/Scheduler.h"
#include "base/ResponseCode.h"
#include "fiscal/InvoiceRequest.h"
#include "fiscal/InvoiceResult.h"
#include "fiscal/InvoiceResultBuilder.h"
#include "fiscal/TaxRates.h"
#include "fiscal_service/InvoiceResultFilling.h"
#include "fiscal_service/InvoiceTexts.h"
#include "fiscal_service/SignedInvoiceFiles.h"
#include "fiscal_service/SigningReadiness.h"
#include "fiscal_service/SigningRecovery.h"
#include "secure_element/Records.h"
#include "secure_element/SignInvoice.h"
#include "secure_element/SignResult.h"
#include "services/env/EnvironmentContext.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

class AppStateManager;
class EnvService;
class ErrorLogService;
class SecureElementService;
class TimeService;

// The test invoice's operation in the application state.
namespace invoice_text {
inline constexpr const char* kTestInvoiceOperation = "test_invoice";
inline constexpr const char* kCreatingTestInvoice = "Creating test invoice...";
inline constexpr const char* kTestInvoiceFailed = "Test invoice creation failed";
} // namespace invoice_text

namespace invoice_text {
inline constexpr const char* kTimeValidationFailed = "Time synchronization validation failed: ";
inline constexpr const char* kTimeSyncFailedCode = "TIME_SYNC_FAILED";
inline constexpr const char* kTimeSyncError = "Time synchronization error: ";
inline constexpr const char* kFiscalizationFailed = "Invoice fiscalization failed: ";
inline constexpr const char* kAmountStatusFailed = "Error refreshing amount status: ";
// The card signed, but the result could not be completed: what was signed is stored.
inline constexpr const char* kSignedButIncomplete = "Signed invoice stored, but its result could not be completed: ";
inline constexpr const char* kClientGone
    = "Not signed: the POS closed its connection before the card began to sign the invoice";
inline constexpr const char* kClosing = "Not signed: the E-SDC is shutting down or restarting its services";
inline constexpr const char* kRequestIdKey = "requestId";
} // namespace invoice_text

// The road of one invoice: the card's readiness and one copy of its context, the receipt
// language and the validation, the time check, the sign request and the card's signature
// under a signing intent, then the result (InvoiceResultFilling) and its files
// (SignedInvoiceFiles), whose audit package goes on to TaxCore. Nothing is signed that
// cannot be stored: the folders are checked and the intent is written before the card
// signs, and an intent left by a crash or a lost answer is resolved first
// (SigningRecovery). Also the look-ups of stored invoices, the amount status, the card's
// last invoice and the test invoice. Collaborators are looked up on every call. Main event
// loop only; hold it in a shared_ptr.
class InvoiceService final : public std::enable_shared_from_this<InvoiceService> {
public:
    struct Collaborators {
        std::function<std::shared_ptr<TimeService>()> time;
        std::function<std::shared_ptr<EnvService>()> env;
        std::function<std::shared_ptr<SecureElementService>()> secureElement;
        // None when no error log is registered; never fails.
        std::function<Task<std::shared_ptr<ErrorLogService>>()> errorLog;
        std::function<std::shared_ptr<AppStateManager>()> appState;
        // Takes each audit package once the invoice's record and package are both stored,
        // to submit it in the background: it returns at once and the invoice never waits
        // for TaxCore. Empty: the packages wait in the outbox for the synchronisation.
        std::function<void(StoredAuditPackage)> auditPackageStored;
        const Clock* clock = &Clock::system();
        // Paces the retries of invoices whose files could not be written; none: they are
        // retried only when the next invoice arrives.
        std::shared_ptr<Scheduler> scheduler;
        // Free bytes the data folder's disk must keep before the card may sign.
        std::uint64_t storageReserve = 4ull << 20;
    };

    explicit InvoiceService(Collaborators collaborators);
    InvoiceService(const InvoiceService&) = delete;
    InvoiceService& operator=(const InvoiceService&) = delete;

    // Whether the POS that sent the invoice has gone, so nobody would read the result.
    using ClientGone = std::function<bool()>;

    // The POS result, or a failure. Once the card has signed, the signed invoice and its
    // audit package are stored before any failure reaches the caller. A POS that has gone
    // before the card begins to sign gets nothing signed: it will send the sale again.
    // The card's context is copied once, after the time check, and the invoice is signed
    // and stored under that copy; should the card in the reader be another by the time it
    // signs (removed, replaced), it is refused with seIsNotPresent.
    // The arguments must outlive the call (await it where they live).
    Task<InvoiceResult> fiscalize(const InvoiceRequest& request, const std::string& requestId,
                                  ClientGone clientGone = {});

    // The POS road's one look at the card, before its request is read: the guard's
    // ErrorResponse while the card cannot sign (deviceNotConfigured without an environment
    // service), else the readiness with its copy of the context.
    SigningReadiness readyToSign() const;

    // A POS invoice as a controller read it from its request, after the readiness.
    struct PosInvoice {
        InvoiceRequest request;
        std::string requestId;
        std::optional<std::string> acceptLanguage;
        ClientGone clientGone;
        // The request's checks against the readiness's tax rates, faults thrown as one
        // ValidationException; empty: InvoiceRequest::validate.
        std::function<void(const InvoiceRequest&, const TaxRates&)> validate;
    };
    // The receipt language picked, the request validated and fiscalised, all under the
    // readiness's copy of the context: the rates it is validated against are the rates it
    // is signed with. A fault of the language or of the validation passes unlogged and
    // nothing is begun; from there on as fiscalize, the copy taken at the readiness.
    Task<InvoiceResult> signPosInvoice(SigningReadiness ready, PosInvoice invoice);

    // The card refused an invoice over its limit: the audit flag goes up in the environment
    // and the application state, and the current API signs nothing until the audit.
    void requireAudit();

    // Fills the builder from the card's answer and the context (fillInvoiceResult).
    void buildInvoiceResult(InvoiceResultBuilder& builder, const InvoiceRequest& request, const SignResult& signResult,
                            const EnvironmentContext& context) const
    {
        fillInvoiceResult(builder, request, signResult, context);
    }

    // The card's sum and limit, read in a card operation of its own, into the application
    // state; never fails. A signing reads them in its own operation instead.
    Task<> refreshAmountStatus();

    // SigningRecovery::recoverInterruptedSigning: an intent left in the current card's
    // folder (a crash, a lost card answer) resolved against the card's last invoice.
    Task<> recoverInterruptedSigning() { return m_recovery->recoverInterruptedSigning(); }

    // Signed invoices whose record or package is not written yet (kept in memory and retried).
    std::size_t unstoredCount() const { return m_files->unstoredCount(); }
    // Set while such invoices wait: the code of the failure, which the status carries.
    std::optional<ResponseCode> storageFault() const { return m_files->storageFault(); }

    // The current context of EnvService; SdcException seIsNotPresent without one.
    std::shared_ptr<EnvironmentContext> currentEnvironmentContext() const;

    // The newest record of the card's response folder (by modification time); none when
    // the folder is empty. Fails as EnvService::dataFolder fails without a card.
    std::optional<SignedInvoiceRecord> getLastSignedInvoice() const;
    // The stored record whose request id is the whole id, compared without regard to case.
    std::optional<SignedInvoiceRecord> findSignedInvoice(const std::string& id) const;

    // ---- the card's last invoice and the test invoice (InvoiceServiceCardInvoice.cpp,
    // InvoiceServiceTestInvoice.cpp) ----

    // The invoice the card signed last, with its short English receipt; nothing stored or
    // sent. seIsNotPresent without a configured card (and then no card exchange); the card
    // read's failures pass unchanged.
    Task<InvoiceResult> loadLastCardInvoice();
    // The result of the card's last invoice under the current context: its MRC as stored,
    // "Read from card", the picture left out when it cannot be made.
    InvoiceResult resultFromCardInvoice(const SignResult& cardInvoice) const;
    // The card invoice's URL under the current context's verification URL base.
    std::string cardInvoiceVerificationUrl(const SignResult& cardInvoice) const;
    // The QR picture of the URL in Base64, or none; an encoder refusal is not warned about.
    static std::optional<std::string> cardInvoiceQrCode(const std::string& url);
    // The card invoice's receipt; its invoice number names the current context's card.
    std::string cardInvoiceJournal(const SignResult& cardInvoice, const CertificateInfo& certificate) const;

    // Signs the training sale of the test invoice (labels from the group in force) through
    // fiscalize, so it is stored and audited like a POS invoice; the operation
    // "test_invoice" shows its progress in the application state and ends as failed,
    // before the failure passes on, when any step fails.
    Task<InvoiceResult> createTestInvoice();

    // From now on every new fiscalisation is refused (the program stops or restarts its
    // services); the ones under way finish. Counts the calls of fiscalize still running.
    void refuseNewInvoices() { m_closing = true; }
    // After a service restart: new fiscalisations are taken again.
    void acceptNewInvoices() { m_closing = false; }
    int invoicesInFlight() const { return m_inFlight; }

private:
    // fiscalize under the copy given, or under one taken after the time check.
    Task<InvoiceResult> fiscalizeUnder(std::optional<ContextSnapshot> snapshot, const InvoiceRequest& request,
                                       const std::string& requestId, ClientGone clientGone);
    // The environment's context copied; SdcException seIsNotPresent without one.
    ContextSnapshot snapshotNow() const;
    // SdcException seIsNotPresent once the card in the reader is no longer the copy's.
    void refuseUnlessCurrent(const ContextSnapshot& snapshot) const;
    Task<InvoiceResult> signWithIntent(const InvoiceRequest& request, const std::string& requestId,
                                       const SignInvoiceRequest& signRequest, const ContextSnapshot& snapshot,
                                       const ClientGone& clientGone);
    void publishAmountStatus(const AmountStatus& status) const;
    Task<> checkTime(const InvoiceRequest& request, const std::string& requestId);
    Task<InvoiceResult> finishSigned(Stored stored, const std::string& requestId,
                                     const std::shared_ptr<const EnvironmentContext>& context);
    // The error log once it is ready; none when it is not there.
    Task<std::shared_ptr<ErrorLogService>> errorLog() const;
    // The texts by value: callers hand in temporaries, and the log is written after a wait.
    Task<> logFailure(std::string message, std::string errorCode, const InvoiceRequest& request,
                      const std::string& requestId);

    Collaborators m_deps;
    std::shared_ptr<SignedInvoiceFiles> m_files;
    std::shared_ptr<SigningRecovery> m_recovery;
    bool m_closing = false;
    int m_inFlight = 0;
};

} // namespace orvane
