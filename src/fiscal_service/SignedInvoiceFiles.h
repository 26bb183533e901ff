#pragma once

#include "async/Async.h"
#include "async/Scheduler.h"
#include "base/DateTime.h"
#include "base/ResponseCode.h"
#include "fiscal/InvoiceRequest.h"
#include "fiscal_service/Stored.h"
#include "secure_element/SignResult.h"
#include "services/env/EnvironmentContext.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class EnvService;
class ErrorLogService;
struct StorageRefusal;

namespace invoice_text {
inline constexpr const char* kHandOverFailed = "Audit package left in the outbox for the next synchronisation: ";
inline constexpr const char* kUnstoredRefusal = "Signing is held until the signed invoices already made are stored: ";
inline constexpr const char* kStoredAfterRetry = "Signed invoice stored after an earlier failure: ";
inline constexpr const char* kRetryContext = "InvoiceService.retryUnstored";
} // namespace invoice_text

// The files of a signed invoice: the POS record in the response folder and the audit
// package in the outbox of the folder of the card that signed it, each written on its own.
// Once both are there the signing intent goes (signatureStored) and the package is handed
// over for submission; an invoice with a file missing is kept in memory, retried, and holds
// new signings until it is stored. Before the card signs, signing is refused while such an
// invoice waits or the folders have no room for another. Main event loop only; hold it in a
// shared_ptr.
class SignedInvoiceFiles final : public std::enable_shared_from_this<SignedInvoiceFiles> {
public:
    struct Collaborators {
        std::function<std::shared_ptr<EnvService>()> env;
        // None when no error log is registered; never fails.
        std::function<Task<std::shared_ptr<ErrorLogService>>()> errorLog;
        // Takes each audit package once the invoice's record and package are both stored,
        // to submit it in the background: it returns at once and the invoice never waits
        // for TaxCore. Empty: the packages wait in the outbox for the synchronisation.
        std::function<void(StoredAuditPackage)> auditPackageStored;
        // Paces the retries of invoices whose files could not be written; none: they are
        // retried only when the next invoice arrives.
        std::shared_ptr<Scheduler> scheduler;
        // Free bytes the data folder's disk must keep before the card may sign.
        std::uint64_t storageReserve = 0;
        // Told once record and package of a signature are both written (a new signing's
        // while the card is still held, a kept invoice's at its retry, a recovered one's):
        // the signature's intent, named by its request id and moment, may go.
        std::function<void(const QString& uidDirectory, const std::string& requestId, const DateTime& signedAt)>
            signatureStored;
    };

    explicit SignedInvoiceFiles(Collaborators collaborators);
    SignedInvoiceFiles(const SignedInvoiceFiles&) = delete;
    SignedInvoiceFiles& operator=(const SignedInvoiceFiles&) = delete;

    // The records of the signature built and both files written, in turn.
    Stored storeSigned(const InvoiceRequest& request, const std::string& requestId, const SignResult& signResult,
                       const std::shared_ptr<const EnvironmentContext>& context) const;
    // As storeSigned, with the work on worker threads so the event loop goes on serving:
    // the result (its QR picture and receipt) is built on one, then the record and the
    // package are written side by side. Runs while the card is held, so it only writes:
    // the Stored goes back to the signing, which hands it to settle once the card is free.
    Task<Stored> storeSignedAside(const InvoiceRequest& request, const std::string& requestId,
                                  const SignResult& signResult,
                                  const std::shared_ptr<const EnvironmentContext>& context) const;
    // What a store left: its failures reported, then the package handed over when both
    // files are there, else the invoice kept to be retried. Waits for the error log, so a
    // signing calls it after the card is released, never under the card lock.
    Task<> settle(Stored stored, const std::string& requestId,
                  const std::shared_ptr<const EnvironmentContext>& context);

    // A refusal (notEnoughSpaceForAudit) while kept invoices cannot be written yet; each is
    // tried once first.
    void refuseWhileUnstored();
    // A refusal (auditFolderAccessDenied or notEnoughSpaceForAudit, with the cause) while the
    // context's folders could not take a signed invoice: one of them refuses writes, or the
    // disk would keep less than the reserve free.
    void refuseWithoutRoom(const EnvironmentContext& context) const;
    // Signed invoices whose record or package is not written yet.
    std::size_t unstoredCount() const { return m_unstored.size(); }
    // Set while such invoices wait: the code of the failure, which the status carries.
    std::optional<ResponseCode> storageFault() const { return m_storageFault; }

private:
    struct Unstored {
        Stored stored;
        std::string requestId;
        std::shared_ptr<const EnvironmentContext> context;
    };
    // The two writes, each never failing (the failure is the text) and touching no state:
    // any thread. The record goes under `name`.
    struct RecordWrite {
        bool written = false;
        std::string failure;
    };
    struct PackageWrite {
        std::optional<AuditPackage> package;
        std::string failure;
    };
    static RecordWrite writeRecord(const EnvironmentContext& context, const std::string& requestId,
                                   const std::string& name, const SignedInvoiceRecord& record);
    static PackageWrite writePackage(const EnvironmentContext& context, const SignedInvoiceRecord& auditRecord);

    // Both writes in turn; what is already there (a retry, a recovery) is not written twice.
    void storeFiles(Stored& stored, const std::string& requestId, const EnvironmentContext& context) const;
    // The name the record of a request takes: the id, or for a repeated id the id and the
    // invoice's total counter (the index of the event loop's thread says which).
    std::string recordNameFor(const EnvironmentContext& context, const std::string& requestId,
                              long long totalCounter) const;
    // Takes the outcome of the writes into `stored`; once both files are there, signatureStored.
    void finishStoring(Stored& stored, const std::string& requestId, const std::string& name, const RecordWrite& record,
                       PackageWrite package, const EnvironmentContext& context) const;
    Task<> reportStoreFailures(const Stored& stored, const std::string& requestId);
    // Once record and package are both stored, the package goes to the submission hook.
    void handOverPackage(Stored& stored, const std::string& requestId, const EnvironmentContext& context) const;
    void keepUnstored(Stored stored, const std::string& requestId,
                      const std::shared_ptr<const EnvironmentContext>& context);
    // Writes what is missing of each kept invoice; true when none is left.
    bool retryUnstored();
    Task<> retryUnstoredLater();
    // Why the folders of the card folder could not take a signed invoice now; none: they can.
    std::optional<StorageRefusal> roomRefusal(const QString& uidDirectory) const;
    void updateStorageFault();

    Collaborators m_deps;
    std::vector<Unstored> m_unstored;
    std::optional<ResponseCode> m_storageFault;
    bool m_retryRunning = false;
};

} // namespace orvane
