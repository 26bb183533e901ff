#pragma once

#include "lifecycle/TaxCoreLink.h"

#include <functional>
#include <memory>

namespace orvane {

class AuditCycleService;
class OutboxSyncService;
class SecureElementService;
class TaxCoreService;

// The TaxCore link of the lifecycle over the TaxCore client and its background services.
// Every call looks its services up anew, so a service restart's new instances serve it.
class TaxCoreLinkAdapter final : public TaxCoreLink {
public:
    struct Services {
        std::function<std::shared_ptr<TaxCoreService>()> taxCore;
        std::function<std::shared_ptr<OutboxSyncService>()> outboxSync;
        std::function<std::shared_ptr<AuditCycleService>()> auditCycle;
        std::function<std::shared_ptr<SecureElementService>()> secureElement;
        // Whether the card plug-in that carries every TaxCore request is loaded.
        std::function<bool()> pluginLoaded;
    };

    explicit TaxCoreLinkAdapter(Services services) : m_services(std::move(services)) {}

    bool isAvailable() const override;
    std::string environmentId() override;
    Task<bool> restoreFromCachedToken() override;
    Task<AuthToken> fetchToken(const std::string& taxCoreApiUrl, const std::string& pin) override;
    Task<> configureWithToken(const AuthToken& token) override;
    Task<bool> processOnStartInitCommands() override;
    bool isOutboxSyncRunning() override;
    Task<> startOutboxSync() override;
    Task<> triggerSync() override;
    void stopOutboxSync() override;
    void startAuditCycle() override;
    void stopAuditCycle() override;
    void forgetCard() override;

private:
    Services m_services;
};

} // namespace orvane
