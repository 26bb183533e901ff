#pragma once

#include "async/Async.h"

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace orvane {

class ServiceNotRegistered : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The process-wide registry of services, found by type. Three kinds of registration:
// a lazy single instance (created at the first lookup), a lazy asynchronous single
// instance (its factory completes later; callers use getAsync), and a factory (a new
// instance at every lookup). Used only on the main event loop.
class ServiceRegistry final {
public:
    static ServiceRegistry& instance();

    template <typename T>
    void registerLazy(std::function<std::shared_ptr<T>()> factory)
    {
        add<T>(Kind::lazy, [f = std::move(factory)] { return std::shared_ptr<void>(f()); }, {});
    }
    template <typename T>
    void registerFactory(std::function<std::shared_ptr<T>()> factory)
    {
        add<T>(Kind::factory, [f = std::move(factory)] { return std::shared_ptr<void>(f()); }, {});
    }
    template <typename T>
    void registerLazyAsync(std::function<Task<std::shared_ptr<T>>()> factory)
    {
        add<T>(Kind::lazyAsync, {}, [f = std::move(factory)]() -> Task<std::shared_ptr<void>> {
            co_return std::shared_ptr<void>(co_await f());
        });
    }

    template <typename T>
    bool isRegistered() const
    {
        return m_entries.contains(std::type_index(typeid(T)));
    }

    // Synchronous lookup; throws ServiceNotRegistered for an unknown type, and for an
    // asynchronous registration whose instance does not exist yet.
    template <typename T>
    std::shared_ptr<T> get()
    {
        return std::static_pointer_cast<T>(getErased(std::type_index(typeid(T)), typeName<T>()));
    }

    // Lookup that waits for an asynchronous registration to complete (the first call
    // starts it; later calls share it). Works for the other kinds too.
    template <typename T>
    Task<std::shared_ptr<T>> getAsync()
    {
        auto erased = co_await getAsyncErased(std::type_index(typeid(T)), typeName<T>());
        co_return std::static_pointer_cast<T>(erased);
    }

    // Empties the registry; instances live on as long as someone holds them.
    void reset() { m_entries.clear(); }
    std::size_t size() const { return m_entries.size(); }

private:
    enum class Kind { lazy, lazyAsync, factory };
    using SyncFactory = std::function<std::shared_ptr<void>()>;
    using AsyncFactory = std::function<Task<std::shared_ptr<void>>()>;

    // The shared creation of an asynchronous instance.
    struct AsyncSlot {
        std::shared_ptr<void> instance;
        bool creating = false;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
    };
    struct Entry {
        Kind kind;
        SyncFactory factory;
        AsyncFactory asyncFactory;
        std::shared_ptr<void> instance;
        std::shared_ptr<AsyncSlot> slot;
    };

    template <typename T>
    void add(Kind kind, SyncFactory factory, AsyncFactory asyncFactory)
    {
        Entry entry{kind, std::move(factory), std::move(asyncFactory), nullptr, std::make_shared<AsyncSlot>()};
        m_entries.insert_or_assign(std::type_index(typeid(T)), std::move(entry));
    }
    template <typename T>
    static std::string typeName()
    {
        return typeid(T).name();
    }

    std::shared_ptr<void> getErased(std::type_index type, const std::string& name);
    Task<std::shared_ptr<void>> getAsyncErased(std::type_index type, std::string name);

    std::unordered_map<std::type_index, Entry> m_entries;
};

} // namespace orvane
