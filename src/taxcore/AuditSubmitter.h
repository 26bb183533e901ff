#pragma once

#include "async/Async.h"
#include "taxcore_format/AuditPackage.h"
#include "taxcore_format/TaxCoreRecords.h"

#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace orvane {

class EnvService;
class ErrorLogService;
class TaxCoreApi;

namespace audit_submit_text {
inline constexpr const char* kRejected = "TaxCore rejected audit package: ";
inline constexpr const char* kStatusCodePrefix = "AUDIT_STATUS_";
inline constexpr const char* kRejectionLogFailed = "Failed to persist TaxCore rejection log entry: ";
inline constexpr const char* kResponse = "Audit package response: ";
inline constexpr const char* kSubmitted = "Audit package successfully submitted for invoice: ";
inline constexpr const char* kNotConfigured = "TaxCore is not configured; the audit package waits in the outbox: ";
inline constexpr const char* kNotCurrentCard
    = "The card of the audit package is no longer the current one; the package waits in its outbox: ";
inline constexpr const char* kNotInOutbox = "Audit package no longer in the outbox, not submitted: ";
inline constexpr const char* kInFlight = "Audit package is being submitted already: ";
inline constexpr const char* kNoClient = "No TaxCore client";
inline constexpr const char* kInvoiceNumberKey = "invoiceNumber";
inline constexpr const char* kRequestIdKey = "requestId";
inline constexpr const char* kBackgroundContext = "AuditSubmitter.submitInBackground";
} // namespace audit_submit_text

// Where TaxCore's status puts a package: 4 accepted (to trash), 1 not stored yet (stays in
// the outbox for the next pass), any other rejected (to bad, never sent again).
enum class AuditFiling { accepted, kept, rejected };
AuditFiling auditFilingOf(int status);

// Submits audit packages to TaxCore and files them by its answer, for the step after each
// invoice and for the outbox synchronisation alike. It keeps the invoice numbers of the
// packages in flight, so one package is never submitted twice at once: a second
// submission of a package in flight is not made. Main event loop only; hold it in a
// shared_ptr.
class AuditSubmitter final : public std::enable_shared_from_this<AuditSubmitter> {
public:
    struct Collaborators {
        std::function<std::shared_ptr<TaxCoreApi>()> taxCore;
        std::function<std::shared_ptr<EnvService>()> env;
        // None when no error log is registered; never fails.
        std::function<Task<std::shared_ptr<ErrorLogService>>()> errorLog;
        // TaxCore answered a package (the synchronisation's last-sync time).
        std::function<void()> answered;
        // The invoice numbers in flight; given, it is shared with the submitters that come
        // after this one (a service restart makes a new one while a submission still runs).
        std::shared_ptr<std::set<std::string>> inFlight;
    };

    explicit AuditSubmitter(Collaborators collaborators);
    AuditSubmitter(const AuditSubmitter&) = delete;
    AuditSubmitter& operator=(const AuditSubmitter&) = delete;

    // The step after an invoice whose record and package are stored: starts
    // submitStored on a later loop turn and returns at once, so the invoice never waits
    // for TaxCore.
    void submitInBackground(AuditPackage package, std::string requestId, QString uidDirectory);
    // Submits the package of the card folder when the client is configured, that card is
    // still the current one and the package still lies in its outbox, and files it by the
    // answer. Every failure ends in an "AUDIT_ERROR" entry; the package then stays in the
    // outbox. Never fails.
    Task<> submitStored(AuditPackage package, std::string requestId, QString uidDirectory);

    // TaxCore's answer to the package, which is in flight until it comes; none, and
    // nothing sent, when the package is in flight already. Throws when the submission fails.
    Task<std::optional<AuditPackageResponse>> submit(const AuditPackage& package);
    // Files the package of the current card's outbox by the answer: for every status but 4
    // first the "TAXCORE_ERROR" entry (metadata: the invoice number, and the request id
    // when given). Throws when the move fails.
    Task<AuditFiling> file(const AuditPackageResponse& response, const std::string& invoiceNumber,
                           const std::optional<std::string>& requestId);

    bool isInFlight(const std::string& invoiceNumber) const { return m_inFlight->contains(invoiceNumber); }
    std::size_t inFlightCount() const { return m_inFlight->size(); }

private:
    Task<std::shared_ptr<ErrorLogService>> errorLog() const;
    Task<> logRejection(const AuditPackageResponse& response, const std::string& invoiceNumber,
                        const std::optional<std::string>& requestId);
    Task<> logFailure(const std::string& cause, const std::string& invoiceNumber, const std::string& requestId);
    Task<> submitLater(AuditPackage package, std::string requestId, QString uidDirectory);

    Collaborators m_deps;
    std::shared_ptr<std::set<std::string>> m_inFlight;
};

} // namespace orvane
