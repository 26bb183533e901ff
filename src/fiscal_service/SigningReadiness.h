#pragma once

#include "fiscal/TaxRates.h"
#include "services/env/EnvironmentContext.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class EnvService;

// The signing guard of the POS road: throws ErrorResponse::deviceNotConfigured,
// ::pinCodeRequired or ::secureElementNotPresent unless the card can sign.
void ensureReadyToSign(const EnvService& env);

// One copy of the card's context, and the live context it was copied from. An invoice is
// validated, signed and stored under the copy, whatever TaxCore replaces in the live one
// meanwhile (its rates, the verification address); the live one tells whether the card in
// the reader is still the copy's: a removal drops it, a card read anew brings another.
struct ContextSnapshot {
    std::shared_ptr<const EnvironmentContext> context;
    std::shared_ptr<const EnvironmentContext> source;

    // The environment's context, copied; SdcException seIsNotPresent without one.
    static ContextSnapshot of(const EnvService& env);
    // Whether the environment still holds the context that was copied.
    bool isCurrentIn(const EnvService& env) const;
};

// The card found ready to sign a POS invoice, looked at once: its context copied, the
// receipt languages of its environment and the audit flag. The invoice read after it gets
// its receipt language, its validation and its signature from this one look
// (InvoiceService::signPosInvoice).
class SigningReadiness {
public:
    // Throws as ensureReadyToSign does unless the card can sign.
    static SigningReadiness of(const EnvService& env);

    // An audit is due: the current API signs nothing until it is done.
    bool auditRequired() const { return m_auditRequired; }
    const ContextSnapshot& snapshot() const { return m_snapshot; }
    const TaxRates& taxRates() const { return m_snapshot.context->taxRates; }
    // The first part of the Accept-Language text (split at ";", trimmed) among the
    // languages seen at readiness, else the first of them (journalLanguageAmong);
    // std::runtime_error when the environment listed none.
    std::string journalLanguageFor(const std::optional<std::string>& acceptLanguage) const;

private:
    SigningReadiness() = default;

    ContextSnapshot m_snapshot;
    std::vector<std::string> m_languages;
    bool m_auditRequired = false;
};

} // namespace orvane
