// The dashboard tiles' calls: each looks its service up in the registry at the call.
#include "ui/shell/RegistryUiBackend.h"

#include "orvane/BuildSettings.h"
#include "server/SdcServer.h"
#include "services/env/EnvService.h"
#include "services/registry/ServiceRegistry.h"
#include "taxcore/OutboxSyncService.h"

namespace orvane::ui {
namespace {

// Answers null for a type that is not registered, so that a subscribe call can return an empty
// Subscription instead of failing. The other calls use get directly and leave a failed lookup to
// their own catch or to the caller.
template <typename T>
std::shared_ptr<T> registered()
{
    auto& registry = ServiceRegistry::instance();
    if (!registry.isRegistered<T>())
        return nullptr;
    return registry.get<T>();
}

} // namespace

Task<bool> RegistryUiBackend::hasInternetAccess()
{
    try {
        // The lookup stands inside the try too, so an exception from it also answers false. Both
        // locals live in the coroutine frame and outlast the suspension at co_await.
        auto service = ServiceRegistry::instance().get<ConnectivityService>();
        auto pending = service->hasInternetAccess();
        co_return co_await pending;
    } catch (const std::exception& e) {
        qWarning() << "Internet check unavailable:" << e.what();
        co_return false;
    }
}

Task<bool> RegistryUiBackend::hasLocalNetwork()
{
    try {
        auto service = ServiceRegistry::instance().get<ConnectivityService>();
        auto pending = service->hasLocalNetwork();
        co_return co_await pending;
    } catch (const std::exception& e) {
        qWarning() << "Local network check unavailable:" << e.what();
        co_return false;
    }
}

// Without a registered service the listener is never called, not even with a first set.
Subscription RegistryUiBackend::subscribeConnectivityChanges(std::function<void(const InterfaceKinds&)> listener)
{
    auto service = registered<ConnectivityService>();
    if (!service)
        return {};
    // The platform may report the same set twice; a listener hears each set once.
    auto relay = [last = std::make_shared<std::optional<InterfaceKinds>>(),
                  listener = std::move(listener)](const InterfaceKinds& kinds) {
        // `last` holds nothing before the first report, so the first set passes even when it is
        // empty. Reports A, A, B reach the listener as A, B.
        if (*last == kinds)
            return;
        *last = kinds;
        // The set is stored before this call, so an equal report that arrives while the listener
        // runs is dropped.
        listener(kinds);
    };
    // The stream and the direct call below may hold different copies of `relay`, but the copies
    // share `last` through its pointer: a set already given by one is not repeated by the other.
    Subscription subscription = service->connectivityChanges().subscribe(relay);
    // The current set comes first, at once: the service publishes only changes.
    try {
        // Reading after subscribing leaves no gap in which a change could be missed. An exception
        // here, from the read or from the listener, is logged and the subscription still stands.
        relay(service->activeKinds());
    } catch (const std::exception& e) {
        qWarning() << "Connection kinds unavailable:" << e.what();
    }
    return subscription;
}

Subscription RegistryUiBackend::subscribeOnlineChanges(std::function<void(bool)> listener)
{
    auto service = registered<ConnectivityService>();
    return service ? service->onlineChanges().subscribe(std::move(listener)) : Subscription();
}

Task<std::string> RegistryUiBackend::getLocalIpAddress()
{
    co_return SdcServer::getLocalIpAddress();
}

std::string RegistryUiBackend::localServerPort()
{
    return build::kSdcPort;
}

UiBackend::TimeSyncInfo RegistryUiBackend::timeSyncInfo()
{
    // Nothing is caught here: a failed lookup reaches the caller, unlike in the network checks
    // above.
    auto service = ServiceRegistry::instance().get<TimeService>();
    return TimeSyncInfo{service->status(), service->offsetMicros(), service->started()};
}

std::string RegistryUiBackend::timeStatusText()
{
    return ServiceRegistry::instance().get<TimeService>()->statusText();
}

Task<> RegistryUiBackend::ensureTimeServiceStarted()
{
    auto service = ServiceRegistry::instance().get<TimeService>();
    auto pending = service->ensureStarted();
    co_await pending;
}

Task<> RegistryUiBackend::syncTimeNow()
{
    auto service = ServiceRegistry::instance().get<TimeService>();
    auto pending = service->syncNow();
    co_await pending;
}

Task<bool> RegistryUiBackend::hasValidToken()
{
    try {
        auto service = ServiceRegistry::instance().get<OutboxSyncService>();
        auto pending = service->hasValidToken();
        co_return co_await pending;
    } catch (const std::exception& e) {
        qWarning() << "Token check unavailable:" << e.what();
        // False means either no valid token or a failed check; only the log line tells them apart.
        co_return false;
    }
}

std::optional<DateTime> RegistryUiBackend::loadLastSyncTime()
{
    auto service = ServiceRegistry::instance().get<OutboxSyncService>();
    // This must come before lastSyncTime, which would otherwise answer without the fresh read.
    service->loadSyncTimes();
    return service->lastSyncTime();
}

Subscription RegistryUiBackend::subscribeOutboxRunning(std::function<void(bool)> listener)
{
    auto service = registered<OutboxSyncService>();
    return service ? service->runningChanges().subscribe(std::move(listener)) : Subscription();
}

Subscription RegistryUiBackend::subscribeLastSync(std::function<void(const std::optional<DateTime>&)> listener)
{
    auto service = registered<OutboxSyncService>();
    return service ? service->lastSyncChanges().subscribe(std::move(listener)) : Subscription();
}

Task<int> RegistryUiBackend::countOutboxPackages()
{
    try {
        co_return ServiceRegistry::instance().get<EnvService>()->countOutboxPackages();
    } catch (const std::exception& e) {
        qWarning() << "Outbox count unavailable:" << e.what();
        // Zero stands for an empty outbox as well as for a failed count, so a caller cannot tell
        // them apart.
        co_return 0;
    }
}

} // namespace orvane::ui
