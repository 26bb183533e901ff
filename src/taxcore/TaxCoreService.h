#pragma once

#include "async/Async.h"
#include "base/DateTime.h"
#include "fiscal/Enums.h"
#include "taxcore/PlatformHttpClient.h"
#include "taxcore/TaxCoreApi.h"
#include "taxcore_format/AuditPackage.h"
#include "taxcore_format/AuthToken.h"
#include "taxcore_format/TaxCoreRecords.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class AppStateManager;
class EnvService;
class SecureElementService;
class SecureStorageService;

namespace taxcore_text {
inline constexpr const char* kStatusPath = "/api/v3/sdc/status";
inline constexpr const char* kCommandsPath = "/api/v3/sdc/commands";
inline constexpr const char* kCommandProcessedPath = "/api/v3/sdc/commands/";
inline constexpr const char* kAuditProofPath = "/api/v3/sdc/audit-proof";
inline constexpr const char* kDefaultEnvironment = "default";
inline constexpr const char* kNoApiAddress = "n/a";

inline constexpr const char* kNotConfigured = "TaxCore API not configured, cannot ";
inline constexpr const char* kNotConfiguredBase = " (baseUrl: ";
inline constexpr const char* kNoBaseUrl = "Cannot resolve TaxCore API base URL from card or env parameters";
inline constexpr const char* kNoV4Token = "Secure element or PIN not available, cannot fetch v4 token";
inline constexpr const char* kFailedToFetchCommands = "Failed to fetch commands: ";
inline constexpr const char* kFailedToNotifyOnline = "Failed to notify online status: ";
inline constexpr const char* kFailedToSubmitAudit = "Failed to submit audit: ";
inline constexpr const char* kFailedToProcessPoa = "Failed to process proof of audit: ";
inline constexpr const char* kCommaBody = ", body: ";
inline constexpr const char* kErrorSubmittingAudit = "Error submitting audit to TaxCore: ";
inline constexpr const char* kErrorNotifyingProcessed = "Error notifying command processed: ";
inline constexpr const char* kOnStartContext = "TaxCoreService.processOnStartInitCommands";
inline constexpr const char* kProcessCommandsContext = "TaxCoreService.processCommands(";
inline constexpr const char* kOtherCardCommand = "Command meant for another card: ";
inline constexpr const char* kBadProofOfAudit = "Proof of audit refused, not 256 bytes of Base64: ";
inline constexpr const char* kNoArpResubmission = "no audit cycle to ask";
inline constexpr const char* kArpResubmissionFailed
    = "Failed to request recovery ARP resubmission after rejected End Audit: ";
inline constexpr const char* kAmountRefreshFailed = "Failed to refresh amount status after End Audit: ";
inline constexpr const char* kTrashAfterLocalAuditFailed
    = "Failed to move audited packages to trash after local audit: ";
inline constexpr const char* kNoAuditBoundary = "No local audit boundary: no audited package moved to trash";
inline constexpr const char* kLastLimitResetKey = "lastLimitResetTime";
} // namespace taxcore_text

// The TaxCore API client over the one PlatformHttpClient: the endpoints, the client's
// configuration from access tokens, and TaxCore's commands. Tokens are stored per
// environment and card (SecureStorageService::tokenOwner), the v4 token is cached for
// the card it was fetched for, and dispose forgets the card's configuration of the
// shared client, so another card never speaks to TaxCore under this one's token.
// Hold it in a shared_ptr; main event loop only.
class TaxCoreService final : public TaxCoreApi, public std::enable_shared_from_this<TaxCoreService> {
public:
    struct Collaborators {
        std::function<std::shared_ptr<SecureElementService>()> secureElement;
        std::function<std::shared_ptr<EnvService>()> env;
        std::function<std::shared_ptr<SecureStorageService>()> storage;
        std::function<std::shared_ptr<AppStateManager>()> appState; // may give none
        const Clock* clock = &Clock::system();
    };
    // Makes the audit cycle send a new audit request at its next check.
    using ArpResubmission = std::function<Task<>()>;

    TaxCoreService(std::shared_ptr<PlatformHttpClient> client, Collaborators collaborators);

    const std::shared_ptr<PlatformHttpClient>& client() const { return m_client; }
    // The audit cycle's request for a new audit request, called after a refused End Audit.
    void setArpResubmission(ArpResubmission hook) { m_arpResubmission = std::move(hook); }

    // --- The API.
    bool isConfigured() const override;
    // NOT_CONFIGURED when no token header is set (a base address is resolved first).
    void _ensureConfigured(const std::string& operation);
    // The card certificate's API address (unless "n/a"), else the environment parameters'
    // taxCoreApi; NO_BASE_URL when neither is there.
    std::string _resolveBaseUrl() const;
    Task<> notifyOnline() override;
    // The pending commands. A status other than 200 (INVALID_RESPONSE), a transport failure
    // or an undecodable body is logged and raised: a failed fetch is no empty batch.
    Task<std::vector<TaxCoreCommand>> fetchCommands();
    // Fetches and runs the pending commands; false (and an INITIALIZATION_ERROR report)
    // when the fetch or the run fails, and then no command file is touched.
    Task<bool> processOnStartInitCommands();
    Task<AuditPackageResponse> submitAudit(AuditPackage package) override;
    Task<bool> processProofOfAudit(ProofOfAuditRequest request) override;
    // PUT /api/v3/sdc/commands/{id} with the result's success; true on 200. Never fails.
    Task<bool> _notifyCommandProcessed(CommandResult result);

    // --- Tokens.
    // The environment id of the inserted card's certificate; "default" without a card.
    std::string environmentId() const;
    // Whose tokens are stored: the environment and the card uid.
    std::string tokenOwner() const;
    Task<std::optional<AuthToken>> readStoredToken(PosProtocol version = PosProtocol::v3) override;
    Task<AuthToken> fetchToken(PosProtocol version = PosProtocol::v3) override;
    Task<> configureWithToken(AuthToken token) override;
    // True when configured, or configured now from the card's stored unexpired v3 token.
    // Never fails.
    Task<bool> restoreFromCachedToken();
    // The v4 token of the inserted card: cached, stored, or fetched (and stored).
    Task<AuthToken> _getV4Token();
    // The card has gone (removal, reader loss, service restart): the cached v4 token goes,
    // and so do the shared client's base address and token header, so the next card never
    // talks to TaxCore as this one.
    void forgetCard();
    // Card removal, restart and shutdown: forgetCard.
    void dispose() { forgetCard(); }

    // --- Commands.
    // Applies the non-directives in order, forwards the directives, writes ".results" and
    // reports every result; true when every report answered 200. Fails as a whole only
    // when the ".commands" file cannot be written (then nothing is saved or reported).
    Task<bool> processCommands(std::vector<TaxCoreCommand> commands, bool localAudit = false);
    // What a batch did: one result per command, in the order applied (directives last),
    // and whether TaxCore took every report.
    struct CommandBatchOutcome {
        std::vector<CommandResult> results;
        bool reported = false;
    };
    // processCommands with the results, for callers that tell the operator what failed.
    Task<CommandBatchOutcome> processCommandBatch(std::vector<TaxCoreCommand> commands, bool localAudit = false);
    // One result per command, in order. After a batch that changed the rates, the
    // environment parameters or the verification address, the card's context is reloaded.
    Task<std::vector<CommandResult>> _applyCommands(std::vector<TaxCoreCommand> commands, bool localAudit);
    // Every result reported at once; true when every report answered 200.
    Task<bool> _notifyCommandResults(std::vector<CommandResult> results);
    Task<> _requestArpResubmission();
    Task<> _refreshAmountStatusAfterEndAudit();
    void _trashAuditedPackages();

private:
    std::shared_ptr<SecureElementService> secureElement() const;
    std::shared_ptr<EnvService> env() const;
    // The inserted card's uid: its certificate's serial number, else the prepared folder's.
    std::optional<std::string> cardUid() const;
    // Why the command may not run on this card, or none.
    std::optional<std::string> refusalOf(const TaxCoreCommand& command) const;
    // True when the command changed what the card's context is made of.
    Task<bool> applyOne(const TaxCoreCommand& command, bool localAudit);
    Task<> applyProofOfAudit(const TaxCoreCommand& command, bool localAudit);
    void configureClient(const std::string& baseUrl, const AuthToken& token);
    Task<> logAuditFailure(std::string failure, AuditPackage package, std::string endpoint);

    struct CachedToken {
        std::string owner;
        AuthToken token;
    };

    std::shared_ptr<PlatformHttpClient> m_client;
    Collaborators m_deps;
    ArpResubmission m_arpResubmission;
    std::optional<CachedToken> m_v4Token;
};

} // namespace orvane
