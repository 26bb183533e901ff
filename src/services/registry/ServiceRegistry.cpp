/*
 * Finds services by type index and hands them out as shared_ptr<void>, which the header's
 * templates cast back to the requested type. getErased serves the synchronous kinds and reads a
 * finished asynchronous instance; getAsyncErased passes the other kinds on to it and runs an
 * asynchronous creation itself. Callers that arrive during a creation queue in the entry's
 * AsyncSlot and are resumed through the loop.
 */
#include "services/registry/ServiceRegistry.h"

#include "async/Stream.h"

namespace orvane {

ServiceRegistry& ServiceRegistry::instance()
{
    static ServiceRegistry registry;
    return registry;
}

std::shared_ptr<void> ServiceRegistry::getErased(std::type_index type, const std::string& name)
{
    const auto it = m_entries.find(type);
    if (it == m_entries.end())
        throw ServiceNotRegistered("Service not registered: " + name);
    Entry& entry = it->second;
    switch (entry.kind) {
    case Kind::factory:
        return entry.factory();
    case Kind::lazy:
        // A null result does not count as created, so the next lookup calls the factory again.
        if (!entry.instance)
            entry.instance = entry.factory();
        return entry.instance;
    case Kind::lazyAsync:
        if (!entry.slot->instance)
            throw ServiceNotRegistered("Service not ready yet: " + name);
        return entry.slot->instance;
    }
    return nullptr;
}

Task<std::shared_ptr<void>> ServiceRegistry::getAsyncErased(std::type_index type, std::string name)
{
    const auto it = m_entries.find(type);
    if (it == m_entries.end())
        throw ServiceNotRegistered("Service not registered: " + name);
    if (it->second.kind != Kind::lazyAsync)
        co_return getErased(type, name);

    // The slot outlives an emptying of the registry while the creation runs.
    const std::shared_ptr<AsyncSlot> slot = it->second.slot;
    if (slot->instance)
        co_return std::shared_ptr<void>(slot->instance);
    if (slot->creating) {
        struct Wait {
            AsyncSlot* slot;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> h) { slot->waiters.push_back(h); }
            void await_resume() const noexcept {}
        };
        Wait wait{slot.get()};
        co_await wait;
        if (slot->instance)
            co_return std::shared_ptr<void>(slot->instance);
        if (slot->error)
            std::rethrow_exception(slot->error);
        // Reached when the creation ended without an exception but gave a null instance.
        throw ServiceNotRegistered("Service creation failed: " + name);
    }

    slot->creating = true;
    // A copy in the coroutine frame: reset() may erase the entry while the creation is suspended,
    // and the callable must outlive that.
    const AsyncFactory factory = it->second.asyncFactory;
    std::exception_ptr error;
    try {
        slot->instance = co_await factory();
    } catch (...) {
        error = std::current_exception();
    }
    // Cleared on failure too, so the next call starts a fresh creation instead of waiting for one
    // that has ended.
    slot->creating = false;
    // Waiters resume on the loop, after this call has finished.
    slot->error = error;
    for (auto waiter : std::exchange(slot->waiters, {}))
        detail::postToLoop([waiter] { waiter.resume(); });
    if (error)
        std::rethrow_exception(error);
    co_return std::shared_ptr<void>(slot->instance);
}

} // namespace orvane
