/*
 * Decides whether the card can sign and freezes what one invoice needs for it. The guard runs
 * first, then the context is copied and the languages and audit flag are read, so later steps use
 * one consistent view. The live context is kept beside the copy only to recognise a changed card.
 */
#include "fiscal_service/SigningReadiness.h"

#include "base/Errors.h"
#include "fiscal/EnvironmentParameters.h"
#include "services/env/EnvService.h"

#include <stdexcept>

namespace orvane {

void ensureReadyToSign(const EnvService& env)
{
    if (!env.isConfigured())
        throw ErrorResponse::deviceNotConfigured();
    const auto context = env.environmentContext();
    if (context && context->secureElementInfo) {
        if (!context->secureElementInfo->pin)
            throw ErrorResponse::pinCodeRequired();
        if (env.isEnvironmentComplete())
            return;
    }
    // Reached with no context, no secure element info or an incomplete environment; a missing PIN
    // was reported earlier.
    throw ErrorResponse::secureElementNotPresent();
}

ContextSnapshot ContextSnapshot::of(const EnvService& env)
{
    // The same pointer is both copied from and kept, so isCurrentIn compares identity, not
    // content.
    std::shared_ptr<const EnvironmentContext> source = env.requireEnvironmentContext();
    auto copy = std::make_shared<const EnvironmentContext>(*source);
    return {std::move(copy), std::move(source)};
}

bool ContextSnapshot::isCurrentIn(const EnvService& env) const
{
    // The source is held here, so no later context can take its address.
    return source && env.environmentContext() == source;
}

SigningReadiness SigningReadiness::of(const EnvService& env)
{
    ensureReadyToSign(env);
    SigningReadiness ready;
    ready.m_snapshot = ContextSnapshot::of(env);
    try {
        ready.m_languages = env.getEnvironmentParameters().supportedLanguages;
    } catch (...) {
        // Unreadable parameters list no language: the receipt language fails in its turn.
    }
    ready.m_auditRequired = env.auditRequired();
    return ready;
}

std::string SigningReadiness::journalLanguageFor(const std::optional<std::string>& acceptLanguage) const
{
    // None here also covers the empty list left when the parameters could not be read.
    const std::optional<std::string> language = journalLanguageAmong(m_languages, acceptLanguage);
    if (!language)
        throw std::runtime_error(env_text::kNoSupportedLanguage);
    return *language;
}

} // namespace orvane
