#pragma once

#include "async/Async.h"

#include <coroutine>
#include <cstddef>
#include <deque>
#include <memory>

namespace orvane {

// First-in first-out asynchronous mutual exclusion on the event loop:
// `auto guard = co_await lock.acquire();` holds the lock until the guard goes. Requests
// are served in the order they asked; there is no re-entry.
class CommandLock final {
    struct State {
        bool held = false;
        std::deque<std::coroutine_handle<>> waiters;
    };

public:
    // Ownership of the lock; releases it when destroyed (or on release()). Move-only.
    class Guard final {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : m_state(std::move(other.m_state)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        void release();
        bool holds(const CommandLock& lock) const { return m_state && m_state == lock.m_state; }

    private:
        friend class CommandLock;
        explicit Guard(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    CommandLock() : m_state(std::make_shared<State>()) {}
    CommandLock(const CommandLock&) = delete;
    CommandLock& operator=(const CommandLock&) = delete;

    Task<Guard> acquire();

    bool isHeld() const { return m_state->held; }
    std::size_t waiting() const { return m_state->waiters.size(); }

private:
    std::shared_ptr<State> m_state;
};

} // namespace orvane
