#pragma once

#include "async/Async.h"
#include "fiscal/Enums.h"
#include "taxcore_format/AuditPackage.h"
#include "taxcore_format/AuthToken.h"
#include "taxcore_format/TaxCoreRecords.h"

#include <optional>
#include <string>

namespace orvane {

// What the outbox synchronisation, the online cycle, the audit cycle and the audit step
// need of the TaxCore client. TaxCoreService implements it; tests put a fake behind it.
class TaxCoreApi {
public:
    virtual ~TaxCoreApi() = default;

    // A base address and a token header are set.
    virtual bool isConfigured() const = 0;

    // PUT /api/v3/sdc/status, then the commands it returns are run; throws on failure.
    virtual Task<> notifyOnline() = 0;
    // POST the package to its endpoint; the commands of the answer are run. Throws on a
    // transport failure or a status other than 200.
    virtual Task<AuditPackageResponse> submitAudit(AuditPackage package) = 0;
    // POST /api/v3/sdc/audit-proof; true on 2xx, throws otherwise.
    virtual Task<bool> processProofOfAudit(ProofOfAuditRequest request) = 0;

    // The stored token of the inserted card (none when nothing is stored); throws when the
    // store fails.
    virtual Task<std::optional<AuthToken>> readStoredToken(PosProtocol version = PosProtocol::v3) = 0;
    // A new token over the card's mutual TLS, from the card certificate's API address and
    // the verified PIN; SdcException on failure.
    virtual Task<AuthToken> fetchToken(PosProtocol version = PosProtocol::v3) = 0;
    // Stores the v3 token and configures the client with it (base address, headers).
    virtual Task<> configureWithToken(AuthToken token) = 0;
};

} // namespace orvane
