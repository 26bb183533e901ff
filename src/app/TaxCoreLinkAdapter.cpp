/*
 * Forwards the lifecycle's TaxCore calls to four services, each fetched through a callback at the
 * time of the call. Tokens come from the secure element service, while restoring and applying them
 * is the TaxCore client's work. The adapter stores no service or token of its own.
 */
#include "app/TaxCoreLinkAdapter.h"

#include "card/SecureElementService.h"
#include "taxcore/AuditCycleService.h"
#include "taxcore/OutboxSyncService.h"
#include "taxcore/TaxCoreService.h"

namespace orvane {

bool TaxCoreLinkAdapter::isAvailable() const
{
    // With no callback set the link counts as available; otherwise the callback's answer decides.
    return !m_services.pluginLoaded || m_services.pluginLoaded();
}

std::string TaxCoreLinkAdapter::environmentId()
{
    // The id tokens are stored under: the environment and the card.
    return m_services.taxCore()->tokenOwner();
}

Task<bool> TaxCoreLinkAdapter::restoreFromCachedToken()
{
    // The local pointer lives in the coroutine's frame, so the service stays alive across the wait
    // even when a restart replaces it meanwhile.
    auto taxCore = m_services.taxCore();
    co_return co_await taxCore->restoreFromCachedToken();
}

Task<AuthToken> TaxCoreLinkAdapter::fetchToken(const std::string& taxCoreApiUrl, const std::string& pin)
{
    auto secureElement = m_services.secureElement();
    co_return co_await secureElement->fetchToken(taxCoreApiUrl, pin);
}

Task<> TaxCoreLinkAdapter::configureWithToken(const AuthToken& token)
{
    auto taxCore = m_services.taxCore();
    co_await taxCore->configureWithToken(token);
}

Task<bool> TaxCoreLinkAdapter::processOnStartInitCommands()
{
    auto taxCore = m_services.taxCore();
    co_return co_await taxCore->processOnStartInitCommands();
}

bool TaxCoreLinkAdapter::isOutboxSyncRunning()
{
    return m_services.outboxSync()->isRunning();
}

Task<> TaxCoreLinkAdapter::startOutboxSync()
{
    auto sync = m_services.outboxSync();
    co_await sync->start();
}

Task<> TaxCoreLinkAdapter::triggerSync()
{
    auto sync = m_services.outboxSync();
    co_await sync->triggerSync();
}

void TaxCoreLinkAdapter::stopOutboxSync()
{
    // Nothing is awaited here, so the temporary pointer holds the service long enough.
    m_services.outboxSync()->stop();
}

void TaxCoreLinkAdapter::startAuditCycle()
{
    m_services.auditCycle()->start();
}

void TaxCoreLinkAdapter::stopAuditCycle()
{
    m_services.auditCycle()->stop();
}

void TaxCoreLinkAdapter::forgetCard()
{
    m_services.taxCore()->forgetCard();
}

} // namespace orvane
