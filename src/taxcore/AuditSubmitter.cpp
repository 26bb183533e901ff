/*
 * Sends stored audit packages to TaxCore and moves each one out of the outbox according to the
 * answer. submitInBackground detaches submitLater, which gives up one loop turn and then awaits
 * submitStored; that checks the client, the card and the outbox before it calls submit and then
 * file. The set of invoice numbers behind m_inFlight is the shared state that stops one package
 * from being sent twice at once. submit and file throw to their caller, while submitStored turns
 * what they throw into an error log entry.
 */
#include "taxcore/AuditSubmitter.h"

#include "async/Stream.h"
#include "base/Json.h"
#include "services/env/EnvService.h"
#include "services/errors/ErrorHandler.h"
#include "services/errors/ErrorLogService.h"
#include "taxcore/TaxCoreApi.h"
#include "taxcore/TaxCoreLog.h"

#include <coroutine>
#include <stdexcept>
#include <utility>

Q_LOGGING_CATEGORY(orvane::taxcore_log::lcTaxCore, "orvane.taxcore")

namespace orvane {

namespace {

using namespace taxcore_log;
namespace text = audit_submit_text;

// Resumes the coroutine on a later turn of the event loop, after the caller has returned.
struct NextLoopTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const
    {
        // The handle is copied into the posted function, so nothing here has to outlive this call;
        // the coroutine stays suspended until the loop runs it.
        detail::postToLoop([handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

} // namespace

AuditFiling auditFilingOf(int status)
{
    if (status == AuditPackageResponse::kVerified)
        return AuditFiling::accepted;
    if (status == AuditPackageResponse::kCannotBeStored)
        return AuditFiling::kept;
    // A status that is not known here also lands in this branch, so it goes to bad and is not
    // retried.
    return AuditFiling::rejected;
}

// m_inFlight is set from m_deps, so m_deps must stay declared first. Without a given set a private
// one is made, so the other methods use the pointer without a null check.
AuditSubmitter::AuditSubmitter(Collaborators collaborators)
    : m_deps(std::move(collaborators))
    , m_inFlight(m_deps.inFlight ? m_deps.inFlight : std::make_shared<std::set<std::string>>())
{
}

void AuditSubmitter::submitInBackground(AuditPackage package, std::string requestId, QString uidDirectory)
{
    spawn(submitLater(std::move(package), std::move(requestId), std::move(uidDirectory)), category::kAudit,
          text::kBackgroundContext);
}

Task<> AuditSubmitter::submitLater(AuditPackage package, std::string requestId, QString uidDirectory)
{
    // Keeps the submitter alive while the coroutine is suspended, even if its owner lets go in the
    // meantime. The other coroutines that start this way rely on the same thing.
    auto self = shared_from_this();
    NextLoopTurn turn;
    co_await turn;
    auto submitting = submitStored(std::move(package), std::move(requestId), std::move(uidDirectory));
    co_await submitting;
}

Task<> AuditSubmitter::submitStored(AuditPackage package, std::string requestId, QString uidDirectory)
{
    auto self = shared_from_this();
    const std::string invoiceNumber = package.invoiceNumber;
    // C++ allows no co_await inside a catch handler, so the exception is carried out of it and
    // logged below.
    std::exception_ptr failure;
    try {
        const auto api = m_deps.taxCore ? m_deps.taxCore() : nullptr;
        const auto env = m_deps.env ? m_deps.env() : nullptr;
        if (!api || !api->isConfigured()) {
            qCWarning(lcTaxCore).noquote() << line(text::kNotConfigured, invoiceNumber);
            co_return;
        }
        // Filing moves files of the current card's folders only; another card's package
        // waits for that card's synchronisation.
        if (!env || env->uidDirectory() != uidDirectory) {
            qCInfo(lcTaxCore).noquote() << line(text::kNotCurrentCard, invoiceNumber);
            co_return;
        }
        // The package may have been filed by another pass between storing and this turn; sending
        // it again would be pointless.
        if (!env->hasOutboxPackage(invoiceNumber)) {
            qCInfo(lcTaxCore).noquote() << line(text::kNotInOutbox, invoiceNumber);
            co_return;
        }
        auto submitting = submit(package);
        const std::optional<AuditPackageResponse> response = co_await submitting;
        if (!response) {
            qCInfo(lcTaxCore).noquote() << line(text::kInFlight, invoiceNumber);
            co_return;
        }
        // The card may have changed while the answer was awaited. The moves work on the current
        // card's folders, so the check is repeated, and the package is left where it lies.
        if (env->uidDirectory() != uidDirectory) {
            qCInfo(lcTaxCore).noquote() << line(text::kNotCurrentCard, invoiceNumber);
            co_return;
        }
        auto filing = file(*response, invoiceNumber, requestId);
        co_await filing;
        qCInfo(lcTaxCore).noquote() << line(text::kSubmitted, invoiceNumber);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    auto logging = logFailure(errorText(failure), invoiceNumber, requestId);
    co_await logging;
}

Task<std::optional<AuditPackageResponse>> AuditSubmitter::submit(const AuditPackage& package)
{
    auto self = shared_from_this();
    const std::string invoiceNumber = package.invoiceNumber;
    // No suspension lies between this check and the insert below, so on the one event loop two
    // submissions of the same invoice cannot both pass.
    if (m_inFlight->contains(invoiceNumber))
        co_return std::nullopt;
    // In flight until the answer or the failure, whichever way the submission ends.
    struct InFlight {
        // The guard owns a share of the set, so the number can be erased however late the
        // coroutine ends.
        std::shared_ptr<std::set<std::string>> numbers;
        std::string number;
        ~InFlight() { numbers->erase(number); }
    };
    m_inFlight->insert(invoiceNumber);
    const InFlight inFlight{m_inFlight, invoiceNumber};
    // Looked up after the guard exists, so the throw for a missing client also clears the number.
    const auto api = m_deps.taxCore ? m_deps.taxCore() : nullptr;
    if (!api)
        throw std::runtime_error(text::kNoClient);
    auto submitting = api->submitAudit(package);
    AuditPackageResponse response = co_await submitting;
    // Reached for every status, a rejection included, but not when the submission throws.
    if (m_deps.answered)
        m_deps.answered();
    qCDebug(lcTaxCore).noquote() << line(text::kResponse, response.summary());
    co_return std::optional<AuditPackageResponse>(std::move(response));
}

Task<AuditFiling> AuditSubmitter::file(const AuditPackageResponse& response, const std::string& invoiceNumber,
                                       const std::optional<std::string>& requestId)
{
    auto self = shared_from_this();
    const AuditFiling filing = auditFilingOf(response.status);
    // Both kept and rejected packages are logged, and before any move. With status 1 the entry is
    // written and neither branch below runs, so the file stays in the outbox.
    if (filing != AuditFiling::accepted) {
        auto logging = logRejection(response, invoiceNumber, requestId);
        co_await logging;
    }
    // Looked up after the wait for the log. Without an environment nothing is moved, yet the
    // filing is still returned.
    const auto env = m_deps.env ? m_deps.env() : nullptr;
    if (env && filing == AuditFiling::accepted)
        env->moveOutboxToTrash(invoiceNumber);
    else if (env && filing == AuditFiling::rejected)
        env->moveOutboxToBad(invoiceNumber);
    co_return filing;
}

Task<std::shared_ptr<ErrorLogService>> AuditSubmitter::errorLog() const
{
    // A missing lookup gives the same null as a lookup that finds no log, so callers test only the
    // pointer.
    if (!m_deps.errorLog)
        co_return std::shared_ptr<ErrorLogService>();
    auto lookup = m_deps.errorLog();
    co_return co_await lookup;
}

Task<> AuditSubmitter::logRejection(const AuditPackageResponse& response, const std::string& invoiceNumber,
                                    const std::optional<std::string>& requestId)
{
    // A failure to write the entry is only warned about, so that file still goes on to move the
    // package.
    std::string failure;
    try {
        auto lookup = errorLog();
        const std::shared_ptr<ErrorLogService> log = co_await lookup;
        if (!log)
            co_return;
        Json metadata = Json::object();
        metadata[text::kInvoiceNumberKey] = invoiceNumber;
        if (requestId)
            metadata[text::kRequestIdKey] = *requestId;
        // The status becomes part of the error code, for example 7 gives "AUDIT_STATUS_7".
        auto logging = log->logError(category::kTaxCore, text::kRejected + response.statusMessage(),
                                     ErrorLogDetails()
                                         .withErrorCode(text::kStatusCodePrefix + std::to_string(response.status))
                                         .withMetadata(metadata));
        co_await logging;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty())
        qCWarning(lcTaxCore).noquote() << line(text::kRejectionLogFailed, failure);
}

Task<> AuditSubmitter::logFailure(const std::string& cause, const std::string& invoiceNumber,
                                  const std::string& requestId)
{
    // Written before the first suspension, so the cause is in the developer log even if storing
    // the entry fails.
    qCCritical(lcTaxCore).noquote() << line(audit_log_text::kAuditFailed + cause);
    auto logging = logAuditFailure(m_deps.errorLog, cause, invoiceNumber, requestId);
    co_await logging;
}

} // namespace orvane
