#pragma once

#include "async/Async.h"
#include "taxcore_format/AuthToken.h"

#include <memory>
#include <string>

namespace orvane {

namespace taxcore_link_text {
inline constexpr const char* kUnavailable = "TaxCore link is not available in this build";
} // namespace taxcore_link_text

// What card initialisation and PIN entry need of the TaxCore link: the access token, the
// start-up commands and the two background services. The TaxCore client implements it.
class TaxCoreLink {
public:
    virtual ~TaxCoreLink() = default;

    // False while this build has no TaxCore client: card set-up then takes the offline road.
    virtual bool isAvailable() const { return true; }
    // The id under which tokens are stored ("default" without a card).
    virtual std::string environmentId() = 0;
    // True when the client is configured from a stored, unexpired token.
    virtual Task<bool> restoreFromCachedToken() = 0;
    // A new v3 token over the card's mutual TLS; SdcException on failure.
    virtual Task<AuthToken> fetchToken(const std::string& taxCoreApiUrl, const std::string& pin) = 0;
    virtual Task<> configureWithToken(const AuthToken& token) = 0;
    // Fetches and runs TaxCore's pending commands; false on any failure.
    virtual Task<bool> processOnStartInitCommands() = 0;

    virtual bool isOutboxSyncRunning() = 0;
    virtual Task<> startOutboxSync() = 0;
    virtual Task<> triggerSync() = 0;
    virtual void stopOutboxSync() = 0;
    virtual void startAuditCycle() = 0;
    virtual void stopAuditCycle() = 0;
    // The card went (removal, reader loss, service restart): its base address, token header
    // and cached tokens leave the client, so the next card never talks as this one.
    virtual void forgetCard() = 0;
};

// Until the TaxCore client exists: no token, no commands, no background services. Signing
// works offline; fetching a token fails as a network error.
class UnavailableTaxCoreLink final : public TaxCoreLink {
public:
    bool isAvailable() const override { return false; }
    std::string environmentId() override { return "default"; }
    Task<bool> restoreFromCachedToken() override { co_return false; }
    Task<AuthToken> fetchToken(const std::string& taxCoreApiUrl, const std::string& pin) override;
    Task<> configureWithToken(const AuthToken&) override { co_return; }
    Task<bool> processOnStartInitCommands() override { co_return false; }
    bool isOutboxSyncRunning() override { return false; }
    Task<> startOutboxSync() override { co_return; }
    Task<> triggerSync() override { co_return; }
    void stopOutboxSync() override {}
    void startAuditCycle() override {}
    void stopAuditCycle() override {}
    void forgetCard() override {}
};

} // namespace orvane
